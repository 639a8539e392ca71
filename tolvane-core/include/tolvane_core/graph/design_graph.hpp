// The design graph: one root schematic's whole design as KiCad's own netlists
// give it, taken from the saved files only (never from what an editor holds
// unsaved). It is built from the two netlists that kicad-cli exports of the
// saved hierarchy (the S-expression netlist gives parts and nets, the XML
// netlist adds the parts left off the board) and the pads of the saved board
// beside the root, fingerprinted by SHA-256 over the design files, and kept in
// a process-wide cache for as long as that fingerprint holds.
//
// A built graph never changes: the cache and every caller share it read-only
// through a reference count. Its only moving parts are four once-only cells
// that later queries fill on first use.
//
// The part, net and pin records are the netlist reader's own (DesignPart is a
// `sexp::NetlistComponent`: its `variants` are a part's variant overrides;
// DesignNet's `nodes` are its pins and `net_class` its class).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/netlist.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::schematic {
struct ParsedSchematicFiles;
}

namespace tolvane::core {

namespace cli {
class SheetFileNames;
}
struct ServerContext;

using DesignPart = sexp::NetlistComponent;
using DesignPin = sexp::NetlistNode;
using DesignNet = sexp::NetlistNet;
using DesignPartVariant = sexp::NetlistVariantOverride;

// ---- the saved board's pads ----

struct BoardPad {
  std::string reference;
  std::string pad;
  std::string net;
  double x = 0;
  double y = 0;
};

// Rows net by net (net names in byte order), each net's pads in board order;
// the two maps list row positions in row order.
struct BoardPadIndex {
  std::vector<BoardPad> pads;
  std::unordered_map<std::string, std::vector<std::size_t>> by_reference;
  std::unordered_map<std::string, std::vector<std::size_t>> by_net;
};

// Reads the saved board under its shared document lock. The error is a text:
// the read or parse error as it is, or "<n> pads couldn't be read" (one
// unreadable pad fails the whole index: distances measured from a partial
// index would be wrong without saying so).
// With `tree`, the board's parse goes there when the text parses.
Result<BoardPadIndex> read_board_pad_index(const std::filesystem::path& board,
                                                               std::shared_ptr<const sexp::SexpTree>* tree = nullptr);

// ---- once-only cells ----

// Filled at most once, by the first caller that succeeds. Callers that come
// while a fill runs wait for it; a failed fill leaves the cell empty and the
// next caller (a waiter or a later call) fills it again.
template <typename T>
class OnceCell {
 public:
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // `fill` returns std::expected<std::shared_ptr<const T>, E>.
  template <typename Fill>
  auto get_or_fill(Fill&& fill) const -> decltype(fill()) {
    std::unique_lock lock(mutex_);
    if (!value_ && filling_) {
      ++waiting_;
      cv_.wait(lock, [&] { return value_ || !filling_; });
      --waiting_;
    }
    if (value_) return value_;
    filling_ = true;
    lock.unlock();
    struct Release {
      const OnceCell* cell;
      ~Release() {
        std::lock_guard l(cell->mutex_);
        cell->filling_ = false;
        cell->cv_.notify_all();
      }
    } release{this};
    auto filled = fill();
    if (filled) {
      std::lock_guard l(mutex_);
      value_ = *filled;
    }
    return filled;
  }

  // Callers now waiting for another caller's fill to end.
  std::size_t waiting_for_testing() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool filling_ = false;
  mutable std::size_t waiting_ = 0;
  mutable std::shared_ptr<const T> value_;
};

// The facts that later queries compute once per graph (defined with them).
struct BoardFacts;
struct SheetItems;
struct CheckRun;

// ---- the graph ----

struct PinKey {
  std::string reference;
  std::string pin;
  friend bool operator==(const PinKey&, const PinKey&) = default;
};
struct PinKeyHash {
  std::size_t operator()(const PinKey& key) const noexcept;
};

struct DesignGraph {
  // Provenance.
  std::filesystem::path root;
  std::string exporter;
  std::string design_hash;
  // The schematic files of the hierarchy, then the root's .kicad_pro, .kicad_pcb
  // and .kicad_dru where each is a file: exactly what every re-hash reads.
  std::vector<std::filesystem::path> design_files;
  std::uint64_t built_ms = 0;

  // Netlist content, in file order.
  std::vector<std::string> variants;
  std::vector<DesignPart> parts;
  std::vector<DesignNet> nets;
  std::vector<DesignPart> off_board_parts;  // only the XML netlist lists them

  // Indexes of positions in `parts` and `nets`.
  std::unordered_map<std::string, std::size_t> part_index;  // the last part of a reference
  std::unordered_map<std::string, std::size_t> net_index;   // the last net of a name
  std::unordered_map<std::string, std::set<std::size_t>> nets_of_part;
  // None for an ambiguous reference, nor for a pin whose number is empty.
  std::unordered_map<PinKey, std::size_t, PinKeyHash> pin_net;
  // Unannotated ("?") references, references two parts bear, and references
  // one of whose pins sits on two net nodes: their pins can't be told apart.
  std::set<std::string> ambiguous_references;

  // The saved board beside the root: its pads, or why they couldn't be read.
  std::optional<BoardPadIndex> board_pads;
  std::optional<std::string> board_warning;

  // Filled on first use by the queries that own them.
  OnceCell<BoardFacts> board_facts;
  OnceCell<SheetItems> sheet_items;
  OnceCell<CheckRun> drc_run;
  OnceCell<CheckRun> erc_run;
  // The sheets the build parsed, by their texts, for the input checks of the
  // kicad-cli runs made on the graph.
  std::shared_ptr<cli::SheetFileNames> sheet_files;
};

using SharedDesignGraph = std::shared_ptr<const DesignGraph>;

// ---- look-ups ----

// The part with this reference. A reference outside `part_index` is a fault of
// the caller, not of the input; it ends that one call (the pipeline reports
// the error as handler_error) rather than the process.
Result<const DesignPart*> part_by_reference(const DesignGraph& graph, std::string_view reference);
// The net at a position of `nets`; out of range ends the call the same way.
Result<const DesignNet*> net_at(const DesignGraph& graph, std::size_t position);

// The position of the net a user's name means: the exact name, else the one
// net ending in "/<name>" or equal to it once "{slash}" is undone. Several
// give ambiguous_target, none invalid_argument with up to 8 similar names.
Result<std::size_t> resolve_net_name(const DesignGraph& graph, std::string_view name);

// "1 VIN power_in", "2 passive", "3 NC passive no_connect".
std::string pin_description(const DesignPin& pin);
// A vector bus "D[0..7]" or a bus group "{SDA SCL}" / "I2C{SDA SCL}"; KiCad's
// "^{", "_{" and "~{" markup is not a group.
bool looks_like_bus_name(std::string_view name);

struct PinNameParts {
  std::string stem;
  std::string index;
};
// A pin function name split for matching: the text before the first "/",
// upper-cased (full Unicode case mapping), "{" and "}" removed, a leading
// "V_" made "V"; then split at the first "_", else before its trailing ASCII
// digits. "SW2" gives ("SW", "2"), "LX_1" ("LX", "1"), "PB6/SW" ("PB", "6").
PinNameParts split_pin_name(std::string_view name);
// SW, LX, PH, VSW or PHASE, on a pin that is not bidirectional.
bool is_switch_node_pin(const DesignPin& pin);

// A schematic instance path "/<root>/<a>/<b>" in the netlist's sheet form
// "/<a>/<b>/"; the root sheet alone (or nothing) is "/".
std::string instance_path_to_tstamps(std::string_view path);

// The invalid_argument refusal of a `sheet` that no part lies on, listing the
// sheet names the parts have; the second form lists those of the off-board
// parts as well.
Error sheet_not_in_design(std::string_view sheet, const std::vector<DesignPart>& parts);
Error sheet_not_in_any_part(std::string_view sheet, const DesignGraph& graph);
// The same refusal for a `netclass`, listing the classes the nets name.
Error netclass_not_in_design(std::string_view netclass, const DesignGraph& graph);
// Some net's class list (split at ",", trimmed) names the class, ASCII case ignored.
bool net_class_in_design(const DesignGraph& graph, std::string_view net_class);

// The netlist writes a "/" inside a label as "{slash}".
std::string unescape_netlist_slash(std::string_view text);

// The texts as a bracketed list of quoted texts: ["a", "b"].
std::string quoted_list_text(const std::vector<std::string>& items);

// ---- hierarchy walk and fingerprint ----

// The root, every sheet file in the breadth-first order the walk first meets
// it (each once; paths compared as given, never made canonical), then the
// root's .kicad_pro when it is a file. The first sheet that cannot be read or
// parsed ends the walk: "reading sheet <path>: <error>".
// With `trees`, each sheet's text is parsed to a tree once and the model read
// from it as read_schematic_document reads it; the trees are kept in `trees`
// for the call's later reads of the same files. A tree `held` of the text a
// sheet holds (the call parsed it before) is taken from there, not parsed.
struct WalkedSheet {
  std::filesystem::path file;
  sexp::SexpTree tree;
};
Result<std::vector<std::filesystem::path>> walk_design_hierarchy(const std::filesystem::path& root,
                                                                 std::vector<WalkedSheet>* trees = nullptr,
                                                                 schematic::ParsedSchematicFiles* held = nullptr);

// SHA-256 (64 lowercase hex digits) over the files sorted by key: each file's
// key, a 0 byte, its bytes with line endings made LF, a 0 byte. Keys are
// relative to the root folder, so neither the project's place nor its line
// endings change the fingerprint. "reading <key>: <error>" when a file can't be read.
Result<std::string> hash_design_files(const std::filesystem::path& root_folder,
                                      const std::vector<std::filesystem::path>& files);
// The file's path below the root folder with "/" separators; fails with
// "walked file outside the root" for a file elsewhere (hashed by its full path).
Result<std::string> design_file_key(const std::filesystem::path& file, const std::filesystem::path& root_folder);
// The folder holding the root; "." when the path has none.
std::filesystem::path design_root_folder(const std::filesystem::path& root);

// ---- netlists and assembly ----

// The parts that only KiCad's XML netlist lists (the S-expression netlist
// leaves out parts excluded from the board), in document order; an error text
// for XML that is not well formed, declares a document type, or lacks what a
// part needs.
Result<std::vector<DesignPart>> read_xml_netlist(std::string_view text,
                                                                     const std::vector<DesignPart>& known_parts);

// A graph from a read netlist, with its indexes. The netlist is outside input:
// a pin of a part the netlist does not list is refused, so no index can point
// nowhere.
Result<std::shared_ptr<DesignGraph>> assemble_design_graph(std::filesystem::path root, std::string design_hash,
                                                           std::vector<std::filesystem::path> design_files,
                                                           sexp::KicadNetlist netlist, std::uint64_t built_ms);

// ---- build and cache ----

// Root path (canonical where possible) to its last built graph. Entries are
// replaced by later builds, never dropped.
class DesignGraphCache final : public DesignGraphStore {
 public:
  SharedDesignGraph find(const std::string& key) const;
  void insert(const std::string& key, SharedDesignGraph graph);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SharedDesignGraph> entries_;
};

// The cache start-up installed in the context. Throws std::logic_error when
// there is none, which only a server set up wrongly lacks.
DesignGraphCache& design_graph_cache(const ServerContext& context);

struct DesignGraphLoad {
  // Where the requested schematic sits in the root's hierarchy, in the
  // netlist's sheet form ("/" for the root, "/<sheet uuid>/" below it).
  std::vector<std::string> sheet_instance_paths;
  SharedDesignGraph graph;
  bool from_cache = false;
  // What the call parsed, for its later reads of the same files: each
  // sheet's tree as the walk parsed it (from the cache, those the owner's
  // proof parsed), and the board's as a fresh build read its pads from it.
  std::vector<WalkedSheet> sheet_trees;
  std::shared_ptr<const sexp::SexpTree> board_tree;
};

// The design graph of the design the schematic belongs to: the cached one
// while the design files hash the same and no board or rules file has
// appeared beside the root, else a fresh build through two concurrent
// kicad-cli netlist exports into a private temporary folder (always removed).
// `schematic` is the text the call gave, which a refusal names as given.
// `held`, when given, has the trees the call parsed already of the design's
// files: one of the text its file holds is not parsed again, and the trees
// the graph's reads take from there are gone from it.
Result<DesignGraphLoad> open_design_graph(const ServerContext& context, std::string_view schematic,
                                          schematic::ParsedSchematicFiles* held = nullptr);

// Success while the design files still hash to the graph's fingerprint; else
// the stale_target refusal "design files changed while <step>" (a file that
// can no longer be read counts as changed).
Status ensure_design_unchanged(const DesignGraph& graph, std::string_view step);

// The plain refusal "Design graph for <root> failed while <step>: <error>".
Error design_graph_step_failed(const std::filesystem::path& root, std::string_view step, std::string_view error);

}  // namespace tolvane::core

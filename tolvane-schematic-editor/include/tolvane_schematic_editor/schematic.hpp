// The in-memory model of one .kicad_sch file, its reading and writing, and
// loading and compare-and-swap saving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_schematic_editor/items.hpp"
#include "tolvane_schematic_editor/label.hpp"
#include "tolvane_schematic_editor/sheet.hpp"
#include "tolvane_schematic_editor/symbol.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::schematic {

// Where one child of the root list stands in the text: from its first byte
// to one past its last.
struct RootSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const RootSpan&, const RootSpan&) = default;
};

// The text last read from or written to the file, with the spans of its
// root's children (item `source` numbers count them from 1), behind its own
// lock so that saves of one model run one after the other.
class RevisionText {
 public:
  RevisionText() = default;
  explicit RevisionText(std::string text, std::vector<RootSpan> roots = {})
      : text_(std::move(text)), roots_(std::move(roots)) {}
  RevisionText(RevisionText&& other) noexcept
      : text_(std::move(other.text_)), roots_(std::move(other.roots_)), poisoned_(other.poisoned_) {}
  RevisionText& operator=(RevisionText&& other) noexcept {
    text_ = std::move(other.text_);
    roots_ = std::move(other.roots_);
    poisoned_ = other.poisoned_;
    return *this;
  }

  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

  // Runs `f` on the text and its root spans while holding the lock. Returns
  // false without calling `f` when an earlier holder left by an exception
  // (the text may be stale).
  template <typename F>
  bool with_lock(F&& f) const {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      f(text_, roots_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::string text_;
  mutable std::vector<RootSpan> roots_;
  mutable bool poisoned_ = false;
};

struct Schematic {
  std::filesystem::path path;
  std::string indent_unit = "\t";
  std::optional<std::uint32_t> version;
  std::optional<std::string> generator;
  std::optional<std::string> generator_version;
  std::optional<std::string> uuid;
  std::optional<std::string> paper;
  std::vector<SchematicNode> paper_extra;
  std::vector<SchematicSymbol> symbols;
  std::vector<SchematicWire> wires;
  std::vector<SchematicLabel> labels;
  std::vector<GlobalLabel> global_labels;
  std::vector<SchematicLabel> hierarchical_labels;
  std::vector<Junction> junctions;
  std::vector<NoConnect> no_connects;
  std::vector<SchematicText> texts;
  std::vector<Sheet> sheets;
  // Every other child of the root in file order, including items and header
  // lists that could not be read: a save writes them back instead of dropping.
  std::vector<SchematicNode> kept_nodes;
  RevisionText revision;
};

Schematic schematic_from_tree(SchematicNode root, std::filesystem::path path, std::string text);
// The model of a document parsed by tolvane-sexp's reader (whose tree holds
// its text), read and refused exactly as parse_schematic_document reads that
// text: a caller that parsed a sheet for its byte ranges reads its model
// from the same parse.
SchResult<Schematic> schematic_from_tree(const std::filesystem::path& path, const sexp::SexpTree& tree);
// The whole model as one tree, in the model's own order.
SchematicNode schematic_to_tree(const Schematic& schematic);
// The text of the model. For a model read from a text, that text with only
// what changed written anew: an item the model holds unchanged keeps its
// bytes, a changed one is written in KiCad's layout where it stood, a removed
// one goes with its line, and a new one is placed where KiCad orders it (by
// kind, then by uuid). So a save changes only what the edit means. A model
// without a text (or read from one that is not a list) is written whole.
std::string schematic_to_string(const Schematic& schematic);

// The text `schematic_to_string` writes for the root child at `span` of a
// model read from `text` once the item read from that child became `item`,
// all else unchanged: the child's bytes while the model reads them as
// `item`, else those bytes changed into `item` in KiCad's layout, held to the
// format version. `indent_unit` is the model's (`detect_indent_unit` of the
// text). So an edit of a few items can be written into the text without
// reading the whole model, byte for byte as the model's save.
std::string rewritten_root_child(std::string_view text, RootSpan span, const SchematicNode& item,
                                 std::string_view indent_unit, std::optional<std::uint32_t> version);

// Where new root items (the text of one or more lists, in any layout) go in
// a schematic's text: where KiCad 9 orders the root's children, by kind and
// then by uuid, each on a line of its own in KiCad's layout with the text's
// indent unit and line ends; nothing else in the text changes. None when the
// items or the text do not read as lists. As insertions into `text` in text
// order (each offset once, the texts that go there joined in order): a
// caller that changes the text elsewhere as well makes one pass of it all.
// The root's children that start at an offset of `leaving` take no part in
// the order, as though they were gone already: a caller that takes them out
// in the same pass gets the text that removing them first would give.
// `root_close`, the offset of the root's closing parenthesis, spares a
// caller that parsed the text a scan of it all to find that again.
struct RootInsertion {
  std::size_t at = 0;
  std::string text;
};
std::optional<std::vector<RootInsertion>> root_item_insertions(std::string_view text, std::string_view items,
                                                               std::span<const std::size_t> leaving = {},
                                                               std::optional<std::size_t> root_close = std::nullopt);
// The same items, in the order given, all after the last of the root's
// children that ends at or before the offset `before` (the start of a child,
// or the root's closing parenthesis), each on a line of its own in KiCad's
// layout with the text's indent unit and line ends. None when the items or
// the text do not read as lists, or no child ends before `before`.
std::optional<RootInsertion> root_items_before(std::string_view text, std::string_view items, std::size_t before);

// Each add returns the new item's index in its list: a reference would dangle
// as soon as the next add of the same kind grows the list.
void add_symbol_item(Schematic& schematic, SchematicSymbol symbol);
std::size_t add_junction_item(Schematic& schematic, double x, double y);
std::size_t add_no_connect_item(Schematic& schematic, double x, double y);
std::size_t add_wire_item(Schematic& schematic, double x1, double y1, double x2, double y2);
std::size_t add_label_item(Schematic& schematic, std::string text, double x, double y);
void add_global_label_item(Schematic& schematic, std::string text, std::string shape, double x, double y);
void add_hierarchical_label_item(Schematic& schematic, std::string text, std::string shape, double x, double y);

SchResult<Schematic> read_schematic_document(const std::filesystem::path& path);
SchResult<Schematic> parse_schematic_document(const std::filesystem::path& path, std::string text);
// The same, the text parsed once by tolvane-sexp's reader: the model is read
// from that tree where the model reads the text alike, and the tree goes to
// `tree` whenever the text parses. A tree `tree` holds on entry, parsed from
// this very text, is taken rather than parsed again. A text with a
// byte-order mark is the model's alone to read and refuse, and leaves `tree`
// empty.
SchResult<Schematic> parse_schematic_document(const std::filesystem::path& path, std::string text,
                                              std::optional<sexp::SexpTree>& tree);
SchResult<Schematic> parse_schematic_text(const std::filesystem::path& path, std::string_view text);
// Writes `schematic_to_string` with a compare-and-swap write against the text
// last read or written; afterwards that text is the one written, and the
// items' `source` numbers count its root children.
SchResult<void> save_schematic(const Schematic& schematic);

// An edit of a few items of a sheet without reading the whole file as a
// model: a sheet of many megabytes takes far longer to read into records and
// compare than its text takes to write. The text is parsed once into the
// tree of tolvane-sexp; only the children the edit changes become records.
//
// Whether reading the text of `root` (its parse: the kicad_sch list as the
// text's only node) as a model takes the same root children as the tree and
// refuses none of them, so that an edit made on the tree is the edit a model
// read would make. False where that cannot be told cheaply (lists nested
// deeper than the model reads, a list the model refuses, or one it would
// refuse were it the list of its name the model reads).
bool model_reads_like_tree(sexp::SexpNode root);
// The same for one root child (parsed alone or in its sheet), as it stands
// in the root: an edit that replaces a few children checks only those.
bool model_reads_child_like_tree(sexp::SexpNode child);

// The wires and junction dots of the sheet `root` (as above) as the model
// reads them, in its order, with the number of the root child each came
// from; of a wire only its two ends (and one placeholder in `extra_points`
// when its point list holds more), of a dot only its position. A wire or dot
// the model does not read is not there. Enough to plan wiring on; the items
// the plan changes are read whole with read_root_children.
Schematic wiring_outline(sexp::SexpNode root);

// A root child of a text as parsed, by its number (from 1).
struct ParsedRootChild {
  std::uint32_t number = 0;
  SchematicNode node;
};

// A model that holds only the root children `numbers` (counted from 1) of
// the sheet `root` whose text is `text`, each read as a whole read reads it
// and numbered as its child, with the file's format version and indent unit.
// None when one of them is not an item the model reads. `parsed`, when
// given, gets each of those children as parsed, for partial_schematic_text.
std::optional<Schematic> read_root_children(const std::filesystem::path& path, std::string_view text,
                                            sexp::SexpNode root, std::span<const std::uint32_t> numbers,
                                            std::vector<ParsedRootChild>* parsed = nullptr);

// The text save_schematic writes for the whole model of `text` (whose root
// children stand at `roots`) once the items of `part` (read with
// read_root_children, then changed) are changed, and its items without a
// child of their own are added: every child `part` does not hold stays as
// written. `changed` may name (by child number) items the caller changed so
// that they no longer read as their child's text (a wire whose end moved):
// those are patched at once, without the check that an item still reads as
// written, which costs a second read of it. `parsed` may hold children of
// `text` as read_root_children parsed them, which are then not parsed again.
std::string partial_schematic_text(const Schematic& part, std::string_view text, const std::vector<RootSpan>& roots,
                                   std::span<const std::uint32_t> changed = {},
                                   std::vector<ParsedRootChild> parsed = {});

// The compare-and-swap write of save_schematic for a text made without a
// model: `text` replaces the file while it still holds `expected`.
SchResult<void> save_schematic_text(const std::filesystem::path& path, std::string_view expected,
                                    std::string_view text);

// Converts an error of the document layer (one carrying a SexpError payload
// anywhere in its chain) into the model's error.
SchematicError schematic_error_from(const Error& error);

}  // namespace tolvane::schematic

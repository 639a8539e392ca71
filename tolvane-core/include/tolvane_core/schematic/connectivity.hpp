// Which points of one saved schematic sheet are one net, and what the net is
// called. The model is built per call from the sheet's own items (wires, net
// labels, power symbols, junctions, hierarchical sheet pins); it follows no
// sheet into another file and knows nothing of placed-symbol pins: a caller
// that wants a pin's net looks the pin's end point up.
//
// Points are joined only when their micrometre keys are equal ("connected to
// the micrometre"). That is one of three deliberate rules of the schematic
// tools, kept apart: the point index answers "within the tolerance square"
// questions, and the repair tools snap points to the grid. None of them
// stands in for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// ---- keys and saturating arithmetic ----

// A double brought to a signed 64-bit integer without undefined behaviour:
// not-a-number becomes 0, values at or beyond the range become its ends.
std::int64_t saturating_i64(double v) noexcept;

// The neighbours of a cell or bucket number; at the ends of the range there
// is no neighbour beyond (nothing wraps and nothing is visited twice).
inline std::optional<std::int64_t> cell_before(std::int64_t c) noexcept {
  if (c == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return c - 1;
}
inline std::optional<std::int64_t> cell_after(std::int64_t c) noexcept {
  if (c == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return c + 1;
}

// A sheet point in whole micrometres.
struct PointKey {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const PointKey&, const PointKey&) = default;
};

struct PointKeyHash {
  std::size_t operator()(const PointKey& k) const noexcept {
    // splitmix64 finaliser over both axes: neighbouring grid points must not
    // fall into neighbouring buckets in a pattern.
    std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(k.y);
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
  }
};

// Millimetres to KiCad's schematic unit (0.1 µm) on both axes, in which
// KiCad tells points apart: halves rounded away from zero, saturating
// (0.00025 mm is key 3, -0.00025 mm is -3).
PointKey schematic_point_key(double x, double y) noexcept;

// The text of a label kind as results write it: "NetLabel", "GlobalLabel",
// "HierarchicalLabel", "PowerSymbol".
std::string_view net_label_kind_name(sexp::LabelKind kind) noexcept;
// Which name a net carries when several stand on it: global 3, power 2,
// local 1, hierarchical 0.
int net_label_kind_priority(sexp::LabelKind kind) noexcept;

// ---- segment index ----

// Horizontal and vertical segments bucketed by column and row, the tolerance
// being the bucket size. It refers to the caller's segment list, which must
// outlive it unchanged. Diagonal segments are not entered: nothing is ever
// found through the inside of a slanted segment.
struct SegmentIndex {
  std::span<const sexp::SegmentItem> segments;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> columns;  // vertical
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> rows;     // horizontal
  double tolerance = 0;
};

// The payload of the error of an index asked for with a tolerance that is not
// a finite number above zero.
struct InvalidTolerance {
  double value = 0;
  std::string message() const;
};

// A tolerance fit to be a cell size, else the InvalidTolerance error.
Status check_index_tolerance(double tolerance);

// Bucket of a coordinate: floor(v / tolerance), saturating.
std::int64_t segment_bucket(double v, double tolerance) noexcept;

// Fails only with InvalidTolerance.
Result<SegmentIndex> build_segment_index(std::span<const sexp::SegmentItem> segments, double tolerance);

// Whether the segment passes through the point with tolerance t: vertical
// (|x1 - x2| < t) within t across and within its extent widened by t along,
// else horizontal likewise; a slanted segment never does. Ends included.
bool segment_passes_through(const sexp::SegmentItem& s, double px, double py, double t) noexcept;

// Calls visit(segment position) for each segment that passes through (px,
// py), each once, until visit returns false. Candidates are visited column
// cx - 1, row cy - 1, column cx, row cy, column cx + 1, row cy + 1.
template <typename Visit>
void visit_segment_hits(const SegmentIndex& index, double px, double py, Visit&& visit) {
  const std::int64_t cx = segment_bucket(px, index.tolerance);
  const std::int64_t cy = segment_bucket(py, index.tolerance);
  auto bucket = [&](const std::unordered_map<std::int64_t, std::vector<std::uint32_t>>& map,
                    std::optional<std::int64_t> c) {
    if (!c) return true;
    auto it = map.find(*c);
    if (it == map.end()) return true;
    for (std::uint32_t i : it->second) {
      if (segment_passes_through(index.segments[i], px, py, index.tolerance) && !visit(std::size_t{i})) return false;
    }
    return true;
  };
  if (!bucket(index.columns, cell_before(cx))) return;
  if (!bucket(index.rows, cell_before(cy))) return;
  if (!bucket(index.columns, cx)) return;
  if (!bucket(index.rows, cy)) return;
  if (!bucket(index.columns, cell_after(cx))) return;
  bucket(index.rows, cell_after(cy));
}

// Whether any segment of the index passes through the point.
bool segment_index_hit(const SegmentIndex& index, double px, double py);

// ---- connectivity model ----

struct LabelAtPoint {
  std::string text;
  sexp::LabelKind kind = sexp::LabelKind::local;
};

// The nets of one sheet as a union-find over micrometre keys. Queries take in
// keys they have not seen (as unnamed one-point nets) and compress paths, so
// a model is used by one task at a time; each call builds its own.
struct SchematicConnectivity {
  // The entries standing at a point, one per distinct text (the first entry
  // with a text keeps its kind), in input order.
  std::unordered_map<PointKey, std::vector<LabelAtPoint>, PointKeyHash> labels_at_point;
  // Every point the model knows; a root maps to itself.
  std::unordered_map<PointKey, PointKey, PointKeyHash> parent;
  // The name of every net that holds at least one entry.
  std::unordered_map<PointKey, std::string, PointKeyHash> net_names;
};

// Whether the KiCad whose reading the model follows reads sheets by KiCad 10's
// rules: the chosen KiCad's release, else the release that writes a sheet of
// the given format (none known: the newest).
bool reads_as_kicad10(std::optional<long> format_version);
// The same for one sheet, by its (version ...).
bool reads_as_kicad10(sexp::SexpNode root);

// How a junction on the inside of an unbroken wire connects, which KiCad's
// releases read differently: KiCad 9 reads such a wire only from its start up
// to the junction nearest the start (what lies on the rest joins nothing
// through it); KiCad 10 reads the whole wire, joined to what the dot joins.
enum class MidWireJunctions { cut_wire, join_wire };

// The rule of the KiCad whose reading the model follows: the installed
// kicad-cli's release, else the release the sheet's format belongs to.
MidWireJunctions mid_wire_junctions(sexp::SexpNode root);

// `root` is the sheet's (kicad_sch ...) node (junctions and sheet pins are read
// from it); `wires` and `entries` are `read_wires` and `collect_net_labels` of
// the same tree. Nothing of the inputs is kept.
SchematicConnectivity build_sch_connectivity(sexp::SexpNode root, std::span<const sexp::SegmentItem> wires,
                                             std::span<const sexp::LabelItem> entries);
SchematicConnectivity build_sch_connectivity(sexp::SexpNode root, std::span<const sexp::SegmentItem> wires,
                                             std::span<const sexp::LabelItem> entries, MidWireJunctions rule);

// The root of the key's net; a key the model did not hold becomes a net of its
// own. Loops (a parent chain may be as long as the sheet's point count).
PointKey connectivity_find_root(SchematicConnectivity& model, PointKey key);

// The name of the root's net; none for an unnamed net.
std::optional<std::string> net_name_of_root(const SchematicConnectivity& model, PointKey root);

// A label or net text as the model compares and names it: KiCad's brace
// escapes decoded ("VPP{slash}MCLR" is VPP/MCLR), otherwise byte for byte.
std::string net_text_of(std::string_view text);

// Text as KiCad's netlist writes it inside a net name it makes up from a
// part's pin: a '/' would read as a sheet path, so it is "{slash}"; a line
// break is dropped. The inverse of `net_text_of` for such text.
std::string netlist_name_text(std::string_view text);

// Every point whose net carries an entry with exactly this text (byte for
// byte, after `net_text_of` on both sides); unordered, each point once.
std::vector<PointKey> net_member_keys(SchematicConnectivity& model, std::string_view name);

// Every point, at the time of the call, whose root is one of `roots`;
// unordered, each point once.
std::vector<PointKey> points_with_root_in(SchematicConnectivity& model,
                                          const std::unordered_set<PointKey, PointKeyHash>& roots);

}  // namespace tolvane::core

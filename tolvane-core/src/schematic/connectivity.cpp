#include <cmath>
#include <cstdio>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/wire_grid.hpp"

namespace tolvane::core {

namespace {

// KiCad joins a label, a junction or another wire's point to a wire that
// passes within one of its schematic units (0.1 µm), and not at two: a label
// a few micrometres off a wire's end stands alone.
constexpr double kWireJoinTolerance = 0.00015;

// The last schematic format of KiCad 9; a later one is KiCad 10's.
constexpr long kKicad9FormatVersion = 20250114;

// 2^63 exactly, the first double beyond the signed 64-bit range.
constexpr double kTwoPow63 = 9223372036854775808.0;

}  // namespace

std::int64_t saturating_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

PointKey schematic_point_key(double x, double y) noexcept {
  // std::round rounds halves away from zero.
  return PointKey{saturating_i64(std::round(x * 10000.0)), saturating_i64(std::round(y * 10000.0))};
}

std::string_view net_label_kind_name(sexp::LabelKind kind) noexcept {
  switch (kind) {
    case sexp::LabelKind::local: return "NetLabel";
    case sexp::LabelKind::global: return "GlobalLabel";
    case sexp::LabelKind::hierarchical: return "HierarchicalLabel";
    case sexp::LabelKind::power: return "PowerSymbol";
  }
  return "NetLabel";
}

int net_label_kind_priority(sexp::LabelKind kind) noexcept {
  switch (kind) {
    case sexp::LabelKind::global: return 3;
    case sexp::LabelKind::power: return 2;
    case sexp::LabelKind::local: return 1;
    case sexp::LabelKind::hierarchical: return 0;
  }
  return 0;
}

// ---- segment index ----

std::string InvalidTolerance::message() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", value);
  return std::string("tolerance must be a finite number of millimetres above 0, not ") + buf;
}

Status check_index_tolerance(double tolerance) {
  // A cell size of 0 or below, or one that is not finite, makes every floor()
  // meaningless (infinite or not-a-number cells).
  if (std::isfinite(tolerance) && tolerance > 0) return ok();
  return fail(Error::of(InvalidTolerance{tolerance}));
}

std::int64_t segment_bucket(double v, double tolerance) noexcept { return saturating_i64(std::floor(v / tolerance)); }

Result<SegmentIndex> build_segment_index(std::span<const sexp::SegmentItem> segments, double tolerance) {
  TOLVANE_TRY(check_index_tolerance(tolerance));
  SegmentIndex index;
  index.segments = segments;
  index.tolerance = tolerance;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const sexp::SegmentItem& s = segments[i];
    // A zero-length segment counts as vertical.
    if (std::abs(s.x1 - s.x2) < tolerance) {
      index.columns[segment_bucket(s.x1, tolerance)].push_back(static_cast<std::uint32_t>(i));
    } else if (std::abs(s.y1 - s.y2) < tolerance) {
      index.rows[segment_bucket(s.y1, tolerance)].push_back(static_cast<std::uint32_t>(i));
    }
  }
  return index;
}

bool segment_passes_through(const sexp::SegmentItem& s, double px, double py, double t) noexcept {
  return sexp::segment_touches(s, sexp::Point{px, py}, t);
}

bool segment_index_hit(const SegmentIndex& index, double px, double py) {
  bool hit = false;
  visit_segment_hits(index, px, py, [&](std::size_t) {
    hit = true;
    return false;
  });
  return hit;
}

// ---- connectivity model ----

namespace {

void add_point(SchematicConnectivity& model, PointKey key) { model.parent.try_emplace(key, key); }

// The root of the first point survives: callers rely on which point they name
// first only through the root that find_root then returns.
void join(SchematicConnectivity& model, PointKey a, PointKey b) {
  PointKey ra = connectivity_find_root(model, a);
  PointKey rb = connectivity_find_root(model, b);
  if (!(ra == rb)) model.parent[rb] = ra;
}

void join_to_wires_through(SchematicConnectivity& model, const SegmentIndex& wire_index, double x, double y) {
  // The entry's own position is tested, not its rounded key.
  PointKey key = schematic_point_key(x, y);
  visit_segment_hits(wire_index, x, y, [&](std::size_t i) {
    const sexp::SegmentItem& w = wire_index.segments[i];
    join(model, key, schematic_point_key(w.x1, w.y1));
    return true;
  });
}

// The wires as KiCad 9 reads them: one with junctions on its inside runs
// from its start to the junction nearest that start. Empty when no wire has
// a junction on its inside.
std::vector<sexp::SegmentItem> wires_cut_at_first_junction(std::span<const sexp::SegmentItem> wires,
                                                           std::span<const sexp::Point> junctions) {
  SegmentIndex index = *build_segment_index(wires, kWireJoinTolerance);
  std::vector<std::optional<sexp::Point>> nearest(wires.size());
  bool any = false;
  for (const sexp::Point& j : junctions) {
    const PointKey at = schematic_point_key(j.x, j.y);
    visit_segment_hits(index, j.x, j.y, [&](std::size_t i) {
      const sexp::SegmentItem& w = wires[i];
      if (at == schematic_point_key(w.x1, w.y1) || at == schematic_point_key(w.x2, w.y2)) return true;
      const auto distance = [&](const sexp::Point& p) { return std::hypot(p.x - w.x1, p.y - w.y1); };
      if (!nearest[i] || distance(j) < distance(*nearest[i])) nearest[i] = j;
      any = true;
      return true;
    });
  }
  if (!any) return {};
  std::vector<sexp::SegmentItem> out(wires.begin(), wires.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!nearest[i]) continue;
    out[i].x2 = nearest[i]->x;
    out[i].y2 = nearest[i]->y;
  }
  return out;
}

// Whether `text` should name the net in place of the current candidate.
bool better_name(const LabelAtPoint& candidate, const LabelAtPoint& current) {
  int a = net_label_kind_priority(candidate.kind), b = net_label_kind_priority(current.kind);
  if (a != b) return a > b;
  // std::string compares bytes as unsigned char, a proper prefix first.
  return candidate.text < current.text;
}

}  // namespace

PointKey connectivity_find_root(SchematicConnectivity& model, PointKey key) {
  auto it = model.parent.try_emplace(key, key).first;
  // First walk to the root, then point every link of the path at it. A loop,
  // not recursion: a chain of links may be as long as the sheet's points.
  PointKey root = it->second;
  if (root == key) return key;
  for (;;) {
    const PointKey& next = model.parent.find(root)->second;
    if (next == root) break;
    root = next;
  }
  PointKey at = key;
  while (!(at == root)) {
    PointKey& link = model.parent.find(at)->second;
    PointKey next = link;
    link = root;
    at = next;
  }
  return root;
}

bool reads_as_kicad10(std::optional<long> format_version) {
  if (std::optional<int> major = found_kicad_major()) return *major >= 10;
  return !format_version || *format_version > kKicad9FormatVersion;
}

bool reads_as_kicad10(sexp::SexpNode root) {
  long version = 0;
  if (auto v = sexp::sexp_child_value(root, "version")) version = std::strtol(std::string(*v).c_str(), nullptr, 10);
  return reads_as_kicad10(version);
}

MidWireJunctions mid_wire_junctions(sexp::SexpNode root) {
  return reads_as_kicad10(root) ? MidWireJunctions::join_wire : MidWireJunctions::cut_wire;
}

SchematicConnectivity build_sch_connectivity(sexp::SexpNode root, std::span<const sexp::SegmentItem> wires,
                                             std::span<const sexp::LabelItem> entries) {
  return build_sch_connectivity(root, wires, entries, mid_wire_junctions(root));
}

SchematicConnectivity build_sch_connectivity(sexp::SexpNode root, std::span<const sexp::SegmentItem> given,
                                             std::span<const sexp::LabelItem> entries, MidWireJunctions rule) {
  SchematicConnectivity model;
  std::vector<sexp::Point> junctions = sexp::read_junctions(root);
  std::vector<sexp::Point> sheet_pins = sexp::read_sheet_nodes(root);
  std::vector<sexp::SegmentItem> cut;
  if (rule == MidWireJunctions::cut_wire && !junctions.empty()) cut = wires_cut_at_first_junction(given, junctions);
  std::span<const sexp::SegmentItem> wires = cut.empty() ? given : std::span<const sexp::SegmentItem>(cut);
  // The tolerance is a constant above zero: the build cannot fail.
  SegmentIndex wire_index = *build_segment_index(wires, kWireJoinTolerance);

  model.parent.reserve(2 * wires.size() + entries.size() + junctions.size() + sheet_pins.size());
  for (const sexp::SegmentItem& w : wires) {
    PointKey a = schematic_point_key(w.x1, w.y1), b = schematic_point_key(w.x2, w.y2);
    add_point(model, a);
    add_point(model, b);
    join(model, a, b);
  }

  for (const sexp::LabelItem& e : entries) {
    PointKey key = schematic_point_key(e.x, e.y);
    add_point(model, key);
    std::vector<LabelAtPoint>& here = model.labels_at_point[key];
    // KiCad joins "VPP{slash}MCLR" and "VPP/MCLR": nets are named by the text
    // as KiCad reads it.
    std::string text = net_text_of(e.text);
    bool seen = false;
    for (const LabelAtPoint& l : here) {
      if (l.text == text) {
        seen = true;
        break;
      }
    }
    if (!seen) here.push_back(LabelAtPoint{std::move(text), e.kind});
    join_to_wires_through(model, wire_index, e.x, e.y);
  }

  for (const sexp::Point& j : junctions) {
    add_point(model, schematic_point_key(j.x, j.y));
    join_to_wires_through(model, wire_index, j.x, j.y);
  }

  // A sheet pin joins only what shares its key; it is not joined to the
  // middle of a wire.
  for (const sexp::Point& p : sheet_pins) add_point(model, schematic_point_key(p.x, p.y));

  // Entries of one text are one net, whatever their kinds.
  {
    std::unordered_map<std::string_view, PointKey> first_point_of;
    for (const auto& [point, list] : model.labels_at_point) {
      for (const LabelAtPoint& l : list) {
        auto [it, fresh] = first_point_of.try_emplace(l.text, point);
        if (!fresh) join(model, it->second, point);
      }
    }
  }

  std::unordered_map<PointKey, const LabelAtPoint*, PointKeyHash> candidate;
  for (const auto& [point, list] : model.labels_at_point) {
    PointKey r = connectivity_find_root(model, point);
    for (const LabelAtPoint& l : list) {
      auto [it, fresh] = candidate.try_emplace(r, &l);
      if (!fresh && better_name(l, *it->second)) it->second = &l;
    }
  }
  model.net_names.reserve(candidate.size());
  for (const auto& [r, l] : candidate) model.net_names.emplace(r, l->text);
  return model;
}

std::optional<std::string> net_name_of_root(const SchematicConnectivity& model, PointKey root) {
  auto it = model.net_names.find(root);
  if (it == model.net_names.end()) return std::nullopt;
  return it->second;
}

std::string net_text_of(std::string_view text) { return sexp::unescape_kicad_text(text); }

std::string netlist_name_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/') out += "{slash}";
    else if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::vector<PointKey> net_member_keys(SchematicConnectivity& model, std::string_view asked) {
  const std::string name = net_text_of(asked);
  std::unordered_set<PointKey, PointKeyHash> roots;
  std::vector<PointKey> labelled;
  for (const auto& [point, list] : model.labels_at_point) {
    for (const LabelAtPoint& l : list) {
      if (l.text == name) {
        labelled.push_back(point);
        break;
      }
    }
  }
  if (labelled.empty()) return {};
  for (const PointKey& p : labelled) roots.insert(connectivity_find_root(model, p));
  return points_with_root_in(model, roots);
}

std::vector<PointKey> points_with_root_in(SchematicConnectivity& model,
                                          const std::unordered_set<PointKey, PointKeyHash>& roots) {
  std::vector<PointKey> out;
  if (roots.empty()) return out;
  // Root finding rewrites links while it runs: walk a copy of the keys.
  std::vector<PointKey> keys;
  keys.reserve(model.parent.size());
  for (const auto& [k, p] : model.parent) keys.push_back(k);
  for (const PointKey& k : keys) {
    if (roots.contains(connectivity_find_root(model, k))) out.push_back(k);
  }
  return out;
}

}  // namespace tolvane::core

/*
 * Tells whether a new wire or a join of points would connect nets whose names have nothing in
 * common, and words the message for such a short. NetJoinCheck starts from the sheet's
 * connectivity, and each join that passes is merged into it, so later checks see the earlier ones
 * and the order of calls matters. A join that finds a short merges nothing, and its wire is not
 * recorded. ShortNames works from a separate model of the sheet, built only when a message is
 * first needed.
 */
#include <algorithm>
#include <cmath>

#include "tolvane_core/schematic/net_joins.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_sexp/library_pins.hpp"

namespace tolvane::core {

namespace {

// Points join a wire within 0.01 mm, as in the connectivity.
constexpr double kJoin = 0.01;

std::int64_t bucket_of(double v) { return segment_bucket(v, kJoin); }

// True below 0.01 mm of difference: x of 10 and 10.005 still counts as vertical. A wire of no
// length passes this test and the horizontal one.
bool vertical(double x1, double y1, double x2, double y2) {
  (void)y1;
  (void)y2;
  return std::abs(x1 - x2) < kJoin;
}
bool horizontal(double x1, double y1, double x2, double y2) {
  (void)x1;
  (void)x2;
  return std::abs(y1 - y2) < kJoin;
}

}  // namespace

// The wires are copied because the index hits used in add_wire are positions in wires_.
NetJoinCheck::NetJoinCheck(sexp::SexpNode root, std::span<const sexp::SegmentItem> wires,
                           std::span<const sexp::LabelItem> entries, std::span<const sexp::Point> pin_points)
    : model_(build_sch_connectivity(root, wires, entries)), wires_(wires.begin(), wires.end()) {
  // The tolerance is a constant above zero: the build cannot fail.
  wire_index_ = *build_segment_index(wires_, kJoin);
  // Each point is filed by row and by column, so a horizontal wire can look up its y and a
  // vertical one its x without a walk over all points.
  auto add_point = [&](double x, double y) {
    const auto i = static_cast<std::uint32_t>(points_.size());
    points_.push_back({x, y});
    rows_[bucket_of(y)].push_back(i);
    columns_[bucket_of(x)].push_back(i);
  };
  for (const sexp::SegmentItem& w : wires_) {
    add_point(w.x1, w.y1);
    add_point(w.x2, w.y2);
  }
  for (const sexp::LabelItem& e : entries) add_point(e.x, e.y);
  for (const sexp::Point& j : sexp::read_junctions(root)) add_point(j.x, j.y);
  for (const sexp::Point& p : pin_points) add_point(p.x, p.y);

  // Gathers label texts under the root of their net, each text once. names_ is keyed by root from
  // here on, and join keeps it so.
  for (const auto& [point, list] : model_.labels_at_point) {
    std::vector<std::string>& names = names_[connectivity_find_root(model_, point)];
    for (const LabelAtPoint& l : list)
      if (std::find(names.begin(), names.end(), l.text) == names.end()) names.push_back(l.text);
  }
}

// Reduces the keys to distinct net roots, compares their names, and only then merges all into the
// first root. Nets without names never cause a short.
std::optional<NamedShort> NetJoinCheck::join(const std::vector<PointKey>& keys, const std::optional<std::string>& name) {
  std::vector<PointKey> roots;
  for (const PointKey& k : keys) {
    const PointKey r = connectivity_find_root(model_, k);
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  }
  // A net that carries a name of the other already is shorted to it, or is
  // the same net by that name: only names with nothing in common make a new
  // short.
  static const std::vector<std::string> kNoNames;
  auto names_of = [&](const PointKey& r) -> const std::vector<std::string>& {
    auto it = names_.find(r);
    return it == names_.end() ? kNoNames : it->second;
  };
  auto disjoint = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (const std::string& x : a)
      if (std::find(b.begin(), b.end(), x) != b.end()) return false;
    return true;
  };
  std::vector<std::pair<std::vector<std::string>, PointKey>> named;
  // A given name takes part as a net of its own at index 0, which is what the last field of
  // NamedShort tests.
  if (name) named.push_back({{*name}, roots.empty() ? PointKey{} : roots.front()});
  for (const PointKey& r : roots)
    if (!names_of(r).empty()) named.push_back({names_of(r), r});
  // Each pair is compared, not a running union: {A}, {A, B} and {B} are a short, because the first
  // and last share nothing. All pairs are checked before anything is merged, so a refusal leaves
  // the nets as they were.
  for (std::size_t i = 0; i < named.size(); ++i)
    for (std::size_t j = i + 1; j < named.size(); ++j)
      if (disjoint(named[i].first, named[j].first))
        return NamedShort{named[i].first.front(), named[j].first.front(), named[i].second, named[j].second,
                          name && i == 0};

  // With no points there is no net to hold the name, so it is checked against nothing and not
  // kept.
  if (roots.empty()) return std::nullopt;
  const PointKey into = roots.front();
  std::vector<std::string> merged = names_of(into);
  for (std::size_t i = 1; i < roots.size(); ++i) {
    // The absorbed root now leads to into, so its names move there and its own entry goes; left
    // behind, it would no longer be found by root.
    model_.parent[roots[i]] = into;
    for (const std::string& n : names_of(roots[i]))
      if (std::find(merged.begin(), merged.end(), n) == merged.end()) merged.push_back(n);
    names_.erase(roots[i]);
  }
  if (name && std::find(merged.begin(), merged.end(), *name) == merged.end()) merged.push_back(*name);
  if (!merged.empty()) names_[into] = std::move(merged);
  return std::nullopt;
}

// Collects a key for everything the wire would touch: its two ends, wires that its ends land on,
// and known points along its length. A single join then decides on all of them together.
std::optional<NamedShort> NetJoinCheck::add_wire(double x1, double y1, double x2, double y2) {
  std::vector<PointKey> keys{schematic_point_key(x1, y1), schematic_point_key(x2, y2)};
  // An end on the middle of a wire cuts it there, and the pieces meet the
  // new wire's end.
  for (const auto& [x, y] : {std::pair{x1, y1}, std::pair{x2, y2}}) {
    visit_segment_hits(wire_index_, x, y, [&](std::size_t i) {
      keys.push_back(schematic_point_key(wires_[i].x1, wires_[i].y1));
      return true;
    });
    // Wires added by earlier calls are not in wire_index_, so they are searched here, horizontal
    // ones by y and vertical ones by x. One end is enough as the key, since the call that added
    // the wire joined both.
    for (const auto& [buckets, at] : {std::pair{&new_rows_, bucket_of(y)}, std::pair{&new_columns_, bucket_of(x)}}) {
      // A coordinate within the tolerance can fall in the next bucket, so both neighbours are read
      // and segment_passes_through makes the exact decision.
      for (std::int64_t b : {at - 1, at, at + 1}) {
        auto it = buckets->find(b);
        if (it == buckets->end()) continue;
        for (std::uint32_t i : it->second)
          if (segment_passes_through(new_wires_[i], x, y, kJoin))
            keys.push_back(schematic_point_key(new_wires_[i].x1, new_wires_[i].y1));
      }
    }
  }
  // Every point on its length gets a dot, or is an end of it.
  const bool is_vertical = vertical(x1, y1, x2, y2);
  // Keeps the two cases apart: a wire shorter than the tolerance on both axes is treated as
  // vertical only.
  const bool is_horizontal = !is_vertical && horizontal(x1, y1, x2, y2);
  if (is_vertical || is_horizontal) {
    // All points on a vertical wire share its x. From (10, 0) to (10, 20), only the columns around
    // x = 10 are read, and a pin at (10, 5) adds its key.
    const auto& buckets = is_vertical ? columns_ : rows_;
    const double across = is_vertical ? x1 : y1;
    const sexp::SegmentItem line{std::nullopt, x1, y1, x2, y2};
    for (std::int64_t b : {bucket_of(across) - 1, bucket_of(across), bucket_of(across) + 1}) {
      auto it = buckets.find(b);
      if (it == buckets.end()) continue;
      for (std::uint32_t i : it->second)
        if (segment_passes_through(line, points_[i].x, points_[i].y, kJoin))
          keys.push_back(schematic_point_key(points_[i].x, points_[i].y));
    }
  }
  if (auto s = join(keys, std::nullopt)) return s;

  // Written: later wires meet its ends and its length.
  const auto n = static_cast<std::uint32_t>(new_wires_.size());
  // Reached only when join found no short; n, taken just before, is this wire's index in the
  // buckets.
  new_wires_.push_back(sexp::SegmentItem{std::nullopt, x1, y1, x2, y2});
  if (is_vertical) new_columns_[bucket_of(x1)].push_back(n);
  else if (is_horizontal) new_rows_[bucket_of(y1)].push_back(n);
  // The ends become points too, so a later wire that runs over one of them joins this net.
  for (const auto& [x, y] : {std::pair{x1, y1}, std::pair{x2, y2}}) {
    const auto i = static_cast<std::uint32_t>(points_.size());
    points_.push_back({x, y});
    rows_[bucket_of(y)].push_back(i);
    columns_[bucket_of(x)].push_back(i);
  }
  return std::nullopt;
}

// Joins just the points given; unlike add_wire, it does not look for wires that pass through them.
// A name, if given, is checked against the nets and then stays with the merged net.
std::optional<NamedShort> NetJoinCheck::join_points(std::span<const sexp::Point> points,
                                                    const std::optional<std::string>& name) {
  std::vector<PointKey> keys;
  for (const sexp::Point& p : points) keys.push_back(schematic_point_key(p.x, p.y));
  return join(keys, name);
}

// Builds the check from the sheet alone, with the pin ends of its placed symbols counted as points
// a wire can meet.
NetJoinCheck sheet_join_check(sexp::SexpNode root) {
  const std::vector<sexp::SegmentItem> wires = sexp::read_wires(root);
  const std::vector<sexp::LabelItem> entries = sexp::collect_net_labels(root);
  const std::vector<sexp::Point> pins = all_pin_positions(root);
  return NetJoinCheck(root, wires, entries, pins);
}


// Built together in text(): the naming is made from the entries and the model, and each lookup
// needs the model again to find a net's root.
struct ShortNames::Names {
  std::vector<sexp::LabelItem> entries;
  SchematicConnectivity model;
  SheetNetNaming naming;
};

// Only stores its arguments; the sheet's nets are read at the first call of text().
ShortNames::ShortNames(std::filesystem::path file, sexp::SexpNode root) : file_(std::move(file)), root_(root) {}
ShortNames::ShortNames(std::filesystem::path file, sexp::SexpNode root,
                       std::shared_ptr<const schematic::ParsedSchematicFiles> trees)
    : file_(std::move(file)), root_(root), trees_(std::move(trees)) {}
// Defined after Names, because deleting the object in names_ needs its complete type.
ShortNames::~ShortNames() = default;

// The first call builds the model and the naming, and later calls reuse them. A result reads like
// "net 'A' and net 'B' (KiCad's 'C')".
std::string ShortNames::text(const NamedShort& s) {
  if (!names_) {
    names_ = std::make_unique<Names>();
    names_->entries = sexp::collect_net_labels(root_);
    names_->model = build_sch_connectivity(root_, sexp::read_wires(root_), names_->entries);
    names_->naming = name_sheet_nets(file_, root_, names_->entries, names_->model, trees_.get());
  }
  // A fresh name comes from the caller and not from a net on the sheet, so there is no KiCad name
  // to look up for it.
  auto net = [&](const std::string& own, PointKey at, bool fresh) {
    std::string out = "net '" + own + "'";
    if (fresh) return out;
    // The key was a root in NetJoinCheck's model, which may have merged nets since. This model has
    // none of those joins, so the root is looked up again here.
    auto kicad = names_->naming.name_of(0, connectivity_find_root(names_->model, at));
    // A local name with its sheet's path is the same name.
    const std::string local = names_->naming.uses.empty() ? "/" : names_->naming.uses.front().sheet_path;
    // With the path "/" and the name "CLK", KiCad's "/CLK" adds nothing; a different name is
    // appended.
    if (kicad && *kicad != own && *kicad != local + own) out += " (KiCad's '" + *kicad + "')";
    return out;
  };
  // Only the first side can be a new name, since join puts the given name at index 0 and the
  // second index is always higher.
  return net(s.first, s.first_root, s.first_is_new) + " and " + net(s.second, s.second_root, false);
}

}  // namespace tolvane::core

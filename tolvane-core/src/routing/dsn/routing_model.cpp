// The routing model of one board snapshot, and the profile check that comes
// with building it.
#include "tolvane_core/routing/dsn/routing_model.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "routing_internal.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::routing {

namespace {

using sexp::SexpNode;

// Opens the messages that refuse a board for lying outside the profile. Messages about a malformed
// or unsupported detail of a single locked item mostly go without it.
constexpr std::string_view kProfile = "unsupported first routing profile: ";
// 2^63 is a power of two and so exact as a double, unlike the largest 64-bit integer, which would
// round up to this same value.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Index 0 of a child list is its head, so index 1 of (width 0.25) is the number. A missing child
// gives an empty optional, which the callers pass on to read_positive_um together with the name of
// the value.
std::optional<double> child_item_f64(SexpNode item, std::string_view name, std::size_t index) {
  auto child = sexp::sexp_find_child(item, name);
  if (!child) return std::nullopt;
  return sexp::sexp_item_f64(*child, index);
}

// Filters the layers table down to copper and then demands the exact list, so the rest of the
// model can count on two copper layers in a known order.
Result<std::vector<std::string>> read_copper_layers(SexpNode root) {
  auto layers = sexp::sexp_find_child(root, "layers");
  if (!layers) return fail("board has no layers table");
  std::vector<std::string> copper;
  std::optional<std::string> previous;
  for (const auto& row : sexp::collect_layer_names(*layers)) {
    // A name the directly following row repeats is one layer.
    bool repeat = previous == row.name;
    // Updated before the skip, so a row is compared with the one directly above it even when that
    // one is not copper. F.Cu, F.Cu, B.Cu gives two layers; a second F.Cu further down would be
    // kept and make the check below fail.
    previous = row.name;
    if (repeat || !sexp::is_copper_layer_name(row.name)) continue;
    copper.push_back(row.name);
  }
  // The comparison includes the order: B.Cu listed before F.Cu is refused as well.
  if (copper != std::vector<std::string>{"F.Cu", "B.Cu"}) {
    return fail(std::string(kProfile) + "expected exactly F.Cu and B.Cu, got [" + text::joined(copper, ", ") + "]");
  }
  return copper;
}

// Any zone or routed arc ends the build. Locked arcs are counted first so that they get their own
// message: with three arcs, one of them locked, the error names the one locked arc and not all
// three.
Status check_no_zones_or_arcs(SexpNode root) {
  std::size_t zones = sexp::sexp_children_named(root, "zone").size();
  if (zones > 0) {
    return fail(std::string(kProfile) + "board contains " + std::to_string(zones) + " copper zone or rule area(s)");
  }
  auto arcs = sexp::sexp_children_named(root, "arc");
  if (arcs.empty()) return ok();
  std::size_t locked = std::count_if(arcs.begin(), arcs.end(), [](SexpNode a) {
    return sexp::sexp_child_value(a, "locked") == std::string_view("yes");
  });
  if (locked > 0) {
    return fail(std::string(kProfile) + "board contains " + std::to_string(locked) +
                " locked routed arc(s), which cannot be represented without approximation");
  }
  return fail(std::string(kProfile) + "board contains " + std::to_string(arcs.size()) + " existing routed arc(s)");
}

// KiCad writes (locked yes) on locked tracks and vias; the older bare
// `locked` flag is not that and counts as unlocked.
bool is_locked(SexpNode item) { return sexp::sexp_child_value(item, "locked") == std::string_view("yes"); }

// Reads one segment, refusing whatever cannot be carried over as a fixed track: one that is
// unlocked, off the copper layers, without a net, or of no length. The lock is tested first, so an
// unlocked segment is reported as such whatever else is wrong with it.
Result<LockedTrack> read_locked_track(SexpNode seg, const std::vector<std::string>& copper,
                                      const sexp::NetNameTable& nets) {
  if (!is_locked(seg)) return fail(std::string(kProfile) + "board contains an existing track segment that is not locked");
  auto layer = sexp::sexp_child_value(seg, "layer");
  if (!layer) return fail("locked track segment has no layer");
  if (std::find(copper.begin(), copper.end(), *layer) == copper.end()) {
    return fail("locked track segment uses unsupported layer '" + std::string(*layer) + "'");
  }
  auto net = resolve_pad_net(seg, nets);
  if (!net) return fail("locked track segment has no connected net");
  TOLVANE_TRY(require_dsn_name(*net, "net", " of a locked track segment"));
  TOLVANE_ASSIGN_OR_RETURN(auto start, read_point_nm(seg, "start"));
  TOLVANE_ASSIGN_OR_RETURN(auto end, read_point_nm(seg, "end"));
  // Both ends are compared in whole nanometres, so a segment 1 nm long still counts as a track.
  if (start == end) return fail("locked track segment has zero length");
  TOLVANE_ASSIGN_OR_RETURN(auto width, read_positive_um(child_item_f64(seg, "width", 1), "locked track width"));
  return LockedTrack{std::string(*layer), std::move(*net), start.x_nm, start.y_nm, end.x_nm, end.y_nm, width};
}

Result<LockedVia> read_locked_via(SexpNode via, const std::vector<std::string>& copper,
                                  const sexp::NetNameTable& nets) {
  if (!is_locked(via)) return fail(std::string(kProfile) + "board contains an existing via that is not locked");
  // The presence of a type child is enough to refuse the via, whatever its value; a through via is
  // recognised by having none.
  if (auto type = sexp::sexp_child_value(via, "type")) {
    return fail("unsupported locked via type '" + std::string(*type) + "'; only through vias are supported");
  }
  std::vector<std::string> span;
  if (auto layers = sexp::sexp_find_child(via, "layers")) {
    // Collection starts at 1 to pass over the head of the list. A via without a layers child
    // leaves the span empty, which then fails the comparison with the copper list.
    for (std::string_view l : sexp::collect_atom_texts(*layers, 1)) span.emplace_back(l);
  }
  if (span != copper) {
    return fail("unsupported locked via layer span [" + text::joined(span, ", ") + "]; expected [" +
                text::joined(copper, ", ") + "]");
  }
  auto net = resolve_pad_net(via, nets);
  if (!net) return fail("locked via has no connected net");
  TOLVANE_TRY(require_dsn_name(*net, "net", " of a locked via"));
  TOLVANE_ASSIGN_OR_RETURN(auto at, read_point_nm(via, "at"));
  TOLVANE_ASSIGN_OR_RETURN(auto diameter, read_positive_um(child_item_f64(via, "size", 1), "locked via diameter"));
  auto drill_node = sexp::sexp_find_child(via, "drill");
  if (!drill_node) return fail("locked via has no drill");
  // An oval drill has the word oval where a round one has its diameter. Testing for it first gives
  // a precise message instead of a failed number read below.
  if (auto kind = drill_node->element(1); kind && kind->is_text() && kind->text() == "oval") {
    return fail("unsupported locked via with oval drill");
  }
  TOLVANE_ASSIGN_OR_RETURN(auto drill, read_positive_um(sexp::sexp_item_f64(*drill_node, 1), "locked via drill"));
  // Equal sizes are refused too, since such a via would have no copper ring left around its hole.
  if (drill >= diameter) return fail("locked via drill is not smaller than its diameter");
  return LockedVia{std::move(*net), at.x_nm, at.y_nm, diameter, drill};
}

// The first segment or via that cannot be read ends the whole build, so a returned LockedRouting
// covers each one on the board and none is silently dropped.
Result<LockedRouting> read_locked_routing(SexpNode root, const std::vector<std::string>& copper,
                                          const sexp::NetNameTable& nets) {
  LockedRouting out;
  for (SexpNode seg : sexp::sexp_children_named(root, "segment")) {
    TOLVANE_ASSIGN_OR_RETURN(auto t, read_locked_track(seg, copper, nets));
    out.tracks.push_back(std::move(t));
  }
  for (SexpNode via : sexp::sexp_children_named(root, "via")) {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_locked_via(via, copper, nets));
    out.vias.push_back(std::move(v));
  }
  // Width, diameter and drill take no part in the order; ties keep the
  // snapshot's order so that equal boards give equal files.
  std::stable_sort(out.tracks.begin(), out.tracks.end(), [](const LockedTrack& a, const LockedTrack& b) {
    return std::tie(a.net, a.layer, a.start_x_nm, a.start_y_nm, a.end_x_nm, a.end_y_nm) <
           std::tie(b.net, b.layer, b.start_x_nm, b.start_y_nm, b.end_x_nm, b.end_y_nm);
  });
  std::stable_sort(out.vias.begin(), out.vias.end(), [](const LockedVia& a, const LockedVia& b) {
    return std::tie(a.net, a.x_nm, a.y_nm) < std::tie(b.net, b.x_nm, b.y_nm);
  });
  return out;
}

// Inverts the component list into net to pins. Pads without a net are skipped, so each net in the
// result has at least one pin, and an empty result means that no pad is connected.
NetPins collect_net_pins(const std::vector<RoutingComponent>& components) {
  NetPins out;
  for (const RoutingComponent& c : components) {
    for (const RoutingPad& p : c.pads) {
      if (p.net) out[*p.net].push_back(c.reference + "-" + p.pin_name);
    }
  }
  for (auto& [net, pins] : out) {
    // Pads that share a reference and pin name produce the same text twice. std::unique removes
    // only neighbouring duplicates, so the sort has to come first; it also makes the list
    // independent of the footprint order.
    std::sort(pins.begin(), pins.end());
    pins.erase(std::unique(pins.begin(), pins.end()), pins.end());
  }
  return out;
}

// Unlike the sizes read with read_positive_um, a clearance may be zero. The range is tested before
// rounding, because saturating_round would otherwise turn a huge value into the 64-bit limit
// without an error. The sign is tested on the rounded value: -0.2 mm gives -200 um and is refused,
// while -0.0004 mm rounds to 0.
Result<std::int64_t> read_clearance_um(std::optional<double> mm) {
  TOLVANE_ASSIGN_OR_RETURN(auto v, require_number(mm, "clearance"));
  if (std::fabs(v * 1000.0) > kTwoTo63) return fail("clearance is outside the supported coordinate range");
  std::int64_t um = saturating_round(v * 1000.0);
  if (um < 0) return fail("clearance must not be negative");
  return um;
}

// Reduces a net's rules to the whole micrometres that decide its class. The track width is raised
// to the board minimum first, so with a minimum of 200 um nets asking for 0.15 mm and 0.18 mm
// share a class if their clearance and via sizes agree.
Result<RuleClassKey> rule_class_key(std::string_view net, const NetRules& rules, std::int64_t min_width_um) {
  RuleClassKey key;
  TOLVANE_ASSIGN_OR_RETURN(auto width, track_width_to_um(rules.track_width_mm));
  key.track_width_um = std::max(width, min_width_um);
  TOLVANE_ASSIGN_OR_RETURN(auto clearance, read_clearance_um(rules.clearance_mm));
  key.clearance_um = clearance;
  TOLVANE_ASSIGN_OR_RETURN(auto diameter, read_positive_um(rules.via_diameter_mm, "via diameter"));
  TOLVANE_ASSIGN_OR_RETURN(auto drill, read_positive_um(rules.via_drill_mm, "via drill"));
  if (drill >= diameter) {
    return fail("net '" + std::string(net) + "' has via drill " + std::to_string(drill) +
                " um not smaller than diameter " + std::to_string(diameter) + " um");
  }
  key.via_diameter_um = diameter;
  key.via_drill_um = drill;
  return key;
}

}  // namespace

// Builds the model in one pass and returns the first problem as an error, so a model that comes
// back has passed the profile check. The steps feed each other: copper layers are needed for
// locked routing, components for net pins, net pins for rule classes, and these for class and via
// names.
Result<RoutingModel> read_routing_model(std::string board_path, std::string_view snapshot_text,
                                        std::map<std::string, NetRules, std::less<>> net_rules,
                                        BoardMinTrackWidth board_min_track_width) {
  auto tree = sexp::sexp_parse(snapshot_text);
  if (!tree) return std::unexpected(tree.error().context("parse KiCad IPC board snapshot"));
  SexpNode root = tree->root();
  // Text after the board makes the parser wrap all top-level nodes in one
  // list, whose head is then not kicad_pcb.
  if (!root.is_list() || !root.has_head("kicad_pcb")) return fail("KiCad IPC snapshot root is not 'kicad_pcb'");

  RoutingModel model;
  model.board_path = std::move(board_path);
  TOLVANE_ASSIGN_OR_RETURN(auto copper, read_copper_layers(root));
  model.copper_layers = std::move(copper);

  TOLVANE_ASSIGN_OR_RETURN(auto outline, build_board_outline(root));
  model.outline = std::move(outline);

  // Built once and shared, so that locked tracks, vias and footprint pads resolve their nets
  // through the same table.
  sexp::NetNameTable nets = sexp::board_nets(root);
  TOLVANE_TRY(check_no_zones_or_arcs(root));
  TOLVANE_ASSIGN_OR_RETURN(auto locked, read_locked_routing(root, model.copper_layers, nets));
  model.locked_routing = std::move(locked);

  TOLVANE_ASSIGN_OR_RETURN(auto components, read_routing_footprints(root, nets));
  if (components.empty()) return fail("supported routing profile requires at least one footprint");
  model.components = std::move(components);

  model.net_pins = collect_net_pins(model.components);
  if (model.net_pins.empty()) return fail("supported routing profile requires at least one connected pad");

  // Only nets that reach a pad need rules; entries in net_rules for other nets are neither checked
  // nor put in a class.
  for (const auto& [net, pins] : model.net_pins) {
    TOLVANE_ASSIGN_OR_RETURN(auto rules, require_net_rules(net_rules, net));
    TOLVANE_ASSIGN_OR_RETURN(auto key, rule_class_key(net, *rules, board_min_track_width.min_track_width_um));
    model.rule_classes[key].push_back(net);
  }
  // One counter numbers both the class and its via padstack, so class 2 goes with via 2. Numbers
  // start at 1 and follow the order of the rule_classes keys, not the order in which nets were
  // met.
  std::size_t number = 0;
  for (auto& [key, members] : model.rule_classes) {
    ++number;
    std::sort(members.begin(), members.end());
    std::string name = numbered_name("tolvane_class_", number);
    for (const std::string& net : members) model.net_classes.emplace(net, name);
    model.via_padstacks.emplace(key, numbered_name("tolvane_via_", number));
  }

  // The set keeps one copy of each distinct geometry, so pads that are alike share a padstack and
  // the numbers do not depend on the order of pads on the board.
  std::set<PadGeometry> geometries;
  for (const RoutingComponent& c : model.components) {
    for (const RoutingPad& p : c.pads) geometries.insert(p.geometry);
  }
  // Starts the pad numbering afresh at 1. Each geometry in the components gets an entry, which
  // build_routing_manifest depends on when it looks up a pad's padstack with at().
  number = 0;
  for (const PadGeometry& g : geometries) model.pad_padstacks.emplace(g, numbered_name("tolvane_pad_", ++number));

  // Moved only now, because the loop over the nets above still looked up its rules in net_rules
  // and read the minimum width.
  model.net_rules = std::move(net_rules);
  model.board_min_track_width = std::move(board_min_track_width);
  // Taken over the snapshot text as passed in, not over the parsed tree, so a change in spacing
  // alone gives another hash.
  model.source_sha256 = snapshot_sha256_hex(snapshot_text);
  return model;
}

}  // namespace tolvane::core::routing

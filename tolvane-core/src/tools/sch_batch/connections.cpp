// The connection tools of sch_batch: many pins tied to one net by labels (on
// the pin ends, or at the end of stub wires), pairs of pins wired with
// orthogonal paths, and a pass-through stub with its label. A plan that
// would join another net refuses the whole call before anything is written;
// every call reads the sheet once and writes it at most once.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/net_joins.hpp"
#include "tolvane_core/schematic/net_stub.hpp"
#include "tolvane_core/schematic/no_connect_pins.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/sheet_uses.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_core/schematic/wire_routes.hpp"
#include "tolvane_core/schematic/wiring_refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_batch/batch_tools.hpp"

namespace tolvane::core::sch_batch {
namespace {

// Largest gap, on each axis separately, at which two sheet points still count as one. It serves
// the search for wires and labels that are already in place, while the join checks do their own
// matching.
constexpr double kTolerance = 0.01;
constexpr const char* kStubHint = "Try a longer or shorter stub_length, another direction, or move the part.";
constexpr const char* kPinsHint =
    "Connect the pins with connect_to_net, which gives each pin its own net label, or move a part so the path is "
    "clear.";

// The test is a square and not a circle: points 0.008 apart on both x and y coincide, though they
// lie about 0.011 from each other.
bool coincide(sexp::Point a, sexp::Point b) {
  return std::fabs(a.x - b.x) <= kTolerance && std::fabs(a.y - b.y) <= kTolerance;
}

// A sheet without a lib_symbols section gives an empty list here and no failure, so a pin that
// cannot be found is left to the lookups that take the list.
std::vector<sexp::SexpNode> library_symbols(sexp::SexpNode root) {
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) return sexp::sexp_children_named(*lib, "symbol");
  return {};
}

// None stands for three cases alike: the spec is no object, the key is absent, or its value is no
// string. A pin_number given as the number 3 and not as "3" is therefore answered as missing.
std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A failed write of the whole sheet: once the file was replaced it is the
// uncertain outcome it is; refused before, nothing was written.
std::unexpected<Error> write_failure(std::string_view operation, Error failure) {
  // The failure is read by the call first; its contents are moved out only when no uncertain
  // outcome came back, so the caller gets one error or the other and never an emptied one.
  return std::unexpected(uncertain_write_refusal(operation, failure).value_or(std::move(failure)));
}

// The same split for a save through the editor model. Its error type differs from Error, so the
// uncertain case is asked about first, with the model's path, and the rest is converted.
std::unexpected<Error> save_failure(std::string_view operation, const schematic::Schematic& model,
                                    schematic::SchematicError failure) {
  if (auto uncertain = uncertain_write_refusal(operation, model.path, failure))
    return std::unexpected(std::move(*uncertain));
  return std::unexpected(schematic::to_error(std::move(failure)));
}

using text::joined;

}  // namespace

// Only the shape of the call is settled here. A broken pin spec passes through with empty members
// so that it can be answered beside the good ones, and an empty pins array is accepted. The words
// given for direction and label_type are not checked at this point.
Result<NetPinsRequest> read_net_pins(const json& args) {
  NetPinsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, aliased_text_arg(args, "net_name", "net"));
  auto pins_arg = args.find("pins");
  if (pins_arg == args.end() || !pins_arg->is_array()) return std::unexpected(refuse_text("Missing 'pins' array"));
  for (const json& spec : *pins_arg)
    request.pins.push_back(NetPin{text_member(spec, "reference"), text_member(spec, "pin_number")});
  TOLVANE_ASSIGN_OR_RETURN(auto direction, optional_text_arg(args, "direction"));
  request.direction = direction.value_or("auto");
  // Zero, the default, means no stub wire: batch_connect_to_net draws wires only for a length
  // above zero.
  TOLVANE_ASSIGN_OR_RETURN(request.stub_length,
                           optional_value_arg(args, "stub_length", sexp::ValueKind::clearance, 0.0));
  TOLVANE_ASSIGN_OR_RETURN(auto label_type, optional_text_arg(args, "label_type"));
  request.label_type = label_type.value_or("net_label");
  return request;
}

// Plans every pin first and writes afterwards. Two lists keep the outcomes apart: an entry in
// errors drops that pin and lets the others go ahead, while an entry in reasons refuses the whole
// call. A new check has to pick the right list, because only reasons stops the write.
Result<CallToolResult> batch_connect_to_net(const NetPinsRequest& request, const ServerContext&) {
  constexpr std::string_view kOperation = "batch_connect_to_net";
  const std::string& path = request.schematic;
  const std::string& net = request.net;
  const std::string& direction = request.direction;
  const double length = request.stub_length;
  const std::string& label_type = request.label_type;
  // Plain net labels without stubs can be inserted as text, so the editor model is not built for
  // them. A stub or another label type needs the model.
  const bool label_text_mode = length == 0 && label_type == "net_label";
  // The shorter answer needs direction "auto" as well. With length 0, type "net_label" and
  // direction "left" the sheet is still edited as text, but the records carry direction and label.
  const bool compact = label_text_mode && direction == "auto";

  TOLVANE_ASSIGN_OR_RETURN(auto loaded, sexp::load_sexp_document(platform::utf8_path(path)));
  const sexp::SexpNode root = loaded.root();
  // The design's trees stay for the names of a short, should a label make one.
  const SheetDesignReading design = sheet_design_reading(platform::utf8_path(path), root);
  const std::vector<UseReading>& table = design.table;
  const SheetProject& project = design.project;
  const std::vector<sexp::SexpNode> lib_symbols = library_symbols(root);
  // Stays empty in text mode. From here on, whether it holds a value decides how labels are added
  // and which of the two write paths runs.
  std::optional<schematic::Schematic> model;
  std::vector<sexp::Point> pin_points;
  if (!label_text_mode) {
    // Parsed from the text already loaded and not from the file again, so the model and root
    // describe the same state of the sheet.
    auto parsed = schematic::parse_schematic_document(platform::utf8_path(path), loaded.text);
    if (!parsed) return std::unexpected(schematic::to_error(std::move(parsed).error()));
    model.emplace(std::move(*parsed));
    if (length > 0) {
      // Needed for stub wires alone. The points get the same rounding as each requested pin below,
      // so that both sides compare on equal terms.
      pin_points = all_pin_positions(root);
      for (sexp::Point& p : pin_points) p = {round4(p.x), round4(p.y)};
    }
  }
  // Where the net already has a label, by exact text. Labels planned in this call are added too,
  // so two pins whose stubs end at one point share a single label.
  std::vector<sexp::Point> same_net;
  for (const sexp::LabelItem& l : sexp::read_labels(root))
    if (l.text == net) same_net.push_back({l.x, l.y});

  // Every pin joins the named net: a pin of a net with another name would
  // short the two.
  NetJoinCheck joins = sheet_join_check(root);
  ShortNames short_names(platform::utf8_path(path), root, design.trees);
  bool shorts = false;
  const NoConnectPoints nowhere(root);
  bool unconnectable = false;
  // Pins whose stub was planned, in request order. The planner receives them for each later pin; a
  // pin that was skipped or refused is not among them.
  std::vector<sexp::Point> connected;
  std::vector<std::string> reasons;
  json errors = json::array();
  json added = json::array();
  // Filled in text mode only; with a model the labels go into the model instead.
  std::string label_buffer;
  bool changed = false;
  for (const NetPin& spec : request.pins) {
    const std::optional<std::string>& reference = spec.reference;
    if (!reference) {
      errors.push_back("Missing 'reference' in pin spec");
      continue;
    }
    const std::optional<std::string>& number = spec.pin_number;
    if (!number) {
      errors.push_back("Missing 'pin_number' in pin spec");
      continue;
    }
    // An unknown part or pin costs only this entry: the message goes to errors and the loop
    // carries on.
    auto unit = component_units(project, root, lib_symbols, *reference, *number, table);
    if (!unit) {
      errors.push_back(std::move(unit).error().message());
      continue;
    }
    const sexp::Point raw = sexp::pin_position(unit->pin, unit->placement);
    // Rounded once here, so that the checks, the stub, the label and the answer all work from the
    // same coordinates.
    const sexp::Point pin{round4(raw.x), round4(raw.y)};
    // This and the next two checks go on to the next pin and do not return, so one refusal lists
    // the trouble of the whole batch. The flag only selects the extra hint at the end.
    if (auto why = nowhere.reason_at(pin, "pin " + *reference + "." + *number)) {
      reasons.push_back(std::move(*why));
      unconnectable = true;
      continue;
    }
    {
      const sexp::Point at[] = {pin};
      // Asks what the pin would join if it carried this net's name. For net VCC on pin 3 of U1 the
      // reason begins "a label VCC on U1.3 would join".
      if (auto s = joins.join_points(at, net_text_of(net))) {
        reasons.push_back("a label " + net + " on " + *reference + "." + *number + " would join " +
                          short_names.text(*s));
        shorts = true;
        continue;
      }
    }
    // The candidates come from the requested direction and the angle at which the pin points
    // outward on the sheet. When no plan results, the error holds a list of reasons, and each is
    // added to the refusal.
    auto planned = plan_net_stub(root, pin, connected, net, *reference + "." + *number,
                                 stub_direction_candidates(direction, sexp::pin_outward_angle(unit->pin, unit->placement)),
                                 length);
    if (!planned) {
      for (std::string& r : planned.error()) reasons.push_back(std::move(r));
      continue;
    }
    connected.push_back(pin);
    const sexp::Point end = stub_end(pin, *planned, length);
    const double angle = planned->label_angle;
    bool wire_added = false;
    // A model alone is not enough: a global label with length 0 has a model but gets no wire.
    if (model && length > 0) {
      bool present = false;
      for (const schematic::SchematicWire& w : model->wires) {
        const sexp::Point a{w.start.x, w.start.y}, b{w.end.x, w.end.y};
        // A wire matches in either drawing direction, but only end to end. For a pin at (52.54,
        // 50) with its stub ending at (50, 50), a wire from (50, 50) to (52.54, 50) counts as
        // present, while a longer wire running over both points does not.
        present = present || (coincide(a, pin) && coincide(b, end)) || (coincide(a, end) && coincide(b, pin));
      }
      if (!present) {
        add_stub_wire(*model, pin_points, pin.x, pin.y, end.x, end.y);
        wire_added = true;
      }
    }
    bool label_needed = true;
    // One label of this net at the stub's end is enough. With the end at (50, 50), a label at
    // (50.005, 50) makes a new one needless; one at (50.02, 50) does not.
    for (const sexp::Point& p : same_net) label_needed = label_needed && !coincide(p, end);
    if (label_needed) {
      if (!model) {
        label_buffer += sexp::label_text(net, end.x, end.y, angle, sexp::document_format_version(loaded.text));
      } else if (label_type == "global_label") {
        schematic::add_global_label_item(*model, net, "input", end.x, end.y);
        // The angle is set in a second step on the last global label, so nothing may be added to
        // that list between these two lines.
        schematic::set_global_label_angle(model->global_labels.back(), angle);
      } else {
        // Reached for every label type other than "global_label". The returned index finds the new
        // label again to set its angle.
        std::size_t i = schematic::add_label_item(*model, net, end.x, end.y);
        schematic::set_label_angle(model->labels[i], angle);
      }
      // Recorded at once, so that a later pin in this same call sees the label although nothing
      // has been written yet.
      same_net.push_back(end);
    }
    json record{{"reference", *reference}, {"pin", *number}, {"x", pin.x}, {"y", pin.y}, {"rotation", angle}};
    if (!compact) {
      record["direction"] = std::string(planned->name);
      record["label"] = json{{"x", end.x}, {"y", end.y}, {"rotation", angle}};
      if (wire_added) record["wire"] = json{{"x1", pin.x}, {"y1", pin.y}, {"x2", end.x}, {"y2", end.y}};
    }
    // Nothing new was needed for this pin. Without a stub the label alone decides, since no wire
    // is ever added then. The pin is still listed under added and counted.
    if (!label_needed && !wire_added) record["deduplicated"] = true;
    changed = changed || label_needed || wire_added;
    added.push_back(std::move(record));
  }
  // Stands before both write paths: a single reason leaves the file untouched, even when other
  // pins were planned without trouble. The refusal carries the reasons and not the errors list.
  if (!reasons.empty()) {
    std::string hint = kStubHint;
    if (shorts) hint += " " + std::string(kNamedShortHint);
    if (unconnectable) hint += " " + std::string(kNoConnectHint);
    return std::unexpected(plan_refused(kOperation, std::move(reasons), hint));
  }

  // When every pin was already labelled and wired, or none could be found, the file is left alone
  // and the call still succeeds.
  if (changed) {
    if (!model) {
      // All labels go in as one block. The text as loaded is passed along with the new one, so the
      // write can tell whether the file changed in the meantime.
      const std::string text = insert_before_first_symbol(loaded.text, label_buffer);
      if (auto written = sexp::write_document_if_unchanged(platform::utf8_path(path), sexp::DocumentKind::schematic,
                                                           loaded.text, text);
          !written)
        return write_failure(kOperation, std::move(written).error());
    } else if (auto saved = schematic::save_schematic(*model); !saved) {
      return save_failure(kOperation, *model, std::move(saved).error());
    }
  }
  // Counted before the array is moved into the answer on the next line.
  const std::size_t count = added.size();
  json out{{"net", net}, {"added", std::move(added)}, {"added_count", count}, {"errors", std::move(errors)}};
  if (!compact) {
    out["stub_length"] = length;
    out["label_type"] = label_type;
  }
  if (changed) put_each_use(out, uses_changed_together(project, design.trees.get()));
  return json_text_result(out);
}

Result<PinPairsRequest> read_pin_pairs(const json& args) {
  PinPairsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  auto connections = args.find("connections");
  if (connections == args.end() || !connections->is_array())
    return std::unexpected(refuse_text("Missing 'connections' array"));
  for (const json& c : *connections) {
    auto ref1 = text_member(c, "ref1"), pin1 = text_member(c, "pin1");
    auto ref2 = text_member(c, "ref2"), pin2 = text_member(c, "pin2");
    if (!ref1 || !pin1 || !ref2 || !pin2) {
      // An empty slot keeps the broken pair in the list, so it gets its own error later. One pin
      // number given as a number and not as text is enough to empty the whole pair.
      request.connections.emplace_back();
      continue;
    }
    request.connections.push_back(PinPair{std::move(*ref1), std::move(*pin1), std::move(*ref2), std::move(*pin2)});
  }
  return request;
}

// Works in two passes. The first turns each pair into two points on the sheet as read; the second
// routes the pairs in order over a text that grows with each accepted route. A pair that cannot be
// resolved lands in errors and is skipped, while anything in blocked, from either pass, refuses
// the whole call.
Result<CallToolResult> batch_connect_pins(const PinPairsRequest& request, const ServerContext&) {
  constexpr std::string_view kOperation = "batch_connect_pins";
  const std::string& path = request.schematic;

  TOLVANE_ASSIGN_OR_RETURN(auto loaded, sexp::load_sexp_document(platform::utf8_path(path)));
  // The design's trees stay for the names of a short, should a route make one.
  const SheetDesignReading design = sheet_design_reading(platform::utf8_path(path), loaded.root());
  const std::vector<UseReading>& table = design.table;
  const SheetProject& project = design.project;
  const std::vector<sexp::SexpNode> lib_symbols = library_symbols(loaded.root());

  // A resolved pair waiting for its path. The label opens its refusal lines, such as "R1.2 to
  // U3.7", the pin names serve the no-connect reasons, and the uses are kept for the answer of a
  // sheet placed more than once.
  struct Route {
    std::string label;
    sexp::Point a, b;
    std::vector<UseWire> uses;
    std::string pin_a, pin_b;
  };
  std::vector<Route> routes;
  json errors = json::array();
  // A pair whose parts no one use of a sheet placed more than once shows
  // would join other pairs in every use: the batch is refused as for a short.
  std::vector<std::string> blocked;
  const NamedParts parts(project, loaded.root(), table);
  // Gives the units back along with the point, because wire_in_uses needs them to compare the two
  // ends of a pair.
  auto pin_of = [&](const std::string& ref, const std::string& pin)
      -> Result<std::pair<sexp::Point, std::vector<NamedUnit>>> {
    auto units = parts.units(ref);
    if (!units) return fail(several_parts_text(units.error()));
    TOLVANE_ASSIGN_OR_RETURN(auto at, locate_pin(*units, lib_symbols, ref, pin));
    return std::pair{at, std::move(*units)};
  };
  for (const std::optional<PinPair>& c : request.connections) {
    if (!c) {
      errors.push_back("Missing ref1/pin1/ref2/pin2 in connection spec");
      continue;
    }
    const std::string *ref1 = &c->ref1, *pin1 = &c->pin1, *ref2 = &c->ref2, *pin2 = &c->pin2;
    auto a = pin_of(*ref1, *pin1);
    auto b = pin_of(*ref2, *pin2);
    if (!a || !b) {
      // Both ends have been looked up by now, but when both fail only the first one's message is
      // reported.
      errors.push_back(!a ? a.error().message() : b.error().message());
      continue;
    }
    std::string label = *ref1 + "." + *pin1 + " to " + *ref2 + "." + *pin2;
    auto uses = wire_in_uses(project, loaded.root(), table, WireEnd{*ref1, *pin1, a->second},
                             WireEnd{*ref2, *pin2, b->second});
    if (!uses) {
      blocked.push_back(label + ": " + uses.error().message());
      continue;
    }
    routes.push_back(Route{std::move(label), a->first, b->first, std::move(*uses), "pin " + *ref1 + "." + *pin1,
                           "pin " + *ref2 + "." + *pin2});
  }

  // Each route is checked against the wires of the routes before it, so a
  // later pair never runs into an earlier one unseen.
  std::string text = loaded.text;
  // Built once from the sheet as read and kept across the loop. Routes enter it through add_wire,
  // so it is not rebuilt when the text changes.
  NetJoinCheck joins = sheet_join_check(loaded.root());
  ShortNames short_names(platform::utf8_path(path), loaded.root(), design.trees);
  bool shorts = false;
  const NoConnectPoints nowhere(loaded.root());
  bool unconnectable = false;
  // The tree of `text` as it stands: the sheet's as read until a route
  // changes it, then each text a route made, parsed once when the next route
  // looks at it.
  std::optional<sexp::SexpTree> made;
  bool stale = false;
  for (const Route& r : routes) {
    // Clears the flag as it reads it. Three accepted routes cost two parses: the first uses the
    // loaded tree, the second and third each parse the text left by the one before, and the last
    // result is not parsed. A blocked route leaves the flag down, so the current tree is used
    // again.
    if (std::exchange(stale, false)) {
      auto tree = sexp::sexp_parse(text);
      if (!tree) return std::unexpected(Error("'" + path + "' does not parse: " + tree.error().message()));
      made.emplace(std::move(*tree));
    }
    // Taken anew in each round, because the tree in made may just have been replaced. No node
    // should be carried over from one round to the next.
    const sexp::SexpNode root = made ? made->root() : loaded.root();
    std::vector<std::string> never;
    for (const auto& [end, name] : {std::pair{r.a, &r.pin_a}, std::pair{r.b, &r.pin_b}})
      if (auto why = nowhere.reason_at(end, *name)) never.push_back(std::move(*why));
    if (!never.empty()) {
      blocked.push_back(r.label + ": " + joined(never, "; "));
      unconnectable = true;
      continue;
    }
    const std::vector<RouteSegment> segments = route_hv(r.a.x, r.a.y, r.b.x, r.b.y);
    std::optional<NamedShort> named;
    // Stops at the first short. Segments before it have already entered joins, which does no harm
    // to the sheet because the call is refused from then on.
    for (const RouteSegment& s : segments)
      if (!named) named = joins.add_wire(s.x1, s.y1, s.x2, s.y2);
    if (named) {
      blocked.push_back(r.label + " would join " + short_names.text(*named));
      shorts = true;
      continue;
    }
    // Looks at the tree that already holds the accepted routes, so it also finds contact with
    // wires this call has planned but not written.
    std::vector<std::string> others = route_collisions(root, segments, {r.a, r.b}, std::nullopt);
    if (!others.empty()) {
      blocked.push_back(r.label + " would also join " + joined(others, ", "));
      continue;
    }
    // The root has to be the tree of exactly this text. After the insertion it no longer is, hence
    // the flag on the next line.
    text = insert_route_text(std::move(text), root, segments);
    stale = true;
  }
  if (!blocked.empty()) {
    std::string hint = kPinsHint;
    if (shorts) hint += " " + std::string(kNamedShortHint);
    if (unconnectable) hint += " " + std::string(kNoConnectHint);
    return std::unexpected(plan_refused(kOperation, std::move(blocked), hint));
  }
  // Without a resolved pair the text is unchanged and no write is made.
  if (!routes.empty())
    if (auto written = sexp::write_document_if_unchanged(platform::utf8_path(path), sexp::DocumentKind::schematic,
                                                         loaded.text, text);
        !written)
      return write_failure(kOperation, std::move(written).error());
  // Every resolved route was inserted, since a blocked one would have returned above, so the size
  // of the list is the number of connected pairs.
  const std::size_t count = routes.size();
  // Read before errors is moved into the answer. One pair connected and two in errors is a success
  // that lists both errors; none connected and one error is a failed result; an empty connections
  // array is neither, with a count of 0.
  const bool failed = count == 0 && !errors.empty();
  json answer{{"connected_count", count}, {"errors", std::move(errors)}};
  // Only a sheet with more than one instance path gets the account of each use, with the wires of
  // all routes gathered into one list.
  if (project.instance_paths.size() > 1 && count > 0) {
    std::vector<UseWire> wires;
    for (const Route& r : routes) wires.insert(wires.end(), r.uses.begin(), r.uses.end());
    put_each_use(answer, uses_changed_together(project, design.trees.get()), wires);
  }
  CallToolResult result = json_text_result(answer);
  result.is_error = failed;
  return result;
}

Result<PassthroughRequest> read_passthrough(const json& args) {
  PassthroughRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.net_name, text_arg(args, "net_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(const double x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(const double y, number_arg(args, "y"));
  // Rounded at reading, so the join check, the written stub and the answer share one root point.
  request.at = {round4(x), round4(y)};
  TOLVANE_ASSIGN_OR_RETURN(auto direction, optional_text_arg(args, "direction"));
  request.direction = direction.value_or("auto");
  return request;
}

// Draws one stub from the given point and puts the label at its far end. With a single item there
// is no list of partial errors: the call either writes both or returns a refusal.
Result<CallToolResult> connect_passthrough(const PassthroughRequest& request, const ServerContext&) {
  constexpr std::string_view kOperation = "connect_passthrough";
  const std::string& path = request.schematic;
  const std::string& net_name = request.net_name;
  const sexp::Point root_point = request.at;
  const std::string& direction = request.direction;

  TOLVANE_ASSIGN_OR_RETURN(auto loaded, sexp::load_sexp_document(platform::utf8_path(path)));
  const StubDirection chosen =
      resolve_stub_direction(direction, find_pin_at_point(loaded.root(), root_point.x, root_point.y));
  // The stub length is fixed here, unlike in batch_connect_to_net, where the caller gives it. A
  // stub to the right from (100, 50) ends at (102.54, 50).
  const sexp::Point end = stub_end(root_point, chosen, 2.54);
  {
    NetJoinCheck joins = sheet_join_check(loaded.root());
    const sexp::Point at[] = {root_point};
    // The wire is tried first, as it may join two nets by itself. The net name is then tested at
    // the root with the stub already taken into account.
    std::optional<NamedShort> named = joins.add_wire(root_point.x, root_point.y, end.x, end.y);
    if (!named) named = joins.join_points(at, net_text_of(net_name));
    if (named)
      return std::unexpected(plan_refused(kOperation,
                             {"a stub and label " + net_name + " at (" + sexp::format_coord(root_point.x) + ", " +
                              sexp::format_coord(root_point.y) + ") would join " +
                                  ShortNames(platform::utf8_path(path), loaded.root()).text(*named)},
                             kNamedShortHint));
  }
  // Wire and label form one piece of text and go in with one write, so the sheet never holds the
  // stub without its label.
  const std::string items = sexp::wire_text(root_point.x, root_point.y, end.x, end.y) +
                            sexp::label_text(net_name, end.x, end.y, chosen.label_angle,
                                            sexp::document_format_version(loaded.text));
  const std::string text = insert_before_first_symbol(loaded.text, items);
  if (auto written = sexp::write_document_if_unchanged(platform::utf8_path(path), sexp::DocumentKind::schematic,
                                                       loaded.text, text);
      !written)
    return write_failure(kOperation, std::move(written).error());
  json answer{{"direction", std::string(chosen.name)},
              {"label_position", {{"x", end.x}, {"y", end.y}}},
              {"label_rotation", chosen.label_angle},
              {"net", net_name},
              {"stub_root", {{"x", root_point.x}, {"y", root_point.y}}}};
  // No condition is needed here: reaching this line means the sheet was written.
  put_each_use(answer, uses_changed_together(platform::utf8_path(path), loaded.root()));
  return json_text_result(answer);
}

}  // namespace tolvane::core::sch_batch

// connect_to_net: a pin tied to a named net by a short wire stub and a label.
// The plan, the check for other nets and the save all start from one read of
// the file, so a change made by another writer after that read makes the save
// fail instead of slipping past the check.
#include <cmath>
#include <string>
#include <vector>

#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/net_joins.hpp"
#include "tolvane_core/schematic/net_stub.hpp"
#include "tolvane_core/schematic/no_connect_pins.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_core/schematic/wire_routes.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_core/schematic/wiring_refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"

namespace tolvane::core {
namespace {

constexpr double kTolerance = 0.01;

}  // namespace

namespace sch_wiring {
namespace {

constexpr const char* kStubHint = "Try a longer or shorter stub_length, another direction, or move the part.";
constexpr const char* kPinChoice = "give either 'reference' + 'pin_number' or 'pin_x' + 'pin_y'";

const json* member(const json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

struct StubPin {
  sexp::Point point;
  std::optional<int> outward;
  std::string description;
  // The trees of the design's files parsed to find the pin, for the call's
  // later readers of the design.
  std::shared_ptr<const schematic::ParsedSchematicFiles> trees;
};

// The pin named by reference + pin_number, or by the coordinates of its end.
Result<StubPin> find_stub_pin(const StubPinChoice& choice, const SheetDesignReading& design, sexp::SexpNode root,
                              const std::vector<sexp::Point>& pin_points) {
  if (choice.problem) return std::unexpected(*choice.problem);
  if (choice.reference) {
    const std::string& reference = *choice.reference;
    const std::string& pin_number = *choice.pin_number;
    std::vector<sexp::SexpNode> lib_symbols;
    if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) lib_symbols = sexp::sexp_children_named(*lib, "symbol");
    auto named = named_part_units(design.project, root, reference, design.table);
    if (!named) return std::unexpected(target_refused(named.error()));
    auto unit = component_units(*named, lib_symbols, reference, pin_number);
    if (!unit) return std::unexpected(refuse_text(std::move(unit).error().message()));
    sexp::Point p = sexp::pin_position(unit->pin, unit->placement);
    return StubPin{{round4(p.x), round4(p.y)},
                   sexp::pin_outward_angle(unit->pin, unit->placement),
                   reference + "." + pin_number, design.trees};
  }
  const double v[2] = {choice.at.x, choice.at.y};
  const std::string point = sexp::point_text(v[0], v[1]);
  bool ends_here = false;
  for (const sexp::Point& p : pin_points)
    ends_here = ends_here || (std::fabs(p.x - v[0]) <= kTolerance && std::fabs(p.y - v[1]) <= kTolerance);
  if (!ends_here)
    return std::unexpected(refuse(
        ToolError::invalid_argument("pin_x", "no pin ends at " + point),
        "No pin ends at " + point +
            ". Nothing was written. Name the pin with 'reference' + 'pin_number', or give a pin's endpoint."));
  return StubPin{{v[0], v[1]}, find_pin_at_point(root, v[0], v[1]), "the pin at " + point};
}

}  // namespace

Result<ConnectToNetRequest> read_connect_to_net(const json& args) {
  ConnectToNetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(auto direction, optional_text_arg(args, "direction"));
  request.direction = direction.value_or("auto");
  TOLVANE_ASSIGN_OR_RETURN(request.stub_length,
                           optional_value_arg(args, "stub_length", sexp::ValueKind::clearance, 2.54));
  TOLVANE_ASSIGN_OR_RETURN(auto label_type, optional_text_arg(args, "label_type"));
  request.label_type = label_type.value_or("net_label");
  // Which pin: refused once the sheet is read, as before.
  StubPinChoice& pin = request.pin;
  const json* ref = member(args, "reference");
  const json* number = member(args, "pin_number");
  const bool has_ref = ref && ref->is_string(), has_number = number && number->is_string();
  if (has_ref != has_number) {
    pin.problem = refuse_text("'reference' and 'pin_number' must be given together");
  } else if (has_ref) {
    pin.reference = ref->get<std::string>();
    pin.pin_number = number->get<std::string>();
  } else {
    double v[2] = {0, 0};
    const char* keys[2] = {"pin_x", "pin_y"};
    for (int i = 0; i < 2 && !pin.problem; ++i) {
      const json* n = member(args, keys[i]);
      if (!n || !n->is_number()) {
        pin.problem = refuse(ToolError::invalid_argument(keys[i], kPinChoice),
                             "Missing '" + std::string(keys[i]) + "': " + kPinChoice);
      } else if (auto problem = coordinate_problem(n->get<double>())) {
        pin.problem = refuse_argument(keys[i], std::move(*problem));
      } else {
        v[i] = round4(n->get<double>());
      }
    }
    pin.at = sexp::Point{v[0], v[1]};
  }
  return request;
}

ToolAnswer connect_to_net(const ConnectToNetRequest& request, const ServerContext&) {
  const std::string* path = &request.path;
  const std::string& net = request.net;
  const std::string& direction = request.direction;
  const double length = request.stub_length;
  const std::string& label_type = request.label_type;

  TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(platform::utf8_path(*path)));
  std::string text = std::move(read);
  auto tree = sexp::sexp_parse(text);
  if (!tree) return std::unexpected(Error("'" + *path + "' does not parse: " + tree.error().message()));
  sexp::SexpNode root = tree->root();
  std::vector<sexp::Point> pin_points = all_pin_positions(root);
  for (sexp::Point& p : pin_points) p = {round4(p.x), round4(p.y)};

  // One proof of the sheet's design serves the pin's part and the answer's
  // uses.
  const SheetDesignReading design = sheet_design_reading(platform::utf8_path(*path), root);
  TOLVANE_ASSIGN_OR_RETURN(auto pin, find_stub_pin(request.pin, design, root, pin_points));
  if (auto why = NoConnectPoints(root).reason_at(
          pin.point, request.pin.reference ? "pin " + pin.description : pin.description))
    return std::unexpected(plan_refused("connect_to_net", {std::move(*why)}, kNoConnectHint));
  {
    NetJoinCheck joins = sheet_join_check(root);
    const sexp::Point at[] = {pin.point};
    if (auto s = joins.join_points(at, net_text_of(net)))
      return std::unexpected(plan_refused("connect_to_net",
                                          {"a label " + net + " on " + pin.description + " would join " +
                                           ShortNames(platform::utf8_path(*path), root, pin.trees).text(*s)},
                                          kNamedShortHint));
  }
  auto planned = plan_net_stub(root, pin.point, {}, net, pin.description,
                               stub_direction_candidates(direction, pin.outward), length);
  if (!planned) return std::unexpected(plan_refused("connect_to_net", std::move(planned).error(), kStubHint));

  // The model is read from the text the plan was made on, and the save
  // compares against that same text: from its tree where the model reads
  // the text alike, else by the model's own reader, which refuses as it
  // does.
  auto model = schematic::model_reads_like_tree(root)
                   ? schematic::schematic_from_tree(platform::utf8_path(*path), *tree)
                   : schematic::parse_schematic_document(platform::utf8_path(*path), std::move(text));
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  const PlacedStub stub = place_stub_and_label(*model, pin_points, pin.point, *planned, length, label_type, net);
  TOLVANE_TRY(save_model("connect_to_net", *model));
  return changed_sheet_result(
      json{{"connected", net},
           {"direction", std::string(planned->name)},
           {"label", {{"rotation", stub.label_angle}, {"x", stub.end.x}, {"y", stub.end.y}}},
           {"wire", {{"x1", pin.point.x}, {"x2", stub.end.x}, {"y1", pin.point.y}, {"y2", stub.end.y}}}},
      uses_changed_together(design.project, design.trees.get()));
}

}  // namespace sch_wiring
}  // namespace tolvane::core

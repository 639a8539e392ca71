// get_board_stackup: the descriptor, the checked `expected` argument and the
// handler, which reads the stackup of the board open in KiCad (the saved file
// standing in only for the values KiCad leaves out) and answers with the
// stackup report. The report, the comparison and the read are in
// board/stackup.
#include "stackup_tool.hpp"

#include <cmath>
#include <exception>
#include <variant>

#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/board_source.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::pcb_board {
namespace {

// Only `board` is required. The checks in read_expected are separate from this schema, so a field
// added to `expected` needs an entry here and a read there.
json input_schema() {
  using namespace schema;
  json positive = number();
  positive["exclusiveMinimum"] = 0;
  json layer = object({{"name", string("As this tool reports it: 'F.Cu', 'F.Mask', 'dielectric 1'")},
                       {"thickness_mm", [] {
                          json n = number("A dielectric's is the slot's total over its sub-layers");
                          n["exclusiveMinimum"] = 0;
                          return n;
                        }()},
                       {"material", string("Ignores case; for a dielectric, compared against every sub-layer")},
                       {"epsilon_r", [&] {
                          // Works on a copy, since `positive` is used again for the board
                          // thickness and must not carry this description along.
                          json n = positive;
                          n["description"] = "Relative permittivity (\u03b5r) of the layer's material, e.g. 4.5";
                          return n;
                        }()},
                       {"loss_tangent", [] {
                          json n = number("Dielectric loss tangent (tan \u03b4) of the material, e.g. 0.02");
                          n["minimum"] = 0;
                          return n;
                        }()}},
                      {"name"});
  json count = integer("Number of copper layers, e.g. 4");
  count["minimum"] = 1;
  json thickness = positive;
  thickness["description"] = "Finished board thickness in mm, e.g. 1.6";
  json expected = object({{"board_thickness_mm", std::move(thickness)},
                          {"copper_layer_count", count},
                          {"finish", string("KiCad's finish name, e.g. 'ENIG' or 'HAL lead-free'; ignores case")},
                          {"impedance_controlled", boolean("Whether the fabricator controls impedance, as KiCad's "
                                                           "stackup records it")},
                          {"layers", array_of(std::move(layer), "Layers from top to bottom, each compared by name; "
                                                                "a layer left out is not compared")}});
  // Every field of `expected` is optional, so no list of required members may remain on it. The
  // one inside each layer entry stays, because a layer is compared by its name.
  expected.erase("required");
  expected["description"] = "The stackup the fabricator will build. Only the fields given are compared.";
  return object({{"board", string()}, {"expected", std::move(expected)}}, {"board"});
}

// Lengths travel as whole nanometres and become millimetres only for the answer: 1,600,000 nm is
// reported as 1.6.
double mm_of(std::int64_t nm) { return static_cast<double>(nm) / 1'000'000.0; }

// An empty string is reported as null, so a reader of the answer sees "no value" in one form only.
json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }
json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
json optional_json(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// The layer objects are filled member by member: a braced list builds each
// member twice, and a stackup is read again and again.
json sublayer_json(const ipc::IpcDielectricSublayer& sublayer) {
  json out = json::object();
  out["thickness_mm"] = mm_of(sublayer.thickness_nm);
  out["material"] = text_or_null(sublayer.material);
  out["epsilon_r"] = sublayer.epsilon_r;
  out["loss_tangent"] = sublayer.loss_tangent;
  out["thickness_locked"] = sublayer.thickness_locked;
  return out;
}

// The name is passed in because it comes from the report and not from the layer. Which further
// members appear depends on the layer type; a type not named below gets just the four common ones.
json stackup_layer_json(const std::string& name, const ipc::IpcStackupLayer& layer) {
  json out = json::object();
  out["name"] = name;
  out["type"] = layer.layer_type;
  // Null says that KiCad did not send the flag, which must stay distinct from a layer that is
  // switched off.
  out["enabled"] = layer.enabled_sent ? json(layer.enabled) : json(nullptr);
  out["user_name"] = optional_json(layer.user_name);
  if (layer.layer_type == "copper") {
    out["thickness_mm"] = mm_of(layer.thickness_nm);
    out["material"] = text_or_null(layer.material);
  } else if (layer.layer_type == "soldermask") {
    out["thickness_mm"] = mm_of(layer.thickness_nm);
    out["material"] = text_or_null(layer.material);
    out["epsilon_r"] = optional_json(layer.epsilon_r);
    out["loss_tangent"] = optional_json(layer.loss_tangent);
  } else if (layer.layer_type == "silkscreen") {
    out["material"] = text_or_null(layer.material);
  } else if (layer.layer_type == "dielectric") {
    // When the properties were not sent, the type and the sub-layers are both null. An empty array
    // would wrongly say that the dielectric is known to have no sub-layers.
    out["dielectric_type"] = layer.properties_sent ? optional_json(layer.dielectric_type) : json(nullptr);
    out["thickness_mm"] = mm_of(board::dielectric_thickness_nm(layer));
    json subs = json::array();
    for (const auto& s : layer.sublayers) subs.push_back(sublayer_json(s));
    out["sublayers"] = layer.properties_sent ? std::move(subs) : json(nullptr);
  }
  return out;
}

// The JSON value takes the type of the alternative held, so a number stays a number and a text
// stays a text in the finding.
json stackup_value_json(const board::StackupFinding::Value& value) {
  return std::visit([](const auto& v) { return json(v); }, value);
}

// {"name", "field", "kind", "detail"}, then a mismatch's "expected" and
// "actual" and a sub-layer's number.
json stackup_finding_json(const board::StackupFinding& finding) {
  json out{{"name", finding.name}, {"field", finding.field}, {"kind", finding.kind}, {"detail", finding.detail}};
  // Members without a value are left out here, unlike the layer objects, which keep the key and
  // write null.
  if (finding.expected) out["expected"] = stackup_value_json(*finding.expected);
  if (finding.actual) out["actual"] = stackup_value_json(*finding.actual);
  if (finding.sublayer) out["sublayer"] = *finding.sublayer;
  return out;
}

// Builds the whole answer. The report is computed first because the layer objects need its names,
// and its findings, copper count and thickness fill the members below.
json stackup_report_json(const std::string& board, const ipc::IpcBoardStackup& stackup,
                         const board::ExpectedStackup& expected, const board::StackupCompletion& completion) {
  const board::StackupReport report = board::stackup_report(stackup, expected, completion);
  json layers = json::array();
  // Names and layers are matched by index, so report.names must hold an entry for each layer of
  // the stackup, in the same order.
  for (std::size_t i = 0; i < stackup.layers.size(); ++i)
    layers.push_back(stackup_layer_json(report.names[i], stackup.layers[i]));
  json findings = json::array();
  for (const auto& finding : report.findings) findings.push_back(stackup_finding_json(finding));
  // Both sizes are taken before the arrays are moved into the result; a json that has been moved
  // from is null and would count as 0.
  const std::size_t layer_count = layers.size();
  const std::size_t finding_count = findings.size();
  json result = json::object();
  result["board"] = board;
  result["count"] = layer_count;
  result["layers"] = std::move(layers);
  result["copper_layer_count"] = report.copper_layer_count ? json(*report.copper_layer_count) : json(nullptr);
  result["board_thickness_mm"] = report.board_thickness_nm ? json(mm_of(*report.board_thickness_nm)) : json(nullptr);
  // The `_sent` flags decide between a value and null. Without them a default such as false would
  // read as something KiCad had stated.
  result["finish"] = stackup.finish_sent ? json(stackup.finish) : json(nullptr);
  result["impedance_controlled"] = stackup.impedance_sent ? json(stackup.impedance_controlled) : json(nullptr);
  result["edge_connector"] = stackup.edge_sent ? json(stackup.edge_connector) : json(nullptr);
  // One flag covers both edge settings, so they are either both given or both null.
  result["has_edge_plating"] = stackup.edge_sent ? json(stackup.has_edge_plating) : json(nullptr);
  result["finding_count"] = finding_count;
  result["findings"] = std::move(findings);
  result["note"] =
      "KiCad serves its default stackup for a board that defines none, and its answer does not say which this is. "
      "Its default finish, \"None\", is also a finish a board can name, so it is not reported as missing: give "
      "expected.finish to check it.";
  result["hint"] =
      "Tolvane cannot change a stackup: KiCad 10 declares UpdateBoardStackup but does not implement it. Change it "
      "in KiCad's Board Setup, under Board Stackup, then read it again.";
  if (report.completion_note) result["stackup_completion"] = *report.completion_note;
  // Tells the reader where each value came from: "ipc+file" when the saved board supplied part of
  // the stackup, "ipc" when it did not, and "derived" for what was computed here.
  insert_source_evidence(result,
                                json{{"stackup", completion.from_saved_board ? "ipc+file" : "ipc"},
                                     {"copper_layer_count", "derived"},
                                     {"board_thickness_mm", "derived"},
                                     {"findings", "derived"}},
                                live_board_source_evidence());
  return result;
}

// Starts with its own full stop because it is joined directly to the end of a failure text.
constexpr std::string_view kLiveOnly = ". The stackup is read from the live board only; there is no file fallback.";

// A key set to null counts as not given, so clients that send every optional field as null are
// treated like those that leave them out.
bool absent(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// Strings and booleans are turned down and not converted, so "1.6" in quotes is no number here.
std::optional<double> finite_number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  double v = value.get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// What is wrong with one field, kept free of the tool's result types. parse_expected_stackup turns
// it into the refusal the caller sees, using `field` as the dotted path to the argument.
struct Refusal {
  std::string field;
  std::string problem;
};

// Reads an optional finite number; a refusal when it is given and not one.
std::optional<Refusal> read_number(const json& object, const char* key, std::string field,
                                   std::optional<double>& out) {
  // The return value reads the other way round from most optionals: nullopt means all is well. An
  // absent key is also fine and leaves `out` as it was.
  if (absent(object, key)) return std::nullopt;
  auto v = finite_number(object.at(key));
  if (!v) return Refusal{std::move(field), "must be a finite number"};
  out = *v;
  return std::nullopt;
}

// Follows the contract of read_number: nullopt for success or an absent key, a Refusal for a wrong
// type. An empty string is accepted as a value.
std::optional<Refusal> read_text(const json& object, const char* key, std::string field,
                                 std::optional<std::string>& out) {
  if (absent(object, key)) return std::nullopt;
  if (!object.at(key).is_string()) return Refusal{std::move(field), "must be a string"};
  out = object.at(key).get<std::string>();
  return std::nullopt;
}

// Stops at the first bad field, so a call reports one problem at a time. `out` may be partly
// filled by then and must not be used after a refusal.
std::optional<Refusal> read_expected(const json& e, board::ExpectedStackup& out) {
  if (auto r = read_number(e, "board_thickness_mm", "expected.board_thickness_mm", out.board_thickness_mm)) return r;
  if (!absent(e, "copper_layer_count")) {
    // The JSON library keeps whole numbers as signed or unsigned, and is_number_integer is true
    // for both, so the second branch shuts out the unsigned ones. Thus 4 is taken in either form,
    // while 0, -4 and 4.0 are refused.
    const json& v = e.at("copper_layer_count");
    // A count written 4.0 is a float, not an integer, however whole.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0) out.copper_layer_count = v.get<std::uint64_t>();
    else if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() > 0)
      out.copper_layer_count = static_cast<std::uint64_t>(v.get<std::int64_t>());
    else return Refusal{"expected.copper_layer_count", "must be a positive integer"};
  }
  if (auto r = read_text(e, "finish", "expected.finish", out.finish)) return r;
  if (!absent(e, "impedance_controlled")) {
    if (!e.at("impedance_controlled").is_boolean()) return Refusal{"expected.impedance_controlled", "must be a boolean"};
    out.impedance_controlled = e.at("impedance_controlled").get<bool>();
  }
  // The layers are read last, so a missing list can end the function here; a field read after this
  // point would be skipped whenever no layers are given.
  if (absent(e, "layers")) return std::nullopt;
  if (!e.at("layers").is_array()) return Refusal{"expected.layers", "must be an array"};
  for (const json& entry : e.at("layers")) {
    if (!entry.is_object()) return Refusal{"expected.layers", "each entry must be an object"};
    // The name is the only member an entry must have, as it decides which layer the entry is
    // compared with. The others stay unset when left out.
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) return Refusal{"expected.layers", "each entry needs a string 'name'"};
    board::ExpectedLayer layer;
    layer.name = name->get<std::string>();
    if (auto r = read_number(entry, "thickness_mm", "expected.layers.thickness_mm", layer.thickness_mm)) return r;
    if (auto r = read_text(entry, "material", "expected.layers.material", layer.material)) return r;
    if (auto r = read_number(entry, "epsilon_r", "expected.layers.epsilon_r", layer.epsilon_r)) return r;
    if (auto r = read_number(entry, "loss_tangent", "expected.layers.loss_tangent", layer.loss_tangent)) return r;
    // Entries keep the order given, and a repeated name is neither merged nor refused here.
    out.layers.push_back(std::move(layer));
  }
  return std::nullopt;
}

}  // namespace

// bind_request joins the two steps of a call: read_board_stackup checks the arguments and
// get_board_stackup works on the checked request. LiveOnly matches a handler that has no file
// fallback.
ToolDefinition get_board_stackup_definition() {
  return make_tool("get_board_stackup",
                   "Read the stackup of the board open in KiCad: each layer's type, thickness and material, "
                   "dielectric \u03b5r and loss tangent, finish, impedance control, edge settings and computed "
                   "thickness. 'findings' lists unspecified fabrication values and, given 'expected', every "
                   "difference. Live only, with no file fallback; values KiCad leaves out (KiCad 9) come from the "
                   "saved board when its copper layers match, else are null. Read-only: change it in Board Setup.",
                   input_schema(), bind_request(read_board_stackup, get_board_stackup), BoardStateClass::LiveOnly);
}

// No argument, or null, gives an ExpectedStackup with nothing set. That is a success, and the
// report is then made without expectations.
Result<board::ExpectedStackup> parse_expected_stackup(const json& args) {
  board::ExpectedStackup out;
  auto it = args.find("expected");
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_object()) return std::unexpected(refuse_argument("expected", "must be an object"));
  // The partly filled `out` is dropped on this path; only the refusal leaves the function.
  if (auto refusal = read_expected(*it, out))
    return std::unexpected(refuse_argument(std::move(refusal->field), std::move(refusal->problem)));
  return out;
}

// The board is read first, so a call with both arguments wrong is told about the board. Nothing
// here contacts KiCad.
Result<StackupRequest> read_board_stackup(const json& args) {
  StackupRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.expected, parse_expected_stackup(args));
  return r;
}

// Reads the stackup in a blocking job, completes it from the saved board and turns it into the
// report. The outcome holds one of four alternatives, and each gets its own answer below: a read,
// a read that failed, a board not served, or a connection failure.
Result<CallToolResult> get_board_stackup(const StackupRequest& request, const ServerContext& ctx) {
  const std::string& board = request.board;
  const board::ExpectedStackup& expected = request.expected;

  LiveBoardContext live = live_board_context(ctx);
  board::StackupReadOutcome outcome;
  try {
    // The address, path and session are captured by value, so the job holds no reference to this
    // function's locals.
    outcome = ipc::run_blocking_job(
        [address = live.ipc_address, path = board, session = live.session] {
          return board::stackup_read_job(address, path, session);
        });
  } catch (const std::exception& e) {
    // An exception from the job ends the call here, so the default outcome declared above is never
    // taken for a real one.
    return fail(std::string("Thread error: ") + e.what());
  }
  if (auto* read = std::get_if<board::StackupReadOutcome::Read>(&outcome.value)) {
    // The completion has to precede the report, which takes it as input and uses it to name the
    // sources of the values.
    const board::StackupCompletion completion =
        board::complete_from_saved_board(read->stackup, platform::utf8_path(board));
    return json_text_result(stackup_report_json(board, read->stackup, expected, completion));
  }
  // This is reported as a handler error and not as an unavailable editor, so it does not tell the
  // user to start KiCad or open the board.
  if (auto* failed = std::get_if<board::StackupReadOutcome::ReadFailed>(&outcome.value))
    return tool_error_result(ToolError::handler_error(failed->text),
                             "The stackup read did not complete: " + failed->text);
  if (auto* refused = std::get_if<board::StackupReadOutcome::NotServed>(&outcome.value))
    return tool_error_result(ToolError::editor_unavailable("pcb", refused->text),
                             "KiCad must be running with the requested board open: " + refused->text +
                                 std::string(kLiveOnly));
  // The three other alternatives have returned by now, so std::get finds this one. A new
  // alternative in the outcome needs a branch above, or this line throws.
  const auto& failure = std::get<ipc::IpcFailureClass>(outcome.value);
  // A failure to bind the document is answered with the shared board refusal. Both tests are
  // needed, since `binding` is optional and is dereferenced on the next line.
  if (failure.kind == ipc::IpcFailureClass::Kind::DocumentBinding && failure.binding)
    return std::unexpected(board_target_refusal(*failure.binding));
  return tool_error_result(ToolError::editor_unavailable("pcb", failure.text),
                           "KiCad could not serve the stackup read for this board: " + failure.text +
                               std::string(kLiveOnly));
}


}  // namespace tolvane::core::pcb_board

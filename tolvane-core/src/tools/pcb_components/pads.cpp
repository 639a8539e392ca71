// get_component_pads and get_pad_position: where one placed footprint's pads
// are, in board millimetres. The board KiCad holds open is read first, so
// unsaved placements show; the saved file is read only when no running KiCad
// holds the board. Nothing is written on either road.
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tools/pad_answer.hpp"
#include "tolvane_core/board/saved_board.hpp"
#include "tolvane_core/footprint/pad_records.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tools/pcb_components/component_tools.hpp"

namespace tolvane::core::pcb_components {
namespace {

namespace fs = std::filesystem;
using Kind = LiveBoardOutcome::Kind;

json pad_report(const std::string& reference, json pads, const char* source) {
  const std::size_t count = pads.size();
  return json{{"reference", reference}, {"pad_count", count}, {"pads", std::move(pads)}, {"source", source}};
}

// A pad's net as KiCad's loader gives it: a numbered clause by the board's
// table, where KiCad 5 wrote the names that need no quotes bare, (net 1 GND),
// a named one (KiCad 10) by its name. None for a number the table does not
// declare: KiCad 9 leaves such a pad without a net, KiCad 10 makes the net.
std::optional<std::string> saved_pad_net(sexp::SexpNode clause, const sexp::NetNameTable& nets) {
  if (auto number = sexp::net_number_of(clause)) {
    if (*number == "0") return std::string();
    auto declared = nets.find(std::string(*number));
    if (declared == nets.end()) return std::nullopt;
    return declared->second;
  }
  if (auto name = sexp::net_name_of(clause)) return std::string(*name);
  return std::nullopt;
}

// The pads as the saved file places them: each pad's own offset turned with
// the footprint (board y grows downwards) and added to its position.
Result<CallToolResult> saved_board_pad_report(const fs::path& board, const std::string& reference) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text_owned(std::move(text), board));
  auto footprint =
      board::find_footprint_by_reference_property(sexp::footprint_nodes(tree.root()), reference);
  if (!footprint) return error_text_result("Footprint '" + reference + "' not found");

  const sexp::NetNameTable nets = sexp::board_nets(tree.root());
  const sexp::BoardLayerTable layers = sexp::read_board_layer_table(tree.root());
  double fx = 0, fy = 0, r = 0;
  if (auto at = sexp::sexp_find_child(*footprint, "at")) {
    fx = sexp::sexp_item_f64(*at, 1).value_or(0);
    fy = sexp::sexp_item_f64(*at, 2).value_or(0);
    r = sexp::sexp_item_f64(*at, 3).value_or(0);
  }
  const double theta = r * std::numbers::pi / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);

  json pads = json::array();
  for (sexp::SexpNode pad : sexp::sexp_children_named(*footprint, "pad")) {
    std::string label = "<unreadable>";
    if (pad.size() >= 2 && !pad.element(1)->is_list()) label = std::string(pad.element(1)->text());
    const std::string where = "Pad '" + label + "' on footprint '" + reference + "'";
    auto at = sexp::sexp_find_child(pad, "at");
    if (!at) return error_text_result(where + " has no readable position");
    auto px = sexp::sexp_item_f64(*at, 1);
    auto py = sexp::sexp_item_f64(*at, 2);
    if (!px || !py) return error_text_result(where + " has an invalid position");
    const double pr = sexp::sexp_item_f64(*at, 3).value_or(0);

    // No clause: no net (""). A clause whose net cannot be settled is null,
    // so a client cannot take an unreadable net for an unconnected pad.
    json net = "";
    std::string net_text;
    if (auto clause = sexp::sexp_find_child(pad, "net")) {
      if (auto name = saved_pad_net(*clause, nets)) {
        net_text = std::move(*name);
        net = net_text;
      } else {
        net = nullptr;
      }
    }
    const double x = fx + *px * c + *py * s;
    const double y = fy - *px * s + *py * c;
    auto record = footprint::parse_footprint_pad(pad, x, y, pr, net_text, &layers);
    if (!record)
      return error_text_result("Could not read pad '" + label + "' on footprint '" + reference +
                               "': " + record.error().describe(": "));
    json row = pad_json(*record);
    row["net"] = std::move(net);
    pads.push_back(std::move(row));
  }
  return json_text_result(pad_report(reference, std::move(pads), "file"));
}

bool is_zero(const json& v) { return v.is_number() && v.get<double>() == 0.0; }

bool zero_point(const json& v) {
  return v.is_object() && v.contains("x") && v.contains("y") && is_zero(v["x"]) && is_zero(v["y"]);
}

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Whether every copper layer repeats the pad's own geometry, unshifted, with
// the first layer's corner ratios.
bool uniform_copper_layers(const json& pad, const json& layers) {
  const json shape = member_or_null(pad, "shape");
  const json size = member_or_null(pad, "size");
  const json first_corner = layers.empty() ? json(nullptr) : member_or_null(layers.front(), "corner_rounding_ratio");
  const json first_chamfer = layers.empty() ? json(nullptr) : member_or_null(layers.front(), "chamfer_ratio");
  for (const json& entry : layers) {
    const json offset = member_or_null(entry, "offset");
    if (!offset.is_null() && !zero_point(offset)) return false;
    if (member_or_null(entry, "shape") != shape || member_or_null(entry, "size") != size) return false;
    if (member_or_null(entry, "corner_rounding_ratio") != first_corner ||
        member_or_null(entry, "chamfer_ratio") != first_chamfer)
      return false;
  }
  return true;
}

Result<CallToolResult> pad_report_for(const std::string& board, const std::string& reference,
                                      const LiveBoardContext& context) {
  const fs::path path = platform::utf8_path(board);

  auto attempt = attempt_live_board_for<std::optional<std::vector<ipc::IpcPad>>>(
      context, path, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return ipc::find_footprint_by_reference(client, document, reference);
      });
  switch (attempt.outcome.kind) {
    case Kind::Live: break;
    case Kind::Unreachable:
    case Kind::NotOpen:
    // Reading the saved file changes nothing, so a board seen live earlier
    // does not forbid it.
    case Kind::PreviouslyObservedLive: return saved_board_pad_report(path, reference);
    case Kind::EndpointRefused:
    case Kind::Failed: return std::unexpected(refuse_text(attempt.outcome.text));
    case Kind::OutcomeUnknown: return std::unexpected(ipc_outcome_unknown(attempt.outcome.text));
    case Kind::BatchRecovered: return std::unexpected(ipc_batch_recovered(attempt.outcome.text));
    case Kind::TargetMismatch:
      if (attempt.outcome.binding) return std::unexpected(board_target_refusal(*attempt.outcome.binding));
      return std::unexpected(refuse_text(attempt.outcome.text));
    case Kind::JobFailed: return fail(attempt.outcome.text);
  }
  const auto& found = *attempt.data;
  if (!found) return error_text_result("Footprint '" + reference + "' not found on the board open in KiCad");
  if (found->empty()) {
    // KiCad answering "no pads" for a footprint whose saved copy has some is
    // more likely a reading fault than the truth.
    if (auto saved = board::saved_board_pad_count(path, reference); saved && *saved > 0)
      return error_text_result("KiCad reports no pads for footprint '" + reference +
                               "' while the saved file has some. Refusing to answer 'no pads' \u2014 save the board "
                               "in KiCad and retry, and report this if it persists.");
  }
  return json_text_result(pad_report(reference, pads_json(*found), "ipc"));
}

}  // namespace

json compact_pad_row(const json& pad) {
  json row = json::object();
  for (const char* key : {"number", "x", "y", "net", "pad_type", "rotation_deg", "shape", "size"})
    row[key] = member_or_null(pad, key);
  json copper_names = json::array();
  const json layers = member_or_null(pad, "layers");
  if (layers.is_array()) {
    for (const json& name : layers) {
      if (!name.is_string()) continue;
      const auto& text = name.get_ref<const std::string&>();
      if (text.size() >= 3 && text.ends_with(".Cu")) copper_names.push_back(text);
    }
  }
  row["layers"] = std::move(copper_names);

  const json drill = member_or_null(pad, "drill");
  const json type = member_or_null(pad, "pad_type");
  bool with_drill = true;
  if (type == "smd") with_drill = !drill.is_null() && !zero_point(member_or_null(drill, "size"));
  if (with_drill) row["drill"] = json{{"shape", member_or_null(drill, "shape")}, {"size", member_or_null(drill, "size")}};

  const json copper = member_or_null(pad, "copper_layers");
  if (copper.is_array() && !uniform_copper_layers(pad, copper)) row["copper_layers"] = copper;
  return row;
}

Result<ComponentPadsRequest> read_get_component_pads(const json& args) {
  ComponentPadsRequest request;
  // Another kind of value than a text is the compact report.
  if (auto detail = args.find("detail"); detail != args.end() && detail->is_string()) {
    const auto& text = detail->get_ref<const std::string&>();
    if (text == "full") {
      request.full = true;
    } else if (text != "compact") {
      return std::unexpected(refuse_text("Unknown 'detail' value '" + text + "': expected 'compact' or 'full'"));
    }
  }
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  return request;
}

ToolAnswer get_component_pads(const ComponentPadsRequest& request, const LiveBoardContext& context) {
  const bool full = request.full;
  auto report = pad_report_for(request.board, request.reference, context);
  if (!report || full || report->is_error) return report;
  const std::string* text = report->first_text();
  if (text == nullptr) return report;
  json body = json::parse(*text, nullptr, false);
  if (body.is_discarded()) return fail("the pad report is not JSON");
  json rows = json::array();
  if (body.contains("pads") && body["pads"].is_array())
    for (const json& pad : body["pads"]) rows.push_back(compact_pad_row(pad));
  body["pads"] = std::move(rows);
  return json_text_result(body);
}

Result<PadPositionRequest> read_get_pad_position(const json& args) {
  PadPositionRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.pad_number, text_arg(args, "pad_number", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  return request;
}

ToolAnswer get_pad_position(const PadPositionRequest& request, const LiveBoardContext& context) {
  const std::string& wanted = request.pad_number;
  auto report = pad_report_for(request.board, request.reference, context);
  if (!report || report->is_error) return report;
  const std::string* text = report->first_text();
  json body = text == nullptr ? json() : json::parse(*text, nullptr, false);
  if (body.is_object() && body.contains("pads") && body["pads"].is_array()) {
    // Pad numbers are texts: "01" is not pad 1.
    for (const json& pad : body["pads"]) {
      if (!pad.is_object() || !pad.contains("number") || pad["number"] != wanted) continue;
      json out = pad;
      out["source"] = body.value("source", json(nullptr));
      return json_text_result(out);
    }
  }
  return error_text_result("Pad '" + wanted + "' not found");
}

}  // namespace tolvane::core::pcb_components

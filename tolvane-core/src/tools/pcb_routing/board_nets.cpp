// A board's nets as such: get_nets_list reads the live board's net list,
// add_net declares a net in the top-level table of a saved pre-KiCad-10
// board, and add_copper_pour is add_zone under the routing toolset's name.
#include <algorithm>
#include <charconv>
#include <limits>

#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_net_form.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tools/zone_answer.hpp"
#include "tolvane_core/tools/zone_request.hpp"
#include "tools/pcb_routing/routing_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_routing {
namespace {

using Kind = LiveBoardOutcome::Kind;

// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> net_id_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

CallToolResult kicad10_net_refusal(const std::string& name) {
  return tool_error_result(
      ToolError::unsupported_capability("legacy_top_level_net_table", "10"),
      "Cannot add net '" + name +
          "' to this board: it is in the KiCad 10 format, which has no top-level net table. A net exists only by "
          "being named on an item — (net \"" +
          name +
          "\") on a pad, segment, via or zone — so there is nothing for a file-level insert to add, and appending a "
          "net node would report success while KiCad discarded it on load. Create the net by naming it on copper "
          "instead: route_trace / add_via / add_copper_pour take a net_name, as does assigning a pad in KiCad. "
          "get_nets_list reads the live net list over IPC.");
}

json add_net_result(bool created, std::int64_t id, const std::string& name) {
  return json{{"created", created}, {"net_id", id}, {"net_name", name}};
}

}  // namespace

json net_list_rows(const std::vector<ipc::BoardNet>& nets) {
  json rows = json::array();
  for (const auto& net : nets) rows.push_back(json{{"name", net.name}, {"netcode", net.code}});
  return rows;
}

Result<NetsListRequest> read_nets_list(const json& args) {
  NetsListRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

ToolAnswer get_nets_list(const NetsListRequest& request, const LiveBoardContext& context) {
  auto attempt = attempt_live_board_for<std::vector<ipc::BoardNet>>(
      context, platform::utf8_path(request.board),
      // The board the binding resolved: its open documents are not asked again.
      [](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) { return ipc::get_nets(client, document); });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::TargetError)));
  json rows = net_list_rows(*attempt.data);
  const std::size_t count = rows.size();
  return json_text_result(json{{"count", count}, {"nets", std::move(rows)}});
}

Result<AddNetRequest> read_add_net(const json& args) {
  AddNetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, path_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net_name", Missing::AsInvalidArgument));
  return request;
}

ToolAnswer add_net(const AddNetRequest& request, const LiveBoardContext& context) {
  const std::string& name = request.net;
  const fs::path& board = request.board;

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(text, board));
  const sexp::SexpNode root = tree.root();
  const sexp::BoardNetForm form = sexp::board_net_form(root);
  if (form == sexp::BoardNetForm::named) return kicad10_net_refusal(name);

  std::int64_t largest = 0;
  // KiCad writes the net table as one run of top-level (net N "name") lines
  // after the setup block; the new net joins the end of that run.
  std::optional<sexp::ByteSpan> last_net;
  for (sexp::SexpNode child : root) {
    if (!child.is_list() || child.size() < 2 || !child.has_head("net")) continue;
    last_net = child.span();
    auto number = sexp::net_number_of(child);
    auto id = number ? net_id_of(*number) : std::nullopt;
    if (!id) continue;
    largest = std::max(largest, *id);
    if (auto declared = sexp::net_clause_name(child); declared && *declared == name)
      return json_text_result(add_net_result(false, *id, name));
  }
  if (largest == std::numeric_limits<std::int64_t>::max()) return fail("net ID overflow");
  const std::int64_t id = largest + 1;

  // KiCad keeps the board in memory while it holds it and would drop the
  // declaration on its next save.
  if (Status guard = resolve_live_board(context, board, "net declaration"); !guard)
    return answered(std::unexpected(std::move(guard).error()));

  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::string net = *sexp::net_declaration_text(form, id, name);
  std::string updated = text;
  if (last_net) {
    // On a line of its own after the last net, indented as that one is.
    const std::size_t line_start = text.rfind('\n', last_net->start) == std::string::npos
                                       ? 0
                                       : text.rfind('\n', last_net->start) + 1;
    std::string indent = text.substr(line_start, last_net->start - line_start);
    if (indent.find_first_not_of(" \t") != std::string::npos) indent = "\t";
    updated.insert(last_net->end, eol + indent + net);
  } else {
    const std::size_t at = board::board_insertion_point(text);
    const std::string_view before(text.data(), at);
    std::string line = before.ends_with(eol) ? "" : eol;
    line += "\t" + net + eol;
    updated.insert(at, line);
  }
  if (auto written = board::commit_saved_board_text(board, text, updated, "add_net"); !written)
    return answered(std::unexpected(std::move(written).error()));
  return json_text_result(add_net_result(true, id, name));
}

ToolAnswer add_copper_pour(const AddZoneRequest& request, const LiveBoardContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(board::ZoneAdded added,
                           board::add_zone(request.board, request.zone, context, "add_copper_pour"));
  return json_text_result(zone_added_json(request.zone, added));
}

}  // namespace tolvane::core::pcb_routing

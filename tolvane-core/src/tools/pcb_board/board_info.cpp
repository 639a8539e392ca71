// get_board_info: title block, layer and net counts from the board open in
// KiCad, or from the saved file whenever KiCad cannot answer for this board.
// The paper is never in KiCad's API, so it always comes from the file.
#include <algorithm>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_counts.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tools/pcb_board/pcb_board_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {
namespace {

struct LiveBoardFacts {
  kiapi::common::types::TitleBlockInfo title_block;
  std::size_t layer_count = 0;
  std::int32_t copper_layer_count = 0;
  std::size_t net_count = 0;
};

// The three requests run in order; any failure is the job's, nothing partial
// is returned.
Result<LiveBoardFacts> read_live_board_facts(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto title, ipc::get_title_block_info(client, board));
  TOLVANE_ASSIGN_OR_RETURN(auto layers, ipc::get_board_enabled_layers(client, board));
  TOLVANE_ASSIGN_OR_RETURN(auto nets, ipc::get_nets(client, board));
  LiveBoardFacts out;
  out.title_block = std::move(title);
  out.layer_count = layers.layers.size();
  out.copper_layer_count = layers.copper_layer_count;
  // Net 0 is KiCad's unconnected pseudo-net.
  for (const auto& net : nets) out.net_count += net.code != 0 ? 1 : 0;
  return out;
}

std::optional<sexp::SexpTree> read_board_tree(const fs::path& board) {
  auto text = sexp::read_file_string(board);
  if (!text) return std::nullopt;
  auto tree = sexp::parse_board_text_owned(std::move(*text), board);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

struct PaperFacts {
  std::string name = "A4";
  json size = nullptr;  // {"width", "height"} for a paper given with its dimensions
};

PaperFacts paper_facts(sexp::SexpNode root) {
  PaperFacts out;
  auto paper = sexp::sexp_find_child(root, "paper");
  if (!paper) return out;
  if (auto first = paper->element(1); first && first->is_text()) out.name = std::string(first->text());
  auto width = sexp::sexp_item_f64(*paper, 2);
  auto height = sexp::sexp_item_f64(*paper, 3);
  if (width && height) out.size = json{{"width", *width}, {"height", *height}};
  return out;
}

std::string title_block_entry(std::optional<sexp::SexpNode> block, std::string_view key) {
  if (!block) return {};
  auto entry = sexp::sexp_find_child(*block, key);
  if (!entry) return {};
  auto first = entry->element(1);
  if (!first || !first->is_text()) return {};
  return std::string(first->text());
}

CallToolResult live_info(const fs::path& board, const LiveBoardFacts& facts) {
  json paper = nullptr;
  json paper_size = nullptr;
  if (auto tree = read_board_tree(board)) {
    PaperFacts p = paper_facts(tree->root());
    paper = p.name;
    paper_size = p.size;
  }
  const auto& tb = facts.title_block;
  return json_text_result(json{{"file", platform::display_path(board)},
                               {"title", tb.title()},
                               {"date", tb.date()},
                               {"revision", tb.revision()},
                               {"company", tb.company()},
                               {"paper", paper},
                               {"paper_size_mm", paper_size},
                               {"layer_count", facts.layer_count},
                               {"copper_layer_count", std::max<std::int32_t>(facts.copper_layer_count, 0)},
                               {"net_count", facts.net_count},
                               {"source", "ipc"}});
}

Result<CallToolResult> saved_info(const fs::path& board) {
  auto tree = read_board_tree(board);
  if (!tree) return fail("could not read or parse " + platform::display_path(board));
  const sexp::SexpNode root = tree->root();
  auto block = sexp::sexp_find_child(root, "title_block");
  auto layers = sexp::board_layer_table(root);
  PaperFacts p = paper_facts(root);
  // Counted as KiCad's board loader counts them, in every format from KiCad 4
  // on; a count the file cannot settle is null, and why is said.
  const sexp::BoardCounts counts = sexp::read_board_counts(root);
  json unavailable = json::object();
  auto count_or_null = [&](const sexp::BoardCount& count, const char* key) -> json {
    if (count.value) return *count.value;
    unavailable[key] = count.unavailable;
    return nullptr;
  };
  json out{{"file", platform::display_path(board)},
           {"title", title_block_entry(block, "title")},
           {"date", title_block_entry(block, "date")},
           {"revision", title_block_entry(block, "rev")},
           {"company", title_block_entry(block, "company")},
           {"paper", p.name},
           {"paper_size_mm", p.size},
           {"layer_count", layers.size()},
           {"copper_layer_count", count_or_null(counts.copper_layers, "copper_layer_count")},
           {"net_count", count_or_null(counts.nets, "net_count")},
           {"source", "file"}};
  if (!unavailable.empty()) out["unavailable_counts"] = std::move(unavailable);
  return json_text_result(std::move(out));
}

}  // namespace

Result<BoardRequest> read_board_request(const json& arguments) {
  BoardRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  return r;
}

Result<CallToolResult> get_board_info_in(const BoardRequest& request, const LiveBoardContext& live) {
  const fs::path board = platform::utf8_path(request.board);
  auto attempt = ipc::run_blocking_job(
      [&] { return attempt_live_board_for<LiveBoardFacts>(live, board, read_live_board_facts); });
  switch (attempt.outcome.kind) {
    case LiveBoardOutcome::Kind::Live: return live_info(board, *attempt.data);
    case LiveBoardOutcome::Kind::JobFailed: return fail(attempt.outcome.text);
    default: break;
  }
  // Whatever kept KiCad from answering for this board, the saved file is a
  // faithful description of the board's title block and layer table.
  return saved_info(board);
}

}  // namespace tolvane::core::pcb_board

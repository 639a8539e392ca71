// align_components: several footprints put on one X or Y of the board KiCad
// holds open, as one undo step, or none of them moved. get_board_2d_view: a
// picture of the saved board file rendered by kicad-cli.
#include <filesystem>
#include <string>
#include <vector>

#include "tolvane_core/board/live_job_results.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/base64.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/pcb_components/component_tools.hpp"

namespace tolvane::core::pcb_components {

namespace fs = std::filesystem;

namespace {

// A pixel count: a non-negative JSON integer clamped to 100..4000, anything
// else the default.
std::uint32_t pixel_count(const json& args, const char* key, std::uint32_t fallback) {
  auto it = args.find(key);
  // A float counts as "anything else" even when it is whole: 1200.0 gives the default, 1200 is
  // used.
  if (it == args.end() || !it->is_number_integer()) return fallback;
  std::uint64_t n = 0;
  // Unsigned values are read as such because those above the signed 64-bit maximum would not fit
  // the other branch. A negative number gives the default, not the lower bound: -5 becomes 800 for
  // the width.
  if (it->is_number_unsigned()) {
    n = it->get<std::uint64_t>();
  } else {
    const std::int64_t v = it->get<std::int64_t>();
    if (v < 0) return fallback;
    n = static_cast<std::uint64_t>(v);
  }
  // The clamp is done in 64 bits before narrowing, so 4294967297 becomes 4000 instead of wrapping
  // round to 1.
  if (n <= 100) return 100;
  if (n >= 4000) return 4000;
  return static_cast<std::uint32_t>(n);
}

// A successful exit of kicad-cli is not taken as proof of a picture: a missing, an unreadable and
// an empty file each get their own message, so empty bytes are never passed on as an image.
Result<std::string> read_picture(const fs::path& picture) {
  if (!platform::is_regular_file(picture))
    return fail("kicad-cli reported success but wrote no board render at '" + platform::display_path(picture) + "'");
  auto bytes = platform::read_file(picture);
  if (!bytes) return fail("the board render '" + platform::display_path(picture) + "' could not be read");
  if (bytes->empty())
    return fail("kicad-cli wrote an empty board render at '" + platform::display_path(picture) + "'");
  return std::move(*bytes);
}

}  // namespace

Result<AlignComponentsRequest> read_align_components(const json& args) {
  AlignComponentsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  auto list = args.find("references");
  if (list == args.end() || !list->is_array() || list->empty())
    return std::unexpected(refuse_text("'references' must be a non-empty array."));
  for (const json& entry : *list) {
    if (!entry.is_string()) return std::unexpected(refuse_text("Every reference must be a string."));
    request.references.push_back(entry.get<std::string>());
  }
  std::string axis = "x";
  // A missing axis, or one that is not a string, quietly means "x"; only a string other than "x"
  // or "y" is refused.
  if (auto a = args.find("axis"); a != args.end() && a->is_string()) axis = a->get<std::string>();
  if (axis != "x" && axis != "y") return std::unexpected(refuse_text("'axis' must be either 'x' or 'y'."));
  request.on_y = axis == "y";
  TOLVANE_ASSIGN_OR_RETURN(request.value, value_arg(args, "value", sexp::ValueKind::coordinate));
  return request;
}

ToolAnswer align_components(const AlignComponentsRequest& request, const LiveBoardContext& context) {
  auto attempt = attempt_live_board_for<json>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) {
        // One call takes the whole list of references, so the rows below are built only once the
        // alignment has succeeded as a whole.
        auto placed = ipc::commit_alignment(client, doc, request.references, request.on_y, request.value);
        if (!placed) return Result<json>(std::unexpected(std::move(placed).error()));
        json rows = json::array();
        for (const auto& p : *placed) rows.push_back(json{{"reference", p.reference}, {"x", p.x}, {"y", p.y}});
        return Result<json>(std::move(rows));
      });
  // `attempt.data` is dereferenced below, so any outcome other than Live has to leave here first.
  if (attempt.outcome.kind != LiveBoardOutcome::Kind::Live) return answered(std::unexpected(prefixed_failure("IPC align error: ", attempt.outcome)));
  // The count is taken before the rows are moved into the answer, since a moved-from array no
  // longer tells its size.
  const std::size_t count = attempt.data->size();
  return json_text_result(json{{"aligned_count", count}, {"components", std::move(*attempt.data)}});
}

Result<BoardViewRequest> read_get_board_2d_view(const json& args) {
  BoardViewRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  // The fallbacks match the defaults in `BoardViewRequest`; change them together, or a request
  // built in code and one read from JSON will differ in size.
  request.width = pixel_count(args, "width", 800);
  request.height = pixel_count(args, "height", 600);
  return request;
}

ToolAnswer get_board_2d_view(const BoardViewRequest& request, const ServerContext& context) {
  const std::uint32_t width = request.width;
  const std::uint32_t height = request.height;

  // kicad-cli writes the picture into a folder of this call's own: a
  // "<stem>.render.png" beside the board may be the user's, and two calls
  // for one board must not read each other's picture.
  auto folder = cli::create_unique_dir(platform::temp_dir(), "tolvane-render-");
  if (!folder) return fail(Error("failed to create a temporary render folder").caused_by(std::move(folder).error()));
  const fs::path board_path = platform::utf8_path(request.board);
  fs::path name = board_path.filename();
  // The new extension replaces the last one only: "panel.kicad_pcb" becomes "panel.render.png".
  name.replace_extension("render.png");
  if (name.stem().empty()) name = "board.render.png";
  const fs::path picture = folder->path() / name;
  // Turning the path into text can fail, and doing it here ends the call before kicad-cli is
  // started.
  TOLVANE_ASSIGN_OR_RETURN(auto picture_arg, cli::path_text(picture, "temporary render path"));

  // The board goes to kicad-cli as the client wrote it, while the picture path is the one made
  // above. Each option and its value are separate list entries.
  cli::KicadCliInvocation run{context.options.kicad_cli,
                              {"pcb", "render", "--output", picture_arg, "--width", std::to_string(width), "--height",
                               std::to_string(height), request.board},
                              cli::kKicadCliTimeout};
  // The order matters from here: the run must succeed before the picture is looked for, and the
  // bytes must be in memory before the folder holding the file is removed.
  TOLVANE_TRY(cli::run_kicad_cli(run));
  TOLVANE_ASSIGN_OR_RETURN(auto bytes, read_picture(picture));
  folder->remove();
  return image_result(base64_encode(bytes), "image/png");
}

}  // namespace tolvane::core::pcb_components

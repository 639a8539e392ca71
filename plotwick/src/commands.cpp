// The design commands: open a schematic as a design, select a sheet, render
// the sheet on screen again; and the dispatcher that routes the page's calls.
#include <nlohmann/json.hpp>

#include "plotwick/app.hpp"
#include "plotwick/commands.hpp"
#include "plotwick/state.hpp"
#include "plotwick/watch.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::plotwick {
namespace {

// The page of `file` at sheet path `path`, or without a path its first.
const SheetEntry* find_page(const std::vector<SheetEntry>& sheets, const std::string& file,
                            const std::optional<std::string>& path) {
  for (const auto& s : sheets)
    if (s.file == file && (!path || s.path == *path)) return &s;
  return nullptr;
}

// The text argument `name` of a command, or the refusal naming both.
Result<std::string> text_argument(std::string_view command, const Json& args, const char* name) {
  const std::string where = "command " + std::string(command) + ": ";
  if (!args.is_object() || !args.contains(name)) return fail(where + "missing argument '" + name + "'");
  const Json& value = args.at(name);
  if (!value.is_string()) return fail(where + "argument '" + name + "' must be a string");
  return value.get<std::string>();
}

}  // namespace

Json open_schematic_result_json(const OpenSchematicResult& result) {
  Json j = Json::object();
  j["svg"] = result.svg;
  j["sheets"] = sheet_list_json(result.sheets);
  j["active_file"] = result.active_file;
  j["active_path"] = result.active_path;
  j["render_errors"] = result.render_errors;
  return j;
}

Json get_startup_file(ViewerState& state) {
  auto file = state.startup_file.take();
  return file ? Json(*file) : Json(nullptr);
}

Result<OpenSchematicResult> open_schematic(AppHandle& app, const std::string& path_text) {
  ViewerState& state = app.state();
  const fs::path path(path_text);
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail("File not found: " + path_text);

  const std::string kicad_cli = state.kicad_cli.get();
  std::vector<SheetEntry> sheets = walk_sheet_tree(path);
  RenderBatch batch = render_all_sheets(kicad_cli, path, sheets, std::nullopt);
  auto root_svg = batch.svgs.find("/");
  if (root_svg == batch.svgs.end())
    return fail("Failed to render root schematic: " + text::joined(batch.errors, "; "));
  std::string svg = root_svg->second;

  app.set_title(platform::display_path(path.filename()) + " — Plotwick");

  auto [sender, receiver] = ChangeChannel::open();
  if (!app.start_loop([context = LoopContext{std::move(receiver), &app, path, kicad_cli, {}}]() mutable {
        watch_loop(std::move(context));
      }))
    return fail("Failed to start the watch loop: no thread can be started");
  // The watcher owns the sending end: dropping it closes the channel, which
  // ends the loop just started.
  auto watcher = platform::create_file_watcher(
      [sender = std::move(sender)](Result<platform::WatchEvent> notification) mutable {
        watcher_callback(sender, std::move(notification));
      });
  if (!watcher) return fail("Failed to create file watcher: " + watcher.error().message());
  const std::vector<fs::path> folders = design_folders(sheets);
  for (const auto& folder : folders) {
    if (auto watched = (*watcher)->watch(folder); !watched)
      return fail("Failed to watch " + platform::display_path(folder) + ": " + watched.error().message());
  }

  std::unique_ptr<platform::FileWatcher> previous;
  {
    std::lock_guard publishing(state.publication);
    state.root_file.set(path);
    state.active_file.set(path);
    state.active_path.set("/");
    state.sheets.set(sheets);
    state.svgs.set(batch.svgs);
    state.watched_folders.set(std::set<fs::path>(folders.begin(), folders.end()));
    // The previous design's watcher goes, and with it its loop.
    previous = state.watcher.exchange(std::move(*watcher));
  }
  previous.reset();

  return OpenSchematicResult{std::move(svg), std::move(sheets), path_text, "/", std::move(batch.errors)};
}

Result<std::string> select_sheet(ViewerState& state, const std::string& file,
                                                     const std::optional<std::string>& path) {
  // Held so that the page is found, and made active, in one design.
  std::lock_guard publishing(state.publication);
  auto page = state.sheets.with([&](const std::vector<SheetEntry>& sheets) -> std::optional<std::string> {
    const SheetEntry* found = find_page(sheets, file, path);
    if (!found) return std::nullopt;
    return found->path;
  });
  if (!page) {
    if (path) return fail("'" + file + "' at '" + *path + "' is not a known sheet in the current design");
    return fail("'" + file + "' is not a known sheet in the current design");
  }
  auto svg = state.svgs.with([&](const SvgMap& svgs) -> std::optional<std::string> {
    auto it = svgs.find(*page);
    if (it == svgs.end()) return std::nullopt;
    return it->second;
  });
  if (!svg) return fail("This sheet failed to render — see the earlier error");
  state.active_file.set(fs::path(file));
  state.active_path.set(*page);
  return std::move(*svg);
}

Result<std::string> refresh(ViewerState& state) {
  auto active = state.active_file.get();
  const auto root = state.root_file.get();
  if (!active || !root) return fail("No schematic loaded");
  const std::string kicad_cli = state.kicad_cli.get();
  const std::string file = platform::path_bytes(*active);
  const std::string page = state.active_path.get();

  // A sheet's page is drawn from the root: its references and title block
  // are those of its place in the hierarchy.
  std::vector<SheetEntry> sheets = walk_sheet_tree(*root);
  RenderBatch batch = render_all_sheets(kicad_cli, *root, sheets, std::set<std::string>{file});
  auto svg = batch.svgs.find(page);
  if (svg == batch.svgs.end()) {
    if (!find_page(sheets, file, page)) return fail("'" + file + "' is no longer part of the loaded design");
    return fail(text::joined(batch.errors, "; "));
  }

  std::lock_guard publishing(state.publication);
  // The render can take long; meanwhile another design may have been opened,
  // or the watch loop may have dropped the sheet from this one.
  auto loaded = state.root_file.get();
  bool same_design = loaded && sexp::path_components_equal(*loaded, *root);
  if (!same_design ||
      !state.sheets.with([&](const std::vector<SheetEntry>& s) { return find_page(s, file, page) != nullptr; }))
    return fail("'" + file + "' is no longer part of the loaded design");
  state.svgs.with([&](SvgMap& svgs) {
    for (const auto& [key, picture] : batch.svgs) svgs[key] = picture;
  });
  return std::move(svg->second);
}

CommandAnswer dispatch_viewer_command(AppHandle& app, std::string_view command, const Json& args) {
  auto answer = [](auto&& result) -> CommandAnswer {
    TOLVANE_ASSIGN_OR_RETURN(auto value, std::move(result));
    return Json(std::move(value));
  };
  if (command == "get_startup_file") return get_startup_file(app.state());
  if (command == "open_schematic") {
    TOLVANE_ASSIGN_OR_RETURN(auto path, text_argument(command, args, "path"));
    TOLVANE_ASSIGN_OR_RETURN(auto opened, open_schematic(app, path));
    return open_schematic_result_json(opened);
  }
  if (command == "select_sheet") {
    TOLVANE_ASSIGN_OR_RETURN(auto file, text_argument(command, args, "file"));
    std::optional<std::string> path;
    if (args.contains("path")) {
      TOLVANE_ASSIGN_OR_RETURN(auto given, text_argument(command, args, "path"));
      path = std::move(given);
    }
    return answer(select_sheet(app.state(), file, path));
  }
  if (command == "refresh") return answer(refresh(app.state()));
  if (command == "open_in_kicad") {
    TOLVANE_TRY(open_in_kicad(app.state()));
    return Json(nullptr);
  }
  return fail("unknown command '" + std::string(command) + "'");
}

}  // namespace tolvane::plotwick

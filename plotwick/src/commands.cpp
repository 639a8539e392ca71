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
std::expected<std::string, std::string> text_argument(std::string_view command, const Json& args, const char* name) {
  const std::string where = "command " + std::string(command) + ": ";
  if (!args.is_object() || !args.contains(name)) return std::unexpected(where + "missing argument '" + name + "'");
  const Json& value = args.at(name);
  if (!value.is_string()) return std::unexpected(where + "argument '" + name + "' must be a string");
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

std::expected<OpenSchematicResult, std::string> open_schematic(AppHandle& app, const std::string& path_text) {
  ViewerState& state = app.state();
  const fs::path path(path_text);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::unexpected("File not found: " + path_text);

  const std::string kicad_cli = state.kicad_cli.get();
  std::vector<SheetEntry> sheets = walk_sheet_tree(path);
  RenderBatch batch = render_all_sheets(kicad_cli, path, sheets, std::nullopt);
  auto root_svg = batch.svgs.find("/");
  if (root_svg == batch.svgs.end())
    return std::unexpected("Failed to render root schematic: " + text::joined(batch.errors, "; "));
  std::string svg = root_svg->second;

  app.set_title(platform::display_path(path.filename()) + " — Plotwick");

  auto [sender, receiver] = ChangeChannel::open();
  if (!app.start_loop([context = LoopContext{std::move(receiver), &app, path, kicad_cli, {}}]() mutable {
        watch_loop(std::move(context));
      }))
    return std::unexpected(std::string("Failed to start the watch loop: no thread can be started"));
  // The watcher owns the sending end: dropping it closes the channel, which
  // ends the loop just started.
  auto watcher = platform::create_file_watcher(
      [sender = std::move(sender)](Result<platform::WatchEvent> notification) mutable {
        watcher_callback(sender, std::move(notification));
      });
  if (!watcher) return std::unexpected("Failed to create file watcher: " + watcher.error().message());
  const std::vector<fs::path> folders = design_folders(sheets);
  for (const auto& folder : folders) {
    if (auto watched = (*watcher)->watch(folder); !watched)
      return std::unexpected("Failed to watch " + platform::display_path(folder) + ": " + watched.error().message());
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

std::expected<std::string, std::string> select_sheet(ViewerState& state, const std::string& file,
                                                     const std::optional<std::string>& path) {
  // Held so that the page is found, and made active, in one design.
  std::lock_guard publishing(state.publication);
  auto page = state.sheets.with([&](const std::vector<SheetEntry>& sheets) -> std::optional<std::string> {
    const SheetEntry* found = find_page(sheets, file, path);
    if (!found) return std::nullopt;
    return found->path;
  });
  if (!page) {
    if (path) return std::unexpected("'" + file + "' at '" + *path + "' is not a known sheet in the current design");
    return std::unexpected("'" + file + "' is not a known sheet in the current design");
  }
  auto svg = state.svgs.with([&](const SvgMap& svgs) -> std::optional<std::string> {
    auto it = svgs.find(*page);
    if (it == svgs.end()) return std::nullopt;
    return it->second;
  });
  if (!svg) return std::unexpected(std::string("This sheet failed to render — see the earlier error"));
  state.active_file.set(fs::path(file));
  state.active_path.set(*page);
  return std::move(*svg);
}

std::expected<std::string, std::string> refresh(ViewerState& state) {
  auto active = state.active_file.get();
  const auto root = state.root_file.get();
  if (!active || !root) return std::unexpected(std::string("No schematic loaded"));
  const std::string kicad_cli = state.kicad_cli.get();
  const std::string file = platform::path_bytes(*active);
  const std::string page = state.active_path.get();

  // A sheet's page is drawn from the root: its references and title block
  // are those of its place in the hierarchy.
  std::vector<SheetEntry> sheets = walk_sheet_tree(*root);
  RenderBatch batch = render_all_sheets(kicad_cli, *root, sheets, std::set<std::string>{file});
  auto svg = batch.svgs.find(page);
  if (svg == batch.svgs.end()) {
    if (!find_page(sheets, file, page)) return std::unexpected("'" + file + "' is no longer part of the loaded design");
    return std::unexpected(text::joined(batch.errors, "; "));
  }

  std::lock_guard publishing(state.publication);
  // The render can take long; meanwhile another design may have been opened,
  // or the watch loop may have dropped the sheet from this one.
  auto loaded = state.root_file.get();
  bool same_design = loaded && sexp::path_components_equal(*loaded, *root);
  if (!same_design ||
      !state.sheets.with([&](const std::vector<SheetEntry>& s) { return find_page(s, file, page) != nullptr; }))
    return std::unexpected("'" + file + "' is no longer part of the loaded design");
  state.svgs.with([&](SvgMap& svgs) {
    for (const auto& [key, picture] : batch.svgs) svgs[key] = picture;
  });
  return std::move(svg->second);
}

CommandAnswer dispatch_viewer_command(AppHandle& app, std::string_view command, const Json& args) {
  auto answer = [](auto&& result) -> CommandAnswer {
    if (!result) return std::unexpected(std::move(result).error());
    return Json(std::move(*result));
  };
  if (command == "get_startup_file") return get_startup_file(app.state());
  if (command == "open_schematic") {
    auto path = text_argument(command, args, "path");
    if (!path) return std::unexpected(path.error());
    auto opened = open_schematic(app, *path);
    if (!opened) return std::unexpected(opened.error());
    return open_schematic_result_json(*opened);
  }
  if (command == "select_sheet") {
    auto file = text_argument(command, args, "file");
    if (!file) return std::unexpected(file.error());
    std::optional<std::string> path;
    if (args.contains("path")) {
      auto given = text_argument(command, args, "path");
      if (!given) return std::unexpected(given.error());
      path = std::move(*given);
    }
    return answer(select_sheet(app.state(), *file, path));
  }
  if (command == "refresh") return answer(refresh(app.state()));
  if (command == "open_in_kicad") {
    auto opened = open_in_kicad(app.state());
    if (!opened) return std::unexpected(opened.error());
    return Json(nullptr);
  }
  return std::unexpected("unknown command '" + std::string(command) + "'");
}

}  // namespace tolvane::plotwick

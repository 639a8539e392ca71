// Visual baselines: a sheet's rendering kept beside the schematic with the
// file's digest and the renderer that drew it, and a later rendering compared
// with it, telling a changed design from a changed renderer.
#include <filesystem>
#include <string>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/base64.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_render/compare.hpp"
#include "tolvane_sexp/digest.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tools/sch_export/export_tools.hpp"
#include "tools/sch_export/sheet_png.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::sch_export {
namespace {

// Stores a sheet's picture with a JSON record beside it, and later judges a fresh render against
// the pair. The record's width makes the new render comparable, its digest tells whether the sheet
// file has changed, and its renderer tells whether the drawing code has. Setting and comparing
// both find the files through baseline_paths, so they agree only as long as that rule stays the
// same. Setting must come first; a comparison without a pair reports that as an ordinary result.
constexpr double kDriftThresholdPct = 2.0;

// Without a box the key is still written, as null, so it can be told apart from a box at 0,0.
json box_json(const std::optional<render::PixelBox>& box) {
  if (!box) return nullptr;
  return json{{"x_min", box->x_min}, {"y_min", box->y_min}, {"x_max", box->x_max}, {"y_max", box->y_max}};
}

}  // namespace

// "sheets/power.kicad_sch" gives power.png and power.json in "sheets/.tolvane/baselines". A bare
// "power.kicad_sch" has an empty parent, so the folder is then relative to the working directory.
Result<BaselinePaths> baseline_paths(const fs::path& schematic) {
  fs::path path = schematic;
  // "sheets/power.kicad_sch/" names the same file as without the separator.
  if (!path.empty() && !path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // Stops the empty path and a bare root such as "/", neither of which names a sheet.
  if (path.empty() || !path.has_relative_path()) return fail("schematic path has no parent directory");
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail("schematic path has no file name");
  const std::string stem = platform::display_path(name.stem());
  const fs::path folder = path.parent_path() / ".tolvane" / "baselines";
  // The extension is added to the stem as text: "power.v2.kicad_sch" keeps "power.v2.png", whereas
  // replace_extension on the stem would cut it down to "power.png".
  return BaselinePaths{folder / platform::utf8_path(stem + ".png"), folder / platform::utf8_path(stem + ".json")};
}

Result<SetBaselineRequest> read_set_baseline(const json& args) {
  SetBaselineRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.width_px, width_px_arg(args));
  return request;
}

// The file operations are a parameter so that a caller can supply its own for the publishing step;
// set_visual_baseline passes the real ones.
ToolAnswer set_visual_baseline_with(const SetBaselineRequest& request, const ServerContext& ctx,
                                    const cli::PublishFileOps& ops) {
  const std::string& schematic = request.schematic;
  const std::uint32_t width = request.width_px;
  // Read before the render on purpose of order: if the sheet is saved in between, the record holds
  // the older digest and a later comparison reports a changed source instead of hiding the change.
  TOLVANE_ASSIGN_OR_RETURN(auto source, sexp::read_file_bytes(platform::utf8_path(schematic)));
  TOLVANE_ASSIGN_OR_RETURN(auto png, render_sheet_png(ctx.options.kicad_cli, platform::utf8_path(schematic), width));
  TOLVANE_ASSIGN_OR_RETURN(auto paths, baseline_paths(platform::utf8_path(schematic)));

  const std::string digest = sexp::sha256_hex(source);
  // The width is that of the finished picture, and compare_visual_baseline renders at this number
  // again.
  const json meta{{"sheet", schematic},
                  {"source_sha256", digest},
                  {"width_px", png.width_px},
                  {"height_px", png.height_px},
                  {"renderer", render::renderer_id()}};
  // Both files are staged beside the old pair and published together: a
  // comparison trusts the record's width and digest for the picture beside
  // it, so a new picture must never stand beside an old record.
  // The baselines' folders are opened from the sheet's own folder, never
  // by their path: a link put in place of one makes the call refuse, and
  // nothing lands where it points.
  const fs::path sheet_folder = paths.png.parent_path().parent_path().parent_path();
  // Three parent steps lead from "sheets/.tolvane/baselines/power.png" back to "sheets". The two
  // names passed here must equal those in baseline_paths, or the staging folder and the final
  // paths would part ways.
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_export_staging_dir_below(sheet_folder, {".tolvane", "baselines"}));
  TOLVANE_ASSIGN_OR_RETURN(auto staged_png, cli::stage_bytes(staging, paths.png.filename(), png.data));
  TOLVANE_ASSIGN_OR_RETURN(auto staged_meta, cli::stage_bytes(staging, paths.meta.filename(), meta.dump(2) + "\n"));
  // The picture is first in the list, and lengths.front() below relies on that for `png_bytes`.
  TOLVANE_ASSIGN_OR_RETURN(auto lengths, cli::publish_staged_together(staging, {{staged_png, paths.png}, {staged_meta, paths.meta}},
                                              "visual baseline", ops));

  return json_text_result(json{{"baseline_png", platform::display_path(paths.png)},
                               {"baseline_meta", platform::display_path(paths.meta)},
                               {"png_bytes", lengths.front()},
                               {"width_px", png.width_px},
                               {"height_px", png.height_px},
                               {"source_sha256", digest},
                               {"renderer", render::renderer_id()}});
}

ToolAnswer set_visual_baseline(const SetBaselineRequest& request, const ServerContext& ctx) {
  return set_visual_baseline_with(request, ctx, cli::real_publish_file_ops());
}

Result<CompareBaselineRequest> read_compare_baseline(const json& args) {
  CompareBaselineRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.inline_diff, flag_arg(args, "inline_diff", false, FlagRefusal::UseFallback));
  return request;
}

ToolAnswer compare_visual_baseline(const CompareBaselineRequest& request, const ServerContext& ctx) {
  const std::string& schematic = request.schematic;
  const bool inline_diff = request.inline_diff;
  TOLVANE_ASSIGN_OR_RETURN(auto paths, baseline_paths(platform::utf8_path(schematic)));

  auto& files = platform::file_system();
  // Half a pair counts as no baseline, since a picture without its record has no known width and a
  // record without its picture gives nothing to compare.
  if (!files.path_info(paths.png) || !files.path_info(paths.meta))
    return json_text_result(json{{"status", "no_baseline"},
                                 {"detail", "No stored baseline for this sheet; call set_visual_baseline first."}});

  TOLVANE_ASSIGN_OR_RETURN(auto meta_text, sexp::read_file_string(paths.meta));
  json meta;
  // The parser throws on malformed text, and the exception is turned into a failure here so that
  // it leaves by the same way as the other errors.
  try {
    meta = json::parse(meta_text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  std::optional<std::uint32_t> width;
  // A record that is not an object, or whose width is 1600.0 or "1600", leaves `width` empty and
  // gets the same answer as one without the key.
  if (meta.is_object() && meta.contains("width_px")) width = json_u32(meta["width_px"]);
  if (!width)
    return error_text_result("baseline metadata at " + platform::display_path(paths.meta) +
                             " is missing width_px — re-set the baseline");

  const json stored_renderer = meta.contains("renderer") ? meta["renderer"] : json(nullptr);
  json warnings = json::array();
  // A record with no renderer compares as null and is warned about too. The comparison still goes
  // ahead, and the warning is only added to the result.
  if (stored_renderer != json(render::renderer_id()))
    warnings.push_back("baseline_stale_renderer: baseline was rendered by " +
                       stored_renderer.dump(-1, ' ', false, json::error_handler_t::replace) +
                       " but this binary renders with " + render::renderer_id() +
                       " — pixel drift may be renderer drift; re-set the baseline to clear");

  TOLVANE_ASSIGN_OR_RETURN(auto source, sexp::read_file_bytes(platform::utf8_path(schematic)));
  const json digest = sexp::sha256_hex(source);
  // A record without a digest counts as changed, because nothing shows that the source is the
  // same.
  const bool source_changed = !(meta.contains("source_sha256") && meta["source_sha256"] == digest);

  // Uses the stored width, so a baseline made at 800 is compared at 800 whatever the current
  // default is. Both sides go through render_sheet_png and are therefore in colour.
  TOLVANE_ASSIGN_OR_RETURN(auto current, render_sheet_png(ctx.options.kicad_cli, platform::utf8_path(schematic), *width));
  TOLVANE_ASSIGN_OR_RETURN(auto stored, sexp::read_file_bytes(paths.png));
  auto diff = render::compare_images(stored, current.data);
  if (!diff) return error_text_result("diff failed: " + diff.error().message());

  // The verdict rests on the share of content, not of the page, so a large blank margin does not
  // dilute a change. The test is strict: 2.0 still passes and 2.1 is drift. A changed source or a
  // stale renderer is reported beside the status and does not alter it.
  const json result{{"status", diff->changed_pct_of_content > kDriftThresholdPct ? "DRIFT" : "PASS"},
                    {"changed_pct_of_content", diff->changed_pct_of_content},
                    {"changed_pct_of_page", diff->changed_pct_of_page},
                    {"changed_pixels", diff->changed_pixels},
                    {"content_pixels", diff->content_pixels},
                    {"total_pixels", diff->total_pixels},
                    {"threshold_pct", kDriftThresholdPct},
                    {"changed_bbox_px", box_json(diff->changed_box)},
                    {"source_changed_since_baseline", source_changed},
                    {"baseline_renderer", stored_renderer},
                    {"warnings", warnings}};
  // The image returned on request is the current render, not a picture of the differences;
  // `changed_bbox_px` tells where to look.
  return png_tool_result(result, inline_diff, current.data);
}

}  // namespace tolvane::core::sch_export

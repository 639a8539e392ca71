// export_manufacturing_package: the arguments and their refusals, the live
// snapshot of a JLCPCB assembly package, the Gerber, drill, position and BOM
// steps (each failure a warning), the JLCPCB placement list with its
// corrections and the BOM held against it, and the verdict.
#include "tools/manufacturing/package.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/exports.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/jlcpcb_midpoints.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/kicad/cli/export_args.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tools/manufacturing/jlcpcb_cpl.hpp"
#include "tools/manufacturing/jlcpcb_snapshot.hpp"

namespace tolvane::core::manufacturing {

namespace fs = std::filesystem;

namespace {

// Turns the tool's JSON arguments into a checked request and runs that request to a result. The
// run first settles its input: a live snapshot for JLCPCB assembly or else the saved board, then
// the Gerber layers, then the staging area for the output folder. The plot, position and BOM steps
// then publish their files and leave paths, records and warnings in one shared PackageState. The
// answer is computed from that state at the end, and a single warning is enough to mark the
// package incomplete. Errors in the preparation, and a few in handling staged files, end the call
// instead of becoming warnings.
constexpr std::string_view kLog = "tolvane_core::tools::manufacturing";

// A path as the result writes it: empty when it is not valid text.
std::string path_json_text(const fs::path& p) {
  std::string s = platform::path_bytes(p);
  return text::is_valid_utf8(s) ? s : std::string();
}

// What the steps leave behind for the verdict.
struct PackageState {
  std::vector<fs::path> files;
  json records = json::array();
  std::vector<std::string> warnings;
  // Unset means that the step did not run or did not finish, which is different from an empty set.
  // The BOM and CPL are compared only when both sets are present.
  std::optional<std::set<std::string>> cpl_designators;
  std::optional<std::set<std::string>> bom_designators;
  json placement_orientation;  // null unless the JLCPCB position step succeeded
};

// Puts the detailed error in the log and the given text in the warnings. The added warning is what
// later turns the verdict to incomplete, so a step that fails without coming through here or
// adding its own warning would leave the package looking complete.
void step_failed(PackageState& state, std::string_view event, std::string warning, const Error& error) {
  log::error(kLog, event, {log::field("error", error.describe(": "))});
  state.warnings.push_back(std::move(warning));
}

// The CPL of a JLCPCB assembly package and what the package keeps of it.
struct JlcpcbCpl {
  std::set<std::string> designators;
  JlcpcbCorrectionReport report;
};

// The built-in policy is loaded on each call and must load even when the caller names a
// corrections file. That file goes into a separate optional slot and is not merged here, so the
// CPL writer receives both sets of rules.
Result<JlcpcbCorrectionPolicies> load_policies(const std::optional<std::string>& corrections_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto built_in, load_jlcpcb_correction_policy(built_in_correction_policy_text(), "built-in"));
  JlcpcbCorrectionPolicies policies{std::move(built_in), std::nullopt};
  if (corrections_path) {
    const fs::path path = platform::utf8_path(*corrections_path);
    auto text = sexp::read_file_bytes(path);
    // The read error alone need not name the file, so it is wrapped in one that gives the path
    // before it reaches the caller as a warning.
    if (!text)
      return fail(
          Error("read JLCPCB correction policy " + platform::display_path(path)).caused_by(std::move(text).error()));
    TOLVANE_ASSIGN_OR_RETURN(auto project, load_jlcpcb_correction_policy(*text, platform::path_bytes(path)));
    policies.project = std::move(project);
  }
  return policies;
}

// Works as a chain: kicad-cli stages a raw position CSV, its text is read back, the midpoints are
// put into it, and the corrections turn that into the CPL. Only the last text is published under
// the target's name; the raw CSV stays in staging. A failure at one link returns before anything
// is published.
Result<JlcpcbCpl> export_jlcpcb_cpl(const ServerContext& ctx, const PackageRequest& a, const fs::path& board,
                                    const cli::ExportStagingDir& staging, const fs::path& target,
                                    const board::MidpointsByDesignator& midpoints) {
  // The units are fixed to mm whatever the request says, which agrees with the argument check for
  // JLCPCB assembly. Parts marked DNP are left out here and in the JLCPCB BOM as well; changing
  // one without the other would make the designator comparison report them as differences.
  cli::PositionOptions options{"csv", a.position_side, "mm", /*exclude_dnp=*/true};
  TOLVANE_ASSIGN_OR_RETURN(auto positions, cli::stage_position_export(ctx.options.kicad_cli, board, staging, "kicad-positions.csv", options));
  TOLVANE_ASSIGN_OR_RETURN(auto text, cli::read_entry(staging.folder(), positions.filename(), positions));
  TOLVANE_ASSIGN_OR_RETURN(auto policies, load_policies(a.corrections_path));
  TOLVANE_ASSIGN_OR_RETURN(auto placed, board::rewrite_position_csv_with_midpoints(text, midpoints));
  TOLVANE_ASSIGN_OR_RETURN(auto cpl, write_jlcpcb_cpl(placed.csv, policies));
  // The geometry rows come from the midpoint rewrite, not from the CPL writer, so they have to be
  // attached here before the report is moved into the result.
  cpl.report.geometry = std::move(placed.rows);

  if (!target.has_filename()) return fail("output has no file name");
  TOLVANE_ASSIGN_OR_RETURN(auto staged, cli::stage_bytes(staging, target.filename(), cpl.csv));
  TOLVANE_TRY(cli::publish_staged_artifact(staging, staged, target, "JLCPCB CPL"));
  return JlcpcbCpl{std::move(cpl.designators), std::move(cpl.report)};
}

json pick_and_place_record(const fs::path& path, const PackageRequest& a) {
  return json{{"type", "pick_and_place"},
              {"path", path_json_text(path)},
              {"format", "csv"},
              {"units", a.position_units},
              {"side", a.position_side}};
}

// Returns nothing because its failures all end as a warning in the state. The snapshot may be null
// only for a house other than JLCPCB: the step runs only with assembly included, and JLCPCB with
// assembly always has a snapshot by then, so the JLCPCB branch can dereference it.
void position_step(const ServerContext& ctx, const PackageRequest& a, const fs::path& board,
                   const cli::ExportStagingDir& staging, const std::string& stem, const JlcpcbLiveSnapshot* snapshot,
                   PackageState& state) {
  const auto failed = [&](const Error& e) {
    step_failed(state, "[BETA] Position file export failed", "Position file export failed: " + e.describe(": "), e);
  };
  const fs::path& output_dir = staging.output_folder_path();
  if (!a.jlcpcb) {
    const fs::path target = output_dir / "positions.csv";
    // This branch passes on the requested side and units and keeps DNP parts. It names the saved
    // board directly, which is the same file as the board parameter here, since no snapshot exists
    // outside JLCPCB assembly.
    cli::PositionOptions options{"csv", a.position_side, a.position_units, /*exclude_dnp=*/false};
    auto staged = cli::stage_position_export(ctx.options.kicad_cli, platform::utf8_path(a.board), staging,
                                             target.filename(), options);
    if (!staged) return failed(staged.error());
    if (auto done = cli::publish_staged_artifact(staging, *staged, target, "position file"); !done)
      return failed(done.error());
    log::info(kLog, "[BETA] Position file export succeeded");
    state.files.push_back(target);
    state.records.push_back(pick_and_place_record(target, a));
    return;
  }
  const fs::path target = output_dir / platform::utf8_path("CPL-" + stem + ".csv");
  auto cpl = export_jlcpcb_cpl(ctx, a, board, staging, target, snapshot->midpoints);
  if (!cpl) return failed(cpl.error());
  log::info(kLog, "[BETA] Position file export succeeded");
  // The state is filled only after the CPL has been published, so a failed export leaves no path
  // in the file list and no designators to compare.
  state.files.push_back(target);
  state.cpl_designators = std::move(cpl->designators);
  state.placement_orientation = correction_report_to_json(cpl->report);
  json record = pick_and_place_record(target, a);
  // The same report appears twice in the result, once at the top level and once in this record, so
  // the state's value is copied here and not moved.
  record["placement_orientation"] = state.placement_orientation;
  state.records.push_back(std::move(record));
}

// Most failures become a warning and return ok, so the package goes on. The exception is reading
// back the staged BOM of a JLCPCB package, whose error is returned and ends the whole call.
Status bom_step(const ServerContext& ctx, const PackageRequest& a, const cli::ExportStagingDir& staging,
                const std::string& stem, PackageState& state) {
  // A missing schematic counts as a warning like a failed step. Since assembly is included by
  // default, a call with only a board and an output folder is reported as incomplete.
  if (!a.schematic) {
    state.warnings.push_back("No schematic provided — BOM not generated. Pass 'schematic' for full assembly package.");
    return ok();
  }
  const fs::path target = staging.output_folder_path() /
                          platform::utf8_path(a.jlcpcb ? "BOM-" + stem + ".csv" : std::string("bom.csv"));
  cli::BomOptions options;
  options.fields = a.bom_fields;
  options.labels = a.bom_labels;
  options.group_by = a.bom_group_by;
  options.exclude_dnp = a.jlcpcb;
  // An empty delimiter makes kicad-cli list every designator on its own.
  if (a.jlcpcb) options.ref_range_delimiter = "";
  // Records the failure and returns ok, so that one return statement at the call site both notes
  // the warning and lets the package continue.
  const auto failed = [&](const Error& e) {
    step_failed(state, "[BETA] BOM export failed", "BOM export failed: " + e.message(), e);
    return ok();
  };
  auto staged =
      cli::stage_bom_export(ctx.options.kicad_cli, platform::utf8_path(*a.schematic), staging, target.filename(), options);
  if (!staged) return failed(staged.error());
  // Read before it is published, where it is this call's own file.
  std::optional<std::string> text;
  if (a.jlcpcb) {
    TOLVANE_ASSIGN_OR_RETURN(auto read, (cli::read_entry(staging.folder(), staged->filename(), *staged)));
    text = std::move(read);
  }
  if (auto done = cli::publish_staged_artifact(staging, *staged, target, "BOM"); !done) return failed(done.error());
  if (text) {
    // The file has already been published at this point. If its designators cannot be read, the
    // step returns before listing it: the BOM stays in the folder but is missing from the result's
    // files, and no comparison with the CPL takes place.
    auto designators = read_jlcpcb_bom_designators(*text);
    if (!designators) {
      step_failed(state, "[BETA] JLCPCB BOM validation failed",
                  "JLCPCB BOM validation failed: " + designators.error().describe(": "), designators.error());
      return ok();
    }
    state.bom_designators = std::move(*designators);
  }
  log::info(kLog, "[BETA] BOM export succeeded");
  state.files.push_back(target);
  state.records.push_back(json{{"type", "bom"},
                               {"path", path_json_text(target)},
                               {"format", "csv"},
                               {"fields", options.fields ? json(*options.fields) : json(nullptr)}});
  return ok();
}

}  // namespace

Result<PackageRequest> read_export_manufacturing_package(const json& args) {
  PackageRequest a;
  TOLVANE_ASSIGN_OR_RETURN(a.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(a.output_dir, text_arg(args, "output_dir"));
  // The schema has applied already: a value of another kind only means the default.
  TOLVANE_ASSIGN_OR_RETURN(auto fab_house, optional_text_arg(args, "fab_house"));
  a.fab_house = fab_house.value_or("jlcpcb");
  TOLVANE_ASSIGN_OR_RETURN(a.include_assembly, flag_arg(args, "include_assembly", true));
  TOLVANE_ASSIGN_OR_RETURN(a.schematic, optional_text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(auto layers, text_list_arg(args, "gerber_layers", ListRefusal::LayerNames));
  // An omitted list and an empty one both end up as an empty vector, which later means that the
  // layers are chosen from the board.
  a.gerber_layers = std::move(layers).value_or(std::vector<std::string>{});
  TOLVANE_ASSIGN_OR_RETURN(auto side, optional_text_arg(args, "position_side"));
  a.position_side = side.value_or("both");
  TOLVANE_ASSIGN_OR_RETURN(auto units, optional_text_arg(args, "position_units"));
  a.position_units = units.value_or("mm");
  // The key is tested first because, once present, it is read with the reader for required text.
  // An absent key leaves the path unset, which the check against non-assembly packages relies on.
  if (args.contains("jlcpcb_cpl_corrections_path")) {
    TOLVANE_ASSIGN_OR_RETURN(a.corrections_path, text_arg(args, "jlcpcb_cpl_corrections_path"));
  }
  // The comparison is exact. With \"JLCPCB\" in capitals both flags stay false, so the package is
  // made from the saved board with positions.csv and bom.csv. Both flags must be set before the
  // checks below, which depend on them.
  a.jlcpcb = a.fab_house == "jlcpcb";
  a.jlcpcb_assembly = a.jlcpcb && a.include_assembly;
  // The shared check speaks of side and units, so its field names are mapped to this tool's
  // argument names; otherwise the refusal would point at an argument the caller never sent.
  if (auto problem = check_position_file_options("csv", a.position_side, a.position_units)) {
    std::string field = problem->field == "side"    ? "position_side"
                        : problem->field == "units" ? "position_units"
                                                    : problem->field;
    return std::unexpected(refuse_argument(std::move(field), std::move(problem->problem)));
  }
  if (a.jlcpcb_assembly && a.position_units != "mm")
    return std::unexpected(refuse_argument("position_units", "JLCPCB CPL coordinates must use millimetres"));
  if (!a.jlcpcb_assembly && a.corrections_path)
    return std::unexpected(refuse_argument("jlcpcb_cpl_corrections_path",
                                           "requires fab_house='jlcpcb' and include_assembly=true"));
  TOLVANE_ASSIGN_OR_RETURN(a.bom_fields, optional_text_arg(args, "bom_fields"));
  TOLVANE_ASSIGN_OR_RETURN(a.bom_labels, optional_text_arg(args, "bom_labels"));
  TOLVANE_ASSIGN_OR_RETURN(a.bom_group_by, optional_text_arg(args, "bom_group_by"));
  return a;
}

// Only the last extension is removed: amp.v2.kicad_pcb gives amp.v2, and the CPL becomes
// CPL-amp.v2.csv.
std::string package_board_stem(const fs::path& board) {
  std::string stem = platform::path_bytes(board.stem());
  return stem.empty() || !text::is_valid_utf8(stem) ? std::string("board") : stem;
}

// With the output folder out/, the path out/gerbers/top.gbr becomes gerbers/top.gbr. A path that
// does not lie beneath the folder is listed in full.
std::vector<std::string> package_file_list(const std::vector<fs::path>& published, const fs::path& output_dir) {
  // Components compared one by one; the empty one of a trailing separator
  // ("out/") is no component.
  const auto components = [](const fs::path& p) {
    std::vector<fs::path> parts;
    for (const fs::path& part : p)
      if (!part.empty()) parts.push_back(part);
    return parts;
  };
  const std::vector<fs::path> base = components(output_dir);
  std::vector<std::string> out;
  out.reserve(published.size());
  for (const fs::path& p : published) {
    const std::vector<fs::path> parts = components(p);
    fs::path shown = p;
    // The size test comes first because std::equal reads as many parts as the base has. It also
    // leaves a path equal to the folder itself whole, where stripping would give an empty name.
    // Comparing parts and not text keeps out2/a.csv from counting as beneath out.
    if (parts.size() > base.size() && std::equal(base.begin(), base.end(), parts.begin())) {
      shown.clear();
      for (std::size_t i = base.size(); i < parts.size(); ++i) shown /= parts[i];
    }
    std::string s = platform::display_path(shown);
    std::replace(s.begin(), s.end(), '\\', '/');
    out.push_back(std::move(s));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first, and both work
  // on the final text with its slashes already replaced.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The live board of a JLCPCB assembly package, before anything is read or
// written; none for any other package.
Result<std::optional<JlcpcbLiveSnapshot>> package_live_snapshot(const PackageRequest& a, const ServerContext& ctx) {
  // Other packages get an empty optional, and the caller takes that as the sign to use the saved
  // board.
  if (!a.jlcpcb_assembly) return std::nullopt;
  LiveBoardContext live = live_board_context(ctx);
  JlcpcbSnapshotOutcome outcome;
  try {
    // The job captures its own copies of the board path and the address, and passes the session on
    // as a pointer.
    outcome = ipc::run_blocking_job([board = a.board, address = live.ipc_address, session = live.session] {
      return capture_jlcpcb_snapshot(board, address, session);
    });
  } catch (const std::exception& e) {
    // The return matters: a default-constructed outcome holds the variant's first alternative, an
    // empty snapshot, so falling through would treat an empty board as captured.
    return fail(std::string("Thread error: ") + e.what());
  }
  auto* captured = std::get_if<JlcpcbLiveSnapshot>(&outcome.value);
  if (!captured) return std::unexpected(jlcpcb_snapshot_refusal(outcome));
  return std::optional<JlcpcbLiveSnapshot>(std::move(*captured));
}

// The layers left to the default, read from the board the package is made of.
Status fill_default_gerber_layers(PackageRequest& a, const std::optional<JlcpcbLiveSnapshot>& snapshot) {
  // Layers named by the caller are kept as given and the board is not read for them. Otherwise a
  // read or parse error ends the call, since it happens before any step that could record a
  // warning.
  if (!a.gerber_layers.empty()) return {};
  std::string board_text;
  if (snapshot) {
    // Taking the text from the snapshot keeps the layer choice in line with the board that is
    // plotted; the saved file may have other layers enabled.
    board_text = snapshot->board_text;
  } else {
    TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(platform::utf8_path(a.board)));
    board_text = std::move(text);
  }
  TOLVANE_ASSIGN_OR_RETURN(auto defaults, default_fabrication_layers(board_text));
  a.gerber_layers = std::move(defaults);
  return {};
}

// The Gerbers and the drill files, plotted into the package's gerbers folder;
// a plot that fails is a warning of the package.
Status plot_fabrication_files(const std::string& program, const fs::path& board, const cli::ExportStagingDir& staging,
                              const PackageRequest& a, const fs::path& gerbers, PackageState& state) {
  {
    // A folder already there is used as it is.
    TOLVANE_ASSIGN_OR_RETURN(auto into, staging.nested("gerbers"));
    // A failed plot becomes a warning and the drill export still runs, whereas a failure to open
    // the nested folder above returns an error and ends the call.
    if (auto plotted = cli::run_gerber_export(program, board, into, a.gerber_layers); plotted) {
      log::info(kLog, "[BETA] Gerber export succeeded",
                {log::field("files", static_cast<std::uint64_t>(plotted->size()))});
      json files = json::array();
      for (const fs::path& p : *plotted) files.push_back(path_json_text(p));
      state.files.insert(state.files.end(), plotted->begin(), plotted->end());
      state.records.push_back(
          json{{"type", "gerber"}, {"path", path_json_text(gerbers)}, {"layers", a.gerber_layers}, {"files", files}});
    } else {
      step_failed(state, "[BETA] Gerber export failed", "Gerber export failed: " + plotted.error().message(),
                  plotted.error());
    }
  }
  {
    TOLVANE_ASSIGN_OR_RETURN(auto into, staging.nested("gerbers"));
    if (auto drills = cli::run_drill_export(program, board, into); drills) {
      log::info(kLog, "[BETA] Drill export succeeded",
                {log::field("files", static_cast<std::uint64_t>(drills->size()))});
      // Each drill file gets a record of its own, while the Gerbers share one record that carries
      // their paths in a list.
      for (const fs::path& p : *drills) {
        state.files.push_back(p);
        state.records.push_back(json{{"type", "drill"}, {"path", path_json_text(p)}});
      }
    } else {
      step_failed(state, "[BETA] Drill export failed", "Drill export failed: " + drills.error().message(),
                  drills.error());
    }
  }
  return {};
}

// The package's answer: its verified files, and whether it may be uploaded.
CallToolResult package_answer(const PackageRequest& a, bool from_snapshot, const fs::path& output_dir,
                              PackageState state) {
  // The count in the summary is taken from this list, after duplicates are gone: 12 published
  // paths with one repeated are reported as 11 files.
  const std::vector<std::string> files = package_file_list(state.files, output_dir);
  // The verdict rests on the warnings alone and not on the number of files.
  const bool complete = state.warnings.empty();
  const std::string house = cli::unicode_upper(a.fab_house);
  const std::string warnings_text =
      complete ? std::string("No warnings.") : std::to_string(state.warnings.size()) + " warnings.";
  const std::string summary = std::string(complete ? "Complete package" : "INCOMPLETE package") + " for " + house +
                              ". " + std::to_string(files.size()) + " verified non-empty files. " + warnings_text;
  log::info(kLog, "[BETA] Manufacturing package finished",
            {log::field("complete", complete ? "true" : "false"),
             log::field("files", static_cast<std::uint64_t>(files.size())),
             log::field("warnings", static_cast<std::uint64_t>(state.warnings.size()))});
  std::string next_steps;
  if (!complete) {
    next_steps = "Do not upload this package. Resolve every warning and export again.";
  } else {
    next_steps = "Upload only the verified paths listed in `files` from " + a.output_dir + " to " + house +
                 "'s order page. Gerbers go in the PCB order; BOM and CPL/positions go in the assembly order.";
    if (a.jlcpcb_assembly)
      next_steps +=
          " Then inspect every component in JLCPCB Component Placements. Correction rules reduce known orientation "
          "mismatches; they do not replace the mandatory visual placement preview.";
  }

  CallToolResult result = json_text_result(json{
      {"board_source", from_snapshot ? "stable_live_ipc_snapshot" : "saved_file"},
      {"complete", complete},
      {"fab_house", a.fab_house},
      {"files", files},
      {"files_generated", std::move(state.records)},
      {"gerber_layers", a.gerber_layers},
      {"next_steps", next_steps},
      {"output_dir", a.output_dir},
      {"placement_orientation", std::move(state.placement_orientation)},
      {"position_side", a.include_assembly ? json(a.position_side) : json(nullptr)},
      {"position_units", a.include_assembly ? json(a.position_units) : json(nullptr)},
      {"project_settings_source", "saved_kicad_pro_if_present"},
      {"summary", summary},
      {"warnings", state.warnings},
  });
  // An incomplete package is flagged as an error but still carries the full JSON, so the caller
  // can see which files exist and what to resolve.
  result.is_error = !complete;
  return result;
}

}  // namespace

ToolAnswer export_manufacturing_package(const PackageRequest& request, const ServerContext& ctx) {
  // The layers left to the default are filled in below, from the board read.
  PackageRequest a = request;

  // The live board, before anything is read or written.
  TOLVANE_ASSIGN_OR_RETURN(const std::optional<JlcpcbLiveSnapshot> snapshot, package_live_snapshot(a, ctx));
  // Has to follow the snapshot, which it reads when there is one, and come before plotting, which
  // uses the filled list. Only the local copy of the request is changed.
  TOLVANE_TRY(fill_default_gerber_layers(a, snapshot));

  // Every kicad-cli run of a JLCPCB assembly package reads the snapshot.
  std::optional<MaterialisedBoard> materialised;
  if (snapshot) {
    TOLVANE_ASSIGN_OR_RETURN(auto written, materialise_snapshot_board(platform::utf8_path(a.board), snapshot->board_text));
    materialised = std::move(written);
  }
  // The path points into the temporary folder owned by the optional above, which therefore has to
  // stay alive until the last kicad-cli run; moving it into the block would remove the folder too
  // early.
  const fs::path board = materialised ? materialised->board : platform::utf8_path(a.board);
  const std::string stem = package_board_stem(platform::utf8_path(a.board));

  log::info(kLog, "[BETA] Generating manufacturing package",
            {log::field("board", a.board), log::field("output_dir", a.output_dir),
             log::field("fab_house", a.fab_house),
             log::field("include_assembly", a.include_assembly ? "true" : "false")});

  const fs::path output_dir = platform::utf8_path(a.output_dir);
  const fs::path gerbers = output_dir / "gerbers";
  // The output folder is held from here to the last piece (made where
  // missing, never reached through a link), and every piece is staged beside
  // it and published into it as held: a folder swapped for a link meanwhile
  // gets nothing of the package.
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_folder_export_staging_dir(output_dir));
  TOLVANE_TRY(staging.output_folder());

  PackageState state;
  const std::string& program = ctx.options.kicad_cli;
  TOLVANE_TRY(plot_fabrication_files(program, board, staging, a, gerbers, state));

  if (a.include_assembly) {
    position_step(ctx, a, board, staging, stem, snapshot ? &*snapshot : nullptr, state);
    TOLVANE_TRY(bom_step(ctx, a, staging, stem, state));
    // If either set is missing, its step has already left a warning, so nothing is added here. A
    // mismatch is found after both files have been published, and it marks the package incomplete
    // without removing them.
    if (a.jlcpcb && state.cpl_designators && state.bom_designators)
      if (auto mismatch = compare_bom_cpl_designators(*state.cpl_designators, *state.bom_designators))
        state.warnings.push_back(std::move(*mismatch));
  }

  return package_answer(a, snapshot.has_value(), output_dir, std::move(state));
}

}  // namespace tolvane::core::manufacturing

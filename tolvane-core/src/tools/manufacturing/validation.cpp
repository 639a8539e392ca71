// validate_for_manufacturing: READY or NOT READY for one saved board at one
// fab house, from facts counted in the file, the project's design-rule floor
// and KiCad's own DRC. A board is never declared ready on evidence that was
// not produced: a DRC that did not run, and a report that lacks its
// unconnected-items or schematic-parity list, are issues themselves.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/kicad/cli/files.hpp"
#include "tools/manufacturing/fab_checks.hpp"

namespace tolvane::core::manufacturing {
namespace {

// The checks run in one pass: the saved board is read and parsed once, file-based checks look at
// that text and tree, and then kicad-cli runs its DRC on the same path. Each finding is appended
// to a single JSON array, and the verdict is nothing more than whether that array is empty at the
// end. A finding therefore never stops the run, while a board that cannot be read or parsed
// returns an error with no verdict at all. The counts taken along the way feed both the checks and
// the board_info part of the answer.
constexpr std::string_view kLogTarget = "tolvane_core::tools::manufacturing";

// Severity is fixed at "error" because there is no milder level here: one entry of any kind is
// enough to turn the verdict to NOT READY.
json issue(std::string text, std::string fix) {
  return json{{"severity", "error"}, {"issue", std::move(text)}, {"fix", std::move(fix)}};
}

// Used for message text only; the width comparison works on the unrounded values.
std::string three_decimals(double mm) { return sexp::fixed_decimals(mm, 3); }

}  // namespace

// Tracks are the segments, vias and arcs under the root added together, so 10 segments, 2 vias and
// 1 arc give 13.
NetsAndTracks count_nets_and_tracks(sexp::SexpNode root) {
  NetsAndTracks out;
  out.nets = sexp::board_net_count(root);
  for (const char* kind : {"segment", "via", "arc"}) out.tracks += sexp::sexp_children_named(root, kind).size();
  return out;
}

Result<ValidateForManufacturingRequest> read_validate_for_manufacturing(const json& args) {
  ValidateForManufacturingRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(auto fab_house, optional_text_arg(args, "fab_house"));
  // Without a fab_house argument the request keeps the default its struct was built with.
  if (fab_house) r.fab_house = std::move(*fab_house);
  return r;
}

ToolAnswer validate_for_manufacturing_body(const ValidateForManufacturingRequest& request,
                                           const ServerContext& ctx) {
  const std::string& fab_house = request.fab_house;
  log::info(kLogTarget, "[BETA] Running manufacturing validation",
            {log::quoted("board", request.board), log::quoted("fab_house", fab_house)});

  TOLVANE_ASSIGN_OR_RETURN(auto text, cli::read_utf8_file(platform::utf8_path(request.board)));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(text, platform::utf8_path(request.board)));
  const sexp::SexpNode root = tree.root();
  json issues = json::array();

  if (!routing::has_edge_cuts_graphic(root))
    issues.push_back(issue("No board outline found on Edge.Cuts layer",
                           "Add a board outline using add_board_outline before ordering"));

  const std::uint64_t footprints = sexp::footprint_nodes(root).size();
  if (footprints == 0)
    issues.push_back(issue("No footprints found on the board",
                           "Open the PCB in KiCAD and run Tools > Update PCB from Schematic (kicad-cli has no 'pcb "
                           "sync' command)"));

  // Reported in the answer and the summary only; no layer count raises an issue.
  const std::uint64_t copper_layers = sexp::board_copper_layer_count(root);
  log::debug(kLogTarget, "[BETA] Detected copper layers", {log::field("copper_layers", copper_layers)});

  const double minimum = routing::fab_min_trace_width_mm(fab_house);
  // The comparison is strict, so a width equal to the minimum passes. With a minimum of 0.127, a
  // width of 0.1 is an issue and 0.127 is not. A board for which no width is found adds no issue
  // here.
  if (auto width = routing::board_min_trace_width(text, platform::utf8_path(request.board));
      width && width->millimetres < minimum)
    issues.push_back(issue("Trace width " + three_decimals(width->millimetres) + "mm is below " + fab_house +
                               "'s minimum (" + three_decimals(minimum) + "mm)",
                           "Increase minimum trace width to " + three_decimals(minimum) + "mm in design rules"));

  const NetsAndTracks routing = count_nets_and_tracks(root);
  // Catches only a board with no routing at all: 4 nets and 0 tracks is an issue, while 3 nets and
  // 0 tracks, or 40 nets and a single track, are not. Partly routed boards are left to the DRC's
  // unconnected items below.
  if (routing.nets >= 4 && routing.tracks == 0)
    issues.push_back(issue(std::to_string(routing.nets) + " nets defined but no traces routed",
                           "Route traces using route_trace before manufacturing"));

  // Stays null when the DRC fails, so a caller can tell "did not run" from a run that counted zero
  // errors.
  json drc = nullptr;
  auto report = cli::run_cli_drc(ctx.options.kicad_cli, platform::utf8_path(request.board), false,
                                 cli::saved_board_owner_index_reader());
  // A failed run is recorded as an issue instead of being returned as an error, which keeps the
  // findings already gathered from the file in the answer.
  if (!report) {
    issues.push_back(issue("DRC could not run: " + report.error().describe(": "),
                           "Without DRC this tool cannot tell a clean board from a broken one; fix the kicad-cli "
                           "path and re-run"));
  } else {
    std::uint64_t errors = 0;
    // Shared by all three DRC lists, so errors is their combined total. Entries of any other
    // severity are skipped and cannot block READY.
    auto walk = [&](const std::vector<cli::DrcViolation>& entries) {
      for (const auto& entry : entries) {
        if (entry.severity != "error") continue;
        ++errors;
        issues.push_back(issue("DRC [" + entry.rule + "]: " + entry.description,
                               "Fix in the PCB editor, or waive the rule deliberately; run_drc lists every violation "
                               "with its location"));
      }
    };
    walk(report->violations);
    if (report->unconnected_items) walk(*report->unconnected_items);
    if (report->schematic_parity) walk(*report->schematic_parity);
    const std::string readiness = "Readiness cannot be established without it; ";
    // An empty list and an absent one differ: empty means checked with nothing found, absent means
    // there is no result and raises an issue.
    if (!report->unconnected_items)
      issues.push_back(issue("kicad-cli did not report DRC 'unconnected_items'",
                             readiness + "check the kicad-cli version"));
    if (!report->schematic_parity) {
      if (report->schematic_parity_diagnostic)
        issues.push_back(issue("DRC schematic parity was not checked: " + *report->schematic_parity_diagnostic,
                               readiness + "save the project's schematic beside the board (same file stem) so "
                                           "kicad-cli can compare them, then re-run"));
      else
        issues.push_back(issue("kicad-cli did not report DRC 'schematic_parity'",
                               readiness + "check the kicad-cli version"));
    }
    // Keeps that difference in the answer: 0 for an empty list, null for an absent one.
    auto count_or_null = [](const std::optional<std::vector<cli::DrcViolation>>& list) {
      return list ? json(list->size()) : json(nullptr);
    };
    // The list sizes include entries of every severity, so they can exceed errors: one error and
    // one warning among the violations give errors 1 and design_rule_violations 2.
    drc = json{{"errors", errors},
               {"design_rule_violations", report->violations.size()},
               {"unconnected_items", count_or_null(report->unconnected_items)},
               {"schematic_parity", count_or_null(report->schematic_parity)}};
  }

  // Must come after the last check and before issues is moved into the result, since the verdict,
  // the log line and the summary all read the array.
  const std::string verdict = issues.empty() ? "READY" : "NOT READY";
  log::info(kLogTarget, "[BETA] Manufacturing validation complete",
            {log::field("verdict", verdict), log::field("issues", static_cast<std::uint64_t>(issues.size()))});
  const std::string summary = verdict + ": " + std::to_string(issues.size()) + " issues found. " +
                              std::to_string(footprints) + " footprints, " + std::to_string(copper_layers) +
                              " copper layers.";
  json result{{"verdict", verdict},
              {"fab_house", fab_house},
              {"board_info",
               {{"footprint_count", footprints},
                {"copper_layers", copper_layers},
                {"net_count", routing.nets},
                {"track_count", routing.tracks}}},
              {"drc", std::move(drc)},
              {"issues", std::move(issues)},
              {"summary", summary}};
  return json_text_result(result);
}

}  // namespace tolvane::core::manufacturing

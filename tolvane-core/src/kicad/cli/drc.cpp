/*
 * Runs kicad-cli's DRC on a board and turns the JSON it writes into a DrcReport whose items are
 * traced to their owners. run_cli_drc drives this: it runs the command into a temporary folder,
 * parses the report, settles whether the parity result counts, then re-reads the board and matches
 * item uuids against an owner index. A failure up to parsing ends the run with an error, while a
 * failed owner lookup only leaves a diagnostic beside the violations. An absent optional section
 * stays distinct from an empty one all the way to the JSON output, where it is null.
 */
#include "tolvane_core/kicad/cli/drc.hpp"

#include "tolvane_core/kicad/cli/files.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/legacy_design.hpp"
#include "tolvane_sexp/lock.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::cli {
namespace {

// Matched as a substring of kicad-cli's stderr, so it must stay exactly as the program prints it;
// other wording would let an unchecked parity result pass as zero findings.
constexpr std::string_view kParityPhrase = "Failed to fetch schematic netlist for parity tests";

// A missing key, a value of another type and a non-object all give the fallback, so one malformed
// field does not fail the whole report.
std::string string_or(const json& obj, const char* key, std::string fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

DrcViolation parse_entry(const json& v) {
  DrcViolation e;
  // An entry without a severity counts as an error, so it is not mistaken for something milder.
  e.severity = string_or(v, "severity", "error");
  e.description = string_or(v, "description", "");
  e.rule = string_or(v, "type", "");
  if (v.is_object()) {
    if (auto it = v.find("items"); it != v.end() && it->is_array())
      for (const auto& item : *it) e.items.push_back(parse_report_item(item));
  }
  // The entry takes the position of its first item that has one. With a first item lacking a
  // position and a second at (10, 20), the entry is placed at (10, 20); with none, it stays unset.
  for (const auto& item : e.items)
    if (item.pos) {
      e.pos = item.pos;
      break;
    }
  return e;
}

// Absent and empty mean different things: nullopt says the report has no such array, an empty
// vector says the section was written with no findings.
std::optional<std::vector<DrcViolation>> optional_entries(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<DrcViolation> out;
  for (const auto& v : *it) out.push_back(parse_entry(v));
  return out;
}

// Visits the items of all three sections by reference, so the ownership passes can change them in
// place; absent sections are skipped.
template <typename F>
void for_each_item(DrcReport& r, F&& f) {
  auto walk = [&](std::vector<DrcViolation>& list) {
    for (auto& v : list)
      for (auto& item : v.items) f(item);
  };
  walk(r.violations);
  if (r.unconnected_items) walk(*r.unconnected_items);
  if (r.schematic_parity) walk(*r.schematic_parity);
}

template <typename J>
J pos_value(const ReportPos& p) {
  J o = J::object();
  o["x"] = p.x;
  o["y"] = p.y;
  return o;
}

// A board owner is written with its kind alone; a footprint adds its reference and uuid where
// known.
template <typename J>
J owner_value(const ItemOwner& owner) {
  J o = J::object();
  if (owner.kind == ItemOwner::Kind::board) {
    o["kind"] = "board";
    return o;
  }
  o["kind"] = "footprint";
  if (owner.reference) o["reference"] = *owner.reference;
  if (owner.uuid) o["uuid"] = *owner.uuid;
  return o;
}

// J is json or ordered_json, so both outputs share one layout and differ only in key order. Unset
// fields are left out, except the position, which is written as null.
template <typename J>
J item_value(const ReportItem& item) {
  J o = J::object();
  o["description"] = item.description;
  o["pos"] = item.pos ? pos_value<J>(*item.pos) : J(nullptr);
  if (item.uuid) o["uuid"] = *item.uuid;
  if (item.kicad_reported_pos) o["kicad_reported_pos"] = pos_value<J>(*item.kicad_reported_pos);
  if (item.ownership_status) o["ownership_status"] = std::string(ownership_status_name(*item.ownership_status));
  if (item.item_kind) o["item_kind"] = *item.item_kind;
  if (item.layer) o["layer"] = *item.layer;
  // The owner has two levels: an unset outer optional means ownership was never looked up and
  // leaves the key out, while a set one holding nothing means the lookup found no owner and writes
  // null.
  if (item.owner) o["owner"] = *item.owner ? owner_value<J>(**item.owner) : J(nullptr);
  return o;
}

ordered_json entries_value(const std::vector<DrcViolation>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& v : list) {
    ordered_json o = ordered_json::object();
    o["severity"] = v.severity;
    o["description"] = v.description;
    o["rule"] = v.rule;
    o["pos"] = v.pos ? pos_value<ordered_json>(*v.pos) : ordered_json(nullptr);
    ordered_json items = ordered_json::array();
    for (const auto& item : v.items) items.push_back(item_value<ordered_json>(item));
    o["items"] = std::move(items);
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace

std::string_view ownership_status_name(OwnershipStatus status) {
  switch (status) {
    case OwnershipStatus::resolved: return "resolved";
    case OwnershipStatus::uuid_missing: return "uuid_missing";
    case OwnershipStatus::not_found: return "not_found";
    case OwnershipStatus::ambiguous: return "ambiguous";
    case OwnershipStatus::unavailable: return "unavailable";
  }
  return "unavailable";
}

// Does not fail: a non-object gives a blank item, and a position is taken only when both x and y
// are numbers, so half a position is dropped.
ReportItem parse_report_item(const json& value) {
  ReportItem item;
  if (!value.is_object()) return item;
  item.description = string_or(value, "description", "");
  if (auto it = value.find("pos"); it != value.end() && it->is_object()) {
    auto x = it->find("x"), y = it->find("y");
    if (x != it->end() && y != it->end() && x->is_number() && y->is_number())
      item.pos = ReportPos{x->get<double>(), y->get<double>()};
  }
  if (auto it = value.find("uuid"); it != value.end() && it->is_string()) item.uuid = it->get<std::string>();
  return item;
}

Result<DrcReport> parse_drc_report(const json& document) {
  // The key is tested before it is indexed because operator[] on a const JSON object must not be
  // given a missing key. Only this section is required; the other two may be absent.
  if (!document.is_object() || !document.contains("violations") || !document["violations"].is_array())
    return fail("DRC report has no 'violations' array; kicad-cli did not produce a report");
  DrcReport r;
  for (const auto& v : document["violations"]) r.violations.push_back(parse_entry(v));
  r.unconnected_items = optional_entries(document, "unconnected_items");
  r.schematic_parity = optional_entries(document, "schematic_parity");
  return r;
}

// Also names a parity section that was cleared after parsing, since schematic_parity_source and
// run_cli_drc reset it when the check did not really run.
std::vector<std::string> missing_drc_sections(const DrcReport& report) {
  std::vector<std::string> out;
  if (!report.unconnected_items) out.emplace_back("unconnected_items");
  if (!report.schematic_parity) out.emplace_back("schematic_parity");
  return out;
}

// Looks for items, not violations: a report whose entries list no items has nothing to trace to an
// owner.
bool drc_report_has_items(const DrcReport& report) {
  auto any = [](const std::vector<DrcViolation>& list) {
    for (const auto& v : list)
      if (!v.items.empty()) return true;
    return false;
  };
  return any(report.violations) || (report.unconnected_items && any(*report.unconnected_items)) ||
         (report.schematic_parity && any(*report.schematic_parity));
}

ordered_json drc_report_ordered_json(const DrcReport& report) {
  ordered_json o = ordered_json::object();
  o["violations"] = entries_value(report.violations);
  // Null tells the reader that the section was not checked or not written, where an empty array
  // would read as no findings.
  o["unconnected_items"] = report.unconnected_items ? entries_value(*report.unconnected_items) : ordered_json(nullptr);
  o["schematic_parity"] = report.schematic_parity ? entries_value(*report.schematic_parity) : ordered_json(nullptr);
  if (report.ownership_diagnostic) o["ownership_diagnostic"] = *report.ownership_diagnostic;
  if (report.schematic_parity_diagnostic) o["schematic_parity_diagnostic"] = *report.schematic_parity_diagnostic;
  return o;
}

std::string drc_report_indented(const DrcReport& report) {
  // Invalid UTF-8 in a description is replaced instead of making the dump throw.
  return drc_report_ordered_json(report).dump(2, ' ', false, json::error_handler_t::replace);
}

json report_item_json(const ReportItem& item) { return item_value<json>(item); }
namespace {

std::string legacy_parity_diagnostic(const fs::path& schematic) {
  return "the board's schematic '" + platform::display_path(schematic) +
         "' is a KiCad 5 legacy schematic (.sch), which KiCad's parity check cannot read, so DRC ran without it. "
         "Open the project in KiCad 6 or later and save it (KiCad converts the schematic to .kicad_sch), then run "
         "DRC again to check the board against its schematic";
}

}  // namespace

void schematic_parity_source(DrcReport& report, std::string_view stderr_text, const fs::path& board) {
  // Only a present but empty section is in doubt. One with entries shows that the comparison ran,
  // and an absent one already counts as missing.
  if (!report.schematic_parity || !report.schematic_parity->empty()) return;
  if (stderr_text.find(kParityPhrase) == std::string_view::npos) return;
  fs::path schematic = board;
  // The schematic is taken to sit beside the board under the same stem, as in main.kicad_pcb and
  // main.kicad_sch. The path only serves the message and is not read here.
  schematic.replace_extension("kicad_sch");
  const char* state = platform::is_regular_file(schematic) ? "which exists but could not be read for parity"
                                                           : "which does not exist";
  // Clearing the section turns the empty array into null, so callers cannot take it for a passed
  // check.
  report.schematic_parity.reset();
  report.schematic_parity_diagnostic =
      "kicad-cli reported \"" + std::string(kParityPhrase) + "\" for " + platform::display_path(board) +
      ": the parity test reads the project's root schematic " + platform::display_path(schematic) + " (" + state +
      "), so the empty parity result it wrote is not a checked zero";
}

void mark_ownership_unavailable(DrcReport& report, std::string diagnostic) {
  report.ownership_diagnostic = std::move(diagnostic);
  for_each_item(report, [](ReportItem& item) {
    // Kind and layer are cleared too, so no item keeps details from an earlier lookup beside an
    // unavailable status.
    item.ownership_status = OwnershipStatus::unavailable;
    item.item_kind.reset();
    item.layer.reset();
    item.owner = std::optional<ItemOwner>{};
  });
}

// Gives each item one status. Kind, layer and owner are filled in only when resolved; the other
// cases set an empty owner, which is written as null.
void apply_owner_index(DrcReport& report, const BoardOwnerIndex& index) {
  for_each_item(report, [&](ReportItem& item) {
    if (!item.uuid) {
      item.ownership_status = OwnershipStatus::uuid_missing;
      item.owner = std::optional<ItemOwner>{};
      return;
    }
    auto it = index.find(*item.uuid);
    if (it == index.end()) {
      item.ownership_status = OwnershipStatus::not_found;
      item.owner = std::optional<ItemOwner>{};
    } else if (!it->second) {
      item.ownership_status = OwnershipStatus::ambiguous;
      item.owner = std::optional<ItemOwner>{};
    } else {
      item.ownership_status = OwnershipStatus::resolved;
      item.item_kind = it->second->item_kind;
      item.layer = it->second->layer;
      item.owner = std::optional<ItemOwner>{it->second->owner};
    }
  });
}

// Returns nothing because a missing reader or an unparsable board is no DRC failure: the reason
// goes to the log and the report, and the violations stay as they were.
void enrich_drc_ownership(DrcReport& report, std::string_view board_text,
                          const BoardOwnerIndexReader& index_reader) {
  if (!index_reader) {
    std::string d = "no board reader is available to trace items to their owners";
    log::warn(kLogTarget, "[BETA] DRC ownership enrichment unavailable: " + d);
    mark_ownership_unavailable(report, std::move(d));
    return;
  }
  auto index = index_reader(board_text);
  if (!index) {
    std::string d = "board did not parse: " + index.error().describe();
    log::warn(kLogTarget, "[BETA] DRC ownership enrichment unavailable: " + d);
    mark_ownership_unavailable(report, std::move(d));
    return;
  }
  apply_owner_index(report, *index);
}

Result<DrcReport> run_cli_drc(std::string_view program, const fs::path& board, bool refill_zones,
                              const BoardOwnerIndexReader& index_reader, SheetFileNames* sheets) {
  TOLVANE_ASSIGN_OR_RETURN(auto board_text_arg, path_text(board, "board path"));
  // Checked before the folder is made or the program started, so an old kicad-cli is refused with
  // advice on refilling the zones another way.
  if (refill_zones)
    if (auto accepted = require_cli_feature(CliFeature::drc_refill_zones, installed_kicad_cli_version(program));
        !accepted)
      return fail(Error(accepted.error().message() +
                        ". Refill the zones in KiCad (refill_zones, or sync_live_board with refill_zones) and "
                        "check the saved board without refill_zones."));

  // A private folder per run: no stale report of an earlier run can be read,
  // two runs on one board cannot collide, and no file beside the board is
  // written or deleted.
  auto made = create_private_staging_dir(platform::temp_dir(), kDrcFolderPrefix);
  if (!made) return fail(Error("failed to create temporary DRC report directory").caused_by(std::move(made).error()));
  // Held in an optional so that the folder can be released before the function ends; an early
  // return destroys it as well.
  std::optional<ExportStagingDir> folder(std::move(*made));
  fs::path stem = board.stem();
  // The report path is handed to kicad-cli as text, so a stem that is empty or not valid UTF-8 is
  // replaced with a plain name.
  if (stem.empty() || !text::is_valid_utf8(platform::path_bytes(stem))) stem = "board";
  fs::path report_name = stem;
  // Appended instead of replacing the extension, which would cut a dotted stem: "amp.v2" gives
  // "amp.v2.drc.json", not "amp.drc.json".
  report_name += ".drc.json";
  fs::path report_path = folder->path() / report_name;
  TOLVANE_ASSIGN_OR_RETURN(auto report_arg, path_text(report_path, "temporary DRC path"));

  // kicad-cli's parity check reads the board's schematic with today's reader
  // only: on a KiCad 5 schematic it fails the whole run, so such a board is
  // checked without it, and the answer says so.
  const std::optional<fs::path> legacy_schematic = sexp::legacy_project_schematic(board);
  KicadCliInvocation invocation{std::string(program),
                                drc_args(report_arg, board_text_arg, refill_zones, !legacy_schematic),
                                kKicadCliTimeout};
  invocation.sheets = sheets;
  TOLVANE_ASSIGN_OR_RETURN(auto run, run_kicad_cli_output(invocation));

  TOLVANE_ASSIGN_OR_RETURN(auto text, read_cli_report(report_path, "DRC"));
  TOLVANE_ASSIGN_OR_RETURN(auto document, parse_json_text(text, "kicad-cli's DRC report is not valid JSON"));
  // The parsed document is in memory by now, so nothing below needs the folder. Releasing it any
  // earlier could take the report away before it is read.
  folder.reset();

  auto report = parse_drc_report(document);
  if (!report) return report;
  if (legacy_schematic) {
    // Parity was not requested in this run, so whatever the report holds for it is dropped and the
    // diagnostic gives the reason.
    report->schematic_parity.reset();
    report->schematic_parity_diagnostic = legacy_parity_diagnostic(*legacy_schematic);
  } else {
    schematic_parity_source(*report, run.stderr_text, board);
  }
  // With no items there is nothing to trace, so the board is not read again and the report carries
  // no ownership diagnostic.
  if (!drc_report_has_items(*report)) return report;

  auto board_text = sexp::read_file_string(board);
  if (!board_text) {
    std::string d = "could not re-read " + platform::display_path(board) + ": " + board_text.error().describe();
    log::warn(kLogTarget, "[BETA] DRC ownership enrichment unavailable: " + d);
    mark_ownership_unavailable(*report, std::move(d));
  } else {
    enrich_drc_ownership(*report, *board_text, index_reader);
  }
  return report;
}

}  // namespace tolvane::core::cli

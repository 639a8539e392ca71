/*
 * Runs kicad-cli's electrical rules check on a schematic and turns the JSON report into an
 * ErcReport. Control goes from run_erc_to_temp_report, which owns the temporary folder, through
 * run_in to parse_erc_report. The parser picks one coordinate treatment for the whole report from
 * its kicad_version and applies it to each violation item. A report of the wrong shape becomes an
 * error, so an empty violation list means that each listed sheet did carry a 'violations' array.
 */
#include "tolvane_core/kicad/cli/erc.hpp"

#include <cmath>
#include <cstdint>

#include "tolvane_core/kicad/cli/files.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/paths.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::cli {
namespace {

// The release that fixed the ERC coordinate scaling (kicad#25582).
constexpr std::uint64_t kFixMajor = 10, kFixMinor = 0, kFixPatch = 7;
// A double for the arithmetic; the messages cast it to int, since std::to_string on the double
// would print "100.000000".
constexpr double kErcScale = 100.0;

std::string fix_text() {
  return std::to_string(kFixMajor) + "." + std::to_string(kFixMinor) + "." + std::to_string(kFixPatch);
}

// Starts with a space because it is appended to a finished sentence. The bytes \xC3\x97 are the
// UTF-8 multiplication sign.
std::string withheld_sentence() {
  return " Coordinates are in kicad_reported_x/kicad_reported_y, exactly as KiCad wrote them, and may be " +
         std::to_string(static_cast<int>(kErcScale)) + "\xC3\x97 too small.";
}

// Accepts digits only, with no sign, blank or suffix: "7" gives 7, while "", "-7" and "7-rc1" give
// nullopt.
std::optional<std::uint64_t> read_piece(std::string_view p) {
  if (p.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 still fits UINT64_MAX and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Rounds to six decimals after scaling, so that the product carries no floating-point residue:
// 0.0127 becomes 1.27.
double scale_coordinate(double v) { return std::round(v * kErcScale * 1e6) / 1e6; }

// Yields the fallback for a non-object, a missing key or a value that is not a string, so a
// malformed violation does not raise a json type exception.
std::string string_or(const json& obj, const char* key, std::string fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// An item without a position stays without one under each status.
void treat(ReportItem& item, ErcCoordinateStatus status) {
  switch (status) {
    case ErcCoordinateStatus::corrected:
      if (item.pos) item.pos = ReportPos{scale_coordinate(item.pos->x), scale_coordinate(item.pos->y)};
      break;
    case ErcCoordinateStatus::verbatim:
      break;
    case ErcCoordinateStatus::withheld:
      // The copy must come before the reset. Moving the value to the other field keeps a reader of
      // `pos` from taking a number of unknown scale for a real position.
      item.kicad_reported_pos = item.pos;
      item.pos.reset();
      break;
  }
}

}  // namespace

ErcCoordinates erc_coordinate_treatment(const std::optional<std::string>& version) {
  const std::string fix = fix_text();
  ErcCoordinates c;
  c.kicad_version = version;
  if (!version) {
    c.status = ErcCoordinateStatus::withheld;
    c.reason = "The ERC report names no kicad_version, so it cannot be placed against the coordinate scaling "
               "defect KiCad fixed in " + fix + " (kicad#25582)." + withheld_sentence();
    return c;
  }
  std::vector<std::optional<std::uint64_t>> pieces;
  std::string_view v = *version;
  // Splits at every dot and keeps empty pieces: "10.0.7" is cut at starts 0, 3 and 5, while
  // "10.0." ends in an empty piece that read_piece rejects.
  for (size_t start = 0;;) {
    size_t dot = v.find('.', start);
    pieces.push_back(read_piece(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The size test comes first and guards the indexing. A suffixed version such as "10.0.7-rc1"
  // fails here and is withheld rather than guessed at.
  bool readable = pieces.size() == 3 && pieces[0] && pieces[1] && pieces[2];
  if (!readable) {
    c.status = ErcCoordinateStatus::withheld;
    c.reason = "The ERC report's kicad_version '" + *version +
               "' is not a major.minor.patch version, so it cannot be placed against the coordinate scaling "
               "defect KiCad fixed in " + fix + " (kicad#25582)." + withheld_sentence();
    return c;
  }
  std::uint64_t major = *pieces[0], minor = *pieces[1], patch = *pieces[2];
  // Must precede the comparison below: 10.99.0 has a minor other than 0 and would otherwise fall
  // through to verbatim.
  if (major == kFixMajor && minor == 99) {
    c.status = ErcCoordinateStatus::withheld;
    c.reason = "KiCad " + *version +
               " is a development build of the branch the fix for the ERC coordinate scaling defect "
               "(kicad#25582) landed on mid-cycle, so the version cannot say whether this build predates it." +
               withheld_sentence();
    return c;
  }
  // The patch number counts only within 10.0; a lower major is corrected whatever its minor and
  // patch.
  if (major < kFixMajor || (major == kFixMajor && minor == kFixMinor && patch < kFixPatch)) {
    c.status = ErcCoordinateStatus::corrected;
    c.scale_applied = kErcScale;
    c.reason = "KiCad " + *version + " writes every ERC JSON coordinate at 1/" +
               std::to_string(static_cast<int>(kErcScale)) + " of its true value (kicad#25582, fixed in " + fix +
               "); Tolvane multiplied it back. A length quoted inside KiCad's own violation text is scaled the "
               "same way and is left as KiCad wrote it.";
    return c;
  }
  c.status = ErcCoordinateStatus::verbatim;
  c.reason = "KiCad " + *version + " carries the fix for the ERC JSON coordinate scaling defect (kicad#25582, "
             "fixed in " + fix + "), so its coordinates are passed through unchanged.";
  return c;
}

// Gives key names without their values, for the error raised when 'sheets' is missing:
// {"a":1,"b":2} yields "top-level keys: a, b".
std::string describe_json_document_shape(const json& document) {
  if (!document.is_object()) return "the document root is not an object";
  if (document.empty()) return "the document is an empty object";
  std::string out = "top-level keys: ";
  bool first = true;
  for (const auto& [key, _] : document.items()) {  // json objects iterate in key order
    if (!first) out += ", ";
    out += key;
    first = false;
  }
  return out;
}

Result<ErcReport> parse_erc_report(const json& document) {
  const json* sheets_member = nullptr;
  if (document.is_object())
    if (auto it = document.find("sheets"); it != document.end() && it->is_array()) sheets_member = &*it;
  // The pointer is null for a root that is not an object as well as for a missing or non-array
  // 'sheets'. Past this line `document` is known to be an object, which the kicad_version lookup
  // relies on.
  TOLVANE_ASSIGN_OR_RETURN(auto sheets_found, require_erc_sheets(sheets_member, document));
  const json& sheets = *sheets_found;
  if (sheets.empty())
    return fail("ERC report lists no sheets, so nothing was checked; kicad-cli reports at least the root sheet "
                "for every schematic");
  std::optional<std::string> version;
  if (auto it = document.find("kicad_version"); it != document.end() && it->is_string())
    version = it->get<std::string>();
  ErcReport report;
  report.coordinates = erc_coordinate_treatment(version);
  for (size_t index = 0; index < sheets.size(); ++index) {
    const json& sheet = sheets[index];
    std::optional<std::string> path;
    if (sheet.is_object())
      if (auto it = sheet.find("path"); it != sheet.end() && it->is_string()) path = it->get<std::string>();
    const json* violations = nullptr;
    if (sheet.is_object())
      if (auto it = sheet.find("violations"); it != sheet.end() && it->is_array()) violations = &*it;
    // Fails the whole report if one sheet lacks its array; skipping that sheet would make it look
    // free of violations.
    TOLVANE_TRY(require_erc_sheet_violations(violations, path, index));
    for (const auto& v : *violations) {
      ErcViolation out;
      if (v.is_object())
        if (auto it = v.find("items"); it != v.end() && it->is_array())
          for (const auto& item : *it) {
            out.items.push_back(parse_report_item(item));
            // Treats the stored element in place, once per item; a second pass would scale a
            // corrected position again.
            treat(out.items.back(), report.coordinates.status);
          }
      // Only the first item's description is joined on, after ": "; the others stay in `items`.
      out.description = string_or(v, "description", "");
      if (!out.items.empty() && !out.items.front().description.empty())
        out.description += ": " + out.items.front().description;
      // A violation without a readable severity counts as an error, so it is not played down.
      out.severity = string_or(v, "severity", "error");
      out.rule = string_or(v, "type", "");
      out.sheet_path = path;
      report.violations.push_back(std::move(out));
    }
  }
  return report;
}

namespace {

// Kept apart from the folder handling so that an early return on failure leaves only this function
// and the caller still cleans up. Both paths are converted before kicad-cli starts.
Result<ErcReport> run_in(std::string_view program, const fs::path& folder, const fs::path& schematic,
                         SheetFileNames* sheets) {
  fs::path report_path = folder / "report.json";
  TOLVANE_ASSIGN_OR_RETURN(auto report_arg, path_text(report_path, "temporary ERC path"));
  TOLVANE_ASSIGN_OR_RETURN(auto schematic_arg, path_text(schematic, "schematic path"));
  KicadCliInvocation invocation{std::string(program), erc_args(report_arg, schematic_arg), kKicadCliTimeout};
  invocation.sheets = sheets;
  TOLVANE_TRY(run_kicad_cli(invocation));
  TOLVANE_ASSIGN_OR_RETURN(auto text, read_cli_report(report_path, "ERC"));
  TOLVANE_ASSIGN_OR_RETURN(auto value, parse_json_text(text, "kicad-cli's ERC report is not valid JSON"));
  return parse_erc_report(value);
}

}  // namespace

// `remove_folder`, when set, replaces the folder's own removal and receives its path.
Result<ErcReport> run_erc_to_temp_report(std::string_view program, const fs::path& schematic,
                                         const RemoveFolder& remove_folder, SheetFileNames* sheets) {
  auto folder = create_unique_dir(platform::temp_dir(), "tolvane-erc-");
  if (!folder)
    return fail(Error("failed to create temporary ERC report directory").caused_by(std::move(folder).error()));
  auto outcome = run_in(program, folder->path(), schematic, sheets);

  // Cleanup runs whether or not the check succeeded.
  std::error_code ec;
  if (remove_folder) {
    fs::path p = folder->release();
    ec = remove_folder(p);
  } else {
    ec = folder->remove();
  }
  // A failed cleanup turns even a good report into an error. If the run failed too, its error
  // stays as the cause and the cleanup failure goes into the message.
  if (!ec) return outcome;
  Error cleanup = Error("failed to clean up temporary ERC report directory")
                      .caused_by(Error(ec.message(), ec));
  if (outcome) return fail(std::move(cleanup));
  return fail(Error("also failed to clean up the temporary ERC report: " + cleanup.describe())
                  .caused_by(std::move(outcome).error()));
}

}  // namespace tolvane::core::cli

namespace tolvane::core {

// Hands back the pointer it was given, so a successful result is not null.
Result<const json*> require_erc_sheets(const json* sheets, const json& report) {
  if (!sheets)
    return fail("ERC report has no 'sheets' array; kicad-cli did not produce an ERC report (" +
                cli::describe_json_document_shape(report) + ")");
  return sheets;
}

// A sheet without a path is named by its zero-based index, so the first one appears as "#0".
Result<const json*> require_erc_sheet_violations(const json* violations,
                                                       const std::optional<std::string>& sheet_path,
                                                       std::size_t sheet_index) {
  if (!violations)
    return fail("ERC report sheet " + (sheet_path ? "'" + *sheet_path + "'" : "#" + std::to_string(sheet_index)) +
                " has no 'violations' array, so its result is unknown");
  return violations;
}

}  // namespace tolvane::core

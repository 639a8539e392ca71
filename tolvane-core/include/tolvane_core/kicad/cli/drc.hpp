// KiCad's DRC through kicad-cli: the report records, their parser and their
// JSON forms, the tie of every reported item to the board object and
// footprint it names, and the run itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::cli {

struct ReportPos {
  double x = 0;
  double y = 0;
  bool operator==(const ReportPos&) const = default;
};

enum class OwnershipStatus { resolved, uuid_missing, not_found, ambiguous, unavailable };
std::string_view ownership_status_name(OwnershipStatus status);

// The board itself, or a footprint with its reference and its own uuid.
struct ItemOwner {
  enum class Kind { board, footprint };
  Kind kind = Kind::board;
  std::optional<std::string> reference;
  std::optional<std::string> uuid;
  static ItemOwner board() { return {}; }
  static ItemOwner footprint(std::optional<std::string> reference, std::optional<std::string> uuid) {
    return {Kind::footprint, std::move(reference), std::move(uuid)};
  }
  bool operator==(const ItemOwner&) const = default;
};

struct ReportItem {
  std::string description;
  std::optional<ReportPos> pos;
  std::optional<std::string> uuid;
  std::optional<ReportPos> kicad_reported_pos;  // ERC only: the raw position when withheld
  std::optional<OwnershipStatus> ownership_status;
  std::optional<std::string> item_kind;
  std::optional<std::string> layer;
  // Absent; present but empty (written as null); or the owner.
  std::optional<std::optional<ItemOwner>> owner;
};

struct DrcViolation {
  std::string severity = "error";
  std::string description;
  std::string rule;  // the entry's "type"
  std::optional<ReportPos> pos;  // of the first item that has one
  std::vector<ReportItem> items;
};

// The private folder of each run in the temporary folder, where kicad-cli
// writes its report: "<prefix>XXXXXX".
inline constexpr std::string_view kDrcFolderPrefix = "tolvane-drc-";

struct DrcReport {
  std::vector<DrcViolation> violations;
  std::optional<std::vector<DrcViolation>> unconnected_items;
  std::optional<std::vector<DrcViolation>> schematic_parity;
  std::optional<std::string> ownership_diagnostic;
  std::optional<std::string> schematic_parity_diagnostic;
};

// Lenient reading: unknown keys are ignored, missing fields take defaults;
// only a missing "violations" array fails.
Result<DrcReport> parse_drc_report(const json& document);
ReportItem parse_report_item(const json& value);

std::vector<std::string> missing_drc_sections(const DrcReport& report);
bool drc_report_has_items(const DrcReport& report);

// The report as the DRC tools write it: two-space indentation, keys in the
// declared order.
std::string drc_report_indented(const DrcReport& report);
ordered_json drc_report_ordered_json(const DrcReport& report);
// One item as a JSON value (sorted keys), for the check tools' results.
json report_item_json(const ReportItem& item);

// What the saved board says of one object identifier: the object's keyword,
// its layer and the owner (the board or a footprint).
struct OwnerRecord {
  std::string item_kind;
  std::optional<std::string> layer;
  ItemOwner owner;
};
// An identifier that occurs more than once on the board maps to none ("ambiguous").
using BoardOwnerIndex = std::unordered_map<std::string, std::optional<OwnerRecord>>;
// Builds the owner index of a saved board from its text; a board that does not
// parse fails with the parse error. Supplied by the S-expression engine.
using BoardOwnerIndexReader = std::function<Result<BoardOwnerIndex>(std::string_view board_text)>;

// Withdraws an empty schematic-parity list that kicad-cli wrote only because
// it could not read the schematic, and says why.
void schematic_parity_source(DrcReport& report, std::string_view stderr_text,
                             const std::filesystem::path& board);
// Ties every item to the object its uuid names. A board that does not parse
// marks every item unavailable instead.
void enrich_drc_ownership(DrcReport& report, std::string_view board_text,
                          const BoardOwnerIndexReader& index_reader);
void apply_owner_index(DrcReport& report, const BoardOwnerIndex& index);
// The owner index read by the S-expression engine's item identifier index.
// `parsed`: the board's tree as the call parsed it before; a text that is
// the one it was parsed from is not parsed again.
BoardOwnerIndexReader saved_board_owner_index_reader(std::shared_ptr<const sexp::SexpTree> parsed = nullptr);
void mark_ownership_unavailable(DrcReport& report, std::string diagnostic);

// Runs kicad-cli's DRC with schematic parity on a saved board. The report is
// written into a private temporary folder (never beside the board), read,
// parsed and removed with its folder. `sheets`: what the call parsed of the
// board's schematic before (`check_cli_inputs`).
class SheetFileNames;
Result<DrcReport> run_cli_drc(std::string_view program, const std::filesystem::path& board,
                              bool refill_zones, const BoardOwnerIndexReader& index_reader,
                              SheetFileNames* sheets = nullptr);

}  // namespace tolvane::core::cli

// enrich_datasheets: every distinct LCSC number of a saved schematic asked of
// the API, one after another, with no lock held; then one command bound to the
// revision of the text that was read, so a schematic saved by anyone during
// the requests is refused rather than overwritten; then every planned change
// read back and checked symbol by symbol.
#include <algorithm>
#include <map>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tools/integration/datasheets.hpp"
#include "tools/integration/lcsc_scan.hpp"

namespace tolvane::core::integration {
namespace fs = std::filesystem;

namespace {

// Fills the Datasheet property of schematic symbols with addresses looked up by LCSC number. The
// text read at the start is scanned for numbers, the addresses found go into a table, and the
// planner turns the text and the table into one command and a list of DatasheetUpdate entries. The
// command changes the file; the list is what the text read back afterwards is compared with. Scan,
// plan and command must all work from that same first text.
struct DatasheetUpdate {
  std::string uuid;
  std::string reference;
  std::uint32_t unit = 1;
  std::string lcsc;
  std::string address;
};

// The two parts belong together: updates records what command should leave in the file. A returned
// plan holds at least one update.
struct DatasheetEnrichmentPlan {
  sexp::SchematicCommand command;
  std::vector<DatasheetUpdate> updates;
};

using AddressTable = std::map<std::string, std::string, std::less<>>;

// A label for the text patched in memory; the real write uses the schematic's own path.
constexpr const char* kWorkingCopyName = "datasheet-enrichment.kicad_sch";

// An empty value or "~", which KiCad uses for an empty field, is replaced even without overwrite;
// any other value only with it.
bool replaceable(const std::optional<std::string>& current, bool overwrite) {
  if (!current) return false;  // a property is never added
  return overwrite || current->empty() || *current == "~";
}

// Nothing to change is an empty optional.
Result<std::optional<DatasheetEnrichmentPlan>> plan_datasheet_enrichment(std::string_view text,
                                                                          const AddressTable& addresses,
                                                                          bool overwrite) {
  TOLVANE_ASSIGN_OR_RETURN(auto records, scan_lcsc_symbols(text));
  // The patches pile up in this copy, so each command is made from text that already holds the
  // earlier ones. The original stays untouched for the comparison at the end.
  std::string working(text);
  std::vector<DatasheetUpdate> updates;
  for (const LcscSymbol& record : records) {
    auto address = addresses.find(record.lcsc);
    // The order matters: replaceable is false for a missing property, so the last test
    // dereferences only a value that exists. That test also keeps an unchanged address from
    // counting as an update when overwrite is set.
    if (address == addresses.end() || !replaceable(record.datasheet, overwrite) ||
        *record.datasheet == address->second)
      continue;
    auto refuse = [&](const Error& e) { return std::unexpected(enrichment_error_from(record.reference, e)); };
    auto uuid = sexp::require_item_uuid(record.uuid);
    if (!uuid) return refuse(uuid.error());
    auto command = sexp::property_patch_command(
        working, *uuid, "Datasheet", address->second,
        "enrich datasheet for " + record.reference + " unit " + std::to_string(record.unit));
    if (!command) return refuse(command.error());
    auto applied = sexp::apply_schematic_command(kWorkingCopyName, working, *command);
    if (!applied) return refuse(applied.error());
    working = std::move(applied->new_text);
    // Keeps the UUID as the scan gave it, because the check after the write looks it up among the
    // results of another scan.
    updates.push_back({record.uuid, record.reference, record.unit, record.lcsc, address->second});
  }
  // Returning no plan lets the caller answer without writing the file.
  if (updates.empty()) return std::optional<DatasheetEnrichmentPlan>();

  std::vector<std::string> targets;
  targets.reserve(updates.size());
  for (const auto& update : updates) {
    auto uuid = sexp::require_item_uuid(update.uuid);
    if (!uuid) return std::unexpected(enrichment_error_from("datasheet targets", uuid.error()));
    targets.push_back(std::move(*uuid));
  }
  // Made from the original and the fully patched text, so that all symbols change in one write and
  // not one write per symbol.
  auto command = sexp::schematic_item_command(text, working, targets, "enrich schematic datasheets");
  if (!command) return std::unexpected(enrichment_error_from("datasheet targets", command.error()));
  // Bound to this very text: the addresses were chosen for what it holds.
  command->strict_revision = true;
  return std::optional<DatasheetEnrichmentPlan>(DatasheetEnrichmentPlan{std::move(*command), std::move(updates)});
}

// Stops at the first difference, so a returned count means that every update was found in the
// written text.
Result<std::size_t> verify_committed_enrichment(std::string_view written,
                                                const std::vector<DatasheetUpdate>& updates) {
  TOLVANE_ASSIGN_OR_RETURN(auto records, scan_lcsc_symbols(written));
  // The keys are views into the strings of records, which must therefore stay alive and unchanged
  // while the map is used. If a UUID occurs twice, emplace keeps the first record.
  std::map<std::string_view, const LcscSymbol*> by_uuid;
  for (const LcscSymbol& record : records) by_uuid.emplace(record.uuid, &record);
  auto invalid = [](std::string subject, std::string reason) {
    return fail(Error::of(EnrichmentError{EnrichmentError::Invalid{std::move(subject), std::move(reason)}}));
  };
  for (const DatasheetUpdate& update : updates) {
    auto found = by_uuid.find(update.uuid);
    if (found == by_uuid.end()) return invalid("symbol UUID " + update.uuid, "the committed symbol is missing");
    const LcscSymbol& record = *found->second;
    // Identity is compared before the address, so that a UUID now belonging to another reference,
    // unit or number is not accepted because its address happens to fit.
    if (record.reference != update.reference || record.unit != update.unit || record.lcsc != update.lcsc)
      return invalid("symbol UUID " + update.uuid,
                     "committed identity differs from the planned reference, unit, or LCSC ID");
    // A missing property compares unequal to any address and is reported as None.
    if (record.datasheet != update.address) {
      const std::string was = record.datasheet ? "Some(" + text::debug_quoted(*record.datasheet) + ")" : "None";
      return invalid("symbol " + record.reference + " unit " + std::to_string(record.unit),
                     "committed Datasheet was " + was + ", expected " + update.address);
    }
  }
  return updates.size();
}

// The refusals of the write; none for an error that ends the call.
std::optional<CallToolResult> enrichment_commit_error(const std::string& path, const Error& failure) {
  // An error of another kind gives no result here, and the caller then passes it on as a failure
  // of the call.
  const auto* e = failure.find<sexp::SexpError>();
  if (!e) return std::nullopt;
  std::string reason;
  if (e->as<sexp::SexpError::Conflict>()) reason = "the schematic changed after enrichment was planned";
  else if (e->as<sexp::SexpError::KiCadEditorLocked>())
    reason = "KiCad owns the schematic; use a live editor mutation or close the document";
  else if (const auto* item = e->as<sexp::SexpError::ItemConflict>()) reason = item->reason;
  else return std::nullopt;
  return tool_error_result(ToolError::stale_target(path, reason),
                           "cannot commit datasheet enrichment for " + path + ": " + reason);
}

json finished(std::size_t enriched, std::size_t found, const std::string& schematic) {
  return {{"datasheets_enriched", enriched}, {"lcsc_ids_found", found}, {"schematic", schematic}};
}

}  // namespace

Result<EnrichRequest> read_enrich(const json& args) {
  EnrichRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.overwrite_existing,
                           flag_arg(args, "overwrite_existing", false, FlagRefusal::UseFallback));
  return request;
}

Result<CallToolResult> enrich_datasheets_with(const EnrichRequest& request, const ServerContext&,
                                              const LcscApiSettings& settings) {
  const std::string& schematic = request.schematic;
  const bool overwrite = request.overwrite_existing;
  const fs::path path = platform::utf8_path(schematic);

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
  auto records = scan_lcsc_symbols(text);
  if (!records) return enrichment_error_result(records.error());
  std::vector<std::string> numbers;
  numbers.reserve(records->size());
  for (const LcscSymbol& record : *records) numbers.push_back(record.lcsc);
  // unique removes only equal neighbours, so the list has to be sorted first. C2, C1, C2 becomes
  // C1, C2: one request for each number, and a reported count of numbers, not of symbols.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // Answered before the API client is made, so a schematic without numbers needs no working
  // client.
  if (numbers.empty())
    return json_text_result({{"note", "No LCSC property found in schematic components"}, {"updated", 0}});

  TOLVANE_ASSIGN_OR_RETURN(auto client, lcsc_api_client(settings, std::chrono::seconds(30)));
  AddressTable addresses;
  // A number without an address is left out of the table and is no error; the planner then skips
  // its symbols.
  for (const std::string& number : numbers)
    if (auto address = fetch_lcsc_datasheet(client, settings, number)) addresses.emplace(number, std::move(*address));

  // Must get the text that was scanned above, not a fresh read: the command is bound to its
  // revision, which is how a change made during the requests is noticed.
  auto plan = plan_datasheet_enrichment(text, addresses, overwrite);
  if (!plan) return enrichment_error_result(plan.error());
  if (!*plan) return json_text_result(finished(0, numbers.size(), schematic));

  auto written = sexp::run_schematic_command(path, (*plan)->command);
  if (!written) {
    // Asked first, so that a write whose outcome is uncertain is not reported as a plain refusal.
    if (auto uncertain = uncertain_write_refusal("enrich_datasheets", written.error()))
      return std::unexpected(std::move(*uncertain));
    if (auto refusal = enrichment_commit_error(schematic, written.error())) return *refusal;
    return std::unexpected(std::move(written).error());
  }
  TOLVANE_ASSIGN_OR_RETURN(auto back, sexp::read_document(path));
  auto verified = verify_committed_enrichment(back, (*plan)->updates);
  if (!verified) return enrichment_error_result(verified.error());
  // The two counts measure different things: two symbols sharing one number give 2 enriched and 1
  // found.
  return json_text_result(finished(*verified, numbers.size(), schematic));
}

// Takes the API settings from the environment; enrich_datasheets_with gets them as an argument and
// so can run with others.
ToolAnswer enrich_datasheets_body(const EnrichRequest& request, const ServerContext& ctx) {
  return enrich_datasheets_with(request, ctx, lcsc_api_settings_from_environment());
}

}  // namespace tolvane::core::integration

#include <cmath>
#include <functional>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "sheet_tree.hpp"

namespace tolvane::core {

namespace {

Result<schematic::Schematic> read_and_parse(const std::filesystem::path& path) {
  auto text = sexp::read_document(path);
  if (!text) return std::unexpected(schematic::to_error(schematic::schematic_error_from(text.error())));
  auto model = schematic::parse_schematic_document(path, std::move(*text));
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  return std::move(*model);
}

// The same read, its failure kept as the schematic error's text.
Result<schematic::Schematic> reload(const std::filesystem::path& path) {
  auto text = sexp::read_document(path);
  if (!text) return fail(schematic::schematic_error_from(text.error()).message());
  auto model = schematic::parse_schematic_document(path, std::move(*text));
  if (!model) return fail(model.error().message());
  return std::move(*model);
}

bool number_matches(double observed, const std::optional<double>& wanted) {
  return !wanted || std::fabs(observed - *wanted) < 0.000001;
}

}  // namespace

ComponentExpectation component_expectation(const ComponentObservation& found,
                                           const std::map<std::string, std::string>& fields) {
  ComponentExpectation out;
  out.reference = found.reference;
  if (auto r = fields.find("Reference"); r != fields.end()) out.reference = r->second;
  out.units = found.units;
  for (SymbolPlacementRequest& unit : out.units)
    for (const auto& [name, value] : fields) unit.fields[name] = value;
  return out;
}

ComponentExpectation with_field_placements(ComponentExpectation expectation,
                                           std::vector<FieldPlacementRequest> placements, bool unit_filter,
                                           std::uint32_t unit) {
  expectation.placements = std::move(placements);
  expectation.unit_filter = unit_filter;
  expectation.unit = unit;
  return expectation;
}

namespace {

// A record's failure as the refusal the tool answers: one that carries no
// refusal is answered as its message, as a plain text.
Error record_refusal(Error failure) {
  if (refusal_of(failure)) return failure;
  return refuse_text(failure.message());
}

// The records against the field placements the expectations ask for.
Result<std::vector<ComponentReadback>> checked_records(
    const std::filesystem::path& schematic, std::vector<Result<ComponentReadback>> records,
    const std::vector<ComponentExpectation>& expectations, std::string_view label) {
  std::vector<ComponentReadback> out;
  out.reserve(expectations.size());
  for (std::size_t k = 0; k < expectations.size(); ++k) {
    const ComponentExpectation& expectation = expectations[k];
    auto& record = records[k];
    if (!record) return std::unexpected(record_refusal(std::move(record).error()));
    for (const FieldPlacementRequest& request : expectation.placements) {
      for (const UnitReadback& unit : record->units) {
        if (expectation.unit_filter && unit.unit != expectation.unit) continue;
        // A field without a readable position shows none of what was asked.
        auto placed = unit.field_placements.find(request.field);
        const bool found = placed != unit.field_placements.end();
        bool same = found ? number_matches(placed->second.x, request.x) &&
                                number_matches(placed->second.y, request.y) &&
                                number_matches(placed->second.rotation, request.rotation)
                          : !request.x && !request.y && !request.rotation;
        if (request.hidden) same = same && found && placed->second.hide == *request.hidden;
        if (!same)
          return std::unexpected(target_refused(target_error_with_reason(
              schematic, std::string(label) + " placement of '" + request.field + "' on unit " +
                             std::to_string(unit.unit) + " differs from what was requested")));
      }
    }
    out.push_back(std::move(*record));
  }
  return out;
}

std::vector<BoundComponent> bound_of(const std::vector<ComponentExpectation>& expectations) {
  std::vector<BoundComponent> bound;
  bound.reserve(expectations.size());
  for (const ComponentExpectation& expectation : expectations)
    bound.push_back(BoundComponent{expectation.reference, expectation.units});
  return bound;
}

// The unchecked record of each expectation from the index of a text's tree.
std::vector<Result<ComponentReadback>> records_in_index(const std::filesystem::path& schematic,
                                                        const SchematicTreeIndex& items,
                                                        const std::vector<ComponentExpectation>& expectations) {
  std::vector<Result<ComponentReadback>> records;
  records.reserve(expectations.size());
  for (const BoundComponent& b : bound_of(expectations))
    records.push_back(verify_written_component_edit(schematic, items, b));
  return records;
}

// check_component_expectations against the model read from `text`, answered
// from the text's tree instead (the same records, without reading the whole
// model); none when the text is one only the model decides.
std::optional<Result<std::vector<ComponentReadback>>> check_expectations_in_text(
    const std::filesystem::path& schematic, std::string text, const std::vector<ComponentExpectation>& expectations,
    std::string_view label) {
  std::optional<SheetTree> sheet = read_sheet_tree(schematic, std::move(text));
  if (!sheet) return std::nullopt;
  return checked_records(schematic, records_in_index(schematic, sheet->items, expectations), expectations, label);
}

}  // namespace

Result<std::vector<ComponentReadback>> check_component_expectations(
    const std::filesystem::path& schematic, const schematic::Schematic& observed,
    const std::vector<ComponentExpectation>& expectations, std::string_view label) {
  // One index of the model's items for the whole batch.
  return checked_records(schematic, verify_read_component_edits(schematic, observed, bound_of(expectations)),
                         expectations, label);
}

Result<schematic::Schematic> load_schematic_checked(const std::filesystem::path& schematic) {
  return read_and_parse(schematic);
}

Result<ComponentReadback> load_schematic_for_component_edit(const std::filesystem::path& schematic,
                                                            const ComponentExpectation& expectation) {
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_and_parse(schematic));
  auto records =
      verify_read_component_edits(schematic, model, {BoundComponent{expectation.reference, expectation.units}});
  if (!records.front()) return std::unexpected(record_refusal(std::move(records.front()).error()));
  return std::move(*records.front());
}

Result<std::vector<ComponentReadback>> check_prospective_model(const std::filesystem::path& schematic,
                                                               const std::string& prospective_text,
                                                               const std::vector<ComponentExpectation>& expectations) {
  auto prospective_model = schematic::parse_schematic_document(schematic, prospective_text);
  if (!prospective_model)
    return std::unexpected(target_refused(target_error_with_reason(
        schematic, "prospective schematic is not readable: " + prospective_model.error().message())));
  return check_component_expectations(schematic, *prospective_model, expectations, "prospective");
}

namespace {

// The write of a proven prospective text and its read-back; `in_text` holds
// the records of the prospective text when its tree proved it.
Result<std::vector<ComponentReadback>> write_and_read_back(
    const std::filesystem::path& schematic, std::string_view text_as_read,
    const std::function<sexp::SchematicCommand()>& command,
    const std::string& prospective_text, std::optional<Result<std::vector<ComponentReadback>>> in_text,
    const std::vector<ComponentExpectation>& expectations, std::string_view operation) {
  // While the file still holds the text as read, the command makes the
  // prospective text of it: that is written by a compare-and-swap, without
  // applying the command to the whole text again. Otherwise, or on any
  // refusal of that write (which wrote nothing), the command runs on the
  // file as it stands.
  std::optional<std::string> written_text;
  if (in_text && prospective_text != text_as_read) {
    auto swapped =
        sexp::write_document_if_unchanged(schematic, sexp::DocumentKind::schematic, text_as_read, prospective_text);
    if (swapped) written_text = prospective_text;
    else if (auto uncertain = uncertain_write_refusal(operation, swapped.error()))
      return std::unexpected(std::move(*uncertain));
  }
  if (!written_text) {
    auto committed = sexp::run_schematic_command(schematic, command());
    if (!committed) {
      // Once the file was replaced, a failed or differing read-back of the
      // write means the change may stand: never a plain "nothing happened".
      if (auto uncertain = uncertain_write_refusal(operation, committed.error()))
        return std::unexpected(std::move(*uncertain));
      return std::unexpected(std::move(committed).error());
    }
    written_text = std::move(committed->new_text);
  }

  // The write read the file back as `new_text`, the text the file holds: the
  // records are those of the prospective text when it is that text, and
  // otherwise come from its tree (or its model).
  if (in_text && *written_text == prospective_text) return std::move(*in_text);
  std::optional<Result<std::vector<ComponentReadback>>> written;
  if (in_text) written = check_expectations_in_text(schematic, *written_text, expectations, "post-commit");
  if (written) {
    if (!*written)
      return std::unexpected(
          readback_uncertain(std::string(operation), schematic, readback_failure_message(written->error())));
    return std::move(*written);
  }
  auto reloaded = reload(schematic);
  if (!reloaded)
    return std::unexpected(readback_uncertain(std::string(operation), schematic,
                                              "The committed schematic could not be loaded: " + reloaded.error().message()));
  auto verified = check_component_expectations(schematic, *reloaded, expectations, "post-commit");
  if (!verified)
    return std::unexpected(
        readback_uncertain(std::string(operation), schematic, readback_failure_message(verified.error())));
  return verified;
}

}  // namespace

Result<std::vector<ComponentReadback>> commit_with_readback(const std::filesystem::path& schematic,
                                                            std::string_view text_as_read,
                                                            const sexp::SchematicCommand& command,
                                                            const std::vector<ComponentExpectation>& expectations,
                                                            std::string_view operation) {
  const std::string path_text = platform::path_bytes(schematic);
  TOLVANE_ASSIGN_OR_RETURN(auto prospective, sexp::apply_schematic_command(path_text, text_as_read, command));
  // The prospective text proved from its tree where that decides it, else
  // from its model.
  const std::string prospective_text = prospective.new_text;
  auto in_text = check_expectations_in_text(schematic, std::move(prospective.new_text), expectations, "prospective");
  if (in_text && !*in_text) return std::unexpected(std::move(*in_text).error());
  if (!in_text) TOLVANE_TRY(check_prospective_model(schematic, prospective_text, expectations));
  return write_and_read_back(
      schematic, text_as_read, [&] { return command; }, prospective_text, std::move(in_text), expectations,
      operation);
}

namespace {

// commit_in_place_with_readback once the changed items are indexed
// (`replaced`, none when only the whole prospective text decides).
Result<std::vector<ComponentReadback>> commit_replaced_items(const std::filesystem::path& schematic,
                                                             const SheetTree& sheet,
                                                             std::optional<ReplacedItems> replaced,
                                                             const std::vector<sexp::SchematicItemChange>& changes,
                                                             const std::string& label,
                                                             const std::string& prospective_text,
                                                             const std::vector<ComponentExpectation>& expectations,
                                                             std::string_view operation) {
  // Only the changed items are new in the prospective text: the records come
  // from them where they decide it as its whole tree would, and from the
  // sheet's tree as read for any other item an expectation names.
  std::optional<Result<std::vector<ComponentReadback>>> in_text;
  if (replaced) {
    SchematicTreeIndex named;
    for (const ComponentExpectation& expectation : expectations)
      for (const SymbolPlacementRequest& unit : expectation.units) {
        if (auto it = replaced->items.find(unit.uuid); it != replaced->items.end()) named.insert(*it);
        else if (auto as_read = sheet.items.find(unit.uuid); as_read != sheet.items.end()) named.insert(*as_read);
      }
    in_text = checked_records(schematic, records_in_index(schematic, named, expectations), expectations,
                              "prospective");
  } else {
    in_text = check_expectations_in_text(schematic, prospective_text, expectations, "prospective");
  }
  if (in_text && !*in_text) return std::unexpected(std::move(*in_text).error());
  if (!in_text) TOLVANE_TRY(check_prospective_model(schematic, prospective_text, expectations));
  const std::string_view text_as_read = sheet.text();
  return write_and_read_back(
      schematic, text_as_read,
      [&] { return sexp::SchematicCommand{label, changes, sexp::text_revision(text_as_read), false}; },
      prospective_text, std::move(in_text), expectations, operation);
}

}  // namespace

Result<std::vector<ComponentReadback>> commit_in_place_with_readback(
    const std::filesystem::path& schematic, const SheetTree& sheet, InPlaceChanges in_place, const std::string& label,
    const std::string& prospective_text, const std::vector<ComponentExpectation>& expectations,
    std::string_view operation) {
  auto replaced = index_after_replacements(sheet, in_place.changes, std::move(in_place.trees));
  return commit_replaced_items(schematic, sheet, std::move(replaced), in_place.changes, label, prospective_text,
                               expectations, operation);
}

Result<std::vector<ComponentReadback>> commit_in_place_with_readback(
    const std::filesystem::path& schematic, std::string_view text_as_read, const sexp::SchematicCommand& command,
    const std::string& prospective_text, const std::vector<ComponentExpectation>& expectations,
    std::string_view operation) {
  if (auto sheet = read_sheet_tree(schematic, std::string(text_as_read)))
    return commit_replaced_items(schematic, *sheet, index_after_replacements(*sheet, command.changes), command.changes,
                                 command.label, prospective_text, expectations, operation);
  return commit_with_readback(schematic, text_as_read, command, expectations, operation);
}

}  // namespace tolvane::core

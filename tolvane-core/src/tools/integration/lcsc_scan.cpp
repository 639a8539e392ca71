/*
 * Splits a schematic's text into the child items of its root and turns each symbol item with an
 * LCSC property into an LcscSymbol. One pass checks each such symbol by itself and notes the UUIDs
 * of the items; later loops compare the collected records with those notes and with one another.
 * The first doubt ends the scan with an EnrichmentError, Invalid for a missing or malformed value
 * and Ambiguous for several candidates, so a caller gets the full list or none of it.
 * enrichment_error_result then turns that failure into a tool answer.
 */
#include "tools/integration/lcsc_scan.hpp"

#include <unordered_map>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core::integration {
namespace {

using sexp::SexpNode;

std::unexpected<Error> invalid(std::string subject, std::string reason) {
  return fail(Error::of(EnrichmentError{EnrichmentError::Invalid{std::move(subject), std::move(reason)}}));
}

std::unexpected<Error> ambiguous(std::string subject, std::vector<std::string> candidates) {
  return fail(Error::of(EnrichmentError{EnrichmentError::Ambiguous{std::move(subject), std::move(candidates)}}));
}

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

// The values of the entries (property NAME VALUE ...) whose name and value are
// both atoms or strings; shorter or odd entries are not that property.
std::vector<std::string> property_values(const SexpNode& item, std::string_view name) {
  std::vector<std::string> values;
  for (const SexpNode& entry : sexp::sexp_children_named(item, "property")) {
    // This check must come first, because elements 1 and 2 are dereferenced below without a test.
    // An entry such as (property "LCSC") has two elements and is passed over.
    if (entry.size() < 3) continue;
    auto key = entry.element(1);
    auto value = entry.element(2);
    if (!key->is_text() || key->text() != name || !value->is_text()) continue;
    // Repeats are kept, even equal ones, so that single_property_value can refuse a symbol that
    // has the property twice.
    values.emplace_back(value->text());
  }
  return values;
}

// The second element of the first (uuid X) when it is an atom or a string.
std::optional<std::string> uuid_of(const SexpNode& item) {
  auto entry = sexp::sexp_find_child(item, "uuid");
  if (!entry || entry->size() < 2) return std::nullopt;
  auto value = entry->element(1);
  if (!value->is_text()) return std::nullopt;
  return std::string(value->text());
}

// ASCII digits after at most one plus sign, fitting 32 bits, at least 1.
std::optional<std::uint32_t> parse_unit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is. "4294967296" is refused at its last digit,
    // while "+2" gives 2.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<std::uint32_t> unit_of(const SexpNode& item, const std::string& where) {
  auto entries = sexp::sexp_children_named(item, "unit");
  // An item without a unit entry counts as unit 1, but an entry that is present and unreadable is
  // refused below instead of falling back to 1.
  if (entries.empty()) return 1u;
  if (entries.size() == 1) {
    auto value = entries.front().element(1);
    std::optional<std::uint32_t> unit;
    if (value && value->is_text()) unit = parse_unit(value->text());
    if (!unit) return invalid(where, "unit is invalid");
    return *unit;
  }
  // Two entries are refused even when they agree. Only readable values are listed, so there may be
  // fewer candidates than entries.
  std::vector<std::string> candidates;
  for (const SexpNode& entry : entries)
    if (auto value = entry.element(1); value && value->is_text()) candidates.emplace_back(value->text());
  return ambiguous("unit on " + where, std::move(candidates));
}

}  // namespace

const std::string& EnrichmentError::subject() const {
  // The explicit reference return type matters: without it the lambda would return a copy and
  // subject() would refer to a dead string. The reference lives only as long as this error.
  return std::visit([](const auto& v) -> const std::string& { return v.subject; }, value);
}

std::string EnrichmentError::reason() const {
  if (const auto* a = std::get_if<Ambiguous>(&value))
    return "more than one candidate was observed: " + text::joined(a->candidates, ", ");
  return std::get<Invalid>(value).reason;
}

std::string EnrichmentError::message() const { return "cannot safely enrich " + subject() + ": " + reason(); }

Result<std::string> single_property_value(const std::vector<std::string>& values, std::string_view name,
                                          std::string_view where) {
  // Counted before the blank test, so two values are ambiguous even if they are equal or one of
  // them is blank.
  if (values.size() >= 2) return ambiguous(std::string(name) + " on " + std::string(where), values);
  if (values.empty() || blank(values.front())) return invalid(std::string(where), std::string(name) + " is missing or empty");
  return values.front();
}

Result<std::vector<LcscSymbol>> scan_lcsc_symbols(std::string_view text) {
  // Only the spans come from the whole text; each item is then parsed from its own slice, and
  // span.begin stays a byte offset into the full document for the messages.
  const auto spans = sexp::child_list_spans(text, "kicad_sch");
  if (spans.empty()) return invalid("schematic document", "the kicad_sch root is missing or malformed");

  std::vector<LcscSymbol> records;
  std::unordered_map<std::string, std::vector<std::string>> uuid_uses;
  for (const sexp::Span& span : spans) {
    const std::string_view item_text = text.substr(span.begin, span.end - span.begin);
    auto tree = sexp::sexp_parse(item_text);
    if (!tree) return std::unexpected(enrichment_error_from("schematic item", tree.error()));
    const SexpNode item = tree->root();
    const std::string kind = item.head() ? std::string(*item.head()) : std::string("unknown");
    // Noted before the kind test, so that a wire or any other item sharing a UUID with an LCSC
    // symbol is counted as a second use.
    if (auto uuid = uuid_of(item)) uuid_uses[*uuid].push_back(kind + " at byte " + std::to_string(span.begin));
    if (kind != "symbol") continue;
    const auto lcsc_values = property_values(item, "LCSC");
    // A symbol without the property is skipped before its identity is checked, so its missing
    // reference or bad unit refuses nothing. A blank LCSC value is still a value and is refused
    // below.
    if (lcsc_values.empty()) continue;

    const std::string where = "symbol at byte " + std::to_string(span.begin);
    LcscSymbol record;
    TOLVANE_ASSIGN_OR_RETURN(auto lcsc, single_property_value(lcsc_values, "LCSC", where));
    record.lcsc = std::move(lcsc);
    TOLVANE_ASSIGN_OR_RETURN(auto reference, single_property_value(property_values(item, "Reference"), "Reference", where));
    record.reference = std::move(reference);
    auto uuid = uuid_of(item);
    if (!uuid || blank(*uuid)) return invalid(where, "UUID is missing or empty");
    record.uuid = std::move(*uuid);
    TOLVANE_ASSIGN_OR_RETURN(auto unit, unit_of(item, where));
    record.unit = unit;
    auto datasheets = property_values(item, "Datasheet");
    // Unlike the properties above, Datasheet may be absent or blank; only a repeat is refused,
    // since it would be unclear which one to change.
    if (datasheets.size() >= 2)
      return ambiguous("Datasheet on " + record.reference + " unit " + std::to_string(record.unit),
                       std::move(datasheets));
    if (datasheets.size() == 1) record.datasheet = std::move(datasheets.front());
    records.push_back(std::move(record));
  }

  for (const LcscSymbol& record : records) {
    // The record's own item is already in the list, so a second entry means another item has the
    // same UUID. Repeats among items that gave no record are not looked at.
    const auto& uses = uuid_uses[record.uuid];
    if (uses.size() >= 2) return ambiguous("schematic UUID " + record.uuid, uses);
  }
  std::unordered_map<std::string, std::vector<std::string>> by_identity;
  for (const LcscSymbol& record : records) {
    // The NUL keeps reference and unit apart: without it, R1 unit 11 and R11 unit 1 would both
    // give "R111".
    auto& group = by_identity[record.reference + '\0' + std::to_string(record.unit)];
    group.push_back(record.uuid);
  }
  // Reported in document order of the group's second member, so the answer
  // does not depend on the hash table's order.
  std::unordered_map<std::string, std::size_t> seen;
  for (const LcscSymbol& record : records) {
    const std::string key = record.reference + '\0' + std::to_string(record.unit);
    // Equality with 2 picks the group's second member, while by_identity, filled beforehand,
    // already lists the UUIDs of the whole group.
    if (++seen[key] == 2)
      return ambiguous("symbol " + record.reference + " unit " + std::to_string(record.unit), by_identity[key]);
  }
  return records;
}

CallToolResult enrichment_error_result(const Error& failure) {
  const auto* carried = failure.find<EnrichmentError>();
  const EnrichmentError error =
      carried ? *carried : EnrichmentError{EnrichmentError::Invalid{"schematic document", failure.message()}};
  return tool_error_result(ToolError::stale_target(error.subject(), error.reason()), error.message());
}

Error enrichment_error_from(std::string subject, const Error& error) {
  // The document error is looked for first so that its own message becomes the reason, without
  // whatever text the enclosing Error would show.
  const auto* document = error.find<sexp::SexpError>();
  return Error::of(
      EnrichmentError{EnrichmentError::Invalid{std::move(subject), document ? document->message() : error.message()}});
}

}  // namespace tolvane::core::integration

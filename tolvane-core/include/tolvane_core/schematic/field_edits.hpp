// Edits of a component's fields on the saved text itself: the values of its
// properties, the place and visibility of a field's text, and the designator
// inside its instance records. A component's units are found by the exact
// text of their Reference property as the file holds it (escaped), and every
// edit is a byte-range edit of the text as read, so every other byte stays.
// Nothing here reads or writes a file; a failure leaves the text unchanged
// and is a message the caller reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::schematic {
struct SchematicSymbol;
struct SymbolProperty;
}  // namespace tolvane::schematic

namespace tolvane::core {

// The text as it stands between the quotes of a KiCad string: backslash,
// double quote, line feed, carriage return and tab each written as a
// backslash followed by the character itself, n, r or t.
std::string quote_sexp_text(std::string_view text);

// The offset of the quote that closes the string whose text starts at
// `after_open`; a backslash makes the next character ordinary.
std::optional<std::size_t> find_closing_quote(std::string_view text, std::size_t after_open);

// The blocks of the placed units that carry the Reference, in text order,
// each once: the innermost (symbol ...) list around each
// (property "Reference" "<reference>" whose text holds "(lib_id " (library
// definitions carry a Reference too, but no lib_id). The reference is
// searched for escaped, as the edits write it.
std::vector<sexp::Span> symbol_spans_by_reference(std::string_view text, std::string_view reference);
inline std::vector<sexp::Span> placed_symbol_spans(std::string_view text, std::string_view reference) {
  return symbol_spans_by_reference(text, reference);
}

struct PropertyEdit {
  std::string text;
  std::size_t replaced = 0;
  std::size_t added = 0;
};

// Sets the property on every unit of the component. A unit without it fails
// the edit, or, with `create`, gets a new hidden property at the unit's
// position, indented as the unit's first property and with the file's line
// break.
Result<PropertyEdit> edit_symbol_properties_text(std::string_view text, std::string_view reference,
                                                 std::string_view name, std::string_view value,
                                                 bool create);
// What of a sheet's text decides how an edit writes into it: its line
// break, and its format version (whose KiCad hides and numbers a field in
// its own way).
struct SheetForm {
  std::string_view line_break;
  std::optional<std::uint32_t> version;
};
// The form of a sheet's whole text: CR LF when it holds one anywhere, else
// LF, and the version of its header.
SheetForm sheet_form(std::string_view sheet_text);
// The same with the form of the sheet given: a caller that edits one unit's
// text at a time passes the form of the whole sheet.
Result<PropertyEdit> edit_symbol_properties_text(std::string_view text, std::string_view reference,
                                                 std::string_view name, std::string_view value,
                                                 bool create, const SheetForm& form);

// One requested placement of a field's text: absolute sheet millimetres and
// degrees; what is absent stays as it is.
struct FieldPlacement {
  std::string field;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> rotation;
  std::optional<bool> hidden;
  friend bool operator==(const FieldPlacement&, const FieldPlacement&) = default;
};

struct FieldPlacementEdit {
  std::string text;
  std::size_t changed = 0;  // units
};

struct FieldPlacementFailure {
  std::string message;
  // True when there was nothing to edit (no such symbol, unit or field);
  // false when the text cannot be edited safely.
  bool missing = false;
};

// Moves, turns, hides or shows the field on every unit, or on the unit
// given. An (at ...) with other than two or three numbers is refused.
std::expected<FieldPlacementEdit, FieldPlacementFailure> edit_field_placement_text(
    std::string_view text, std::string_view reference, const FieldPlacement& placement,
    std::optional<std::uint32_t> unit);
// The same for a text cut from a sheet of the form given.
std::expected<FieldPlacementEdit, FieldPlacementFailure> edit_field_placement_text(
    std::string_view text, std::string_view reference, const FieldPlacement& placement,
    std::optional<std::uint32_t> unit, const SheetForm& form);

struct InstanceRename {
  std::string text;
  std::size_t replaced = 0;
};

// After the Reference property became `new_reference`: every
// (reference "<old>") inside the instance records of the units that now
// carry the new Reference is rewritten, so that the netlist follows. With
// `shown_reference`, the units are those that carry it instead: on a sheet
// used more than once, another use's reference is renamed in its instance
// record alone.
Result<InstanceRename> rename_instance_references(
    std::string_view text, std::string_view old_reference, std::string_view new_reference,
    std::optional<std::string_view> shown_reference = std::nullopt);

// A component's units cut out of the sheet's text, for the edits above at
// the cost of the units' bytes instead of the sheet's: each unit after a line
// break of the sheet and its own indentation, in text order. Each edit above
// makes of the excerpt what it makes of the whole text (the same answers, the
// same units' bytes) when it searches for one of `references` and no
// Reference property holding it stands outside the units: it changes only
// bytes inside the units, and the bytes outside them hold no unit to find.
struct UnitsExcerpt {
  std::string text;
  std::vector<sexp::Span> spans;  // the units in the sheet's text, in text order
  std::vector<std::size_t> lead;  // the bytes of the excerpt before each unit
};
// None when the units overlap, one of them does not stand at the start of a
// line after its indentation alone, or a Reference property holding one of
// the references stands outside them.
std::optional<UnitsExcerpt> units_excerpt(std::string_view text, std::vector<sexp::Span> units,
                                          const std::vector<std::string>& references);
// The sheet's text with each unit as the edits left it in `edited`, the
// excerpt after them; none when they changed the excerpt outside its units.
std::optional<std::string> sheet_with_units(std::string_view text, const UnitsExcerpt& excerpt,
                                            std::string_view edited);

// ---- model-level helpers of the field tools ----

// Makes the property's first (at ...) read (at x y angle), numbers written by
// format_coord; false when exactly that was already there.
bool set_property_at(schematic::SymbolProperty& property, double x, double y, double angle);

}  // namespace tolvane::core

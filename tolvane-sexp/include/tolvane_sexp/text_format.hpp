// Small text routines shared by the writers of KiCad text, JSON snippets and
// SQL patterns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvane::sexp {

// A copy of the text with a backslash in front of every `c`. Quoting an
// S-expression string takes two calls, backslash first, then double quote.
std::string escape_with_backslash(std::string_view text, char c);

// The text placed between double quotes in KiCad text: backslashes doubled,
// then double quotes escaped, so the parser reads back exactly `text`.
std::string quote_sexp_string(std::string_view text);

// Nanometres as a millimetre number, exactly: no rounding, no trailing
// zeros, no trailing point ("1.5", "-0.000001", "0").
std::string format_nm_as_mm(std::int64_t nm);

// A schematic coordinate as KiCad text: the one writer of numbers
// (value_ranges.hpp) at the schematic's resolution, rounded to four decimals
// (halves away from zero, negative zero made zero), then the shortest decimal
// that reads back as the same double, never with an exponent ("100", "2.54",
// "1.2346"). Non-finite values are written as 0: KiCad cannot read them back.
std::string format_coord(double value);
// A schematic point as the messages give it: "(x, y)", each by format_coord.
std::string point_text(double x, double y);

// The shortest decimal that reads back as the same double, without rounding
// and without an exponent ("2.54", "-5.08", "0"; negative zero is "0"): for
// messages. A number written into KiCad text goes through the one writer of
// value_ranges.hpp, which rounds it to the file's resolution.
std::string shortest_decimal(double value);

// Exactly `decimals` places ("-6.3500", "0.50", "2.00"); a value that rounds
// to zero has no minus sign.
std::string fixed_decimals(double value, int decimals);

// A label, pin or net text as KiCad reads it: KiCad stores the characters that
// mean something in a net name as brace words ("VPP{slash}MCLR" is the net
// VPP/MCLR): {slash} {backslash} {dblquote} {quote} {lt} {gt} {bar} {comma}
// {colon} {space} {dollar} {tab} {return} {brace}. Markup stays as written:
// a group after ~ ^ _ or $ (overbar, super- and subscript, variables), and a
// brace word KiCad does not know.
std::string unescape_kicad_text(std::string_view text);

// A symbol's name as KiCad stores it in a library: the characters its
// library ids cannot hold written as the brace words its symbol editor writes
// (a backslash as {backslash}, < as {lt}, > as {gt}, : as {colon}, a double
// quote as {dblquote}). KiCad refuses a whole library that holds one of them
// bare, and shows the name with the words read back. All else stays.
std::string escape_kicad_library_name(std::string_view name);

}  // namespace tolvane::sexp

// query_components: the parts of the whole design that match a query,
// counted, or grouped into BOM lines a page at a time; and the amount reader
// its value filter rests on.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <tuple>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/queries.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Case matters only where it changes the size: M is mega and m is milli. R counts as a factor of
// one so that "4R7" takes the same path as "4k7". An empty result means the letter is no
// multiplier, and parse_amount then reads it as part of the unit.
std::optional<double> multiplier_of(char32_t c) {
  switch (c) {
    case U'G': return 1e9;
    case U'K':
    case U'k': return 1e3;
    case U'M': return 1e6;
    case U'm': return 1e-3;
    case U'U':
    case U'u':
    case U'\u00B5':
    case U'\u03BC': return 1e-6;
    case U'N':
    case U'n': return 1e-9;
    case U'P':
    case U'p': return 1e-12;
    case U'R':
    case U'r': return 1.0;
    default: return std::nullopt;
  }
}

std::optional<double> read_decimal(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // The fixed format takes no exponent. A number with two points, such as "1.2.3", stops at the
  // second one and is refused by the end test.
  auto [at, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

std::vector<std::string_view> amount_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // Commas are trimmed only from the ends, because one inside a token may be a decimal comma:
  // "4,7k, 1%" gives "4,7k" and "1%". Empty tokens are dropped, so parse_amounts may read the
  // first character of each without a check.
  auto close = [&](std::size_t end) {
    std::string_view token = text.substr(start, end - start);
    while (token.starts_with(',')) token.remove_prefix(1);
    while (token.ends_with(',')) token.remove_suffix(1);
    if (!token.empty()) tokens.push_back(token);
  };
  // The loop has no step of its own and relies on decode_utf8 to move i forward, even over bytes
  // it can't decode. The position is saved beforehand so that a token ends before its separator
  // and the next starts after it.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    char32_t cp = 0;
    const bool decoded = text::decode_utf8(text, i, cp);
    if (decoded && (is_white_space(cp) || cp == '(' || cp == ')' || cp == '/' || cp == ';' || cp == '_')) {
      close(at);
      start = i;
    }
  }
  close(text.size());
  return tokens;
}

// ---- the BOM grouping ----

struct BomGroupKey {
  // Parts that agree in all four fields share one BOM line. Fitted and unfitted parts therefore
  // never mix, and a part without a footprint stays apart from one that has it.
  std::string value;
  std::optional<std::string> footprint;
  std::map<std::string, std::string> part_numbers;
  bool dnp = false;
  // Gives std::map its order; a field left out of this comparison would merge parts that differ in
  // it.
  friend bool operator<(const BomGroupKey& a, const BomGroupKey& b) {
    return std::tie(a.value, a.footprint, a.part_numbers, a.dnp) <
           std::tie(b.value, b.footprint, b.part_numbers, b.dnp);
  }
};

struct ComponentCriteria {
  // A filter that is not set lets every part through. The texts marked as lowercased must be
  // stored that way, since the tests convert only the part's side.
  std::optional<bool> has_part_number;
  bool bom = false;
  std::optional<std::string> variant;
  std::optional<std::string> sheet;
  std::optional<std::string> reference;
  std::optional<std::string> value;  // lowercased
  std::optional<std::string> footprint;  // lowercased
  std::optional<std::string> text;  // lowercased
  // The value query's first amount, when it has one and no '*'.
  std::optional<double> amount;
};

bool value_matches(const ComponentCriteria& c, const std::string& value) {
  // Once the query holds an amount, amounts alone decide and the text is not tried: "0.1uF" finds
  // a part valued "100nF". Without an amount, the value query must be set, as it is read here
  // unchecked.
  if (c.amount) {
    for (double a : parse_amounts(value))
      if (amounts_match(a, *c.amount)) return true;
    return false;
  }
  return text_matches_pattern(cli::unicode_lower(value), *c.value);
}

bool text_matches(const DesignPart& part, const std::string& value, const std::string& needle) {
  // A plain search for the needle, so a "*" in it has no special meaning here, unlike in the value
  // and footprint filters.
  if (cli::unicode_lower(value).find(needle) != std::string::npos) return true;
  if (part.description && cli::unicode_lower(*part.description).find(needle) != std::string::npos) return true;
  for (const auto& [name, field] : part.fields)
    if (cli::unicode_lower(field).find(needle) != std::string::npos) return true;
  return false;
}

bool part_matches(const ComponentCriteria& c, const DesignPart& part, const std::string& value,
                  const std::map<std::string, std::string>& part_numbers, bool dnp) {
  // All filters that are set must pass. The value, part numbers and DNP state come from the
  // caller, so they are the same ones that later form the group key.
  if (c.reference && !name_matches_query(part.reference, *c.reference)) return false;
  if (c.value && !value_matches(c, value)) return false;
  if (c.footprint) {
    // A part with no footprint can't satisfy a footprint filter, not even a bare "*".
    if (!part.footprint) return false;
    if (!text_matches_pattern(cli::unicode_lower(*part.footprint), *c.footprint)) return false;
  }
  if (c.text && !text_matches(part, value, *c.text)) return false;
  // Equality means a mismatch here: the part has no numbers while they are wanted (true == true),
  // or has some while they are not (false == false).
  if (c.has_part_number && part_numbers.empty() == *c.has_part_number) return false;
  if (c.bom && (part.exclude_from_bom || dnp)) return false;
  if (c.sheet && !part_on_sheet(part, *c.sheet)) return false;
  return true;
}

std::optional<std::string_view> variant_view(const std::optional<std::string>& variant) {
  if (!variant) return std::nullopt;
  // The view points into the given optional's string, which has to outlive it; select_components
  // keeps that string in its criteria until it returns.
  return std::string_view(*variant);
}

}  // namespace

// ---- amounts ----

std::optional<double> parse_amount(std::string_view word) {
  std::size_t run = 0;
  while (run < word.size() && (is_ascii_digit(word[run]) || word[run] == '.' || word[run] == ',')) ++run;
  if (run == 0) return std::nullopt;
  std::string_view number = word.substr(0, run);
  // A separator must have digits after it, so "10." is refused.
  if (number.back() == '.' || number.back() == ',') return std::nullopt;
  // A leading zero is allowed only before a separator or alone. This keeps a size code such as
  // "0603" from being read as 603, while "0.1" and the "0" of "0R1" pass.
  if (number.size() > 1 && number[0] == '0' && number[1] != '.' && number[1] != ',') return std::nullopt;

  double multiplier = 1.0;
  std::size_t at = run;
  std::string_view inner;
  if (at < word.size()) {
    std::size_t next = at;
    char32_t cp = 0;
    if (text::decode_utf8(word, next, cp)) {
      // If the letter is no multiplier, the position stays put and the letter is judged as a unit:
      // the F of "10F" is still there for the unit test.
      if (auto m = multiplier_of(cp)) {
        multiplier = *m;
        at = next;
        std::size_t digits = at;
        while (digits < word.size() && is_ascii_digit(word[digits])) ++digits;
        // Digits after the multiplier are the fraction, so "4k7" is 4.7 times 1000. More than
        // three of them point to a part name instead: "1N4148" would otherwise be read as
        // 1.4148e-9.
        inner = word.substr(at, digits - at);
        if (inner.size() > 3) return std::nullopt;
        at = digits;
      }
    }
  }
  // The rest must be a known unit or nothing. This turns away "16V" and "1%", and also "5mm",
  // whose first m is taken as milli and leaves a second one over.
  const std::string unit = cli::unicode_lower(word.substr(at));
  if (!unit.empty() && unit != "f" && unit != "h" && unit != "\u03c9" && unit != "ohm" && unit != "ohms")
    return std::nullopt;

  std::string decimal(number);
  if (!inner.empty()) {
    // Two fractions contradict each other, so "4.7k3" is refused.
    if (decimal.find_first_of(".,") != std::string::npos) return std::nullopt;
    decimal += '.';
    decimal += inner;
  }
  // A comma is a decimal comma, not a thousands separator: "4,7k" gives 4700.
  std::replace(decimal.begin(), decimal.end(), ',', '.');
  auto value = read_decimal(decimal);
  if (!value) return std::nullopt;
  return *value * multiplier;
}

std::vector<double> parse_amounts(std::string_view text) {
  const std::vector<std::string_view> tokens = amount_tokens(text);
  std::vector<double> amounts;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Joins a number with the unit after it, as in "10 k". A "1" put before the next token shows
    // whether it reads as a unit, and one that starts with a digit stays a separate amount.
    if (i + 1 < tokens.size() && !is_ascii_digit(tokens[i + 1].front()) &&
        parse_amount("1" + std::string(tokens[i + 1]))) {
      if (auto joined = parse_amount(std::string(tokens[i]) + std::string(tokens[i + 1]))) {
        amounts.push_back(*joined);
        // The unit token is not skipped. Since a letter unit has no digits in front, the next
        // round finds no amount in it.
        continue;
      }
    }
    if (auto alone = parse_amount(tokens[i])) amounts.push_back(*alone);
  }
  return amounts;
}

// The tolerance is relative, because the same amount written in two ways may differ in its last
// bits: 0.1 times 1e-6 against 100 times 1e-9. Zero matches only zero.
bool amounts_match(double a, double b) { return std::abs(a - b) <= std::max(std::abs(a), std::abs(b)) * 1e-9; }

// ---- parts ----

std::map<std::string, std::string> part_numbers_of(const DesignPart& part) {
  // A map keeps the fields sorted by name, so two parts with the same numbers get equal group keys
  // whatever order their fields are in.
  std::map<std::string, std::string> numbers;
  for (const auto& [name, value] : part.fields)
    if (is_part_number_field(name, value)) numbers.emplace(name, value);
  return numbers;
}

std::map<std::string, std::string> listed_fields_of(const DesignPart& part) {
  const auto numbers = part_numbers_of(part);
  std::set<std::string> reported;
  // is_reported_field is given the names already picked as part numbers along with each field, so
  // both lists rest on the same choice.
  for (const auto& [name, value] : numbers) reported.insert(name);
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : part.fields)
    if (is_reported_field(name, value, reported)) fields.emplace(name, value);
  return fields;
}

Result<ComponentSelection> select_components(const DesignGraph& graph, const ComponentQuery& query) {
  ComponentCriteria c;
  c.has_part_number = query.has_part_number;
  c.bom = query.bom;
  TOLVANE_ASSIGN_OR_RETURN(c.variant, check_design_variant(graph, query.variant));
  c.sheet = query.sheet;
  c.reference = query.reference;
  const auto& value = query.value;
  if (value) c.value = cli::unicode_lower(*value);
  if (query.footprint) c.footprint = cli::unicode_lower(*query.footprint);
  if (query.text) c.text = cli::unicode_lower(*query.text);
  // A "*" makes the query a text pattern, so no amount is read from it. Otherwise only the first
  // amount counts: "10k 5k" looks for 10k.
  if (value && value->find('*') == std::string::npos) {
    auto amounts = parse_amounts(*value);
    if (!amounts.empty()) c.amount = amounts.front();
  }

  if (c.sheet) {
    auto on_sheet = [&](const DesignPart& part) { return part_on_sheet(part, *c.sheet); };
    // A sheet that holds no part at all is refused as an error. An empty selection would look the
    // same as a sheet whose parts fail the other filters.
    if (std::none_of(graph.parts.begin(), graph.parts.end(), on_sheet) &&
        std::none_of(graph.off_board_parts.begin(), graph.off_board_parts.end(), on_sheet))
      return std::unexpected(sheet_not_in_any_part(*c.sheet, graph));
  }

  ComponentSelection selection;
  selection.variant = c.variant;
  const auto in_variant = variant_view(c.variant);
  std::map<BomGroupKey, std::vector<std::string>> groups;
  auto visit = [&](const DesignPart& part) {
    const std::string& value = sexp::netlist_component_value(part, in_variant);
    auto numbers = part_numbers_of(part);
    const bool dnp = sexp::netlist_component_dnp(part, in_variant);
    if (!part_matches(c, part, value, numbers, dnp)) return;
    ++selection.matches;
    // Must come before the group key is built, which moves the numbers out and leaves nothing
    // reliable to test.
    if (!numbers.empty()) ++selection.with_part_number;
    ++selection.by_prefix[std::string(reference_prefix(part.reference))];
    std::optional<std::string> footprint;
    // A blank footprint is treated as none, so such parts share a line with those that have no
    // footprint field.
    if (part.footprint && !text::trim_unicode(*part.footprint).empty()) footprint = *part.footprint;
    groups[BomGroupKey{value, std::move(footprint), std::move(numbers), dnp}].push_back(part.reference);
  };
  for (const auto& part : graph.parts) visit(part);
  for (const auto& part : graph.off_board_parts) visit(part);

  ComponentLineColumns& columns = selection.columns;
  std::set<std::string> part_number_names;
  for (const auto& part : graph.off_board_parts) columns.off_board_references.insert(part.reference);
  struct Line {
    ComponentLine line;
    // Points at a string inside the line's own references. Moving a line, as the sort does, hands
    // over the vector's buffer, so the pointer stays valid; adding a reference later could break
    // it.
    const std::string* least = nullptr;
  };
  std::vector<Line> lines;
  lines.reserve(groups.size());
  for (auto& [key, references] : groups) {
    if (key.dnp) columns.dnp = true;
    // The set holds every off-board reference of the design, but the column is turned on only when
    // a listed line contains one.
    for (const auto& reference : references)
      if (columns.off_board_references.contains(reference)) columns.off_board = true;
    for (const auto& [name, number] : key.part_numbers) part_number_names.insert(name);
    Line line{ComponentLine{references, key.value, key.footprint, key.dnp, key.part_numbers}, nullptr};
    lines.push_back(std::move(line));
  }
  // A group exists only because a part was added to it, so the references are not empty and the
  // smallest one can be read without a check.
  for (auto& line : lines)
    line.least = &*std::min_element(line.line.references.begin(), line.line.references.end(),
                                    [](const std::string& a, const std::string& b) { return natural_reference_less(a, b); });
  // Lines are ordered by their smallest reference. Where two compare equal, the stable sort keeps
  // the order of the group keys, so the result is the same on every run.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return natural_reference_less(*a.least, *b.least); });
  // The names come from a set, so the columns are sorted, free of duplicates and limited to fields
  // of the parts that matched.
  columns.part_number_columns.assign(part_number_names.begin(), part_number_names.end());
  selection.lines.reserve(lines.size());
  for (auto& line : lines) selection.lines.push_back(std::move(line.line));
  return selection;
}

}  // namespace tolvane::core

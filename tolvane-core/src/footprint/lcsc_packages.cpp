/*
 * Translates a KiCad footprint name into the package names that LCSC may use for it, together with
 * the rule that produced them. The rules run from specific to general: chip sizes, a table of
 * fixed names, then names composed from family, pin count and body size. The first rule that
 * matches decides, and its names are returned in table order. Text that fits no rule is passed
 * through as an LCSC name, unless it carries a library prefix.
 */
#include "tolvane_core/footprint/lcsc_packages.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>

#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

// One row of equivalents: a name equal to any key yields all the names, in the order listed.
struct NamedPackage {
  std::initializer_list<std::string_view> keys;
  std::initializer_list<std::string_view> names;
};

// KiCad footprint names (after the library prefix) of packages LCSC does not
// describe by pin count and body size, with every LCSC spelling seen for them.
const NamedPackage kNamedPackages[] = {
    {{"SOT-23", "SOT-23-3"},
     {"SOT-23", "SOT-23-3", "SOT-23-3L", "SOT-23(TO-236)", "SOT-23(TO-236AB)", "TO-236-3(SOT-23-3)",
      "SOT-23-3(TO-236-3)"}},
    {{"SOT-23-5"}, {"SOT-23-5", "SOT-23-5L"}},
    {{"SOT-23-6"}, {"SOT-23-6", "SOT-23-6L"}},
    {{"SOT-23-8"}, {"SOT-23-8"}},
    {{"TSOT-23"}, {"TSOT-23", "TSOT-23-3", "TSOT-23-3L"}},
    {{"TSOT-23-5"}, {"TSOT-23-5", "TSOT-23-5L"}},
    {{"TSOT-23-6"}, {"TSOT-23-6", "TSOT-23-6L"}},
    {{"TSOT-23-8"}, {"TSOT-23-8", "TSOT-23-8L"}},
    {{"SOT-223", "SOT-223-3_TabPin2"}, {"SOT-223", "SOT-223-3", "SOT-223-3L"}},
    {{"SOT-89-3"}, {"SOT-89", "SOT-89-3", "SOT-89-3L"}},
    {{"SOT-89-5"}, {"SOT-89-5", "SOT-89-5L"}},
    {{"SOT-323_SC-70"},
     {"SOT-323", "SOT-323-3", "SOT-323-3L", "SOT-323(SC-70)", "SC-70(SOT-323)", "SC-70", "SC-70-3"}},
    {{"SOT-353_SC-70-5"}, {"SOT-353", "SOT-353-5", "SC-70-5", "SC-70-5L"}},
    {{"SOT-363_SC-70-6"},
     {"SOT-363", "SOT-363-6", "SOT-363-6L", "SC-70-6", "SC-70-6L", "SC-70-6(SOT-363)", "SOT-363(SC-70-6)"}},
    {{"SOT-523"}, {"SOT-523", "SOT-523-3", "SOT-523(SC-75)", "SC-75(SOT-523)"}},
    {{"SOT-563"}, {"SOT-563", "SOT-563-6", "SOT-563(SOT-666)"}},
    {{"D_SOD-123"}, {"SOD-123"}},
    {{"D_SOD-123F"}, {"SOD-123F", "SOD-123FL"}},
    {{"D_SOD-323"}, {"SOD-323", "SOD-323(SC-76)", "SC-76(SOD-323)"}},
    {{"D_SOD-323F"}, {"SOD-323F", "SOD-323FL"}},
    {{"D_SOD-523"}, {"SOD-523", "SOD-523(SC-79)", "SC-79(SOD-523)"}},
    {{"D_SOD-923"}, {"SOD-923"}},
    {{"D_SMA"}, {"SMA", "SMA(DO-214AC)", "DO-214AC(SMA)", "SMA,DO-214AC"}},
    {{"D_SMB"},
     {"SMB", "SMB(DO-214AA)", "DO-214AA(SMB)", "DO214AA(SMB)", "SMB,DO-214AA", "SMB (DO-214AA)",
      "DO-214AA (SMB)"}},
    {{"D_SMC"}, {"SMC", "SMC(DO-214AB)", "DO-214AB(SMC)", "SMC(DO214AB)"}},
    {{"D_MiniMELF"},
     {"MiniMELF", "MiniMELF(SOD-80)", "MiniMELF(SOD-80C)", "MiniMELF(LL-34)", "LL-34(Mini-MELF)"}},
    {{"D_MELF"}, {"MELF", "MELF(DO-213AB)", "DO-213AB(MELF)"}},
};

// Compared with the whole text before the first underscore, so "LED" is not taken for "L".
constexpr std::array<std::string_view, 6> kChipPrefixes = {"R", "C", "L", "D", "LED", "Fuse"};

// Gull-wing packages: LCSC names them by body width, which KiCad's name gives
// as the first number of its size segment. Widths compare as text.
struct GullWing {
  // Must equal the pad state of the footprint name, so a package with an exposed pad never gets
  // the names of one without.
  bool exposed_pad;
  std::initializer_list<std::string_view> families;
  std::initializer_list<std::string_view> widths;
  std::initializer_list<std::string_view> patterns;  // '#' stands for the pin count
};

// Families recur with different widths, and the width picks the row: SOIC at 3.9 gives the 150mil
// names, at 7.5 the 300mil ones. As widths are compared as text, 5.3 and 5.28 need separate
// entries.
const GullWing kGullWings[] = {
    {true, {"SOIC", "SOP"}, {"3.9"}, {"SOIC-#-EP", "SOP-#-EP", "ESOP-#"}},
    {true, {"TSSOP", "HTSSOP"}, {"4.4"}, {"TSSOP-#-EP", "HTSSOP-#-EP", "HTSSOP-#"}},
    {true, {"MSOP"}, {"3"}, {"MSOP-#-EP"}},
    {false, {"SOIC", "SOP"}, {"3.9"}, {"SOIC-#", "SOIC-#-150mil", "SOP-#", "SOP-#-150mil"}},
    {false, {"SOIC", "SOP"}, {"5.3", "5.28"}, {"SOIC-#-208mil", "SOP-#-208mil"}},
    {false, {"SOIC", "SOP"}, {"7.5"}, {"SOIC-#-300mil", "SOIC-#W", "SOIC-#-WB", "SOP-#-300mil"}},
    {false, {"MSOP"}, {"3"}, {"MSOP-#", "MSOP-#-3mm"}},
    {false, {"SSOP"}, {"5.3"}, {"SSOP-#", "SSOP-#-208mil"}},
    {false, {"TSSOP"}, {"4.4"}, {"TSSOP-#", "TSSOP-#-175mil", "TSSOP-#-173mil", "TSSOP-#-4.4mm"}},
};

// Families treated as interchangeable: a name from one of them produces candidates for every
// family in its group.
struct BodySizeGroup {
  bool qfp;  // LCSC writes no plain name for an exposed-pad QFP
  std::initializer_list<std::string_view> families;
};

const BodySizeGroup kBodySizeGroups[] = {
    {true, {"LQFP", "TQFP", "LFQFP"}},
    {false,
     {"QFN", "VQFN", "WQFN", "UQFN", "TQFN", "HVQFN", "HWQFN", "LQFN", "VFQFN", "XQFN", "UFQFPN", "VFQFPN"}},
    {false,
     {"DFN", "WDFN", "UDFN", "VDFN", "TDFN", "XDFN", "SON", "VSON", "WSON", "USON", "XSON", "TSON", "HVSON",
      "UFDFPN"}},
};

bool contains(std::initializer_list<std::string_view> list, std::string_view item) {
  for (auto entry : list)
    if (entry == item) return true;
  return false;
}

// Also true for an empty string, so callers check for emptiness or a fixed length themselves.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_point(char c) { return is_digit(c) || c == '.'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

// Without an underscore the whole name is returned, because find gives npos and substr then runs
// to the end.
std::string_view segment_one(std::string_view name) { return name.substr(0, name.find('_')); }

// Returns the text between the first and second underscore, or up to the end if there is no
// second. Nothing means there is no underscore at all.
std::optional<std::string_view> segment_two(std::string_view name) {
  auto first = name.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = name.substr(first + 1);
  return rest.substr(0, rest.find('_'));
}

// Takes the imperial size code from a chip name: "R_0603_1608Metric" gives "0603". The code must
// be four or five digits, the longer form covering sizes such as 01005.
std::optional<PackageMatch> chip_imperial(std::string_view name) {
  auto second = segment_two(name);
  if (!second) return std::nullopt;
  bool prefix = false;
  for (auto p : kChipPrefixes) prefix = prefix || p == segment_one(name);
  if (!prefix || (second->size() != 4 && second->size() != 5) || !all_of(*second, is_digit)) return std::nullopt;
  return PackageMatch{{std::string(*second)}, PackageRule::chip_imperial};
}

// Drops one hand-soldering suffix, in either capitalisation, and then needs an exact key:
// "SOT-23_Handsoldering" is looked up as "SOT-23". Any other suffix prevents a match.
std::optional<PackageMatch> named_package(std::string_view name) {
  for (std::string_view suffix : {"_Handsoldering", "_HandSoldering"}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  for (const auto& row : kNamedPackages) {
    if (!contains(row.keys, name)) continue;
    PackageMatch match{{}, PackageRule::named_package};
    for (auto n : row.names) match.names.emplace_back(n);
    return match;
  }
  return std::nullopt;
}

// The pin piece: trailing W's (KiCad's wide-body mark) dropped, an optional
// '+', then an unsigned 32-bit decimal number.
std::optional<std::uint32_t> pin_count(std::string_view piece) {
  while (!piece.empty() && piece.back() == 'W') piece.remove_suffix(1);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || !all_of(piece, is_digit)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // An overflow is reported through `ec`, so 4294967296 gives nothing instead of a wrapped number.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Fills in the pin count: "SOIC-#-150mil" with 8 pins becomes "SOIC-8-150mil".
std::string with_pins(std::string_view pattern, const std::string& pins) {
  std::string out;
  for (char c : pattern) {
    if (c == '#') out += pins;
    else out += c;
  }
  return out;
}

// Handles names such as "SOIC-8-1EP_3.9x4.9mm_P1.27mm". The second segment gives width 3.9 and
// length 4.9, and the first gives the family, 8 pins and an exposed pad, which leads to SOIC-8-EP,
// SOP-8-EP and ESOP-8. The segments after the second are ignored.
std::optional<PackageMatch> family_rule(std::string_view name) {
  auto second = segment_two(name);
  if (!second || second->size() < 2 || !second->ends_with("mm")) return std::nullopt;
  std::string_view size = second->substr(0, second->size() - 2);
  auto x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  std::string_view width = size.substr(0, x), length = size.substr(x + 1);
  // The split is at the first x, so a third dimension ends up in `length` and fails here, as in
  // "3x3x1mm".
  if (width.empty() || length.empty() || !all_of(width, is_digit_or_point) || !all_of(length, is_digit_or_point))
    return std::nullopt;

  std::vector<std::string_view> pieces;
  std::string_view first = segment_one(name);
  // Splits at every dash and always yields at least one piece; a trailing dash gives an empty last
  // piece, which the checks below reject.
  for (std::size_t start = 0;;) {
    auto dash = first.find('-', start);
    pieces.push_back(first.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() < 2 || pieces.size() > 3) return std::nullopt;
  std::string_view family = pieces[0];
  if (family.empty() || !all_of(family, is_capital)) return std::nullopt;
  auto pins = pin_count(pieces[1]);
  if (!pins) return std::nullopt;
  // The only third piece accepted is "1EP", so its presence alone stands for an exposed pad from
  // here on.
  if (pieces.size() == 3 && pieces[2] != "1EP") return std::nullopt;
  const bool exposed_pad = pieces.size() == 3;
  // Printed from the parsed number, which drops a leading plus, leading zeros and the trailing W.
  const std::string p = std::to_string(*pins);

  // No gull-wing family appears in the body size groups, so a SOIC with an unlisted width falls
  // through both loops and gives nothing.
  for (const auto& line : kGullWings) {
    if (line.exposed_pad != exposed_pad || !contains(line.families, family) || !contains(line.widths, width)) continue;
    PackageMatch match{{}, PackageRule::gull_wing};
    for (auto pattern : line.patterns) match.names.push_back(with_pins(pattern, p));
    return match;
  }
  for (const auto& group : kBodySizeGroups) {
    if (!contains(group.families, family)) continue;
    std::vector<std::string> sizes = {std::string(width) + "x" + std::string(length)};
    // Either side may be written first, so a 2x3 body is also tried as 3x2. A square body needs
    // only one form.
    if (width != length) sizes.push_back(std::string(length) + "x" + std::string(width));
    PackageMatch match{{}, PackageRule::body_size};
    for (auto member : group.families) {
      for (const auto& s : sizes) {
        // With an exposed pad, non-QFP families get both the plain and the -EP name, while QFP
        // families get only the latter. "QFN-16-1EP_3x3mm" gives 24 names, two for each of the 12
        // families, beginning with QFN-16(3x3) and QFN-16-EP(3x3).
        if (!(group.qfp && exposed_pad)) match.names.push_back(std::string(member) + "-" + p + "(" + s + ")");
        if (exposed_pad) match.names.push_back(std::string(member) + "-" + p + "-EP(" + s + ")");
      }
    }
    return match;
  }
  return std::nullopt;
}

}  // namespace

const char* package_rule_text(PackageRule rule) {
  switch (rule) {
    case PackageRule::chip_imperial: return "chip_imperial";
    case PackageRule::named_package: return "named_package";
    case PackageRule::gull_wing: return "gull_wing";
    case PackageRule::body_size: return "body_size";
    case PackageRule::lcsc_name: return "lcsc_name";
  }
  return "lcsc_name";
}

// Accepts a full identifier such as "Package_SO:SOIC-8_3.9x4.9mm_P1.27mm", a bare footprint name,
// or a package name as LCSC writes it. The part up to the first colon is cut off before the rules
// run, but its presence is remembered for the fallback.
std::optional<PackageMatch> lcsc_package_names(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode(text);
  const auto colon = trimmed.find(':');
  const bool identifier = colon != std::string_view::npos;
  const std::string_view name = identifier ? trimmed.substr(colon + 1) : trimmed;
  if (name.find('_') != std::string_view::npos) {
    if (auto m = chip_imperial(name)) return m;
  }
  // Bare text goes through the rules too, so a plain "SOT-23" widens to all seven spellings in its
  // row.
  if (auto m = named_package(name)) return m;
  if (auto m = family_rule(name)) return m;
  // A prefixed name that no rule knows is a KiCad identifier and not something LCSC would use, so
  // it gives nothing. Bare text such as "0603" is returned unchanged as the only candidate.
  if (name.empty() || identifier) return std::nullopt;
  return PackageMatch{{std::string(trimmed)}, PackageRule::lcsc_name};
}

}  // namespace tolvane::core

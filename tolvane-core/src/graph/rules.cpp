// The shared selection and field rules, reference texts and board look-ups
// of the design-graph tools.
#include <algorithm>
#include <array>
#include <limits>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

// Stands in for a missing number when sorting, which puts "R?" behind the numbered R references.
// It is also the largest number split_reference accepts.
constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank_or_tilde(std::string_view value) {
  std::string_view trimmed = text::trim_unicode(value);
  return trimmed.empty() || trimmed == "~";
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Works on the normalized name: "Mfr. Part #" becomes "mfrpart#", loses "#" and then "part", and
// is accepted as "mfr" with a suffix. At most one suffix is taken off.
bool part_number_name(std::string_view name) {
  const std::string n = normalize_field_name(name);
  if (is_one_of(n, {"mp", "pn", "mpn", "spn", "sku", "dig#", "partno", "partnum", "manufacturerpart"})) return true;
  std::string_view p = n;
  std::string_view suffix;
  for (std::string_view s : {"number", "num", "no", "pn", "#"}) {
    if (p.ends_with(s)) {
      suffix = s;
      p.remove_suffix(s.size());
      break;
    }
  }
  // Nothing but a suffix, as in "Number" or "#", doesn't say what is being numbered.
  if (p.empty()) return false;
  // These words are too general alone: "Part Number" passes, while "Vendor" names a firm and
  // "Vendor PN" is turned down as well.
  if (is_one_of(p, {"part", "vendor", "supplier"})) return !suffix.empty() && suffix != "pn";
  if (p.size() > 4 && p.ends_with("part")) p.remove_suffix(4);
  if (is_one_of(p, {"dk", "jlc", "lcsc", "jlcpcb", "mouser", "digikey"})) return true;
  // Unlike the names tested just above, these need a number suffix, since a bare "Manufacturer"
  // field holds a maker's name and not a part number.
  return !suffix.empty() &&
         is_one_of(p, {"rs", "mfr", "mfg", "tme", "manf", "arrow", "newark", "farnell", "manufacturer"});
}

}  // namespace

std::string_view reference_prefix(std::string_view reference) {
  std::size_t n = 0;
  while (n < reference.size() && is_ascii_letter(reference[n])) ++n;
  return reference.substr(0, n);
}

// Accepts only letters followed by a plain number: "R12" splits into "R" and 12, while "R", "12",
// "R?" and "R1A" give nothing. The prefix is a view into the argument, which has to outlive the
// result.
std::optional<ReferenceSplit> split_reference(std::string_view reference) {
  std::string_view prefix = reference_prefix(reference);
  std::string_view rest = reference.substr(prefix.size());
  // Ten digits are enough for the largest 32-bit number and can't overflow the 64-bit sum below.
  if (prefix.empty() || rest.empty() || rest.size() > 10) return std::nullopt;
  // "R01" would come out as the same number as "R1", and a range built from it would lose the
  // zero. "R0" itself is allowed.
  if (rest.size() > 1 && rest.front() == '0') return std::nullopt;
  std::uint64_t number = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > kNoNumber) return std::nullopt;
  return ReferenceSplit{prefix, static_cast<std::uint32_t>(number)};
}

// Orders by prefix, then by number, so R2 comes before R10. Equal numbers, and references without
// a usable one such as "R?" and "R01", fall back to the full text, so that only identical
// references compare as equal.
bool natural_reference_less(std::string_view a, std::string_view b) {
  std::string_view pa = reference_prefix(a);
  std::string_view pb = reference_prefix(b);
  if (pa != pb) return pa < pb;
  auto sa = split_reference(a);
  auto sb = split_reference(b);
  std::uint32_t na = sa ? sa->number : kNoNumber;
  std::uint32_t nb = sb ? sb->number : kNoNumber;
  if (na != nb) return na < nb;
  return a < b;
}

// Sorts the references and folds runs of consecutive numbers: R3, R1, R2, R6, R5 gives
// "R1-R3,R5,R6". A repeated reference doesn't follow itself by one, so it ends the run and is
// written again.
std::string reference_ranges_text(const std::vector<std::string>& references) {
  std::vector<std::string_view> sorted(references.begin(), references.end());
  std::stable_sort(sorted.begin(), sorted.end(), natural_reference_less);
  std::string out;
  auto write_run = [&](std::size_t first, std::size_t last) {
    auto put = [&](std::string_view item) {
      if (!out.empty()) out += ',';
      out += item;
    };
    // Only three or more make a range; a pair is written out as two items.
    if (last - first >= 2) {
      put(std::string(sorted[first]) + "-" + std::string(sorted[last]));
    } else {
      for (std::size_t i = first; i <= last; ++i) put(sorted[i]);
    }
  };
  std::size_t start = 0;
  // Goes one step past the end, where joins stays false, so that the last run is written too.
  for (std::size_t i = 1; i <= sorted.size(); ++i) {
    bool joins = false;
    if (i < sorted.size()) {
      auto before = split_reference(sorted[i - 1]);
      auto here = split_reference(sorted[i]);
      // The test against kNoNumber keeps the 32-bit sum from wrapping round to 0.
      joins = before && here && before->prefix == here->prefix && before->number != kNoNumber &&
              here->number == before->number + 1;
    }
    if (!joins) {
      write_run(start, i - 1);
      start = i;
    }
  }
  return sorted.empty() ? std::string() : out;
}

std::vector<std::string> drc_missing_section_note(const std::vector<std::string>& sections) {
  std::vector<std::string> notes;
  notes.reserve(sections.size());
  for (const auto& section : sections) notes.push_back("drc: this kicad-cli didn't report " + section);
  return notes;
}

// Only the board's names are unescaped, so the caller has to pass the net as "A/B", not as
// "A{slash}B".
bool board_has_net(const BoardFacts& facts, std::string_view net) {
  for (const auto& [name, copper] : facts.nets)
    if (unescape_netlist_slash(name) == net) return true;
  return false;
}

bool board_has_footprint(const BoardFacts& facts, std::string_view reference) {
  return std::any_of(facts.footprints.begin(), facts.footprints.end(),
                     [&](const BoardFootprint& footprint) { return footprint.reference == reference; });
}

// Folds spellings of one field name together by dropping white space and "-", ".", "/" and "_" and
// lowering the case: "Part_No." and "part no" both become "partno". "#" is kept, as
// part_number_name looks for it.
std::string normalize_field_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    char32_t cp = 0;
    // Bytes that aren't valid UTF-8 are copied unchanged. The loop counts on decode_utf8 moving i
    // forward in this case too, or it would never end.
    if (!text::decode_utf8(name, i, cp)) {
      out += name.substr(start, i - start);
      continue;
    }
    if (is_white_space(cp) || cp == '-' || cp == '.' || cp == '/' || cp == '_') continue;
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else {
      // One character at a time: its own lowercase mapping, never a
      // context-dependent one.
      out += cli::unicode_lower(name.substr(start, i - start));
    }
  }
  return out;
}

// Without "*" the pattern may stand anywhere in the text; with one, the text has to match from
// start to end, so "USB" finds "/USB_DP" but "USB*" doesn't. Case counts here, so callers lower
// both sides first.
bool text_matches_pattern(std::string_view text, std::string_view pattern) {
  if (pattern.find('*') == std::string_view::npos) return text.find(pattern) != std::string_view::npos;
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    std::size_t star = pattern.find('*', from);
    pieces.push_back(pattern.substr(from, star == std::string_view::npos ? std::string_view::npos : star - from));
    if (star == std::string_view::npos) break;
    from = star + 1;
  }
  if (!text.starts_with(pieces.front())) return false;
  std::string_view rest = text.substr(pieces.front().size());
  // Taking the leftmost hit for each middle piece leaves the most text for the pieces after it, so
  // no other position needs to be tried.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    std::size_t at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + pieces[i].size());
  }
  // Tested on what is left, not on the whole text, so the ends can't share characters: "ab*ba"
  // doesn't match "aba".
  return rest.ends_with(pieces.back());
}

// A query of letters alone is compared with the whole prefix: "r" takes R12 but not RN1. With a
// digit or other sign it has to equal the full name, and with "*" it is a pattern over the full
// name.
bool name_matches_query(std::string_view name, std::string_view query) {
  if (query.find('*') != std::string_view::npos)
    return text_matches_pattern(cli::unicode_lower(name), cli::unicode_lower(query));
  if (std::all_of(query.begin(), query.end(), is_ascii_letter))
    return text::equals_ignore_ascii_case(reference_prefix(name), query);
  return text::equals_ignore_ascii_case(name, query);
}

// The sheet may be given by its name path, with or without outer slashes, by its file as stored,
// or by the file name alone: "power.kicad_sch" finds "sheets/power.kicad_sch".
bool part_on_sheet(const DesignPart& part, std::string_view sheet) {
  if (text::equals_ignore_ascii_case(trim_slashes(part.sheet_names), trim_slashes(sheet))) return true;
  if (!part.sheetfile) return false;
  const std::string& file = *part.sheetfile;
  if (text::equals_ignore_ascii_case(file, sheet)) return true;
  std::size_t cut = file.find_last_of("/\\");
  std::string_view name = cut == std::string::npos ? std::string_view(file) : std::string_view(file).substr(cut + 1);
  return text::equals_ignore_ascii_case(name, sheet);
}

// Every filter that is set has to pass, though different pins may satisfy the pin type and the
// sheet. name_pattern is expected in lower case, because only the net's name is lowered here.
bool net_matches_filters(const DesignNet& net, const NetFilters& filters, const DesignGraph& graph,
                         const std::optional<std::string>& variant) {
  auto part_of = [&](const DesignPin& pin) -> const DesignPart* {
    auto it = graph.part_index.find(pin.reference);
    return it == graph.part_index.end() || it->second >= graph.parts.size() ? nullptr : &graph.parts[it->second];
  };
  // A name is found by KiCad's spelling ("A{slash}B") and by the one its
  // window shows ("A/B"), the escapes of both sides written out.
  if (filters.name_pattern && !text_matches_pattern(cli::unicode_lower(net.name), *filters.name_pattern) &&
      !text_matches_pattern(net_text_of(cli::unicode_lower(net.name)), net_text_of(*filters.name_pattern)))
    return false;
  if (filters.net_class) {
    if (!net.net_class) return false;
    bool found = false;
    std::string_view rest = *net.net_class;
    for (;;) {
      auto comma = rest.find(',');
      if (text::equals_ignore_ascii_case(text::trim_unicode(rest.substr(0, comma)), *filters.net_class)) found = true;
      if (found || comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!found) return false;
  }
  if (filters.pin_type) {
    std::optional<std::string_view> in_variant;
    if (variant) in_variant = *variant;
    const bool wants_no_connect = *filters.pin_type == "no_connect";
    bool found = false;
    for (const DesignPin& pin : net.nodes) {
      // "no_connect" asks for the pin's flag, not its type. Flagged pins count for no other type,
      // so a passive pin marked no-connect doesn't satisfy "passive".
      bool qualifies = wants_no_connect ? pin.no_connect : (!pin.no_connect && pin.pin_type == *filters.pin_type);
      if (!qualifies) continue;
      const DesignPart* part = part_of(pin);
      // Pins of parts not fitted in the variant don't count here, while the sheet filter below
      // does accept them.
      if (part && !sexp::netlist_component_dnp(*part, in_variant)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (filters.sheet) {
    bool found = std::any_of(net.nodes.begin(), net.nodes.end(), [&](const DesignPin& pin) {
      const DesignPart* part = part_of(pin);
      return part && part_on_sheet(*part, *filters.sheet);
    });
    if (!found) return false;
  }
  return true;
}

// Expects suffix to be "/" plus the query, built once by the caller instead of for each net. The
// second test lets "A/B" find a net stored as "A{slash}B".
bool net_name_matches(std::string_view net_name, std::string_view suffix, std::string_view query) {
  return net_name.ends_with(suffix) || unescape_netlist_slash(net_name) == query;
}

bool is_part_number_field(std::string_view name, std::string_view value) {
  return part_number_name(name) && !is_blank_or_tilde(value);
}

// The names in reported have to match exactly, including case, unlike the normalized names of
// part_number_name.
bool is_reported_field(std::string_view name, std::string_view value, const std::set<std::string>& reported) {
  if (name == "Description" || name == "Footprint") return false;
  if (reported.contains(std::string(name))) return false;
  return !is_blank_or_tilde(value);
}

}  // namespace tolvane::core

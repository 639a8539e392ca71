// The power vocabulary of the design graph: which nets are ground or power
// rails, which pins are supply inputs or switching nodes, which references
// are connectors, which values are zero-ohm links, shunts or capacitances.
#include <algorithm>
#include <array>
#include <charconv>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

// Compares plain chars, so a byte of a multi-byte UTF-8 character never counts as a digit, whether
// char is signed or not.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for an empty text, and callers rely on it: "5V" has nothing after its V, and a pin named
// just "VCC" has nothing after its prefix.
bool all_of(std::string_view s, bool (*test)(char)) { return std::all_of(s.begin(), s.end(), test); }

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// Each word is compared with a whole token, so "VCC_EN" holds a control word but "VCCEN" does not.
constexpr std::array<std::string_view, 16> kControlWords = {"EN",   "PG",   "OK",    "FB",    "DIS",   "SNS",
                                                            "DET",  "MON",  "SEL",   "GOOD",  "CTRL",  "PGOOD",
                                                            "SENSE", "ALERT", "FAULT", "ENABLE"};

// The standard decimal syntax: optional sign, digits with an optional
// fraction, an optional exponent; the whole text must be consumed.
std::optional<double> parse_decimal(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed by hand. A second sign is
  // refused here, because "+-5" would otherwise be read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Both tests are needed: from_chars reports success on "10k" and merely stops at the k, while a
  // number out of range gives an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Cuts at every "_" and every space (other white space does not cut).
std::vector<std::string_view> value_words(std::string_view value) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  // Runs one step past the last character so that the final word is closed too. Two separators in
  // a row, or an empty value, give an empty word, which both word tests below turn down. The words
  // are views into the caller's text.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == '_' || value[i] == ' ') {
      words.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// One word of an R part's value reads as zero ohms.
bool word_is_zero_ohms(std::string_view raw) {
  std::string word = cli::unicode_lower(text::trim_unicode(raw));
  std::string_view w = word;
  // The r stands for the decimal point here, so "0r00" is zero while "0r1" falls through and fails
  // as a number. A bare "0r" is too short for this test and loses its r below instead.
  if (w.size() > 2 && w.starts_with("0r") && all_of(w.substr(2), [](char c) { return c == '0'; })) return true;
  constexpr std::string_view kOmega = "\xCF\x89";  // what a capital omega or the ohm sign lowercases to
  // One ending at most is removed, and "ohms" is tried apart from "ohm" since the plural ends
  // differently. A letter that is not listed stays, so "0k" fails to parse and is no link.
  if (w.size() >= 4 && w.ends_with("ohms"))
    w.remove_suffix(4);
  else if (w.size() >= 3 && w.ends_with("ohm"))
    w.remove_suffix(3);
  else if (w.ends_with(kOmega))
    w.remove_suffix(kOmega.size());
  else if (w.ends_with('r') || w.ends_with('e'))
    w.remove_suffix(1);
  w = text::trim_unicode(w);
  // A word that was only a unit, such as the "ohm" of "0 ohm", says nothing; the "0" before it has
  // already been accepted as its own word.
  if (w.empty()) return false;
  auto number = parse_decimal(w);
  return number && *number == 0.0;
}

// One word of a resistor's value names a shunt. A word that doesn't leaves
// the question to the next word.
bool word_is_shunt(std::string_view w) {
  // With R as the decimal point the value is below one ohm by its form, so any nonzero digit is
  // enough: "0R005" is a shunt, "0R" and "0R00" are not. Such a word is settled here and never
  // reaches the table of endings.
  if (w.size() >= 2 && (w.starts_with("0R") || w.starts_with("0r"))) {
    std::string_view rest = w.substr(2);
    if (!all_of(rest, is_ascii_digit)) return false;
    return std::any_of(rest.begin(), rest.end(), [](char c) { return c != '0'; });
  }
  constexpr std::string_view kCapitalOmega = "\xCE\xA9";
  struct Ending {
    std::string_view text;
    std::size_t min_length;
    double scale;
  };
  // The first ending that fits wins, so a longer one must stand before any that it ends with: "mR"
  // before "R", and "ohm" before "m", or "5ohm" would lose only its m. Case matters: "5m" is
  // milliohms, while "5M" keeps its letter and fails to parse. The empty ending fits every word
  // and leaves a bare number in ohms.
  const std::array<Ending, 12> endings = {{{"mOhms", 5, 0.001},
                                           {"mOhm", 4, 0.001},
                                           {"m\xCE\xA9", 0, 0.001},
                                           {"mR", 0, 0.001},
                                           {"ohms", 4, 1},
                                           {"Ohms", 4, 1},
                                           {"ohm", 3, 1},
                                           {"Ohm", 3, 1},
                                           {kCapitalOmega, 0, 1},
                                           {"m", 0, 0.001},
                                           {"R", 0, 1},
                                           {"", 0, 1}}};
  double scale = 1;
  for (const auto& ending : endings) {
    if (w.size() >= ending.min_length && w.ends_with(ending.text)) {
      w.remove_suffix(ending.text.size());
      scale = ending.scale;
      break;
    }
  }
  auto number = parse_decimal(w);
  // Zero is left out, as that is a link and not a shunt, and so is one ohm or more: "5m" gives
  // 0.005 and passes, "1R" gives 1.0 and does not.
  return number && *number > 0 && *number * scale < 1.0;
}

// Built by appending: g++ 12 warns of an out-of-bounds copy, wrongly, when
// the replacement is made in place.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // The searched text must not be empty: find would then return the same place each time and the
  // loop would not end.
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  return out.append(text.substr(start));
}

}  // namespace

bool is_connector_reference(std::string_view reference) {
  // Any prefix that begins with J counts, JP included. The other prefixes must match whole, so a
  // part with the prefix "PS" is not taken for a "P".
  std::string_view p = reference_prefix(reference);
  if (p.empty()) return false;
  if (p.starts_with('J')) return true;
  return is_one_of(p, {"P", "X", "CN", "XS", "CON", "BUS", "USB"});
}

bool is_ground_name(std::string_view text) {
  // "0V" must be the whole text, since it also occurs inside "10V". The other words may stand
  // anywhere, so "AGND" and "VSSA" are ground names.
  const std::string u = cli::unicode_upper(text);
  if (u == "0V") return true;
  for (std::string_view word : {"GND", "VSS", "GROUND", "SHIELD", "CHASSIS"})
    if (u.find(word) != std::string::npos) return true;
  return false;
}

bool has_control_word(std::string_view upper) {
  // The text must already be in upper case, as the table is; both callers in this file convert it
  // first.
  return any_ascii_alnum_token(upper, [](std::string_view token) {
    return std::find(kControlWords.begin(), kControlWords.end(), token) != kControlWords.end();
  });
}

// A name is first made a candidate by its form, then dropped if it holds a control word: "+5V_EN"
// starts with a plus but is an enable signal, not a supply.
bool is_power_net_name(std::string_view text) {
  const std::string u = cli::unicode_upper(text);
  std::string_view s = u;
  if (s.starts_with('-')) s.remove_prefix(1);
  std::string_view t = s;
  // The P is dropped only for the voltage form, so "P3V3" is read as "3V3"; the tests for VCC and
  // the like below still see the name with its P.
  if (t.starts_with('P')) t.remove_prefix(1);
  bool candidate = u.starts_with('+');
  if (!candidate) {
    // Only digits, commas and points may stand before the first V, and only digits after it:
    // "3V3", "3.3V" and "12V" pass, "5V_USB" does not. The V must not come first, because the
    // empty part before it would pass the digit test and "V5" would count as a voltage.
    auto v = t.find('V');
    candidate = v != std::string_view::npos && v != 0 &&
                all_of(t.substr(0, v), [](char c) { return is_ascii_digit(c) || c == ',' || c == '.'; }) &&
                all_of(t.substr(v + 1), is_ascii_digit);
  }
  if (!candidate) {
    // These are prefix tests with nothing asked of the rest, so "VDDIO" and "VBUS_IN" are
    // candidates too.
    candidate = (s.size() >= 3 && (s.starts_with("VCC") || s.starts_with("VDD") || s.starts_with("VEE") ||
                                   s.starts_with("VAA"))) ||
                (s.size() >= 4 && s.starts_with("VBUS")) || s.starts_with("V+");
  }
  return candidate && !has_control_word(u);
}

std::string_view net_name_last_segment(std::string_view name) {
  // Drops the sheet path, so "/power/VCC" is judged as "VCC" and a sheet's name can't make a net a
  // rail. The result is a view into the name passed in.
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool is_ground_net(const DesignNet& net) {
  std::string_view last = net_name_last_segment(net.name);
  // The name decides before the pins do. A net named as a supply is never ground, even if a power
  // input called GND is wired to it; the pins are asked only when the name shows neither.
  if (is_ground_name(last)) return true;
  if (is_power_net_name(last)) return false;
  return std::any_of(net.nodes.begin(), net.nodes.end(), [](const DesignPin& pin) {
    return pin.pin_type == "power_in" && pin.pin_function && is_ground_name(*pin.pin_function);
  });
}

Result<bool> is_power_rail_net(const DesignGraph& graph, const DesignNet& net, const OptionalVariant& variant) {
  // Ground is ruled out first because the pin test below would accept it: a ground net usually has
  // power pins as well.
  if (is_ground_net(net)) return false;
  if (is_power_net_name(net_name_last_segment(net.name))) return true;
  for (const DesignPin& pin : net.nodes) {
    // A pin marked as not connected is no evidence of a rail, and neither is one on a part that
    // the variant leaves unfitted. One power pin on a fitted part is enough. A reference that
    // can't be looked up ends the test with an error, not with false.
    if ((pin.pin_type != "power_out" && pin.pin_type != "power_in") || pin.no_connect) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
    if (!sexp::netlist_component_dnp(*part, variant)) return true;
  }
  return false;
}

bool classify_supply_pin(std::string_view pin_function, std::string_view pin_type) {
  const std::string u = cli::unicode_upper(pin_function);
  // Has to run before the underscores go: "VDD_EN" would become "VDDEN", in which EN is no longer
  // a token of its own, and would pass as a supply.
  if (has_control_word(u)) return false;
  std::string c;
  c.reserve(u.size());
  // Removes the marks of subscript notation, so "V_{DD}" compares as "VDD".
  for (char ch : u)
    if (ch != '_' && ch != '{' && ch != '}') c += ch;
  // The first prefix that fits gives the answer. What follows it must be letters or digits, or
  // nothing: "VDDIO" passes, while "VIN+" and "VDD/PA1" do not.
  auto begins_with_then_alnum = [&](std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
      if (std::string_view(c).starts_with(prefix)) return all_of(std::string_view(c).substr(prefix.size()), is_ascii_alnum);
    return false;
  };
  const auto first = {std::string_view("VCC"), std::string_view("VDD"), std::string_view("AVCC"),
                      std::string_view("AVDD"), std::string_view("DVCC"), std::string_view("DVDD"),
                      std::string_view("PVDD")};
  // A pin typed as an input gets only the narrow list, so an input named "VIN" is not a supply
  // pin. Unspecified and passive pins may also match the wider names below. Every other type,
  // power_in included, gives false here.
  if (pin_type == "input") return begins_with_then_alnum(first);
  if (pin_type != "unspecified" && pin_type != "passive") return false;
  if (begins_with_then_alnum(first)) return true;
  if (c.size() >= 3 && begins_with_then_alnum({"VIN"})) return true;
  return c.size() >= 4 && begins_with_then_alnum({"PVIN", "VBAT", "VBUS", "VSUP"});
}

bool pin_meets_inductor_or_diode(const std::vector<DesignPin>& net_pins, const DesignPin& pin) {
  // The pin's own name is asked first, then its neighbors: a pin with the stem "L" needs a part
  // with the prefix L on the same net. Only the last test looks at the part that owns the pin, and
  // it leaves out a diode part's power inputs.
  if (is_switch_node_pin(pin)) return true;
  const std::string stem = split_pin_name(pin.pin_function.value_or("")).stem;
  if (stem == "L" && std::any_of(net_pins.begin(), net_pins.end(), [](const DesignPin& other) {
        return reference_prefix(other.reference) == "L";
      }))
    return true;
  if (pin.pin_type == "power_in") return false;
  return reference_prefix(pin.reference) == "D";
}

bool token_has_affix(std::string_view text, std::string_view word) {
  // The word may end a token or be followed by digits only: with "SDA", both "MSDA" and "SDA1"
  // match, but "SDAIN" does not. The comparison is case-sensitive, so both texts must be in the
  // same case.
  return any_ascii_alnum_token(text, [&](std::string_view token) {
    if (token.size() < word.size()) return false;
    return token.ends_with(word) || (token.starts_with(word) && all_of(token.substr(word.size()), is_ascii_digit));
  });
}

bool is_zero_ohm_link(std::string_view reference, std::string_view value) {
  std::string_view prefix = reference_prefix(reference);
  // A jumper is a link by the state its value names, not by an ohm figure, so zero ohms is never
  // looked for in it.
  if (prefix == "JP") return text::ascii_lower(value).find("bridged") != std::string::npos;
  if (prefix != "R") return false;
  for (std::string_view word : value_words(value))
    if (word_is_zero_ohms(word)) return true;
  return false;
}

bool is_shunt_value(std::string_view value) {
  // One fitting word is enough, so a power rating or tolerance beside the resistance does no harm.
  for (std::string_view word : value_words(value))
    if (word_is_shunt(text::trim_unicode(word))) return true;
  return false;
}

std::optional<double> parse_capacitance_uf(std::string_view text) {
  // The result is in microfarads. Comma and point are made one, and both the micro sign and the
  // Greek mu become "u", so the search for the unit letter below needs only ASCII.
  std::string t = cli::unicode_lower(text);
  std::replace(t.begin(), t.end(), ',', '.');
  t = replace_all(t, "\xC2\xB5", "u");
  t = replace_all(t, "\xCE\xBC", "u");
  if (t.ends_with('f')) t.pop_back();
  // The first unit letter splits the text. Without one, or with no number before it, there is no
  // capacitance: "100" alone is refused because its unit is unknown.
  const std::size_t unit = t.find_first_of("mnpu");
  if (unit == std::string::npos || unit == 0) return std::nullopt;
  const std::string after = t.substr(unit + 1);
  if (!all_of(after, is_ascii_digit)) return std::nullopt;
  std::string number = t.substr(0, unit);
  // Digits after the unit letter are the fraction: "4n7" becomes "4.7" and then 0.0047. If the
  // number already had a point, the second one makes parsing fail.
  if (!after.empty()) number += "." + after;
  auto value = parse_decimal(number);
  if (!value) return std::nullopt;
  switch (t[unit]) {
    case 'n': return *value * 0.001;
    case 'p': return *value * 0.000001;
    case 'm': return *value * 1000;
    default: return *value;
  }
}

std::optional<double> find_capacitance_in_text(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The slash cuts here as well, so "10uF/16V" gives "10uF" as a piece of its own.
    if (i == text.size() || text[i] == '_' || text[i] == ' ' || text[i] == '/') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (auto value = parse_capacitance_uf(pieces[i])) return value;
    std::string number(pieces[i]);
    std::replace(number.begin(), number.end(), ',', '.');
    // Covers a number split from its unit, as in "10 uF", whose pieces join to "10uF". Only a
    // piece that is a plain number may take the next one, and the first capacitance found ends the
    // search.
    if (parse_decimal(number) && i + 1 < pieces.size()) {
      if (auto joined = parse_capacitance_uf(std::string(pieces[i]) + std::string(pieces[i + 1]))) return joined;
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::core

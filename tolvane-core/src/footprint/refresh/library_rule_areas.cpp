// Library rule areas (keepout zones) into API zones. A footprint definition
// carries no copper zone, so every other zone is refused.
#include <algorithm>
#include <array>
#include <charconv>

#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/refresh/library_definition.hpp"

namespace tolvane::core::footprint {
namespace {

namespace bt = kiapi::board::types;
using sexp::SexpNode;

// Ignored: settings that only a copper zone uses, and the net.
constexpr std::array<std::string_view, 9> kSkipped = {"net",     "net_name",     "uuid",          "tstamp",
                                                      "fill",    "keepout",      "connect_pads",  "min_thickness",
                                                      "filled_areas_thickness"};

bool skipped(std::string_view head) { return std::find(kSkipped.begin(), kSkipped.end(), head) != kSkipped.end(); }

// Accepts decimal digits with one optional leading plus, which is stripped because from_chars does
// not take it. "+7" gives 7, while "-1", "1.5" and "++5" give nothing, and 4294967296 is refused
// because it overflows 32 bits.
std::optional<std::uint32_t> read_priority(const std::optional<SexpNode>& node) {
  if (!node || node->is_list()) return std::nullopt;
  std::string_view text = node->text();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Requires an explicit (enabled no). A placement without an enabled child, or with an unexpected
// value there, counts as not disabled, and convert_rule_area then refuses the zone.
bool placement_disabled(SexpNode placement) {
  auto enabled = sexp::sexp_find_child(placement, "enabled");
  if (!enabled) return false;
  auto value = enabled->element(1);
  return value && !value->is_list() && value->text() == "no";
}

}  // namespace

// Works in two passes. The keepout child is looked up first, since its presence is what makes the
// zone a rule area, and its settings are copied. The loop then walks the remaining elements and
// refuses any head it does not know, so that nothing in the library is dropped silently.
Result<bt::Zone> convert_rule_area(SexpNode zone) {
  auto keepout = sexp::sexp_find_child(zone, "keepout");
  if (!keepout) return fail("a 'zone' that is not a rule area, which Tolvane cannot carry yet");

  bt::Zone out;
  out.set_type(bt::ZT_RULE_AREA);
  bt::RuleAreaSettings& rules = *out.mutable_rule_area_settings();
  struct Setting {
    std::string_view name;
    void (bt::RuleAreaSettings::*set)(bool);
  };
  // Pairs each keyword in the file with the setter it drives, so one loop can check and copy all
  // five settings.
  static constexpr std::array<Setting, 5> kSettings = {{
      {"copperpour", &bt::RuleAreaSettings::set_keepout_copper},
      {"vias", &bt::RuleAreaSettings::set_keepout_vias},
      {"tracks", &bt::RuleAreaSettings::set_keepout_tracks},
      {"pads", &bt::RuleAreaSettings::set_keepout_pads},
      {"footprints", &bt::RuleAreaSettings::set_keepout_footprints},
  }};
  // All five settings must be present. A missing one leaves value empty and is refused with None
  // in the message, rather than being given a default.
  for (const Setting& s : kSettings) {
    auto child = sexp::sexp_find_child(*keepout, s.name);
    std::optional<SexpNode> value = child ? child->element(1) : std::nullopt;
    // The view is empty for a missing value or a list, which is why the conditions below test
    // value as well as the text.
    const std::string_view v = value && !value->is_list() ? value->text() : std::string_view{};
    if (value && !value->is_list() && (v == "allowed" || v == "not_allowed")) {
      (rules.*s.set)(v == "not_allowed");
    } else {
      return fail("a rule area whose " + std::string(s.name) + " keepout is " + shown_value(value));
    }
  }
  // Matches the check in the loop below, which accepts a placement element only when it is
  // disabled.
  rules.set_placement_enabled(false);

  std::vector<std::int32_t> layers;
  bool outlined = false;
  auto parts = elements_of(zone);
  // Element 0 is the list's own head, so the walk starts at 1.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    if (!is_headed_list(e)) return fail("a rule area with '?', which Tolvane cannot carry yet");
    const std::string_view head = *e.head();
    // Keepout is among the skipped heads because it has already been read above.
    if (skipped(head)) continue;
    if (head == "name") {
      auto name = e.element(1);
      out.set_name(name && !name->is_list() ? std::string(name->text()) : std::string());
    } else if (head == "layer" || head == "layers") {
      auto names = elements_of(e);
      for (std::size_t k = 1; k < names.size(); ++k) {
        if (names[k].is_list()) return fail("a rule area layer that is not a name");
        // One entry may yield several layer numbers, so the result is appended as a range. Both
        // the layer and the layers form end up here.
        TOLVANE_ASSIGN_OR_RETURN(auto entry, read_layer_entry(names[k].text()));
        layers.insert(layers.end(), entry.begin(), entry.end());
      }
    } else if (head == "hatch") {
      auto style = e.element(1);
      const std::string_view s = style && !style->is_list() ? style->text() : std::string_view{};
      // The style and the pitch are both checked before the border is touched. The keyword none
      // maps to the solid border style, that is, an outline without hatching.
      bt::ZoneBorderStyle border = bt::ZBS_UNKNOWN;
      if (style && !style->is_list() && s == "none") border = bt::ZBS_SOLID;
      else if (style && !style->is_list() && s == "full") border = bt::ZBS_DIAGONAL_FULL;
      else if (style && !style->is_list() && s == "edge") border = bt::ZBS_DIAGONAL_EDGE;
      else return fail("a rule area with the hatch " + shown_value(style));
      auto pitch = length_nm(e.element(2));
      if (!pitch) return fail("a rule area with an unreadable hatch pitch");
      out.mutable_border()->set_style(border);
      out.mutable_border()->mutable_pitch()->set_value_nm(*pitch);
    } else if (head == "polygon") {
      // The output has room for one outline, so a second polygon is refused instead of overwriting
      // the first.
      if (outlined) return fail("a rule area of more than one polygon");
      auto pts = sexp::sexp_find_child(e, "pts");
      if (!pts) return fail("a rule area without points");
      auto set = read_point_list(*pts);
      // The error from read_point_list starts with "with", so the joined message reads like "a
      // rule area with an unreadable point".
      if (!set) return fail("a rule area " + set.error().message());
      *out.mutable_outline() = std::move(*set);
      outlined = true;
    } else if (head == "priority") {
      auto priority = read_priority(e.element(1));
      if (!priority) return fail("a rule area with an unreadable priority");
      out.set_priority(*priority);
    } else if (head == "placement") {
      if (!placement_disabled(e))
        return fail("a rule area placing a sheet's parts, which Tolvane cannot carry yet");
    } else {
      return fail("a rule area with '" + std::string(head) + "', which Tolvane cannot carry yet");
    }
  }
  // An element such as (layers) with no names gets through the loop, so the test is on the
  // collected numbers and not on whether the element was seen.
  if (!outlined || layers.empty()) return fail("a rule area without its outline or layers");
  // Overlapping entries can name a layer twice. std::unique removes adjacent duplicates only, so
  // the sort must come first: 5, 3, 5 becomes 3, 5, 5 and then 3, 5.
  std::sort(layers.begin(), layers.end());
  layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
  for (std::int32_t l : layers) out.add_layers(static_cast<bt::BoardLayer>(l));
  return out;
}

}  // namespace tolvane::core::footprint

/*
 * Reads out of a saved board's text what each footprint holds in component classes, variants,
 * groups, points and pad properties, and words it as a list of losses. The scan builds a map keyed
 * by footprint UUID, and the phrase function turns one entry of it into text. A footprint that
 * cannot be parsed or keyed is passed over, so the scan itself never reports an error.
 */
#include "tolvane_core/board/api_carry.hpp"

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core {
namespace {

// Element 0 is the list's head word, so element 1 is its value: (uuid "ab") gives ab. A lone head
// word, or a nested list in that place, gives nullopt.
std::optional<std::string> second_text(sexp::SexpNode list) {
  if (list.size() < 2) return std::nullopt;
  auto value = list.element(1);
  if (!value || value->is_list()) return std::nullopt;
  return std::string(value->text());
}

}  // namespace

ApiCarryScan scan_api_carry_data(std::string_view board_text) {
  ApiCarryScan scan;
  for (const sexp::Span& span : sexp::child_list_spans(board_text, "kicad_pcb")) {
    std::string_view item = board_text.substr(span.begin, span.end - span.begin);
    // Tested on the raw text, so tracks, zones and other items are passed over without the cost of
    // a parse.
    if (item.size() < 10 || item.substr(0, 10) != "(footprint") continue;
    auto tree = sexp::sexp_parse(item);
    if (!tree) continue;
    sexp::SexpNode footprint = tree->root();
    auto uuid = sexp::sexp_find_child(footprint, "uuid");
    if (!uuid) continue;
    auto key = second_text(*uuid);
    if (!key) continue;

    FootprintCarryData data;
    data.text = std::string(item);
    for (sexp::SexpNode classes : sexp::sexp_children_named(footprint, "component_classes")) {
      for (sexp::SexpNode cls : sexp::sexp_children_named(classes, "class")) {
        if (auto name = second_text(cls)) data.component_classes.push_back(std::move(*name));
      }
    }
    data.variant_count = sexp::sexp_children_named(footprint, "variant").size();
    data.group_count = sexp::sexp_children_named(footprint, "group").size();
    data.point_count = sexp::sexp_children_named(footprint, "point").size();
    for (sexp::SexpNode pad : sexp::sexp_children_named(footprint, "pad")) {
      // Counts pads, not properties: a pad with two property lists adds one.
      if (sexp::sexp_find_child(pad, "property")) ++data.pads_with_property;
    }
    // Where two footprints carry the same UUID, the later one in the file replaces the earlier.
    scan.insert_or_assign(std::move(*key), std::move(data));
  }
  return scan;
}

// An empty result means there is nothing to tell. skip_version_gated drops the variants, points
// and pad properties, while groups depend on include_structure alone: with both flags true, a
// footprint with one group and two points yields only the phrase about groups.
std::vector<std::string> api_carry_loss_phrase(const FootprintCarryData& data, bool skip_version_gated,
                                               bool include_structure) {
  std::vector<std::string> phrases;
  if (!data.component_classes.empty()) {
    phrases.push_back("its component class (" + text::joined(data.component_classes, ", ") + ")");
  }
  if (!skip_version_gated && data.variant_count > 0) phrases.push_back("its per-variant settings");
  if (include_structure) {
    if (data.group_count > 0) phrases.push_back("the groups inside it");
    if (!skip_version_gated && data.point_count > 0) phrases.push_back("its points");
    if (!skip_version_gated && data.pads_with_property > 0) phrases.push_back("its pads' fabrication properties");
  }
  return phrases;
}

}  // namespace tolvane::core

// A footprint written into a saved board holds only what the board's format
// version has. A library of a newer KiCad than the board's (KiCad 10's stock
// libraries placed on a board KiCad 9 saved) writes items and settings the
// board's KiCad stops at ("Failed to load board"), or, for a pad property,
// reads as no property at all. What such a token says when it holds its
// default (jumpers off, no knockout, a square corner) is what the older
// format means without it, and it goes; snap points and a symbol's unit
// list carry nothing the board's copper or fabrication uses, and go with a
// note; anything else would be lost, and refuses the footprint by name.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "board/closed/conform.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace tolvane::core {
namespace {

using sexp::FormatConstruct;

enum class Where : std::uint8_t { footprint, pad, text_box, rectangle, anywhere };
enum class Action : std::uint8_t {
  drop_when_default,  // goes when its value is `default_value` (or it is empty), else refuses
  drop_with_note,     // goes, named among what was left out
  refuse,
};

struct Rule {
  Where where;
  std::string_view head;
  FormatConstruct construct;
  Action action;
  std::string_view what;                // as the refusal or the note names it
  std::string_view default_value = {};  // for drop_when_default; empty: only an empty list goes
  std::string_view refused_value = {};  // only a list whose value is this counts (a pad's property)
};

constexpr Rule kRules[] = {
    {Where::footprint, "duplicate_pad_numbers_are_jumpers", FormatConstruct::pad_jumpers, Action::drop_when_default,
     "pads of one number joined as jumpers", "no"},
    {Where::footprint, "jumper_pad_groups", FormatConstruct::pad_jumpers, Action::drop_when_default,
     "jumper pad groups"},
    {Where::footprint, "point", FormatConstruct::board_points, Action::drop_with_note, "snap points"},
    {Where::footprint, "units", FormatConstruct::footprint_units, Action::drop_with_note,
     "the list of its symbol's units and their pins"},
    {Where::footprint, "stackup", FormatConstruct::footprint_stackup, Action::drop_when_default,
     "a layer stack of its own"},
    {Where::footprint, "variant", FormatConstruct::footprint_variants, Action::refuse, "design variants"},
    {Where::footprint, "embedded_fonts", FormatConstruct::embedded_fonts, Action::drop_when_default,
     "embedded fonts", "no"},
    {Where::text_box, "knockout", FormatConstruct::text_box_knockout, Action::drop_when_default,
     "a knocked-out text box", "no"},
    {Where::rectangle, "radius", FormatConstruct::rounded_rectangles, Action::drop_when_default,
     "a rectangle with rounded corners", "0"},
    {Where::anywhere, "fill", FormatConstruct::hatched_fills, Action::refuse, "a hatched fill", {}, "hatch"},
    {Where::anywhere, "fill", FormatConstruct::hatched_fills, Action::refuse, "a hatched fill", {}, "reverse_hatch"},
    {Where::anywhere, "fill", FormatConstruct::hatched_fills, Action::refuse, "a hatched fill", {}, "cross_hatch"},
    {Where::pad, "tertiary_drill", FormatConstruct::pad_drill_stack, Action::refuse, "a pad with a third drill"},
    {Where::pad, "backdrill", FormatConstruct::pad_drill_stack, Action::refuse, "a back-drilled pad"},
    {Where::pad, "front_post_machining", FormatConstruct::pad_drill_stack, Action::refuse,
     "a pad hole counterbored or countersunk"},
    {Where::pad, "back_post_machining", FormatConstruct::pad_drill_stack, Action::refuse,
     "a pad hole counterbored or countersunk"},
    {Where::pad, "tenting", FormatConstruct::pad_hole_protection, Action::refuse, "a pad hole's own tenting"},
    {Where::pad, "covering", FormatConstruct::pad_hole_protection, Action::refuse, "a pad hole's own covering"},
    {Where::pad, "plugging", FormatConstruct::pad_hole_protection, Action::refuse, "a pad hole's own plugging"},
    {Where::pad, "capping", FormatConstruct::pad_hole_protection, Action::refuse, "a capped pad hole"},
    {Where::pad, "filling", FormatConstruct::pad_hole_protection, Action::refuse, "a filled pad hole"},
    {Where::pad, "property", FormatConstruct::pressfit_pads, Action::refuse, "a press-fit pad", {},
     "pad_prop_pressfit"},
};

bool applies(Where where, std::string_view parent) {
  switch (where) {
    case Where::footprint: return parent == "footprint";
    case Where::pad: return parent == "pad";
    case Where::text_box: return parent == "fp_text_box" || parent == "gr_text_box";
    case Where::rectangle: return parent == "fp_rect" || parent == "gr_rect";
    case Where::anywhere: return true;
  }
  return false;
}

class Conformer {
 public:
  Conformer(std::string_view text, std::uint32_t board_version) : text_(text), version_(board_version) {}

  Result<ConformedFootprint> run(const SpanNode& footprint) {
    drop_newer_stamp(footprint);
    if (auto refused = walk(footprint)) return closed_board_failure(std::move(*refused));
    ConformedFootprint out;
    out.text = sexp::apply_edits(std::string(text_), std::move(edits_));
    const std::string board = board_kicad();
    for (const auto& [what, count] : noted_)
      out.left_out.push_back(std::to_string(count) + " × " + what + ", which " + board + "'s format does not have");
    return out;
  }

 private:
  std::optional<ClosedBoardError> walk(const SpanNode& node) {
    const std::string_view head = span_node_head(node, text_).value_or("");
    for (std::size_t i = 1; i < node.elements.size(); ++i) {
      const SpanNode& child = node.elements[i];
      if (!child.is_list()) continue;
      const std::string_view child_head = span_node_head(child, text_).value_or("");
      const Rule* rule = rule_for(child, child_head, head);
      if (rule == nullptr) {
        if (auto refused = walk(child)) return refused;
        continue;
      }
      const std::optional<std::string> value =
          child.elements.size() > 1 ? span_node_text(child.elements[1], text_) : std::nullopt;
      const bool empty = child.elements.size() == 1;
      bool drop = false;
      switch (rule->action) {
        case Action::drop_with_note:
          drop = true;
          ++noted_[std::string(rule->what) + " (`" + std::string(child_head) + "`)"];
          break;
        case Action::drop_when_default:
          drop = empty || (!rule->default_value.empty() && child.elements.size() == 2 && value == rule->default_value);
          break;
        case Action::refuse: break;
      }
      if (!drop) return refusal(*rule, child_head);
      edits_.push_back(sexp::Edit{{}, whitespace_start_before(text_, child.start), child.end});
    }
    return std::nullopt;
  }

  // A library footprint keeps the header of its file, (version N),
  // (generator ...) and (generator_version ...), which KiCad's own placement
  // leaves behind; one stamped newer than the board's format makes the
  // board's KiCad refuse the whole board, and once conformed it would no
  // longer be true.
  void drop_newer_stamp(const SpanNode& footprint) {
    const SpanNode* stamp = find_child_list(footprint, text_, "version");
    if (stamp == nullptr || stamp->elements.size() != 2) return;
    const auto written = span_node_text(stamp->elements[1], text_);
    if (!written || written->empty() || written->size() > 9 ||
        !std::all_of(written->begin(), written->end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(*written) <= version_)
      return;
    for (const SpanNode& e : footprint.elements) {
      const auto head = span_node_head(e, text_);
      if (head == "version" || head == "generator" || head == "generator_version")
        edits_.push_back(sexp::Edit{{}, whitespace_start_before(text_, e.start), e.end});
    }
  }

  // The rule a list of the footprint falls under, when the board's format
  // lacks what the rule is about.
  const Rule* rule_for(const SpanNode& list, std::string_view head, std::string_view parent) const {
    for (const Rule& rule : kRules) {
      if (rule.head != head || !applies(rule.where, parent)) continue;
      if (sexp::format_knows(sexp::FormatFileKind::board, version_, rule.construct)) continue;
      if (!rule.refused_value.empty()) {
        bool holds = false;
        for (std::size_t i = 1; i < list.elements.size(); ++i)
          holds = holds || span_node_text(list.elements[i], text_) == rule.refused_value;
        if (!holds) continue;
      }
      return &rule;
    }
    return nullptr;
  }

  std::string board_kicad() const {
    auto major = sexp::kicad_major_of_version(sexp::FormatFileKind::board, version_);
    return major ? "KiCad " + std::to_string(*major) : std::string("the board's KiCad");
  }

  ClosedBoardError refusal(const Rule& rule, std::string_view head) const {
    const int first = sexp::first_kicad_major_knowing(sexp::FormatFileKind::board, rule.construct).value_or(0);
    const std::string newer = "KiCad " + std::to_string(first);
    return ClosedBoardError::unusable(
        "holds " + std::string(rule.what) + " (`" + std::string(head) + "`), which " + newer +
        "'s format has and the board's, " + sexp::kicad_format_name(sexp::FormatFileKind::board, version_) +
        ", does not: " + board_kicad() + " would not load the board, or would lose it. Place a footprint from a " +
        "library of " + board_kicad() + ", or open and save the board in " + newer + " first");
  }

  std::string_view text_;
  std::uint32_t version_;
  std::vector<sexp::Edit> edits_;
  std::map<std::string, std::size_t> noted_;
};

}  // namespace

Result<ConformedFootprint> conform_footprint_to_board(std::string_view text, const SpanNode& footprint,
                                                      std::uint32_t board_version) {
  return Conformer(text, board_version).run(footprint);
}

}  // namespace tolvane::core

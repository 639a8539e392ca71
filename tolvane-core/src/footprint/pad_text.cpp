/*
 * Reads and edits the child lists of a single pad's text. Direct children are found as byte spans,
 * and each is parsed on its own to learn its name or value, so formatting outside an edit is
 * preserved. The editing functions turn those spans into edits on the original text and reuse the
 * whitespace around neighbouring children. Spans are valid only for the text they came from and
 * must be found again after an edit. The remaining functions map setting names to values and
 * tokens.
 */
#include "tolvane_core/footprint/pad_text.hpp"

#include <algorithm>

#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_core/footprint/pad_properties.hpp"

namespace tolvane::core::footprint {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The head of a child list taken on its own; nothing when it does not parse.
std::optional<std::string> child_name(std::string_view child_text) {
  auto tree = sexp::sexp_parse(child_text);
  if (!tree) return std::nullopt;
  auto head = tree->root().head();
  if (!head) return std::nullopt;
  return std::string(*head);
}

// A child that does not parse has no name and therefore matches nothing.
bool named_one_of(std::string_view child_text, std::initializer_list<std::string_view> names) {
  auto name = child_name(child_text);
  return name && std::find(names.begin(), names.end(), *name) != names.end();
}

std::string_view span_text(std::string_view text, const sexp::Span& span) {
  return text.substr(span.begin, span.end - span.begin);
}

std::vector<sexp::Span> pad_children(std::string_view pad_text) { return sexp::child_list_spans(pad_text, "pad"); }

// Element 1 of a child list as text, when it is an atom or a string.
std::optional<std::string> child_value(std::string_view child_text) {
  auto tree = sexp::sexp_parse(child_text);
  if (!tree) return std::nullopt;
  auto value = tree->root().element(1);
  if (!value || value->is_list()) return std::nullopt;
  return std::string(value->text());
}

}  // namespace

// Other stands for a file value outside the known ones and has no name, so callers must handle an
// empty result.
std::optional<std::string_view> zone_connect_name(ZoneConnectMode mode) {
  switch (mode) {
    case ZoneConnectMode::Inherited: return "inherited";
    case ZoneConnectMode::None: return "none";
    case ZoneConnectMode::Thermal: return "thermal";
    case ZoneConnectMode::Solid: return "solid";
    case ZoneConnectMode::Other: break;
  }
  return std::nullopt;
}

std::optional<ZoneConnectMode> zone_connect_from_name(std::string_view name) {
  if (name == "inherited") return ZoneConnectMode::Inherited;
  if (name == "none") return ZoneConnectMode::None;
  if (name == "thermal") return ZoneConnectMode::Thermal;
  if (name == "solid") return ZoneConnectMode::Solid;
  return std::nullopt;
}

// A pad without the list inherits the setting. Only the first such list is read: (zone_connect 2)
// gives Solid, and a value that is unreadable or not 0, 1 or 2 gives Other.
ZoneConnectMode read_pad_zone_connect(std::string_view pad_text) {
  auto named = child_spans_named(pad_children(pad_text), pad_text, "zone_connect");
  if (named.empty()) return ZoneConnectMode::Inherited;
  auto value = child_value(span_text(pad_text, named.front()));
  if (value == "0") return ZoneConnectMode::None;
  if (value == "1") return ZoneConnectMode::Thermal;
  if (value == "2") return ZoneConnectMode::Solid;
  return ZoneConnectMode::Other;
}

std::string_view read_pad_fabrication_property(std::string_view pad_text) {
  auto named = child_spans_named(pad_children(pad_text), pad_text, "property");
  // Runs from the last property back, so the last recognised one wins. An unknown token is passed
  // over and an earlier one may still count, but a none ends the search at once.
  for (auto it = named.rbegin(); it != named.rend(); ++it) {
    auto value = child_value(span_text(pad_text, *it));
    if (!value) continue;
    if (*value == "none") return "none";
    for (const auto& row : kFabricationProperties) {
      if (!row.token.empty() && row.token == *value) return row.name;
    }
  }
  return "none";
}

// An empty result has two meanings that the caller cannot tell apart: the name is unknown, or its
// row has no token to write.
std::optional<std::string_view> pad_property_token(std::string_view name) {
  for (const auto& row : kFabricationProperties) {
    if (row.name == name) return row.token.empty() ? std::nullopt : std::optional<std::string_view>(row.token);
  }
  return std::nullopt;
}

// Gives advice text for an unusual pairing of property and pad type; an empty result means no
// remark, also for names not tested here. For example, pressfit on a thru_hole pad still draws a
// remark when the drill is not round.
std::optional<std::string_view> pad_property_warnings(std::string_view name, std::string_view pad_type,
                                                      bool has_round_drill) {
  const bool pth = pad_type == "thru_hole";
  const bool npth = pad_type == "np_thru_hole";
  if (name == "bga" && pad_type != "smd") return "('BGA' property is for SMD pads)";
  if (name == "heatsink" && npth) return "('heatsink' pads are normally plated)";
  if (name == "testpoint" && npth) return "('testpoint' pads are normally plated)";
  if ((name == "fiducial_glob" || name == "fiducial_loc") && npth) return "('fiducial' pads are normally plated)";
  if (name == "pressfit" && !(pth && has_round_drill)) return "('press-fit' pads are normally PTH with round holes)";
  if (name == "mechanical" && !pth) return "('mechanical' pads are normally PTH)";
  if (name == "castellated" && !pth) return "('castellated' pads are normally PTH)";
  return std::nullopt;
}

// Returns the next atom or quoted string at or after start, with end exclusive and cut to the
// text's length. In pad "1" smd, starting at 3, the result is 4 to 7, quotes included. A
// parenthesis in that place, an unclosed string or only whitespace gives nothing.
std::optional<sexp::Span> skip_to_sexp_token(std::string_view text, std::size_t end, std::size_t start) {
  end = std::min(end, text.size());
  std::size_t i = start;
  while (i < end && is_space(text[i])) ++i;
  if (i >= end) return std::nullopt;
  if (text[i] == '"') {
    for (std::size_t j = i + 1; j < end; ++j) {
      // An escaped character is stepped over, so an escaped quote does not end the string.
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return sexp::Span{i, j + 1};
      }
    }
    return std::nullopt;
  }
  std::size_t j = i;
  while (j < end && !is_space(text[j]) && text[j] != '(' && text[j] != ')') ++j;
  if (j == i) return std::nullopt;
  return sexp::Span{i, j};
}

std::vector<sexp::Span> child_spans_named(const std::vector<sexp::Span>& children, std::string_view pad_text,
                                          std::string_view name) {
  std::vector<sexp::Span> out;
  for (const auto& span : children) {
    if (child_name(span_text(pad_text, span)) == name) out.push_back(span);
  }
  return out;
}

bool pad_has_child_list(const std::vector<sexp::Span>& children, std::string_view pad_text, std::string_view name) {
  return std::ranges::any_of(children,
                             [&](const sexp::Span& span) { return child_name(span_text(pad_text, span)) == name; });
}

// Returns the position itself when no whitespace comes before it, which makes the run empty.
std::size_t whitespace_run_start(std::string_view text, std::size_t position) {
  while (position > 0 && is_space(text[position - 1])) --position;
  return position;
}

// With a new item, the first child of that name is replaced where it stands, or the item is
// inserted if there is none. Without one, every child of that name is removed. A pad that needs no
// change is returned as it was.
std::string rewrite_pad_item(std::string_view pad_text, std::string_view name, std::optional<std::string_view> new_item,
                             std::initializer_list<std::string_view> insert_before) {
  std::vector<sexp::Span> children = pad_children(pad_text);
  std::vector<sexp::Span> named = child_spans_named(children, pad_text, name);
  std::vector<sexp::Edit> edits;
  if (!named.empty()) {
    // Starting at 1 spares the replaced child, so later duplicates are deleted and one remains.
    // Starting at 0 deletes them all.
    std::size_t first_kept = new_item ? 1 : 0;
    if (new_item) edits.push_back({std::string(*new_item), named.front().begin, named.front().end});
    for (std::size_t i = first_kept; i < named.size(); ++i) {
      // Taking the whitespace before the child as well avoids leaving an empty line or a double
      // space.
      edits.push_back({"", whitespace_run_start(pad_text, named[i].begin), named[i].end});
    }
  } else if (!new_item) {
    return std::string(pad_text);
  } else if (!children.empty()) {
    // The first child in file order with any of the given names is the anchor; the order of the
    // names themselves does not matter.
    auto before = std::ranges::find_if(
        children, [&](const sexp::Span& span) { return named_one_of(span_text(pad_text, span), insert_before); });
    if (before != children.end()) {
      std::string_view run = pad_text.substr(whitespace_run_start(pad_text, before->begin),
                                             before->begin - whitespace_run_start(pad_text, before->begin));
      // The anchor's leading whitespace already stands before the insertion point, so a copy goes
      // after the new item. Inserting (n) before (b) in (a) (b) gives (a) (n) (b), and on separate
      // lines each keeps its own line.
      edits.push_back({std::string(*new_item) + std::string(run), before->begin, before->begin});
    } else {
      const sexp::Span& last = children.back();
      std::size_t run_start = whitespace_run_start(pad_text, last.begin);
      // With no anchor the item goes after the last child. Here the copied whitespace must come
      // first, since nothing separates the insertion point from that child.
      edits.push_back({std::string(pad_text.substr(run_start, last.begin - run_start)) + std::string(*new_item),
                       last.end, last.end});
    }
  } else {
    // A pad without child lists takes the item just before its last parenthesis, so (pad "1" smd
    // rect) ends in rect (n)). Text without a closing parenthesis is returned unchanged.
    std::size_t close = pad_text.rfind(')');
    if (close == std::string_view::npos) return std::string(pad_text);
    edits.push_back({" " + std::string(*new_item), close, close});
  }
  return sexp::apply_edits(std::string(pad_text), std::move(edits));
}

// Searches backwards, so the item lands after the last child that has any of the given names, with
// that child's leading whitespace copied before it. When no child matches, the text comes back
// unchanged and the item is not added; a caller that needs it must compare the result.
std::string insert_pad_child_after(std::string_view pad_text, std::string_view item,
                                   std::initializer_list<std::string_view> names) {
  std::vector<sexp::Span> children = pad_children(pad_text);
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (!named_one_of(span_text(pad_text, *it), names)) continue;
    std::size_t run_start = whitespace_run_start(pad_text, it->begin);
    std::string insertion = std::string(pad_text.substr(run_start, it->begin - run_start)) + std::string(item);
    return sexp::apply_edits(std::string(pad_text), {sexp::Edit{std::move(insertion), it->end, it->end}});
  }
  return std::string(pad_text);
}

}  // namespace tolvane::core::footprint

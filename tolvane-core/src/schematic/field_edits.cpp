/*
 * Edits schematic sheets as text: sets or adds a symbol's property, moves or hides a field,
 * renames the references in instance records, and cuts symbols out into a small excerpt and puts
 * them back. The text editors find a designator's symbol blocks, gather edits as byte offsets into
 * the unchanged text and apply them together at the end, so an error in one block returns before
 * anything is changed. The sheet's line break and format version decide how new text is written.
 * They can be passed in, which an excerpt needs because it holds only symbols and no file header.
 * One function at the end works on a parsed property instead of text.
 */
#include <algorithm>
#include <functional>
#include <charconv>
#include <cmath>

#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_schematic_editor/position.hpp"
#include "tolvane_schematic_editor/symbol.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {

namespace {

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

// The items are views into the given text, so they are valid only as long as it is. Blank text
// gives an empty list.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The whole item has to be a number, so 1.5mm gives nothing. std::from_chars does not accept a
// leading plus sign, which is why it is stepped over first.
std::optional<double> read_number(std::string_view item) {
  double v = 0;
  const char* first = item.data();
  const char* last = first + item.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last) return std::nullopt;
  return v;
}

// A single CR LF anywhere decides for the whole text; text without line breaks gets LF.
std::string_view line_break_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// The unit a block places: its first (unit N); 1 without one or when N does
// not read as an unsigned 32-bit number.
std::uint32_t block_unit(std::string_view block) {
  std::size_t at = block.find("(unit ");
  if (at == std::string_view::npos) return 1;
  std::size_t close = block.find(')', at);
  if (close == std::string_view::npos) return 1;
  // The marker is six characters long. In (unit 2) the parenthesis closes at 7, so one character
  // is left, the 2.
  std::string_view n = block.substr(at + 6, close - at - 6);
  while (!n.empty() && (n.front() == ' ' || n.front() == '\t' || n.front() == '\n' || n.front() == '\r'))
    n.remove_prefix(1);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t' || n.back() == '\n' || n.back() == '\r')) n.remove_suffix(1);
  return schematic::parse_u32(n).value_or(1);
}

// The needle ends just past the value's opening quote, so a hit plus the needle's length is the
// first byte of the value. The name is escaped because it is compared with file text.
std::string property_needle(std::string_view name) { return "(property \"" + quote_sexp_text(name) + "\" \""; }

}  // namespace

// Callers write the surrounding quotes themselves; the same escaping serves searched and inserted
// text, so the two match.
std::string quote_sexp_text(std::string_view text) {
  return sexp::escape_sexp_string(text);
}

// Takes the offset of the first byte inside the quotes. A backslash also consumes the byte after
// it, so in a\"b" the quote at 2 is passed over and 4 is returned.
std::optional<std::size_t> find_closing_quote(std::string_view text, std::size_t after_open) {
  for (std::size_t i = after_open; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::nullopt;
}

// Returns one span for each placed symbol block with this designator, so a part of several units
// gives several. The closing quote in the needle keeps R1 from matching R10.
std::vector<sexp::Span> symbol_spans_by_reference(std::string_view text, std::string_view reference) {
  const std::string needle = "(property \"Reference\" \"" + quote_sexp_text(reference) + "\"";
  std::vector<sexp::Span> out;
  std::vector<std::size_t> starts;  // of every symbol list, found once and only when needed
  bool scanned = false;
  for (std::size_t hit = text.find(needle); hit != std::string_view::npos; hit = text.find(needle, hit + needle.size())) {
    if (!scanned) {
      starts = sexp::find_list_starts(text, "symbol");
      scanned = true;
    }
    // The innermost symbol list around the hit: the nearest start before it
    // whose list closes after it.
    auto it = std::upper_bound(starts.begin(), starts.end(), hit);
    std::optional<sexp::Span> found;
    while (it != starts.begin()) {
      --it;
      auto span = sexp::list_span_at(text, *it);
      // A start whose list closes before the hit belongs to an earlier sibling or a nested list
      // already left, so the search goes on to the start before it.
      if (span && span->end > hit) {
        found = span;
        break;
      }
    }
    if (!found) continue;
    std::string_view block = text.substr(found->begin, found->end - found->begin);
    // Symbol definitions embedded in the sheet have a Reference property too; only placed symbols
    // name their library part with a lib_id.
    if (block.find("(lib_id ") == std::string_view::npos) continue;
    // Two hits in one block give the same span, and a repeated span would make callers queue the
    // same edit twice. The last span is tried first, then the full list.
    if (!out.empty() && out.back() == *found) continue;
    bool seen = false;
    for (const auto& s : out) seen = seen || s == *found;
    if (!seen) out.push_back(*found);
  }
  return out;
}


namespace {

// The number a new field of a placed symbol takes in KiCad 6: the one
// after the highest its fields hold, and never one of the four every symbol
// has (Reference 0 to Datasheet 3).
int next_field_id(std::string_view block) {
  // Fields numbered 0 to 3 and 5 give 6; a block whose numbers stop at 3, or that has none, gives
  // 4.
  int next = 4;
  for (std::size_t at = block.find("(id "); at != std::string_view::npos; at = block.find("(id ", at + 4)) {
    int n = 0;
    const char* first = block.data() + at + 4;
    auto [end, ec] = std::from_chars(first, block.data() + block.size(), n);
    // A number counts only when the closing parenthesis follows its digits directly, which keeps
    // other text after the marker from raising the result.
    if (ec == std::errc() && end != first && *end == ')') next = std::max(next, n + 1);
  }
  return next;
}

}  // namespace

// Call this on the whole sheet. Where no version can be read, the editors write the newest form.
SheetForm sheet_form(std::string_view sheet_text) {
  return SheetForm{line_break_of(sheet_text), sexp::document_format_version(sheet_text)};
}

// Takes the form from the text itself, so the text should be the whole sheet; for an excerpt use
// the overload with the sheet's own form.
Result<PropertyEdit> edit_symbol_properties_text(std::string_view text, std::string_view reference,
                                                 std::string_view name, std::string_view value,
                                                 bool create) {
  return edit_symbol_properties_text(text, reference, name, value, create, sheet_form(text));
}

// Sets the value in each placed unit of the designator, because the units of one part share their
// properties. A unit without the property gets it when create is set; otherwise the call fails.
Result<PropertyEdit> edit_symbol_properties_text(std::string_view text, std::string_view reference,
                                                 std::string_view name, std::string_view value,
                                                 bool create, const SheetForm& form) {
  const std::string_view line_break = form.line_break;
  const std::string ref(reference);
  std::vector<sexp::Span> blocks = symbol_spans_by_reference(text, reference);
  if (blocks.empty()) return fail("symbol " + quoted_name(ref) + " not found in this schematic");
  const std::string escaped_name = quote_sexp_text(name);
  const std::string escaped_value = quote_sexp_text(value);
  const std::string needle = property_needle(name);

  // An unknown version counts as knowing each construct, which leads to the newest way of writing
  // a field.
  const auto knows = [&](sexp::FormatConstruct c) {
    return !form.version || sexp::format_knows(sexp::FormatFileKind::schematic, *form.version, c);
  };
  std::vector<sexp::Edit> edits;
  PropertyEdit result;
  for (const sexp::Span& span : blocks) {
    std::string_view block = text.substr(span.begin, span.end - span.begin);
    std::size_t hit = block.find(needle);
    if (hit != std::string_view::npos) {
      std::size_t value_start = span.begin + hit + needle.size();
      // The text is cut at the block's end but not at its start, so the quote cannot be found
      // beyond the symbol and the offset still refers to the whole text.
      auto close = find_closing_quote(text.substr(0, span.end), value_start);
      if (!close) return fail(quoted_name(std::string(name)) + " property on " + quoted_name(ref) + " is malformed");
      edits.push_back(sexp::Edit{escaped_value, value_start, *close});
      ++result.replaced;
      continue;
    }
    // Edits queued for earlier units are dropped with this return, so the units do not end up with
    // different properties.
    if (!create)
      return fail(quoted_name(ref) + " is missing the shared " + quoted_name(std::string(name)) +
                  " property on one of its placed units");

    const std::string no_position = quoted_name(ref) + " has no readable (at \u2026) placement";
    // KiCad writes a symbol's own position ahead of its properties, so the first one in the block
    // is the symbol's. The new field is put at that point with rotation 0.
    std::size_t at = block.find("(at ");
    if (at == std::string_view::npos) return fail(no_position);
    std::size_t at_close = block.find(')', at);
    if (at_close == std::string_view::npos) return fail(no_position);
    auto items = split_whitespace(block.substr(at + 4, at_close - at - 4));
    if (items.size() < 2) return fail(no_position);
    auto x = read_number(items[0]);
    auto y = read_number(items[1]);
    if (!x || !y) return fail(no_position);

    const std::string_view newline = line_break;
    // When the first property starts a line, its indentation is reused so that the new field lines
    // up with it; a block without properties gets two tabs.
    std::string indent = "\t\t";
    if (std::size_t first = block.find("(property "); first != std::string_view::npos) {
      std::size_t line = block.rfind('\n', first);
      std::size_t from = line == std::string_view::npos ? 0 : line + 1;
      indent = std::string(block.substr(from, first - from));
    }
    const std::string at_text = "(at " + sexp::format_coord(*x) + " " + sexp::format_coord(*y) + " 0)";
    std::string inserted;
    if (!knows(sexp::FormatConstruct::field_flags)) {
      // Before KiCad 9 a field is hidden in its effects; KiCad 6 also
      // numbers it, as it reads a field by its number; each writes it as it
      // writes its own fields.
      const std::string numbered = knows(sexp::FormatConstruct::fields_by_name)
                                       ? std::string()
                                       : " (id " + std::to_string(next_field_id(block)) + ")";
      // One level deeper follows the block's own style: two spaces if its indentation has no tab,
      // else one tab.
      const std::string unit = indent.find('\t') == std::string::npos ? "  " : "\t";
      inserted = std::string(newline) + indent + "(property \"" + escaped_name + "\" \"" + escaped_value + "\"" +
                 numbered + " " + at_text + std::string(newline) + indent + unit + "(effects (font (size 1.27 1.27)) " +
                 (knows(sexp::FormatConstruct::boolean_hide) ? "(hide yes)" : "hide") + ")" + std::string(newline) +
                 indent + ")";
    } else {
      // Each row holds the extra indentation and the text of one line. The first two rows have a
      // null text because the loop builds them from the name, value and position, so they must not
      // reach the branch that appends it.
      const char* lines[][2] = {
          {"", nullptr}, {"\t", nullptr}, {"\t", "(hide yes)"}, {"\t", "(effects"}, {"\t\t", "(font"},
          {"\t\t\t", "(size 1.27 1.27)"}, {"\t\t", ")"}, {"\t", ")"}, {"", ")"},
      };
      for (std::size_t i = 0; i < std::size(lines); ++i) {
        inserted += newline;
        inserted += indent;
        inserted += lines[i][0];
        if (i == 0) {
          inserted += "(property \"" + escaped_name + "\" \"" + escaped_value + "\"";
        } else if (i == 1) {
          inserted += at_text;
        } else {
          inserted += lines[i][1];
        }
      }
    }
    // The span ends with the symbol's own closing parenthesis, so the last one in the block is the
    // place to insert before.
    std::size_t last = block.rfind(')');
    if (last == std::string_view::npos) return fail("symbol block for " + quoted_name(ref) + " is malformed");
    // When the closing parenthesis stands on a line of its own, the new
    // property goes before that line's break, so the parenthesis keeps its
    // line and the property ends on a line of its own.
    std::size_t at_pos = last;
    while (at_pos > 0 && (block[at_pos - 1] == ' ' || block[at_pos - 1] == '\t')) --at_pos;
    // With a line break, a tab and the parenthesis at the end, the position moves back to the
    // break. The inserted text brings its own leading break, and the old one then ends its last
    // line.
    if (at_pos > 0 && block[at_pos - 1] == '\n') {
      --at_pos;
      if (at_pos > 0 && block[at_pos - 1] == '\r') --at_pos;
    } else {
      at_pos = last;
    }
    // Equal begin and end offsets make this an insertion that replaces nothing.
    edits.push_back(sexp::Edit{std::move(inserted), span.begin + at_pos, span.begin + at_pos});
    ++result.added;
  }
  result.text = sexp::apply_edits(std::string(text), std::move(edits));
  return result;
}

namespace {

// Where a field says it is hidden, in every form KiCad has written: (hide yes)
// beside its effects (KiCad 9 on), (hide yes) in its effects (KiCad 8), the
// bare word hide in its effects (KiCad 6 and 7); and where its effects close,
// if it has any. Offsets into the whole text.
struct FieldHideFlags {
  std::vector<sexp::Span> hidden;
  std::optional<std::size_t> effects_close;
};

// Parses only the property's own bytes and adds the begin offset to what it finds. Gives nothing
// when they do not parse or the list is not a property.
std::optional<FieldHideFlags> field_hide_flags(std::string_view text, std::size_t begin, std::size_t end) {
  auto tree = sexp::sexp_parse(text.substr(begin, end - begin));
  if (!tree || !tree->root().has_head("property")) return std::nullopt;
  FieldHideFlags out;
  const auto whole = [&](sexp::SexpNode n) { return sexp::Span{begin + n.span().start, begin + n.span().end}; };
  // The bare word hide, (hide) without a value and (hide yes) count as hidden; (hide no) does not.
  const auto is_shown_hidden = [](sexp::SexpNode n) {
    if (n.is_atom()) return n.text() == "hide";
    if (!n.has_head("hide")) return false;
    auto v = n.element(1);
    return !v || v->text() == "yes";
  };
  for (sexp::SexpNode child : tree->root()) {
    // Directly under the property only the list form counts; the bare word is accepted only inside
    // the effects.
    if (child.has_head("hide") && is_shown_hidden(child)) out.hidden.push_back(whole(child));
    if (!child.has_head("effects")) continue;
    for (sexp::SexpNode flag : child)
      if (is_shown_hidden(flag)) out.hidden.push_back(whole(flag));
    // The span's end lies one past the closing parenthesis, so one less is the parenthesis itself
    // and text inserted there stays inside the effects.
    out.effects_close = begin + child.span().end - 1;
  }
  return out;
}

}  // namespace

std::expected<FieldPlacementEdit, FieldPlacementFailure> edit_field_placement_text(
    std::string_view text, std::string_view reference, const FieldPlacement& placement,
    std::optional<std::uint32_t> unit) {
  return edit_field_placement_text(text, reference, placement, unit, sheet_form(text));
}

// Changes position, rotation and visibility of one field in each placed unit, or only in the given
// unit. The caller can tell two failures apart: the symbol, field or unit is missing, or it is
// there but cannot be read.
std::expected<FieldPlacementEdit, FieldPlacementFailure> edit_field_placement_text(
    std::string_view text, std::string_view reference, const FieldPlacement& placement,
    std::optional<std::uint32_t> unit, const SheetForm& form) {
  const auto knows = [&](sexp::FormatConstruct c) {
    return !form.version || sexp::format_knows(sexp::FormatFileKind::schematic, *form.version, c);
  };
  const std::string ref(reference);
  const std::string name = placement.field;
  auto missing = [](std::string m) { return std::unexpected(FieldPlacementFailure{std::move(m), true}); };
  auto malformed = [](std::string m) { return std::unexpected(FieldPlacementFailure{std::move(m), false}); };
  const std::string unreadable = quoted_name(name) + " property on " + quoted_name(ref) + " is malformed";

  std::vector<sexp::Span> blocks = symbol_spans_by_reference(text, reference);
  if (blocks.empty()) return missing("symbol " + quoted_name(ref) + " not found in this schematic");
  const std::string needle = property_needle(name);
  const std::string_view newline = form.line_break;

  std::vector<sexp::Edit> edits;
  // Counts the units looked at, not the edits, so a field that already has the wanted state still
  // counts as done.
  std::size_t processed = 0;
  for (const sexp::Span& span : blocks) {
    std::string_view block = text.substr(span.begin, span.end - span.begin);
    if (unit && block_unit(block) != *unit) continue;
    std::size_t hit = block.find(needle);
    if (hit == std::string_view::npos)
      return missing(quoted_name(ref) + " has no " + quoted_name(name) + " property on one of its placed units");
    auto property = sexp::enclosing_list_span(block, "property", hit);
    if (!property) return malformed(unreadable);
    // Offsets from here on are into the whole text.
    const std::size_t prop_begin = span.begin + property->begin;
    const std::size_t prop_end = span.begin + property->end;
    auto value_end = find_closing_quote(text.substr(0, prop_end), span.begin + hit + needle.size());
    if (!value_end) return malformed(unreadable);
    // The search for the position starts after the value, so a value that itself contains the text
    // of a position is not mistaken for one.
    std::string_view after_value = text.substr(*value_end + 1, prop_end - *value_end - 1);
    const std::size_t after_offset = *value_end + 1;

    std::size_t at_rel = after_value.find("(at ");
    if (at_rel == std::string_view::npos)
      return malformed(quoted_name(name) + " property on " + quoted_name(ref) + " carries no (at \u2026)");
    std::size_t close_rel = after_value.find(')', at_rel);
    if (close_rel == std::string_view::npos) return malformed(unreadable);
    std::string_view at_text = after_value.substr(at_rel + 4, close_rel - at_rel - 4);
    auto items = split_whitespace(at_text);
    const std::string shown = "`(at " + std::string(at_text) + ")`";
    const std::string prefix = quoted_name(name) + " placement on " + quoted_name(ref);
    if (items.empty()) return malformed(prefix + " has no x in " + shown);
    if (items.size() == 1) return malformed(prefix + " has no y in " + shown);
    if (items.size() > 3)
      return malformed(prefix + " has " + std::to_string(items.size()) + " values in " + shown +
                       "; expected x, y and an optional rotation");
    const char* axes[] = {"x", "y", "rotation"};
    // A position with only x and y keeps rotation 0 here, and is written back with all three
    // numbers if it is changed.
    double current[3] = {0, 0, 0};
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto v = read_number(items[i]);
      // std::from_chars also reads inf and nan, which are no usable coordinates, hence the
      // separate test.
      if (!v || !std::isfinite(*v))
        return malformed(prefix + " has a non-numeric " + axes[i] + " '" + std::string(items[i]) + "' in " + shown);
      current[i] = *v;
    }
    const std::size_t at_begin = after_offset + at_rel;
    const std::size_t at_end = after_offset + close_rel + 1;
    // Values the caller leaves out keep what the file has: setting only x to 15 turns (at 10 20
    // 90) into (at 15 20 90). With none of the three given, the position keeps its exact text.
    if (placement.x || placement.y || placement.rotation) {
      edits.push_back(sexp::Edit{"(at " + sexp::format_coord(placement.x.value_or(current[0])) + " " +
                                     sexp::format_coord(placement.y.value_or(current[1])) + " " +
                                     sexp::format_coord(placement.rotation.value_or(current[2])) + ")",
                                 at_begin, at_end});
    }
    if (placement.hidden) {
      auto flags = field_hide_flags(text, prop_begin, prop_end);
      if (!flags) return malformed(quoted_name(name) + " hide flag on " + quoted_name(ref) + " is malformed");
      // A field that is already hidden in one of the known forms is left alone, so it does not get
      // a second flag.
      if (*placement.hidden && flags->hidden.empty()) {
        if (knows(sexp::FormatConstruct::field_flags)) {
          // A field of KiCad 9 and later keeps the flag beside its effects.
          std::size_t line = text.rfind('\n', at_begin);
          std::size_t from = line == std::string_view::npos ? prop_begin : line + 1;
          std::string indent(text.substr(from, at_begin - from));
          edits.push_back(sexp::Edit{std::string(newline) + indent + "(hide yes)", at_end, at_end});
        } else if (!flags->effects_close) {
          // An older field without effects (KiCad 6 writes a shown field's
          // default ones so) gets the effects that hide it, on its line.
          edits.push_back(sexp::Edit{std::string(" (effects (font (size 1.27 1.27)) ") +
                                         (knows(sexp::FormatConstruct::boolean_hide) ? "(hide yes)" : "hide") + ")",
                                     at_end, at_end});
        } else {
          // Before KiCad 9 a field is hidden in its effects: the bare word
          // of KiCad 6 and 7, (hide yes) of KiCad 8.
          edits.push_back(sexp::Edit{knows(sexp::FormatConstruct::boolean_hide) ? " (hide yes)" : " hide",
                                     *flags->effects_close, *flags->effects_close});
        }
      } else if (!*placement.hidden) {
        // Each flag found is removed, whatever its form, since one left over would keep the field
        // hidden. The blanks before it go too, and the line break if it began a line, so no empty
        // line remains.
        for (const sexp::Span& hide : flags->hidden) {
          std::size_t from = hide.begin;
          while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t')) --from;
          if (from > 0 && text[from - 1] == '\n') {
            --from;
            // A CR LF file keeps no stray carriage return.
            if (from > 0 && text[from - 1] == '\r') --from;
          } else if (from == hide.begin || text[from - 1] == '(') {
            from = hide.begin;
          }
          edits.push_back(sexp::Edit{{}, from, hide.end});
        }
      }
    }
    ++processed;
  }
  // Blocks were found above, so a count of zero means that the unit filter passed over all of
  // them.
  if (processed == 0) return missing(quoted_name(ref) + " has no placed unit " + std::to_string(unit.value_or(1)));
  return FieldPlacementEdit{sexp::apply_edits(std::string(text), std::move(edits)), processed};
}

// Call this after the Reference property has been renamed: blocks are found by the designator they
// show now, the new one unless the caller names another. Inside them, each instance record with
// the old designator is rewritten, on whichever sheet path it stands.
Result<InstanceRename> rename_instance_references(
    std::string_view text, std::string_view old_reference, std::string_view new_reference,
    std::optional<std::string_view> shown_reference) {
  std::vector<sexp::Span> blocks = symbol_spans_by_reference(text, shown_reference.value_or(new_reference));
  if (blocks.empty()) return fail("symbol " + quoted_name(std::string(old_reference)) + " not found after the rename");
  // Written and searched escaped, like the Reference property itself.
  const std::string search = "(reference \"" + quote_sexp_text(old_reference) + "\")";
  const std::string replacement = "(reference \"" + quote_sexp_text(new_reference) + "\")";
  std::vector<sexp::Edit> edits;
  for (const sexp::Span& span : blocks) {
    std::string_view block = text.substr(span.begin, span.end - span.begin);
    for (std::size_t hit = block.find(search); hit != std::string_view::npos; hit = block.find(search, hit + search.size()))
      edits.push_back(sexp::Edit{replacement, span.begin + hit, span.begin + hit + search.size()});
  }
  if (edits.empty())
    return fail(quoted_name(std::string(new_reference)) + " has no (reference \"" + std::string(old_reference) +
                "\") in its instances path \u2014 the property was renamed but the netlist still reads the "
                "old designator");
  // The count is taken first because the edits are moved away in the next statement.
  std::size_t count = edits.size();
  return InstanceRename{sexp::apply_edits(std::string(text), std::move(edits)), count};
}

namespace {

// Every needle passed to the check below has to begin with exactly this text, because candidates
// are first compared with it alone.
constexpr std::string_view kReferenceProperty = "(property \"Reference\" \"";

// Whether every occurrence of each needle (each a kReferenceProperty and
// more) lies inside one of the spans. The text is read once for all of
// them, and only where it holds the R of "Reference": a byte far rarer in
// a sheet than the parenthesis a search would stop at.
bool found_only_within(std::string_view text, const std::vector<std::string>& needles,
                       const std::vector<sexp::Span>& spans) {
  // The R stands at offset 11. Starting the search there keeps the subtraction that finds the
  // property's beginning from going below zero.
  constexpr std::size_t kAnchor = kReferenceProperty.find('R');
  for (std::size_t r = text.find('R', kAnchor); r != std::string_view::npos; r = text.find('R', r + 1)) {
    const std::size_t begin = r - kAnchor;
    if (text.substr(begin, kReferenceProperty.size()) != kReferenceProperty) continue;
    for (const std::string& needle : needles) {
      if (text.substr(begin, needle.size()) != needle) continue;
      const std::size_t end = begin + needle.size();
      bool inside = false;
      // The whole needle has to fit in a single span; one that crosses a span's edge counts as
      // outside.
      for (const sexp::Span& span : spans) inside = inside || (span.begin <= begin && end <= span.end);
      if (!inside) return false;
    }
  }
  return true;
}

}  // namespace

// Builds a small text of just the given symbols, each on its own line with its indentation, so
// edits need not scan the whole sheet. Gives nothing when that could change the outcome, and the
// caller then has to work on the full text.
std::optional<UnitsExcerpt> units_excerpt(std::string_view text, std::vector<sexp::Span> units,
                                          const std::vector<std::string>& references) {
  UnitsExcerpt out;
  out.spans = std::move(units);
  std::sort(out.spans.begin(), out.spans.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  // After sorting, a span must not be empty, pass the end of the text or overlap the one before
  // it; spans that touch are accepted.
  for (std::size_t i = 0; i < out.spans.size(); ++i)
    if (out.spans[i].end > text.size() || out.spans[i].end <= out.spans[i].begin ||
        (i > 0 && out.spans[i].begin < out.spans[i - 1].end))
      return std::nullopt;
  std::vector<std::string> needles;
  for (const std::string& reference : references)
    needles.push_back(std::string(kReferenceProperty) + quote_sexp_text(reference) + "\"");
  // If a symbol outside the units showed one of these designators, an edit of the excerpt would
  // miss it, so no excerpt is made.
  if (!found_only_within(text, needles, out.spans)) return std::nullopt;
  // A search back for a line's start from inside a unit then ends at the
  // same bytes as in the sheet: the unit's indentation after a line break.
  // The line break is the sheet's, so the excerpt holds a CR LF where the
  // sheet does.
  const std::string_view line_break = line_break_of(text);
  for (const sexp::Span& span : out.spans) {
    const std::size_t lf = text.rfind('\n', span.begin);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view indent = text.substr(lf + 1, span.begin - lf - 1);
    // Each unit has to begin its line. Other text in front of it would be copied into the excerpt
    // as if it were indentation.
    if (indent.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
    out.text += line_break;
    out.text += indent;
    // Records where the unit begins in the excerpt. With LF breaks, one tab of indentation and a
    // first unit of 100 bytes, the first two offsets are 2 and 104. Putting the units back relies
    // on these offsets.
    out.lead.push_back(out.text.size());
    out.text += text.substr(span.begin, span.end - span.begin);
  }
  return out;
}

// Joins the sheet's untouched stretches with the edited units. It needs the same sheet text the
// excerpt was cut from, and gives nothing if the edit changed bytes between or after the units,
// since those have no place in the sheet.
std::optional<std::string> sheet_with_units(std::string_view text, const UnitsExcerpt& excerpt,
                                            std::string_view edited) {
  const std::string_view before = excerpt.text;
  std::string out;
  // Adds only the growth of the edit. Taking the smaller size away keeps the unsigned subtraction
  // from wrapping when the edit made the text shorter.
  out.reserve(text.size() + edited.size() - std::min(edited.size(), before.size()));
  std::size_t in_text = 0, in_before = 0, in_edited = 0;
  for (std::size_t i = 0; i < excerpt.spans.size(); ++i) {
    // The bytes between the end of the previous unit and the start of this one, that is, its line
    // break and indentation.
    const std::size_t lead = excerpt.lead[i] - in_before;
    if (edited.substr(in_edited, lead) != before.substr(in_before, lead)) return std::nullopt;
    // The unit's length may have changed, so its end is found anew in the edited text instead of
    // being taken from the old span.
    auto unit = sexp::list_span_at(edited, in_edited + lead);
    if (!unit) return std::nullopt;
    out += text.substr(in_text, excerpt.spans[i].begin - in_text);
    out += edited.substr(unit->begin, unit->end - unit->begin);
    in_text = excerpt.spans[i].end;
    // The position in the unedited excerpt moves on by the unit's original length, while the one
    // in the edited text follows its new end.
    in_before = excerpt.lead[i] + (excerpt.spans[i].end - excerpt.spans[i].begin);
    in_edited = unit->end;
  }
  // The excerpt ends with its last unit, so whatever was appended after it makes the comparison
  // fail.
  if (edited.substr(in_edited) != before.substr(in_before)) return std::nullopt;
  out += text.substr(in_text);
  return out;
}

// Returns whether the property was changed, so a caller can tell a move to the same place from a
// real one.
bool set_property_at(schematic::SymbolProperty& property, double x, double y, double angle) {
  schematic::SchematicNode at = schematic::SchematicNode::list(
      {schematic::SchematicNode::atom("at"), schematic::SchematicNode::atom(sexp::format_coord(x)),
       schematic::SchematicNode::atom(sexp::format_coord(y)), schematic::SchematicNode::atom(sexp::format_coord(angle))});
  for (schematic::SchematicNode& child : property.children) {
    if (!child.is_list_named("at")) continue;
    // The head and three values make four children. They are compared as formatted text, so a
    // position with no rotation is rewritten even when x and y agree.
    if (child.children.size() == 4) {
      bool same = true;
      for (std::size_t i = 1; i < 4; ++i) same = same && child.children[i].is_value() && child.children[i].text == at.children[i].text;
      if (same) return false;
    }
    child = std::move(at);
    return true;
  }
  // A property without a position gets one ahead of its other children.
  property.children.insert(property.children.begin(), std::move(at));
  return true;
}

}  // namespace tolvane::core

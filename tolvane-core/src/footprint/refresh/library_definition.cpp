/*
 * Converts the top-level items of a library footprint, one at a time, into a
 * LibraryFootprintDefinition that the caller owns and fills across calls.
 * convert_library_footprint_item picks a converter by the item's head, and each item is stored,
 * knowingly skipped or refused with a phrase saying what could not be carried. The caller has to
 * set file_version and api_carries_points_and_fab_properties first, because the conversion of
 * pads, points and overrides reads them. After a failure the definition may hold part of the
 * footprint.
 */
#include "tolvane_core/footprint/refresh/library_definition.hpp"

#include <array>

#include "tolvane_ipc/layers.hpp"

namespace tolvane::core::footprint {
namespace {

namespace bt = kiapi::board::types;
using sexp::SexpNode;

// Items the loader reads itself, or that carry nothing a definition holds
// (the sheet a footprint saved from a board was on belongs to that board).
constexpr std::array<std::string_view, 14> kIgnoredHeads = {
    "version", "generator",        "generator_version", "tedit",     "tstamp",    "uuid",      "descr",
    "tags",    "attr",             "model",             "autoplace_cost90",       "autoplace_cost180",
    "sheetname", "sheetfile"};

bool is_ignored(std::string_view head) {
  for (std::string_view h : kIgnoredHeads)
    if (h == head) return true;
  return false;
}

// Text that cannot be converted is left out without an error, so a standard field may be missing
// from the map afterwards. When a name occurs twice, the later convertible one replaces the
// earlier, whether it came from an fp_text or a property.
void keep_standard_field(SexpNode item, std::string_view name, std::string_view text, LibraryFootprintDefinition& def) {
  auto converted = convert_text_item(item, text);
  if (!converted) return;
  def.standard_fields.insert_or_assign(std::string(name),
                                       LibraryField{std::move(converted->text), std::string(name), converted->visible});
}

// Reads the form (fp_text kind text ...). The kinds reference and value end up in the same
// standard_fields map that convert_property fills, so later code need not know which form the file
// used; user text becomes a plain text of the definition.
Result<void> convert_fp_text(SexpNode item, LibraryFootprintDefinition& def) {
  auto kind = item.element(1);
  if (!kind || kind->is_list()) return fail("an fp_text without a kind");
  auto text = item.element(2);
  if (!text || text->is_list()) return fail("an fp_text without its text");
  if (kind->text() == "reference") {
    keep_standard_field(item, "Reference", text->text(), def);
    return {};
  }
  if (kind->text() == "value") {
    // The value is recorded before the field is converted, so it survives even when
    // keep_standard_field drops the field.
    def.value = std::string(text->text());
    keep_standard_field(item, "Value", text->text(), def);
    return {};
  }
  if (kind->text() != "user") return fail("an fp_text of kind '" + std::string(kind->text()) + "'");
  TOLVANE_ASSIGN_OR_RETURN(auto converted, convert_text_item(item, text->text()));
  // The API has no hidden user text: it would arrive visible.
  if (!converted.visible) return fail("a hidden text '" + std::string(text->text()) + "'");
  def.texts.push_back(std::move(converted.text));
  return {};
}

// A property of a footprint saved before properties were fields (a name and
// a text alone): KiCad loads it as a hidden field on F.Fab at the anchor,
// 1.27 mm high with 0.15 mm strokes; the sheet a board footprint was on is no
// field of its library.
Result<void> convert_unplaced_property(std::string_view name, std::string_view text,
                                          LibraryFootprintDefinition& def) {
  if (name == "Sheetfile" || name == "Sheetname") return {};
  // With no placement in the file, the whole text is built here from fixed settings. The hiding is
  // carried by the LibraryField's own flag, while the attributes inside the text stay visible.
  LibraryField field;
  field.name = std::string(name);
  field.visible = false;
  field.text.set_layer(bt::BL_F_Fab);
  auto& body = *field.text.mutable_text();
  body.set_text(std::string(text));
  body.mutable_position()->set_x_nm(0);
  body.mutable_position()->set_y_nm(0);
  auto& attributes = *body.mutable_attributes();
  attributes.mutable_size()->set_x_nm(1'270'000);
  attributes.mutable_size()->set_y_nm(1'270'000);
  attributes.mutable_stroke_width()->set_value_nm(150'000);
  attributes.set_horizontal_alignment(kiapi::common::types::HA_CENTER);
  attributes.set_vertical_alignment(kiapi::common::types::VA_CENTER);
  attributes.mutable_angle()->set_value_degrees(0);
  attributes.set_keep_upright(true);
  attributes.set_visible(true);
  attributes.set_multiline(true);
  attributes.set_line_spacing(1.0);
  // These four names are looked up by name in standard_fields; any other goes into the ordered
  // fields list, where duplicates are kept.
  if (name == "Reference" || name == "Value" || name == "Datasheet" || name == "Description") {
    if (name == "Value") def.value = std::string(text);
    def.standard_fields.insert_or_assign(field.name, std::move(field));
    return {};
  }
  def.fields.push_back(std::move(field));
  return {};
}

Result<void> convert_property(SexpNode item, LibraryFootprintDefinition& def) {
  auto name = item.element(1);
  if (!name || name->is_list()) return fail("a property without a name");
  auto value = item.element(2);
  if (!value || value->is_list()) return fail("a property without a value");
  const std::string_view n = name->text();
  // Three elements are the head, the name and the value, as in (property "Note" "x"), so nothing
  // tells where the text sits. Names starting with ki_ skip this route and need to convert as
  // placed text below.
  if (item.size() == 3 && !n.starts_with("ki_")) return convert_unplaced_property(n, value->text(), def);
  if (n == "Reference" || n == "Datasheet" || n == "Description") {
    keep_standard_field(item, n, value->text(), def);
    return {};
  }
  if (n == "Value") {
    def.value = std::string(value->text());
    keep_standard_field(item, n, value->text(), def);
    return {};
  }
  // For a name outside the standard ones a failed conversion refuses the footprint, whereas
  // keep_standard_field would drop the field and go on.
  TOLVANE_ASSIGN_OR_RETURN(auto converted, convert_text_item(item, value->text()));
  def.fields.push_back(LibraryField{std::move(converted.text), std::string(n), converted.visible});
  return {};
}

Result<void> convert_private_layers(SexpNode item, LibraryFootprintDefinition& def) {
  auto parts = elements_of(item);
  // Element 0 is the head private_layers itself, so the names start at 1. Names ahead of an
  // unknown one have already been added when the call fails.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].is_list()) return fail("a private layer that is not a name");
    auto layer = ipc::board_layer_from_name(parts[i].text());
    if (!layer) return fail("the layer '" + std::string(parts[i].text()) + "'");
    def.private_layers.push_back(*layer);
  }
  return {};
}

// Each text element is one group of pad numbers, split at commas and white space. For "1, 2" the
// comma closes "1", the blank meets an empty piece and adds nothing, and the end of the text
// closes "2". An empty text still adds a group, with no members.
Result<void> convert_net_tie_groups(SexpNode item, LibraryFootprintDefinition& def) {
  auto parts = elements_of(item);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].is_list()) return fail("a net-tie group that is not text");
    std::vector<std::string> group;
    std::string piece;
    for (char c : parts[i].text()) {
      if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        if (!piece.empty()) group.push_back(std::move(piece));
        // A moved-from string has an unspecified content, so it is cleared before the next number
        // is gathered.
        piece.clear();
      } else {
        piece += c;
      }
    }
    if (!piece.empty()) group.push_back(std::move(piece));
    def.net_tie_groups.push_back(std::move(group));
  }
  return {};
}

}  // namespace

Result<void> convert_library_footprint_item(SexpNode item, LibraryFootprintDefinition& def) {
  // This guard has to come first, since the head is dereferenced right after it. A list without a
  // usable head is reported as '?', a bare word by its own text.
  if (!is_headed_list(item)) {
    const std::string text = item.is_list() ? "?" : std::string(item.text());
    return fail("a bare '" + text + "' at its top level");
  }
  const std::string_view head = *item.head();
  if (head == "pad") {
    // The definition is passed along for its file version and API flag; the pad converter takes it
    // as const and the finished pad is added here.
    TOLVANE_ASSIGN_OR_RETURN(auto pad, convert_library_pad(item, def));
    def.pads.push_back(std::move(pad));
    return {};
  }
  if (head == "fp_line" || head == "fp_rect" || head == "fp_poly" || head == "fp_arc" || head == "fp_circle") {
    TOLVANE_ASSIGN_OR_RETURN(auto shape, convert_graphic_shape(item, false));
    def.graphic_shapes.push_back(std::move(shape));
    return {};
  }
  if (head == "point") {
    // The loader runs the conversion a second time with this flag set to learn whether a newer API
    // would carry the footprint, so the refusal must depend on the flag alone.
    if (!def.api_carries_points_and_fab_properties)
      return fail("points, which KiCad's API carries only from 10.0.7");
    TOLVANE_ASSIGN_OR_RETURN(auto point, convert_reference_point(item));
    def.reference_points.push_back(std::move(point));
    return {};
  }
  if (head == "zone") {
    TOLVANE_ASSIGN_OR_RETURN(auto zone, convert_rule_area(item));
    def.rule_areas.push_back(std::move(zone));
    return {};
  }
  if (head == "locked") {
    TOLVANE_ASSIGN_OR_RETURN(auto locked, read_yes_no(item, "locked"));
    def.locked = locked;
    return {};
  }
  if (head == "fp_text") return convert_fp_text(item, def);
  if (head == "property") return convert_property(item, def);
  if (head == "layer") {
    // The definition is built on the front; a back-side library footprint
    // would need mirroring that nothing here does.
    auto layer = item.element(1);
    if (!layer || layer->is_list()) return fail("a library footprint on no layer");
    if (layer->text() != "F.Cu") return fail("a library footprint on " + std::string(layer->text()));
    return {};
  }
  if (head == "clearance") {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_length_override(item, def.file_version));
    def.clearance = v;
    return {};
  }
  if (head == "solder_mask_margin") {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_length_override(item, def.file_version));
    def.solder_mask_margin = v;
    return {};
  }
  if (head == "solder_paste_margin") {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_length_override(item, def.file_version));
    // Margin and ratio share one solder_paste object. Whichever comes first creates it and the
    // other adds to it, so their order in the file does not matter.
    if (!def.solder_paste) def.solder_paste.emplace();
    def.solder_paste->margin = v;
    return {};
  }
  // Both spellings set the same ratio; if a file holds both, the later one wins.
  if (head == "solder_paste_ratio" || head == "solder_paste_margin_ratio") {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_ratio_override(item, def.file_version));
    if (!def.solder_paste) def.solder_paste.emplace();
    def.solder_paste->margin_ratio = v;
    return {};
  }
  if (head == "zone_connect") {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_zone_connection(item));
    def.zone_connection = v;
    return {};
  }
  if (head == "private_layers") return convert_private_layers(item, def);
  if (head == "net_tie_pad_groups") return convert_net_tie_groups(item, def);
  if (head == "duplicate_pad_numbers_are_jumpers") {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_yes_no(item, head));
    def.duplicate_pad_numbers_are_jumpers = v;
    return {};
  }
  if (head == "embedded_fonts") {
    // Only an explicit "no" passes. A missing value is refused along with "yes", because it does
    // not rule the fonts out.
    auto v = item.element(1);
    if (!v || v->is_list() || v->text() != "no") return fail("embedded fonts");
    return {};
  }
  if (head == "group") return fail("a group inside the footprint, which KiCad's API cannot carry");
  // Ignored heads are the one group accepted without storing anything. A head known neither here
  // nor above falls through to the refusal, so a new file element stops the conversion instead of
  // getting lost unnoticed.
  if (is_ignored(head)) return {};
  return fail("a '" + std::string(head) + "', which Tolvane cannot carry yet");
}

}  // namespace tolvane::core::footprint

// Library user texts and footprint properties into API texts.
#include "tolvane_ipc/layers.hpp"
#include "tolvane_core/footprint/refresh/library_definition.hpp"

namespace tolvane::core::footprint {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;
using sexp::SexpNode;

constexpr std::int64_t kDefaultTextSize = 1'000'000;
constexpr std::int64_t kDefaultStroke = 150'000;

// The text being built, plus two flags for the elements it must have. The flags are needed because
// a position of 0, 0 is valid and cannot serve as a sign that the element was missing.
struct TextReading {
  LibraryText out;
  bool positioned = false;
  bool layered = false;
};

// Phrases here are the part after "the text '<text>' ".
Result<void> read_font(SexpNode font, ct::TextAttributes& attrs) {
  auto parts = elements_of(font);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    // Bold and italic come in two forms, as a bare word here and as a list with yes or no further
    // down. The bare word can only switch the setting on.
    if (!e.is_list()) {
      if (e.text() == "bold") attrs.set_bold(true);
      else if (e.text() == "italic") attrs.set_italic(true);
      else return fail("has the font setting '" + std::string(e.text()) + "'");
      continue;
    }
    if (!is_headed_list(e)) return fail("has the font setting '?'");
    const std::string_view head = *e.head();
    if (head == "size") {
      // The file gives height before width, while the API takes x before y, so the two are
      // swapped: (size 1.5 1) becomes x 1,000,000 and y 1,500,000.
      auto height = length_nm(e.element(1));
      auto width = length_nm(e.element(2));
      if (!height || !width) return fail("has an unreadable size");
      attrs.mutable_size()->set_x_nm(*width);
      attrs.mutable_size()->set_y_nm(*height);
    } else if (head == "thickness") {
      auto t = length_nm(e.element(1));
      if (!t) return fail("has an unreadable thickness");
      attrs.mutable_stroke_width()->set_value_nm(*t);
    } else if (head == "bold" || head == "italic") {
      TOLVANE_ASSIGN_OR_RETURN(auto v, read_yes_no(e, head));
      if (head == "bold") attrs.set_bold(v);
      else attrs.set_italic(v);
    } else {
      return fail("has the font setting '" + std::string(head) + "'");
    }
  }
  return {};
}

// Each word sets one axis or the mirroring. An axis that is not mentioned keeps the centre
// alignment from set_defaults, so (justify left) stays vertically centred.
Result<void> read_justify(SexpNode justify, ct::TextAttributes& attrs) {
  auto parts = elements_of(justify);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view j = parts[i].is_list() ? std::string_view{} : parts[i].text();
    if (parts[i].is_list()) return fail("has the justification " + shown_value(parts[i]));
    if (j == "left") attrs.set_horizontal_alignment(ct::HA_LEFT);
    else if (j == "right") attrs.set_horizontal_alignment(ct::HA_RIGHT);
    else if (j == "top") attrs.set_vertical_alignment(ct::VA_TOP);
    else if (j == "bottom") attrs.set_vertical_alignment(ct::VA_BOTTOM);
    else if (j == "mirror") attrs.set_mirrored(true);
    else return fail("has the justification " + shown_value(parts[i]));
  }
  return {};
}

Result<void> read_effects(SexpNode effects, TextReading& r) {
  ct::TextAttributes& attrs = *r.out.text.mutable_text()->mutable_attributes();
  auto parts = elements_of(effects);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    if (!e.is_list()) {
      if (e.text() != "hide") return fail("has the effect '" + std::string(e.text()) + "'");
      // Visibility is kept in the LibraryText and not in the text attributes, where set_defaults
      // leaves visible on. The hide list below and the one in convert_text_item write the same
      // field, so the last one read counts.
      r.out.visible = false;
      continue;
    }
    if (!is_headed_list(e)) return fail("has the effect '?'");
    const std::string_view head = *e.head();
    if (head == "font") {
      if (auto f = read_font(e, attrs); !f) return f;
    } else if (head == "hide") {
      TOLVANE_ASSIGN_OR_RETURN(auto v, read_yes_no(e, "hide"));
      r.out.visible = !v;
    } else if (head == "justify") {
      if (auto j = read_justify(e, attrs); !j) return j;
    } else {
      return fail("has the effect '" + std::string(head) + "'");
    }
  }
  return {};
}

// Has to run before any element is read, since the readers overwrite just the settings the file
// names and leave the rest as set here.
void set_defaults(ct::TextAttributes& attrs) {
  attrs.mutable_size()->set_x_nm(kDefaultTextSize);
  attrs.mutable_size()->set_y_nm(kDefaultTextSize);
  attrs.mutable_stroke_width()->set_value_nm(kDefaultStroke);
  attrs.set_horizontal_alignment(ct::HA_CENTER);
  attrs.set_vertical_alignment(ct::VA_CENTER);
  attrs.mutable_angle()->set_value_degrees(0);
  attrs.set_keep_upright(true);
  attrs.set_visible(true);
  attrs.set_multiline(true);
  attrs.set_line_spacing(1.0);
}

}  // namespace

// Converts one text whose wording the caller has already worked out. The item supplies position,
// layer, visibility and effects; text becomes the body and also identifies the item in messages.
Result<LibraryText> convert_text_item(SexpNode item, std::string_view text) {
  const std::string prefix = "the text '" + std::string(text) + "' ";
  // Puts the subject in front of a phrase, so that "has no layer" becomes "the text 'REF' has no
  // layer". The helpers above return such bare phrases for this purpose.
  auto refuse = [&](const std::string& phrase) { return fail(prefix + phrase); };
  TextReading r;
  ct::Text& body = *r.out.text.mutable_text();
  body.set_text(std::string(text));
  ct::TextAttributes& attrs = *body.mutable_attributes();
  set_defaults(attrs);

  auto parts = elements_of(item);
  // Starts at 3 because element 0 is the head and the two after it are left to the caller, which
  // passes the text in separately.
  for (std::size_t i = 3; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    if (!is_headed_list(e)) return refuse("has '?', which Tolvane cannot carry yet");
    const std::string_view head = *e.head();
    if (head == "at") {
      auto x = length_nm(e.element(1));
      auto y = length_nm(e.element(2));
      if (!x || !y) return refuse("has an unreadable position");
      body.mutable_position()->set_x_nm(*x);
      body.mutable_position()->set_y_nm(*y);
      // The angle is optional: (at 1 2) gives 0 degrees, and so does an angle that cannot be read,
      // unlike the coordinates, which are refused.
      attrs.mutable_angle()->set_value_degrees(finite_number(e.element(3)).value_or(0.0));
      r.positioned = true;
    } else if (head == "layer") {
      // The head and the layer name make two elements, so anything after them marks a knockout
      // text, which is refused.
      if (e.size() > 2) return refuse("is a knockout");
      auto name = e.element(1);
      if (!name || name->is_list()) return refuse("has no layer name");
      auto layer = ipc::board_layer_from_name(name->text());
      if (!layer) return fail("the layer '" + std::string(name->text()) + "'");
      r.out.text.set_layer(static_cast<bt::BoardLayer>(*layer));
      r.layered = true;
    } else if (head == "hide") {
      TOLVANE_ASSIGN_OR_RETURN(auto v, read_yes_no(e, "hide"));
      r.out.visible = !v;
    } else if (head == "unlocked") {
      TOLVANE_ASSIGN_OR_RETURN(auto v, read_yes_no(e, "unlocked"));
      // The meaning is reversed: an unlocked text may stand at any angle, so yes switches
      // keep_upright off and no leaves it on.
      attrs.set_keep_upright(!v);
    } else if (head == "effects") {
      // read_effects writes into the same attributes that attrs refers to, on top of the defaults
      // and of anything read before it.
      if (auto fx = read_effects(e, r); !fx) return refuse(fx.error().message());
    } else if (head == "uuid" || head == "tstamp") {
      continue;
    } else {
      return refuse("has '" + std::string(head) + "', which Tolvane cannot carry yet");
    }
  }
  // Position and layer have no defaults, so a text missing either is refused. Effects may be left
  // out entirely.
  if (!r.positioned) return refuse("has no position");
  if (!r.layered) return refuse("has no layer");
  // The explicit move is needed because out is a member of a local variable, and returning it
  // plainly would copy the message.
  return std::move(r.out);
}

}  // namespace tolvane::core::footprint

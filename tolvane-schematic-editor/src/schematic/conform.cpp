// What the model writes into a file, held to what the file's format knows.
// A KiCad stops at the first token its format does not know, so an item
// written anew into an older file (a placed symbol into a KiCad 6 sheet, a
// library symbol from KiCad 9's libraries into a KiCad 7 sheet) leaves out or
// spells as that format does what came later.
#include <algorithm>

#include "schematic/building.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace tolvane::schematic {
namespace {

using sexp::FormatConstruct;

// The field numbers KiCad 6 gives the fields every item of a kind has;
// any other field is numbered after them, in the order it stands.
struct FieldNumbers {
  std::vector<std::string_view> names;
};
const FieldNumbers kSymbolFields{{"Reference", "Value", "Footprint", "Datasheet"}};
const FieldNumbers kSheetFields{{"Sheet name", "Sheet file"}};
const FieldNumbers kLabelFields{{"Intersheet References"}};

class Conformer {
 public:
  explicit Conformer(std::uint32_t version) : version_(version) {}

  bool knows(FormatConstruct c) const { return sexp::format_knows(sexp::FormatFileKind::schematic, version_, c); }

  // `root_item`: a child of the root (a placed symbol or a sheet, whose
  // attributes differ from a library symbol's).
  void conform(SchematicNode& n, bool root_item) {
    if (!n.is_list()) return;
    const std::string_view head = n.head();
    auto drop = [&](std::string_view name) {
      std::erase_if(n.children, [&](const SchematicNode& c) { return c.is_list_named(name); });
    };
    if (head == "symbol" || head == "sheet") {
      if (!knows(FormatConstruct::in_pos_files)) drop("in_pos_files");
      if (!knows(FormatConstruct::duplicate_pin_numbers_are_jumpers)) {
        drop("duplicate_pin_numbers_are_jumpers");
        drop("jumper_pin_groups");
      }
      if (!knows(FormatConstruct::embedded_fonts)) drop("embedded_fonts");
      if (root_item && head == "symbol" && !knows(FormatConstruct::symbol_dnp)) drop("dnp");
      if (root_item && head == "sheet" && !knows(FormatConstruct::sheet_attributes)) {
        for (std::string_view a : {"exclude_from_sim", "in_bom", "on_board", "dnp"}) drop(a);
      }
      if (!root_item && head == "symbol" && !knows(FormatConstruct::description_field)) describe_as_keyword(n);
    }
    // Texts, labels and symbols all gained it in KiCad 8.
    if (!knows(FormatConstruct::exclude_from_sim)) drop("exclude_from_sim");
    if (head == "fields_autoplaced" && !knows(FormatConstruct::boolean_fields_autoplaced) && n.children.size() == 2 &&
        n.children[1].is_atom())
      n.children.pop_back();  // (fields_autoplaced yes) was (fields_autoplaced)
    if (head == "property") conform_field(n);
    if ((head == "effects" && !knows(FormatConstruct::boolean_hide)) ||
        ((head == "pin_names" || head == "pin_numbers" || head == "pin") && !knows(FormatConstruct::boolean_pin_hide)))
      bare_flag(n, "hide");
    if (head == "font" && !knows(FormatConstruct::boolean_hide)) {
      bare_flag(n, "bold");
      bare_flag(n, "italic");
    }
    for (std::size_t i = 1; i < n.children.size(); ++i) conform(n.children[i], false);
    if (!knows(FormatConstruct::fields_by_name)) {
      if (head == "symbol") number_fields(n, kSymbolFields);
      else if (head == "sheet") number_fields(n, kSheetFields);
      else if (head == "global_label") number_fields(n, kLabelFields);
    }
  }

 private:
  // A field of KiCad 9 and later keeps its flags beside its effects, (hide
  // yes) among them; older formats hide it in its effects and know no other
  // flag. KiCad 6 spells some fields of its own items otherwise.
  void conform_field(SchematicNode& n) {
    if (!knows(FormatConstruct::short_sheet_field_names) && n.children.size() > 1 && n.children[1].is_quoted()) {
      std::string& name = n.children[1].text;
      if (name == "Sheetname") name = "Sheet name";
      else if (name == "Sheetfile") name = "Sheet file";
      else if (name == "Intersheetrefs") name = "Intersheet References";
    }
    if (knows(FormatConstruct::field_flags)) return;
    bool hidden = false;
    std::erase_if(n.children, [&](const SchematicNode& c) {
      if (c.is_list_named("hide")) {
        hidden = hidden || (c.children.size() == 2 && c.children[1].is_atom() && c.children[1].text == "yes");
        return true;
      }
      return c.is_list_named("show_name") || c.is_list_named("do_not_autoplace");
    });
    if (!hidden) return;
    auto effects = std::find_if(n.children.begin() + 1, n.children.end(),
                                [](const SchematicNode& c) { return c.is_list_named("effects"); });
    if (effects == n.children.end()) {
      n.children.push_back(list_node(
          "effects", {list_node("font", {list_node("size", {SchematicNode::atom("1.27"), SchematicNode::atom("1.27")})})}));
      effects = n.children.end() - 1;
    }
    const bool already = std::any_of(effects->children.begin() + 1, effects->children.end(), [](const SchematicNode& c) {
      return (c.is_atom() && c.text == "hide") || c.is_list_named("hide");
    });
    if (!already) effects->children.push_back(list_node("hide", {SchematicNode::atom("yes")}));
  }

  // A library symbol of KiCad 6 and 7 keeps its description in the field
  // ki_description, as its keywords in ki_keywords; a Description field
  // would be one more field of the user's, shown on every part placed.
  static void describe_as_keyword(SchematicNode& symbol) {
    auto named = [&](std::string_view name) -> SchematicNode* {
      for (std::size_t i = 1; i < symbol.children.size(); ++i) {
        SchematicNode& c = symbol.children[i];
        if (c.is_list_named("property") && c.children.size() > 2 && c.children[1].is_quoted() &&
            c.children[1].text == name)
          return &c;
      }
      return nullptr;
    };
    SchematicNode* description = named("Description");
    if (!description || named("ki_description")) return;
    description->children[1].text = "ki_description";
  }

  // KiCad 6 reads a field by its (id N): one without it is read as a field
  // of the user's, so a Reference without one is no reference. The
  // fields every item has take their own numbers, the others the next free
  // ones, in the order they stand; a field that has its number keeps it.
  static void number_fields(SchematicNode& item, const FieldNumbers& fixed) {
    int next = static_cast<int>(fixed.names.size());
    for (std::size_t i = 1; i < item.children.size(); ++i) {
      const SchematicNode& c = item.children[i];
      if (!c.is_list_named("property")) continue;
      if (const SchematicNode* id = field_id(c))
        if (id->children.size() == 2 && id->children[1].is_atom())
          next = std::max(next, parse_id(id->children[1].text).value_or(-1) + 1);
    }
    for (std::size_t i = 1; i < item.children.size(); ++i) {
      SchematicNode& c = item.children[i];
      if (!c.is_list_named("property") || field_id(c)) continue;
      // (property "Name" "Value" …), or (property private "Name" "Value" …).
      std::size_t name_at = 1;
      if (c.children.size() > 1 && c.children[1].is_atom() && c.children[1].text == "private") name_at = 2;
      if (c.children.size() <= name_at + 1) continue;
      const std::string& name = c.children[name_at].text;
      auto known = std::find(fixed.names.begin(), fixed.names.end(), name);
      const int number = known != fixed.names.end() ? static_cast<int>(known - fixed.names.begin()) : next++;
      c.children.insert(c.children.begin() + static_cast<std::ptrdiff_t>(name_at) + 2,
                        list_node("id", {SchematicNode::atom(std::to_string(number))}));
    }
  }

  static const SchematicNode* field_id(const SchematicNode& field) {
    for (std::size_t i = 1; i < field.children.size(); ++i)
      if (field.children[i].is_list_named("id")) return &field.children[i];
    return nullptr;
  }

  static std::optional<int> parse_id(std::string_view text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    int v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  }

  // (NAME yes) becomes the bare word NAME, (NAME no) goes.
  static void bare_flag(SchematicNode& n, std::string_view name) {
    std::vector<SchematicNode> out;
    out.reserve(n.children.size());
    for (auto& c : n.children) {
      if (c.is_list_named(name) && c.children.size() == 2 && c.children[1].is_atom()) {
        if (c.children[1].text == "yes") out.push_back(SchematicNode::atom(std::string(name)));
        continue;
      }
      out.push_back(std::move(c));
    }
    n.children = std::move(out);
  }

  std::uint32_t version_;
};

}  // namespace

void conform_to_schematic_version(SchematicNode& item, std::optional<std::uint32_t> version) {
  if (!version) return;
  Conformer(*version).conform(item, true);
}

void conform_library_symbol_to_schematic_version(SchematicNode& symbol, std::optional<std::uint32_t> version) {
  if (!version) return;
  Conformer(*version).conform(symbol, false);
}

}  // namespace tolvane::schematic

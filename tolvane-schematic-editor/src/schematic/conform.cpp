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
      if (!knows(FormatConstruct::exclude_from_sim)) drop("exclude_from_sim");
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
    }
    if (head == "fields_autoplaced" && !knows(FormatConstruct::boolean_fields_autoplaced) && n.children.size() == 2 &&
        n.children[1].is_atom())
      n.children.pop_back();  // (fields_autoplaced yes) was (fields_autoplaced)
    if ((head == "effects" && !knows(FormatConstruct::boolean_hide)) ||
        ((head == "pin_names" || head == "pin_numbers") && !knows(FormatConstruct::boolean_pin_hide)))
      bare_hide(n);
    for (std::size_t i = 1; i < n.children.size(); ++i) conform(n.children[i], false);
  }

 private:
  // (hide yes) becomes the bare word hide, (hide no) goes.
  static void bare_hide(SchematicNode& n) {
    std::vector<SchematicNode> out;
    out.reserve(n.children.size());
    for (auto& c : n.children) {
      if (c.is_list_named("hide") && c.children.size() == 2 && c.children[1].is_atom()) {
        if (c.children[1].text == "yes") out.push_back(SchematicNode::atom("hide"));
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

}  // namespace tolvane::schematic

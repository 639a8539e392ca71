// KiCad's XML netlist (`design.xml`), read only for the parts that the
// S-expression netlist leaves out: KiCad drops parts excluded from the board
// there, but keeps them in the XML form. Its nets, libraries and header are
// not read.
#include <pugixml.hpp>

#include <unordered_set>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

// The text of an element: its first child when that child is text.
std::optional<std::string> element_text(pugi::xml_node element) {
  pugi::xml_node first = element.first_child();
  if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) return std::nullopt;
  return std::string(first.value());
}

std::optional<std::string> child_text(pugi::xml_node parent, const char* name) {
  pugi::xml_node child = parent.child(name);
  if (!child) return std::nullopt;
  return element_text(child);
}

std::optional<std::string> attribute_text(pugi::xml_node node, const char* name) {
  pugi::xml_attribute attribute = node.attribute(name);
  if (!attribute) return std::nullopt;
  return std::string(attribute.value());
}

bool has_property(pugi::xml_node comp, std::string_view name) {
  for (pugi::xml_node property : comp.children("property"))
    if (auto n = attribute_text(property, "name"); n && *n == name) return true;
  return false;
}

}  // namespace

Result<std::vector<DesignPart>> read_xml_netlist(std::string_view text,
                                                                     const std::vector<DesignPart>& known_parts) {
  pugi::xml_document document;
  // A document type declaration is parsed into a node so that it can be
  // refused: KiCad never writes one, and a netlist that brings its own
  // entity definitions is not one to trust. Blank text is kept as text, so
  // a value of blanks reads as those blanks.
  constexpr unsigned kOptions = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata;
  pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), kOptions, pugi::encoding_utf8);
  if (!parsed) return fail(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
  std::size_t roots = 0;
  for (pugi::xml_node node : document.children()) {
    if (node.type() == pugi::node_doctype) return fail("the document declares a document type");
    if (node.type() == pugi::node_element) ++roots;
  }
  if (roots != 1) return fail(std::string("the document must have exactly one root element"));

  pugi::xml_node components = document.document_element().child("components");
  if (!components) return fail(std::string("it has no components section"));

  std::unordered_set<std::string> seen;
  seen.reserve(known_parts.size());
  for (const auto& part : known_parts) seen.insert(part.reference);

  std::vector<DesignPart> out;
  for (pugi::xml_node comp : components.children("comp")) {
    auto reference = attribute_text(comp, "ref");
    if (!reference) return fail(std::string("a part has no reference"));
    if (!seen.insert(*reference).second) continue;
    pugi::xml_node sheetpath = comp.child("sheetpath");
    if (!sheetpath) return fail(*reference + " has no sheet");

    DesignPart part;
    part.reference = *reference;
    part.value = child_text(comp, "value").value_or("");
    if (auto footprint = child_text(comp, "footprint"); footprint && !text::trim_unicode(*footprint).empty())
      part.footprint = std::move(footprint);
    part.description = child_text(comp, "description");
    auto names = attribute_text(sheetpath, "names");
    if (!names) return fail(*reference + " has no sheet name");
    part.sheet_names = std::move(*names);
    part.sheet_tstamps = attribute_text(sheetpath, "tstamps");
    for (pugi::xml_node property : comp.children("property")) {
      if (auto name = attribute_text(property, "name"); name && *name == "Sheetfile") {
        part.sheetfile = attribute_text(property, "value");
        break;
      }
    }
    part.dnp = has_property(comp, "dnp");
    part.exclude_from_bom = has_property(comp, "exclude_from_bom");
    for (pugi::xml_node field : comp.child("fields").children("field")) {
      auto name = attribute_text(field, "name");
      if (!name) continue;
      part.fields.insert_or_assign(std::move(*name), element_text(field).value_or(""));
    }
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace tolvane::core

// The objects of a saved document, read from its tree, and the references by
// which a client may name them.
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/query.hpp"
#include "tools/editor_navigation/navigation_tools.hpp"

namespace tolvane::core::editor_navigation {
namespace {

// Walks a parsed document and lists the nodes that carry a KIID, each with a type name and, for
// footprints and placed symbols, a reference. The collector keeps its own stack of nodes, asks for
// the KIID of each node it visits, and reads a reference only where the node is a footprint or
// symbol. The reference readers share this property lookup; the footprint reader adds a fallback
// to fp_text. Results hold copied strings, so they do not depend on the tree afterwards.
std::optional<std::string> reference_property(sexp::SexpNode item) {
  for (sexp::SexpNode child : item) {
    if (!child.is_list() || !child.has_head("property")) continue;
    auto property = sexp::sexp_property_name_value(child);
    if (!property || property->name != "Reference") continue;
    if (property->value) return std::string(*property->value);
    // The first Reference property decides: without a plain value the search ends, and a later
    // Reference is not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> saved_footprint_reference(sexp::SexpNode footprint) {
  // The fallback below also runs when a Reference property exists but has no plain value.
  if (auto reference = reference_property(footprint)) return reference;
  for (sexp::SexpNode child : footprint) {
    if (!child.is_list() || !child.has_head("fp_text")) continue;
    auto kind = child.element(1);
    if (!kind || kind->is_list() || kind->text() != "reference") continue;
    auto value = child.element(2);
    if (value && !value->is_list()) return std::string(value->text());
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> saved_symbol_reference(sexp::SexpNode symbol) { return reference_property(symbol); }

std::optional<std::string> saved_object_kiid(sexp::SexpNode item, ipc::IpcEditorKind editor) {
  if (editor == ipc::IpcEditorKind::pcb) {
    auto id = sexp::item_uuid(item);
    // An empty id counts as none, so it cannot become a lookup key shared by unrelated objects.
    if (id && id->empty()) return std::nullopt;
    return id;
  }
  auto uuid = sexp::sexp_child_value(item, "uuid");
  if (!uuid || uuid->empty()) return std::nullopt;
  return std::string(*uuid);
}

bool is_saved_footprint(sexp::SexpNode item) {
  return item.is_list() && (item.has_head("footprint") || item.has_head("module"));
}

std::vector<ResolvedNavigationObject> collect_saved_objects(sexp::SexpNode root, ipc::IpcEditorKind editor) {
  const bool pcb = editor == ipc::IpcEditorKind::pcb;
  const std::string prefix = pcb ? "pcb_" : "schematic_";
  std::vector<ResolvedNavigationObject> out;
  // Depth first in document order without recursion: a deep file must not
  // exhaust the stack. Children are pushed in reverse so they pop in order.
  std::vector<sexp::SexpNode> pending{root};
  std::vector<sexp::SexpNode> children;
  while (!pending.empty()) {
    const sexp::SexpNode node = pending.back();
    pending.pop_back();
    const auto head = node.head();
    if (head == "lib_symbols") continue;
    // The root gives no object of its own, yet its children are still pushed below.
    if (head != "kicad_sch" && head != "kicad_pcb") {
      if (auto kiid = saved_object_kiid(node, editor)) {
        ResolvedNavigationObject object;
        object.kiid = std::move(*kiid);
        const bool head_atom = head.has_value() && node.element(0)->is_atom();
        const bool footprint = pcb && is_saved_footprint(node);
        // Names follow the editor prefix: a board's module becomes pcb_footprint, a property with
        // its own uuid pcb_field, and a head that is no atom ends in object.
        object.object_type = prefix + (!head_atom ? std::string("object")
                                       : footprint         ? std::string("footprint")
                                       : *head == "property" ? std::string("field")
                                                             : std::string(*head));
        if (footprint) object.human_reference = saved_footprint_reference(node);
        if (!pcb && head == "symbol") object.human_reference = saved_symbol_reference(node);
        out.push_back(std::move(object));
      }
    }
    children.clear();
    for (sexp::SexpNode child : node)
      if (child.is_list() && !child.has_head("uuid") && !child.has_head("tstamp")) children.push_back(child);
    // For a root holding A and B, where A holds A1, the stack goes B, A, then B, A1, so the output
    // order is A, A1, B.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return out;
}

}  // namespace tolvane::core::editor_navigation

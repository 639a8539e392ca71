/*
 * Reads a hierarchical sheet from its node, edits it and writes it back without losing what the
 * model does not understand. Reading sorts the children into fields, properties, pins and instance
 * records; whatever does not fit is kept as raw nodes in other_children or unread_instances.
 * Writing puts the modelled parts in a fixed order and sets the raw nodes back among them. The
 * edit functions in between work on the Sheet alone, so a change reaches the text only once
 * sheet_to_node has run.
 */
#include "tolvane_schematic_editor/sheet.hpp"

#include <algorithm>
#include <array>

#include "tolvane_schematic_editor/items.hpp"

namespace tolvane::schematic {
namespace {

SchematicError missing(std::string field) { return SchematicError{SchematicError::MissingField{std::move(field)}}; }

// A missing uuid gives an empty string, not an error, so a sheet or pin without one still reads.
std::string uuid_of(const SchematicNode& node) {
  auto v = child_atom_value(node, "uuid");
  return v ? std::string(*v) : std::string();
}

std::optional<SchematicPosition> at_of(const SchematicNode& node) {
  const SchematicNode* at = find_child(node, "at");
  return at ? position_from_node(*at) : std::nullopt;
}

// Reads the `instances` list into records, keeping what is not a record.
void read_instances(const SchematicNode& inst, std::vector<SheetInstance>& out,
                    std::vector<UnreadSheetInstance>* unread) {
  // Index 0 is the head of the list, so the children start at 1, here and in the loops below.
  for (std::size_t i = 1; i < inst.children.size(); ++i) {
    const auto& proj = inst.children[i];
    if (!proj.is_list_named("project")) {
      // No project name marks a node that stood directly under instances; sheet_to_node puts it
      // back at that level.
      if (unread) unread->push_back({std::nullopt, proj});
      continue;
    }
    auto pv = node_value(proj);
    std::string project = pv ? std::string(*pv) : std::string();
    // The project's name is remembered by address, not by text, so only that one node is skipped
    // below. A second value with the same text is kept as unread.
    const SchematicNode* name_node = nullptr;
    for (std::size_t k = 1; k < proj.children.size() && !name_node; ++k)
      if (proj.children[k].is_value()) name_node = &proj.children[k];
    for (std::size_t k = 1; k < proj.children.size(); ++k) {
      const auto& path = proj.children[k];
      if (&path == name_node) continue;
      // A record needs a path list with a value and a page list with a value. Each step yields
      // nothing when the one before it did, so the single test on page_value covers all the ways
      // to fail.
      auto path_value = path.is_list_named("path") ? node_value(path) : std::nullopt;
      const SchematicNode* page = path_value ? find_child(path, "page") : nullptr;
      auto page_value = page ? node_value(*page) : std::nullopt;
      if (!page_value) {
        // The whole node is kept, with its project's name so that it can be written under the same
        // project again.
        if (unread) unread->push_back({project, path});
        continue;
      }
      SheetInstance r{project, std::string(*path_value), std::string(*page_value), {}};
      // What is neither the path's own value nor the page just read goes along with the record.
      // For (path "/a" (page "2") (x 1)) that is (x 1).
      const SchematicNode* path_name = nullptr;
      for (std::size_t m = 1; m < path.children.size() && !path_name; ++m)
        if (path.children[m].is_value()) path_name = &path.children[m];
      for (std::size_t m = 1; m < path.children.size(); ++m)
        if (&path.children[m] != path_name && &path.children[m] != page) r.other_children.push_back(path.children[m]);
      out.push_back(std::move(r));
    }
  }
}

const SymbolProperty* property_named(const Sheet& s, std::string_view name) {
  for (const auto& p : s.properties)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

// Only the name and the position are required; without either the pin is refused, and
// sheet_from_node then keeps its node raw. The name is the first plain value after the head, while
// the shape is taken only from index 2.
SchResult<SheetPin> sheet_pin_from_node(const SchematicNode& node) {
  const SchematicNode* name = nullptr;
  for (std::size_t i = 1; i < node.children.size() && !name; ++i)
    if (node.children[i].is_value()) name = &node.children[i];
  if (!name) return std::unexpected(missing("sheet pin name"));
  SheetPin p;
  p.name = name->text;
  const SchematicNode* shape = nullptr;
  if (node.children.size() >= 3 && node.children[2].is_value()) shape = &node.children[2];
  if (shape) p.shape = shape->text;
  auto at = at_of(node);
  if (!at) return std::unexpected(missing("at"));
  p.at = *at;
  p.uuid = uuid_of(node);
  if (const auto* e = find_child(node, "effects")) p.effects = *e;
  static constexpr std::array<std::string_view, 3> kNames{"at", "uuid", "effects"};
  for (auto& c : unmodelled_children(node, kNames, name))
    p.other_children.push_back(std::move(c));
  // When a list comes before the first value, name and shape can be the same node. Erasing then
  // could remove a different child that merely has equal text.
  if (shape && shape != name) {
    // The shape was taken by position; drop its copy from the kept children.
    auto it = std::find(p.other_children.begin(), p.other_children.end(), *shape);
    if (it != p.other_children.end()) p.other_children.erase(it);
  }
  return p;
}

// The order is fixed, whatever order the pin was read in; children the model does not know come
// last.
SchematicNode sheet_pin_to_node(const SheetPin& p) {
  std::vector<SchematicNode> c{SchematicNode::quoted(p.name), SchematicNode::atom(p.shape), at_node(p.at)};
  if (p.effects) c.push_back(*p.effects);
  push_uuid_node(c, p.uuid);
  c.insert(c.end(), p.other_children.begin(), p.other_children.end());
  return list_node("pin", std::move(c));
}


// A sheet needs a position and a readable width and height, or the whole read fails. A property or
// pin that does not read is no failure: its node moves to other_children and is written back as it
// was.
SchResult<Sheet> sheet_from_node(const SchematicNode& node) {
  auto at = at_of(node);
  if (!at) return std::unexpected(missing("at"));
  const SchematicNode* size = find_child(node, "size");
  if (!size) return std::unexpected(missing("size"));
  auto sv = node_values(*size);
  // The count is checked before each index, so a short size list reports the missing number
  // instead of reading past the end.
  auto w = sv.size() >= 1 ? parse_number(sv[0]) : std::nullopt;
  if (!w) return std::unexpected(missing("size width"));
  auto h = sv.size() >= 2 ? parse_number(sv[1]) : std::nullopt;
  if (!h) return std::unexpected(missing("size height"));
  Sheet s;
  s.at = *at;
  s.width = *w;
  s.height = *h;
  // KiCad reads a bare (fields_autoplaced) as yes, as older files write it.
  if (auto* n = find_child(node, "fields_autoplaced")) s.fields_autoplaced = node_bool(*n).value_or(true);
  s.uuid = uuid_of(node);
  static constexpr std::array<std::string_view, 5> kSingle{"at", "size", "fields_autoplaced", "uuid", "instances"};
  // One flag per name in kSingle, set once a list of that name has been met. Only the first is
  // modelled; later ones are kept raw.
  std::array<bool, kSingle.size()> seen{};
  for (std::size_t i = 1; i < node.children.size(); ++i) {
    const auto& c = node.children[i];
    if (c.is_list_named("property")) {
      if (auto p = property_from_node(c)) s.properties.push_back(std::move(*p));
      else s.other_children.push_back(c);
      continue;
    }
    if (c.is_list_named("pin")) {
      if (auto p = sheet_pin_from_node(c)) s.pins.push_back(std::move(*p));
      else s.other_children.push_back(c);
      continue;
    }
    bool modelled = false;
    for (std::size_t k = 0; k < kSingle.size(); ++k) {
      if (c.is_list_named(kSingle[k])) {
        // The flag must be read before it is set. With two size lists, the first finds false and
        // is modelled; the second finds true, so modelled stays false and it goes to
        // other_children.
        modelled = !seen[k];
        seen[k] = true;
        // Only the first instances list is split into records; a repeated one is kept whole.
        if (modelled && kSingle[k] == "instances") read_instances(c, s.instances, &s.unread_instances);
        break;
      }
    }
    if (!modelled) s.other_children.push_back(c);
  }
  return s;
}

// Nothing is written for fields_autoplaced when it is false, and the instances list appears only
// when there is something to hold or a repeated list must follow it.
SchematicNode sheet_to_node(const Sheet& s) {
  std::vector<SchematicNode> c{at_node(s.at), list_node("size", {SchematicNode::atom(format_coord(s.width)),
                                                                 SchematicNode::atom(format_coord(s.height))})};
  // As KiCad 8 and later write it; an older file gets the bare form back
  // (conform_to_schematic_version).
  if (s.fields_autoplaced) c.push_back(list_node("fields_autoplaced", {SchematicNode::atom("yes")}));
  // The unmodelled lists stand where KiCad writes stroke and fill, before the
  // uuid; a repeated uuid goes after the one read, or every save would swap
  // the two and the next read take the other one.
  // The same holds for a repeated instances list: it follows the one read,
  // which is then written even when it held nothing.
  auto repeated = [](const SchematicNode& o) { return o.is_list_named("uuid") || o.is_list_named("instances"); };
  bool repeated_instances = false;
  for (const auto& o : s.other_children) {
    if (!repeated(o)) c.push_back(o);
    repeated_instances = repeated_instances || o.is_list_named("instances");
  }
  push_uuid_node(c, s.uuid);
  for (const auto& o : s.other_children)
    if (o.is_list_named("uuid")) c.push_back(o);
  for (const auto& p : s.properties) c.push_back(property_to_node(p));
  for (const auto& p : s.pins) c.push_back(sheet_pin_to_node(p));
  if (!s.instances.empty() || !s.unread_instances.empty() || repeated_instances) {
    // Project names in the order they are first met, records before unread nodes. Each gets one
    // project list, so records for A, B and A are written as A with two paths, then B.
    std::vector<std::string> order;
    auto note = [&](const std::string& p) {
      if (std::find(order.begin(), order.end(), p) == order.end()) order.push_back(p);
    };
    for (const auto& r : s.instances) note(r.project);
    for (const auto& u : s.unread_instances)
      if (u.project) note(*u.project);
    std::vector<SchematicNode> projects;
    for (const auto& name : order) {
      std::vector<SchematicNode> pc{SchematicNode::quoted(name)};
      for (const auto& r : s.instances) {
        if (r.project != name) continue;
        std::vector<SchematicNode> path{SchematicNode::quoted(r.path),
                                        list_node("page", {SchematicNode::quoted(r.page)})};
        path.insert(path.end(), r.other_children.begin(), r.other_children.end());
        pc.push_back(list_node("path", std::move(path)));
      }
      // An unread node without a project equals no name, so it is passed over here and added
      // directly under instances below.
      for (const auto& u : s.unread_instances)
        if (u.project == name) pc.push_back(u.node);
      projects.push_back(list_node("project", std::move(pc)));
    }
    for (const auto& u : s.unread_instances)
      if (!u.project) projects.push_back(u.node);
    c.push_back(list_node("instances", std::move(projects)));
  }
  for (const auto& o : s.other_children)
    if (o.is_list_named("instances")) c.push_back(o);
  return list_node("sheet", std::move(c));
}

namespace {

// KiCad 6 and 7 wrote the two mandatory sheet fields under translated names
// ("Nom feuille", "Blattname") and told them apart by (id 0) for the name and
// (id 1) for the file; the id is what KiCad itself goes by.
constexpr std::string_view kSheetNameId = "0";
constexpr std::string_view kSheetFileId = "1";

// The first id list decides, even when a later one would match; an id without a value matches
// nothing.
bool has_field_id(const SymbolProperty& p, std::string_view id) {
  for (const auto& c : p.children)
    if (c.is_list_named("id")) return node_value(c) == id;
  return false;
}

SymbolProperty* field_with_id(Sheet& s, std::string_view id) {
  for (auto& p : s.properties)
    if (has_field_id(p, id)) return &p;
  return nullptr;
}

// Casting const away lets both overloads share one search. The other overload changes nothing, and
// the result is const again.
const SymbolProperty* field_with_id(const Sheet& s, std::string_view id) {
  return field_with_id(const_cast<Sheet&>(s), id);
}

}  // namespace

// The id is tried first because it holds whatever the field is called; the two English spellings
// follow. An empty result means either no such field or an empty value.
std::string sheet_name(const Sheet& s) {
  if (const auto* p = field_with_id(s, kSheetNameId)) return p->value;
  if (const auto* p = property_named(s, "Sheetname")) return p->value;
  if (const auto* p = property_named(s, "Sheet name")) return p->value;
  return {};
}

// Same order of lookup as sheet_name, with the file's id and names.
std::string sheet_file(const Sheet& s) {
  if (const auto* p = field_with_id(s, kSheetFileId)) return p->value;
  if (const auto* p = property_named(s, "Sheetfile")) return p->value;
  if (const auto* p = property_named(s, "Sheet file")) return p->value;
  return {};
}

// The first match wins when names repeat. The result points into the vector, so it is valid only
// until that vector is changed in a way that moves its elements.
const Sheet* find_sheet_by_name(const std::vector<Sheet>& sheets, std::string_view name) {
  for (const auto& s : sheets)
    if (sheet_name(s) == name) return &s;
  return nullptr;
}

const Sheet* find_sheet_by_uuid(const std::vector<Sheet>& sheets, std::string_view uuid) {
  for (const auto& s : sheets)
    if (s.uuid == uuid) return &s;
  return nullptr;
}

// Changes the first property of exactly this name, or appends a new one. The return inside the
// loop matters: value has been moved from by then.
void set_sheet_property(Sheet& s, std::string_view name, std::string value) {
  for (auto& p : s.properties)
    if (p.name == name) {
      p.value = std::move(value);
      return;
    }
  s.properties.push_back(new_symbol_property(std::string(name), std::move(value)));
}

// A field found by its id is changed in place, so an older file never ends up
// with a translated and an English name field side by side.
void set_sheet_name(Sheet& s, std::string value) {
  // Without an id the value goes under Sheetname, the first spelling sheet_name tries, so it is
  // the one read back.
  if (auto* p = field_with_id(s, kSheetNameId)) p->value = std::move(value);
  else set_sheet_property(s, "Sheetname", std::move(value));
}

void set_sheet_file(Sheet& s, std::string value) {
  if (auto* p = field_with_id(s, kSheetFileId)) p->value = std::move(value);
  else set_sheet_property(s, "Sheetfile", std::move(value));
}

// Properties and pins hold positions of their own in the same coordinates as the sheet, not
// offsets from it, so they must move by the same amount or they would be left behind.
void translate_sheet(Sheet& s, double dx, double dy) {
  s.at.x += dx;
  s.at.y += dy;
  translate_property_positions(s.properties, dx, dy);
  for (auto& p : s.pins) {
    p.at.x += dx;
    p.at.y += dy;
  }
}

// Both offsets are worked out before translate_sheet changes s.at. From (50, 40) to (60, 40) they
// are 10 and 0, so a pin at (50, 45) lands on (60, 45).
void move_sheet_to(Sheet& s, double x, double y) { translate_sheet(s, x - s.at.x, y - s.at.y); }

// Names are not checked, so two pins may share one: find_sheet_pin then returns the first, while
// remove_sheet_pin takes out both.
void add_sheet_pin_item(Sheet& s, SheetPin pin) { s.pins.push_back(std::move(pin)); }

const SheetPin* find_sheet_pin(const Sheet& s, std::string_view name) {
  for (const auto& p : s.pins)
    if (p.name == name) return &p;
  return nullptr;
}

// The result tells whether the count fell, that is, whether a pin had this name.
bool remove_sheet_pin(Sheet& s, std::string_view name) {
  auto before = s.pins.size();
  std::erase_if(s.pins, [&](const SheetPin& p) { return p.name == name; });
  return s.pins.size() != before;
}

// A project can have several records, one per path; the page of the first is returned.
std::optional<std::string> sheet_page_for_project(const Sheet& s, std::string_view project) {
  for (const auto& r : s.instances)
    if (r.project == project) return r.page;
  return std::nullopt;
}

// Project and path together pick the record, so other paths of the same project keep their pages.
// Changing the page in place also keeps the record's other children; a new record starts with
// none.
void set_sheet_instance_page(Sheet& s, const std::string& project, const std::string& path, std::string page) {
  for (auto& r : s.instances)
    if (r.project == project && r.path == path) {
      r.page = std::move(page);
      return;
    }
  s.instances.push_back({project, path, std::move(page), {}});
}

}  // namespace tolvane::schematic

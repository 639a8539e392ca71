/*
 * Turns the text of a KiCad netlist export into a KicadNetlist, and tells a component's value and
 * do-not-populate flag under a chosen variant. The text is parsed into a tree, from which the
 * design's tool, the variants, the components and the nets are read in that order. Components come
 * before nets because every net node must name a component already read. A missing required entry
 * ends the whole read with an error, so no partial netlist is returned, while a missing optional
 * one stays unset or empty.
 */
#include "tolvane_sexp/netlist.hpp"

#include <unordered_set>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::sexp {

namespace {

// Copies the text, since the parsed tree lives only as long as read_kicad_netlist runs and the
// result outlives it.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The first (property (name N) ...) whose name is `name`; a property whose
// first name child has no value or another value is passed over.
std::optional<SexpNode> property_named(SexpNode list, std::string_view name) {
  for (SexpNode p : sexp_children_named(list, "property")) {
    if (sexp_child_value(p, "name") == name) return p;
  }
  return std::nullopt;
}

// In (field (name "Value") "10k") the head is element 0, the name list element 1 and the text
// element 2. A field with nothing there, or with a list, gives nullopt.
std::optional<std::string_view> element2_text(SexpNode list) {
  auto e = list.element(2);
  if (!e || e->is_list()) return std::nullopt;
  return e->text();
}

Result<NetlistVariantOverride> read_variant_override(SexpNode variant) {
  NetlistVariantOverride out;
  if (auto dnp = property_named(variant, "dnp")) {
    // A bare (property (name "dnp")) means do-not-populate; a one-character
    // value is a flag where only "0" clears it.
    auto v = sexp_child_value(*dnp, "value");
    // Set only when the property is there: an explicit false ("0") thus differs from silence,
    // which leaves the component's own flag in force.
    out.dnp = !(v && v->size() == 1 && (*v)[0] == '0');
  }
  if (auto fields = sexp_find_child(variant, "fields")) {
    for (SexpNode field : sexp_children_named(*fields, "field")) {
      // The first field named Value ends the search. If it has no text, the override stays unset
      // and the component's own value applies.
      if (sexp_child_value(field, "name") != std::string_view("Value")) continue;
      out.value = owned(element2_text(field));
      break;
    }
  }
  return out;
}

Result<NetlistComponent> read_component(SexpNode comp) {
  NetlistComponent c;
  TOLVANE_ASSIGN_OR_RETURN(auto ref, sexp_child_string(comp, "ref"));
  c.reference = std::move(ref);

  auto sheetpath = sexp_find_child(comp, "sheetpath");
  auto names = sheetpath ? sexp_child_value(*sheetpath, "names") : std::nullopt;
  // The reference is read first so that this error can say which component it is about, as in
  // "R1/sheetpath". A sheetpath without names gives the same error as no sheetpath.
  if (!names) return fail_sexp(SexpError::MissingNode{c.reference + "/sheetpath"});
  c.sheet_names = std::string(*names);

  if (auto variants = sexp_find_child(comp, "variants")) {
    for (SexpNode v : sexp_children_named(*variants, "variant")) {
      TOLVANE_ASSIGN_OR_RETURN(auto name, sexp_child_string(v, "name"));
      TOLVANE_ASSIGN_OR_RETURN(auto ov, read_variant_override(v));
      // When a variant name is repeated, the last one wins.
      c.variants.insert_or_assign(std::move(name), std::move(ov));
    }
  }

  TOLVANE_ASSIGN_OR_RETURN(auto value, sexp_child_string(comp, "value"));
  c.value = std::move(value);

  // A blank footprint counts as none; any other is kept as written, untrimmed.
  if (auto fp = sexp_child_value(comp, "footprint"); fp && !tolvane::text::trim_unicode(*fp).empty()) {
    c.footprint = std::string(*fp);
  }
  c.description = owned(sexp_child_value(comp, "description"));
  if (sheetpath) c.sheet_tstamps = owned(sexp_child_value(*sheetpath, "tstamps"));

  if (auto sf = property_named(comp, "Sheetfile")) c.sheetfile = owned(sexp_child_value(*sf, "value"));
  // For these two flags the property's presence is enough; its value is not read.
  c.dnp = property_named(comp, "dnp").has_value();
  c.exclude_from_bom = property_named(comp, "exclude_from_bom").has_value();

  if (auto fields = sexp_find_child(comp, "fields")) {
    for (SexpNode field : sexp_children_named(*fields, "field")) {
      auto name = sexp_child_value(field, "name");
      if (!name) continue;
      // A field without text is kept as an empty string, so its name is not lost. A repeated name
      // keeps the last text.
      c.fields.insert_or_assign(std::string(*name), std::string(element2_text(field).value_or("")));
    }
  }
  return c;
}

Result<NetlistNode> read_netlist_node(SexpNode node) {
  NetlistNode n;
  TOLVANE_ASSIGN_OR_RETURN(auto pintype, sexp_child_string(node, "pintype"));
  n.pin_type = std::move(pintype);
  constexpr std::string_view kNoConnectSuffix = "+no_connect";
  // "passive+no_connect" becomes pin type "passive" with the flag set. A plain "no_connect" has no
  // plus sign, keeps its type and gets the flag at the end.
  if (n.pin_type.ends_with(kNoConnectSuffix)) {
    n.pin_type.resize(n.pin_type.size() - kNoConnectSuffix.size());
    n.no_connect = true;
  }
  // Read before the pin function, whose suffix is built from it.
  TOLVANE_ASSIGN_OR_RETURN(auto pin, sexp_child_string(node, "pin"));
  n.pin = std::move(pin);
  TOLVANE_ASSIGN_OR_RETURN(auto ref, sexp_child_string(node, "ref"));
  n.reference = std::move(ref);
  if (auto fn = sexp_child_value(node, "pinfunction")) {
    // KiCad makes unnamed alternate functions unique by appending the pin
    // number ("GND_3" on pin 3); the bare function name is what users see.
    std::string f(*fn);
    std::string suffix = "_" + n.pin;
    // Only this pin's own number is cut: on pin 13 the suffix is "_13", so "GND_3" stays whole.
    if (f.ends_with(suffix)) f.resize(f.size() - suffix.size());
    n.pin_function = std::move(f);
  }
  if (n.pin_type == "no_connect") n.no_connect = true;
  return n;
}

}  // namespace

Result<KicadNetlist> read_kicad_netlist(std::string_view text) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp_parse(text));
  SexpNode root = tree.root();
  if (!root.is_list() || !root.has_head("export")) {
    return fail_sexp(SexpError::InvalidValue{"not a KiCad netlist: the root node is not (export ...)"});
  }
  KicadNetlist out;
  auto design = sexp_find_child(root, "design");
  auto tool = design ? sexp_child_value(*design, "tool") : std::nullopt;
  if (!tool) return fail_sexp(SexpError::MissingNode{"design/tool"});
  out.tool = std::string(*tool);

  if (auto variants = sexp_find_child(root, "variants")) {
    for (SexpNode v : sexp_children_named(*variants, "variant")) {
      TOLVANE_ASSIGN_OR_RETURN(auto name, sexp_child_string(v, "name"));
      out.variants.push_back(std::move(name));
    }
  }

  auto components = sexp_find_child(root, "components");
  if (!components) return fail_sexp(SexpError::MissingNode{"components"});
  std::unordered_set<std::string> known;
  for (SexpNode comp : sexp_children_named(*components, "comp")) {
    TOLVANE_ASSIGN_OR_RETURN(auto c, read_component(comp));
    // Must precede the move below, which leaves `c` without its reference.
    known.insert(c.reference);
    out.components.push_back(std::move(c));
  }

  auto nets = sexp_find_child(root, "nets");
  if (!nets) return fail_sexp(SexpError::MissingNode{"nets"});
  for (SexpNode net : sexp_children_named(*nets, "net")) {
    NetlistNet n;
    TOLVANE_ASSIGN_OR_RETURN(auto name, sexp_child_string(net, "name"));
    n.name = std::move(name);
    n.net_class = owned(sexp_child_value(net, "class"));
    for (SexpNode node : sexp_children_named(net, "node")) {
      TOLVANE_ASSIGN_OR_RETURN(auto nn, read_netlist_node(node));
      n.nodes.push_back(std::move(nn));
    }
    // A net without nodes passes; one unknown reference fails the whole netlist.
    for (const NetlistNode& nn : n.nodes) {
      if (!known.contains(nn.reference)) {
        return fail_sexp(SexpError::InvalidValue{"net " + n.name + " refers to unknown component " + nn.reference});
      }
    }
    out.nets.push_back(std::move(n));
  }
  return out;
}

namespace {
// Null when no variant is asked for or the component does not list it. Otherwise the pointer leads
// into the component's own map and is good only while that entry lives.
const NetlistVariantOverride* override_for(const NetlistComponent& c, std::optional<std::string_view> variant) {
  if (!variant) return nullptr;
  auto it = c.variants.find(std::string(*variant));
  return it == c.variants.end() ? nullptr : &it->second;
}
}  // namespace

// The result refers into `component`, so it must not outlive it.
const std::string& netlist_component_value(const NetlistComponent& component,
                                           std::optional<std::string_view> variant) {
  const NetlistVariantOverride* ov = override_for(component, variant);
  return ov && ov->value ? *ov->value : component.value;
}

bool netlist_component_dnp(const NetlistComponent& component, std::optional<std::string_view> variant) {
  const NetlistVariantOverride* ov = override_for(component, variant);
  // The variant's flag wins in both directions: a component marked dnp is populated in a variant
  // whose override is false.
  return ov && ov->dnp ? *ov->dnp : component.dnp;
}

}  // namespace tolvane::sexp

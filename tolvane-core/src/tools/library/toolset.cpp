// The library toolset's tool list: 17 tools in their fixed order, with their
// descriptions and closed input schemas. The handlers live beside this file
// (listing, search) or with footprint authoring; a tool whose handler this
// build lacks still publishes its schema, and answers that it is not
// available, so a client sees the whole toolset and its argument rules.
#include <string>
#include <vector>

#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_core/tool/drawing_schema.hpp"
#include "footprint_generation.hpp"
#include "library_tools.hpp"
#include "tolvane_core/footprint/pad_properties.hpp"

namespace tolvane::core {
namespace {

namespace lib = library;

// The fabrication property names in the table's order, as a schema's "enum"
// list; with `with_null`, JSON null follows them (null is "no property").
json fabrication_property_enum(bool with_null) {
  // In JSON Schema `type` and `enum` both have to hold, so a type list that allows null is not
  // enough: null must stand in the enum as well, or a null value would be rejected.
  json names = json::array();
  for (const auto& row : footprint::kFabricationProperties) names.push_back(std::string(row.name));
  if (with_null) names.push_back(nullptr);
  return names;
}

// Works on its own copy of the fragment and returns it, so a schema can be described inside an
// initializer list. It sets the key outright, replacing a description the fragment already has.
json with_description(json fragment, const char* description) {
  fragment["description"] = description;
  return fragment;
}

// {"type":"object","description":..,"properties":{x,y,z}} with no
// "required": a footprint's model vector may give any of its numbers.
json partial_vector(const char* description, schema::ModelVector kind) {
  return json{{"type", "object"}, {"description", description}, {"properties", schema::model_vector_properties(kind)}};
}

// Built from the inside out: the pad and model schemas are locals, moved into the outer object
// once complete. The last list given to schema::object names the required keys, so a pad must
// state its number even when that is the empty string, and `drill` stays optional because an SMD
// pad has none.
json create_footprint_schema() {
  // Here `type` and `shape` are plain strings whose values are named in the description, while
  // edit_footprint_pad_schema makes `shape` an enumeration; the schema alone does not reject
  // another word here. The corner ratio stops at 0.5 because a radius of half the shorter side
  // already rounds that side off completely: a pad of 1.0 x 0.6 mm gets a radius of 0.15 mm at the
  // default 0.25 and 0.3 mm at 0.5.
  json pad = schema::object(
      {
          {"number", schema::string("Pad number, e.g. '1' or 'A3'; empty for an unnumbered pad")},
          {"type", schema::string("'smd', 'thru_hole', 'np_thru_hole'")},
          {"shape", schema::string("'rect', 'oval', 'circle', 'roundrect'")},
          {"x", schema::number("X of the pad's centre in mm from the footprint's origin")},
          {"y", schema::number("Y of the pad's centre in mm from the footprint's origin; Y points down")},
          {"width", schema::number("Pad size along X in mm")},
          {"height", schema::number("Pad size along Y in mm")},
          {"drill", schema::number("For thru-hole pads")},
          {"layers", schema::array_of(schema::string(),
                                      "KiCad file layer names (F.Cu, F.Mask, F.Paste, B.Cu, In1.Cu...) or the "
                                      "wildcards *.Cu and *.Mask. Default: F.Cu, F.Mask, F.Paste for smd; *.Cu, *.Mask "
                                      "otherwise. A numbered pad needs a copper layer.")},
          {"rotation", schema::number("Degrees (default 0).")},
          {"roundrect_rratio",
           json{{"type", "number"},
                {"minimum", 0},
                {"maximum", 0.5},
                {"description",
                 "Corner radius as a fraction of the pad's shorter side, for roundrect pads only (default 0.25)."}}},
          {"fabrication_property",
           json{{"type", json::array({"string", "null"})},
                {"enum", fabrication_property_enum(true)},
                {"description",
                 "The pad's fabrication property (default none; null is none too). KiCad saves any of them on any pad "
                 "but flags some, such as castellated on an SMD pad; those come back as warnings."}}},
      },
      {"number", "type", "shape", "x", "y", "width", "height"});
  // Only `path` is required. The vectors come from partial_vector, so a client may send {"z": 1.5}
  // as the offset and leave out x and y.
  json model = schema::object(
      {
          {"path", schema::string(".step/.wrl file: absolute or a KiCAD env-var path like ${KICAD9_3DMODEL_DIR}/...")},
          {"offset", partial_vector("mm (default 0,0,0)", schema::ModelVector::offset)},
          {"scale", partial_vector("Default 1,1,1", schema::ModelVector::scale)},
          {"rotate", partial_vector("Degrees (default 0,0,0)", schema::ModelVector::rotation)},
      },
      {"path"});
  // Set afterwards because schema::object is given the properties and the required keys, with no
  // place for a description of the object itself.
  model["description"] = "The 3D model KiCad shows for the footprint";
  return schema::object(
      {
          {"output", schema::string("Output .kicad_mod path")},
          {"name", schema::string("Footprint name, e.g. 'SOT-23_Custom'; the file is <output> as given")},
          {"description", schema::string("Footprint description, as KiCad's footprint properties show it")},
          {"pads", schema::array_of(std::move(pad), "The footprint's pads")},
          {"body_width", schema::number("Body width in mm, for silk/fab outlines. Omitted: the pad envelope.")},
          {"body_height", schema::number("Body height in mm.")},
          {"package_type", schema::string("Sets courtyard clearance unless courtyard_clearance is given: 'smd' "
                                          "0.25mm, 'through_hole' 0.5mm, 'small' 0.15mm (<0603), 'bga' 1.0mm.")},
          {"courtyard_clearance", schema::number("Clearance in mm; overrides package_type and auto-detection.")},
          {"model", std::move(model)},
      },
      {"output", "name", "pads"});
}

// Two keys select and the others change. Only the path and the pad number are required, so each
// omitted key means that property stays as it is. `pad_number` is required although it may be
// empty, which keeps "the unnumbered pads" apart from "no pad named".
json edit_footprint_pad_schema() {
  // Null is left out of this list, unlike in create_footprint. A new pad has no earlier value, so
  // null and omission can mean the same there; an edit has to tell "leave it" (omit the key) from
  // "remove it" ('none'), and a null would blur the two.
  json fabrication = {{"type", "string"},
                      {"enum", fabrication_property_enum(false)},
                      {"description",
                       "The pad's fabrication property (optional; omit it to leave the pad as it is). 'none' removes "
                       "it. KiCad saves any of them on any pad but flags some, such as castellated on an SMD pad; "
                       "those come back as warnings."}};
  return schema::object(
      {
          {"footprint_path", schema::string("Path of the .kicad_mod file to edit")},
          {"pad_number", schema::string("\"\" selects unnumbered pads.")},
          {"match_all", schema::with_default(schema::boolean("Edit every pad with this number."), false)},
          {"new_number", schema::string("Renumber the selected pads; not empty. A number other pads use is allowed.")},
          {"x", schema::number("New X of the pad's centre in mm from the footprint's origin")},
          {"y", schema::number("New Y of the pad's centre in mm from the footprint's origin; Y points down")},
          {"width", schema::number("New pad size along X in mm")},
          {"height", schema::number("New pad size along Y in mm")},
          {"shape", schema::enumeration({"circle", "rect", "oval", "roundrect"},
                                        "roundrect gets a valid default corner ratio when needed.")},
          {"drill", schema::number("New drill diameter in mm")},
          {"zone_connect",
           schema::enumeration({"inherited", "solid", "thermal", "none"},
                               "How copper zones connect to this pad (optional; omit it to leave the pad as it is). "
                               "'solid', 'thermal' and 'none' write the pad's own override; 'inherited' removes it so "
                               "the pad follows its footprint and zone settings.")},
          {"fabrication_property", std::move(fabrication)},
      },
      {"footprint_path", "pad_number"});
}

// The array items are checked one by one against the enumeration, which cannot express that 'smd'
// and 'through_hole' exclude each other; that rule is carried by the description. As both arrays
// replace the whole set, adding "smd0603" to the tags "resistor" and "chip" means sending the
// three of them.
json set_footprint_metadata_schema() {
  return schema::object(
      {
          {"footprint_path", schema::string("Path of the .kicad_mod file to edit")},
          {"description", schema::string("A newline is allowed; a carriage return is not.")},
          {"tags", schema::array_of(schema::string(),
                                    "Keywords, one per element, each without whitespace, none repeated.")},
          {"attributes",
           schema::array_of(schema::enumeration({"smd", "through_hole", "board_only", "exclude_from_pos_files",
                                                 "exclude_from_bom", "allow_missing_courtyard", "dnp",
                                                 "allow_soldermask_bridges"}),
                            "Any order. 'smd' or 'through_hole' is the mounting type (at most one; neither means "
                            "unspecified).")},
      },
      {"footprint_path"});
}

// One model schema serves both append and replace. Its vectors are made by
// footprint_pad_item_schema and not by partial_vector, so a change to partial_vector reaches
// create_footprint but not this tool.
json set_footprint_models_schema() {
  json model = schema::object(
      {
          {"path", schema::string("As KiCad should store it: absolute, relative, or with a variable such as "
                                  "${KICAD10_3DMODEL_DIR}.")},
          {"offset", schema::footprint_pad_item_schema("mm (default 0, 0, 0).", schema::ModelVector::offset)},
          {"scale", schema::footprint_pad_item_schema("Default 1, 1, 1; none may be 0.", schema::ModelVector::scale)},
          {"rotate", schema::footprint_pad_item_schema("Degrees (default 0, 0, 0).", schema::ModelVector::rotation)},
      },
      {"path"});
  // `models` is not in the required list because that list holds for every mode and delete takes
  // no models. The rule that append and replace need at least one is therefore stated in the
  // description.
  return schema::object(
      {
          {"footprint_path", schema::string("Path of the .kicad_mod file to edit")},
          {"mode", schema::enumeration({"append", "replace", "delete"},
                                       "'append' adds after the existing models; 'replace' removes them all and "
                                       "writes these; 'delete' removes them all.")},
          {"models", schema::array_of(std::move(model),
                                      "In order; at least one for append and replace. Omit or pass [] for delete.")},
      },
      {"footprint_path", "mode"});
}

// `graphics` is optional here for the same reason as `models` above: delete has nothing to write.
// The layer is named once in `selector`, so it governs both which shapes are removed and where the
// new ones go.
json set_footprint_graphics_schema() {
  json selector = schema::object(
      {{"layer", schema::string("KiCad file name, such as F.SilkS, F.Fab, F.CrtYd or Edge.Cuts (not F.Silkscreen).")}},
      {"layer"});
  // Kept in a variable instead of returned at once, because `$defs` still has to be added to the
  // finished object.
  json s = schema::object(
      {
          {"footprint_path", schema::string("Path of the .kicad_mod file to edit")},
          {"selector", with_description(std::move(selector), "Which shapes the mode acts on: those on one layer")},
          {"mode", schema::enumeration({"append", "replace", "delete"},
                                       "'append' keeps the layer's other shapes; 'replace' and 'delete' remove every "
                                       "shape on the layer, and 'replace' writes these.")},
          {"graphics", schema::drawing_items_schema(
                           {"none", "solid"},
                           "In order; at least one for append and replace; omit for delete. Points are {x, y} in mm "
                           "in the footprint's own coordinates (y grows downward). Every key of a shape is required. "
                           "stroke_width_mm 0 is allowed only on a filled shape.")},
      },
      {"footprint_path", "selector", "mode"});
  // A reference of the form "#/$defs/..." is resolved from the root of the schema, so the point
  // definition belongs on the outermost object and would not be found if nested under `graphics`.
  // create_symbol_schema registers the same part under the same key for its own drawn shapes.
  s["$defs"] = json{{"point", schema::drawing_item_schema_part()}};
  return s;
}

// Shared by the footprint and the symbol registration tools, which pass in their own wording for
// the path and the scope; a key added here appears in both. Since `scope` defaults to "project", a
// call with just the two required keys satisfies the schema and still lacks the `project` its
// description asks for. The required list cannot show that dependency, so the text has to.
json register_library_schema(const char* library_path_description, const char* scope_description) {
  return schema::object(
      {
          {"library_path", schema::string(library_path_description)},
          {"nickname", schema::string("Library nickname the tables list it under, e.g. 'MyParts'; a symbol or "
                                      "footprint is then named <nickname>:<name>")},
          {"scope", schema::with_default(schema::string(scope_description), "project")},
          {"project", schema::string(".kicad_pro file or its project directory; required for project scope. A "
                                     "project whose directory does not exist is refused.")},
          {"replace_existing",
           schema::with_default(
               schema::boolean("Replace the URI when the nickname points elsewhere, keeping its type, options and "
                               "description."),
               false)},
      },
      {"library_path", "nickname"});
}

// No required list is passed, so an empty object is a valid call and stands for scope "all". The
// registration schema has a different default, "project", because an entry is written to one table
// while a listing can cover both.
json list_libraries_schema(const char* scope_description) {
  return schema::object({{"project", schema::string(".kicad_pro whose project libraries to include")},
                         {"scope", schema::with_default(schema::string(scope_description), "all")}});
}

// Used for the symbol's `glyph` and for each unit's `glyph`, so both levels accept the same names.
// The vector is filled during static initialisation, so create_symbol_schema must not run from a
// static initialiser in another source file, where the order is not fixed and the list may still
// be empty.
const std::vector<std::string> kGlyphNames = {"rectangle", "opamp", "buffer", "inverter", "schmitt", "schmitt_inverter",
                                              "and",       "nand",  "or",     "nor",      "xor",     "xnor"};

// Resolves only inside a schema whose root has `$defs/pin`, which create_symbol_schema adds. The
// symbol's `pins` and each unit's `pins` point to that one definition, so it is published once
// however often it is used.
json pin_ref() { return json{{"$ref", "#/$defs/pin"}}; }
// Works like pin_ref, with the `graphics` entry of `$defs`. Each use wraps it in with_description,
// because the shared definition explains drawing in general and not which body is being drawn.
json graphics_ref() { return json{{"$ref", "#/$defs/graphics"}}; }

}  // namespace

namespace library {

// Lives in the named namespace, so the unnamed one is closed before it and reopened after it. Each
// call returns a fresh object that a caller may extend without affecting others. `x` and `y` are
// optional because a glyph ignores them and omitted ones are spaced along the edge. The angle
// points from the connection point to the body: a pin at x = -7.62 with angle 0 and the default
// length 2.54 ends at x = -5.08, while its mirror image at x = 7.62 needs 180 to end at 5.08.
json symbol_pin_schema() {
  return schema::object(
      {
          {"number", schema::string("Pin number, e.g. '1' or 'A3'")},
          {"name", schema::string("Pin name, e.g. 'VCC' or '~{RESET}' (KiCad's overbar)")},
          {"type", schema::enumeration({"input", "output", "bidirectional", "tri_state", "passive", "free",
                                        "unspecified", "power_in", "power_out", "open_collector", "open_emitter",
                                        "no_connect"},
                                       "NC pins are 'no_connect', not 'not_connected'. Power pins are usually "
                                       "'power_in'.")},
          {"style", schema::enumeration({"line", "inverted", "clock", "inverted_clock", "input_low", "clock_low",
                                         "output_low", "edge_clock_high", "non_logic"},
                                        "Graphic style (default 'line'). 'inverted' is an active-low bubble.")},
          {"x", schema::number("Starting position only: a rectangle body fits the pin names and edge-aligned pins "
                               "can end up further out (`units[].pins` in the answer gives final positions). A "
                               "`glyph` body ignores x/y.")},
          {"y", schema::number("Starting position only; see `x`.")},
          {"angle", schema::with_default(schema::number("Direction in degrees from the pin's connection point "
                                                        "towards the body: 0 right (a pin on the body's left), 90 "
                                                        "up, 180 left, 270 down. On a rectangle body it picks the "
                                                        "edge, and x/y only where along it: a pin for the right edge "
                                                        "needs 180. Two pins on one point are refused unless they "
                                                        "share a number, or a name and a requested point (stacked)"),
                                         0)},
          {"length", schema::with_default(schema::number("Pin length in mm"), 2.54)},
      },
      {"number", "name", "type"});
}

}  // namespace library

namespace {

// Pins can arrive in two ways, as `pins` for a single unit or inside `units` with optional
// `power_pins`, so none of these keys is in the required list. Which combinations are allowed is
// told in the descriptions and not enforced by this schema.
json create_symbol_schema() {
  // A unit must bring its pins, but its `glyph` is optional because the symbol-level one applies
  // when the unit names none.
  json unit = schema::object(
      {
          {"glyph", schema::enumeration(kGlyphNames, "Overrides the symbol-level `glyph`.")},
          {"pins", schema::array_of(pin_ref(), "x/y are ignored when the unit has a `glyph`.")},
          {"graphics", with_description(graphics_ref(), "This unit's own drawn body; see the top-level `graphics`")},
      },
      {"pins"});
  // A pin whose x and y are required: a whole object schema of its own, as
  // strict validators refuse an allOf part that is a bare `required`.
  json power_pin = library::symbol_pin_schema();
  // Extends a private copy: the required keys become number, name, type, x and y. The `pin` entry
  // of `$defs` comes from a separate call to symbol_pin_schema further down, so ordinary pins may
  // still omit their position.
  power_pin["required"].push_back("x");
  power_pin["required"].push_back("y");
  // `power_pins` receives the whole extended object, while the other pin lists use the reference,
  // as its required keys differ from those of the shared definition.
  json s = schema::object(
      {
          {"library_path", schema::string("Path of the .kicad_sym library to add the symbol to; made when missing")},
          {"name", schema::string("Symbol name in the library, e.g. 'LM358_Custom'")},
          {"reference_prefix", schema::string("e.g. 'U'")},
          {"value", schema::string("Default value string")},
          {"datasheet", schema::string("URL or path (default empty). '~' is written as empty.")},
          {"glyph",
           schema::enumeration(
               kGlyphNames,
               "Default body shape. 'rectangle' (default) uses the pin x/y; the others auto-place pins by type, "
               "ignoring x/y. Op-amp/gate inputs go top to bottom in listed order (op-amps: + on top). Inverting "
               "glyphs put the bubble on the output pin. A glyph whose pins don't fit (wrong input count, not exactly "
               "one output) falls back to a rectangle with a warning.")},
          {"pins", schema::array_of(pin_ref(), "x/y size the rectangle body rather than fixing the pins (see `x`), "
                                               "and are ignored with a `glyph`.")},
          {"show_pin_names", schema::with_default(schema::boolean("Show the pin names on the sheet"), true)},
          {"show_pin_numbers", schema::with_default(schema::boolean("Show the pin numbers on the sheet"), true)},
          {"graphics", with_description(graphics_ref(), "The symbol's own drawn body instead of a glyph")},
          {"units", schema::array_of(std::move(unit),
                                     "For multi-unit parts (dual/quad op-amps, gate banks, multi-bank connectors). "
                                     "Each element is one unit (A, B, C...) with its own pins and body. Replaces "
                                     "`pins`.")},
          {"power_pins",
           schema::array_of(std::move(power_pin),
                            "Shared power pins (V+/V-, VCC/GND). Only meaningful with `units`: they become one final "
                            "rectangular power unit (e.g. Unit C of a dual op-amp) instead of repeating on every "
                            "unit.")},
      },
      {"library_path", "name", "reference_prefix"});
  // The keys "graphics" and "pin" have to match the paths written in graphics_ref and pin_ref;
  // renaming one side alone would leave references that resolve to nothing. The fill names differ
  // from the footprint tool's "none" and "solid" because a symbol body can be filled in the
  // outline's colour or in the pale background colour.
  s["$defs"] = json{
      {"point", schema::drawing_item_schema_part()},
      {"graphics",
       schema::drawing_items_schema(
           {"none", "outline", "background"},
           "Draw this body yourself instead of using a glyph, in symbol-local mm. `fill`: 'none', 'outline' (the "
           "shape's own colour) or 'background' (the pale body fill). No automatic body rectangle is drawn, and pin "
           "x/y are written exactly as supplied. At the top level this draws the `pins` body; with `units` it belongs "
           "on the unit, and at the top level is refused.")},
      {"pin", library::symbol_pin_schema()},
  };
  return s;
}

}  // namespace

// Builds a new list on each call, and the order of the add calls is the order of the published
// tools. Every entry pairs a schema with a `read_` function and the function that does the work.
// The schema and the reader are written separately, so a key added to, renamed in or dropped from
// one has to be changed in the other too.
std::vector<ToolDefinition> library_tools() {
  std::vector<ToolDefinition> tools;
  // Matches the number of add calls below. It merely avoids reallocation: one more tool would
  // still be appended, but the number should follow the list.
  tools.reserve(17);
  // The schema and the handler are taken by value and moved on, so the temporaries built in each
  // call below are not copied on their way into the definition.
  auto add = [&](const char* name, const char* description, json input_schema, ToolHandler handler) {
    tools.push_back(make_tool(name, description, std::move(input_schema), std::move(handler)));
  };

  // As an existing file is refused, calling this twice with one `output` does not revise the first
  // result; later changes go through the four editing tools that follow, which work in place.
  add("create_footprint",
      "Create a new footprint (.kicad_mod) file from a pad layout description. Refuses to replace an existing file "
      "at `output` and leaves it unchanged.",
      create_footprint_schema(), bind_request(lib::read_create_footprint, lib::create_footprint));
  // Repeating a renumbering is not the same as doing it once. If two pads are numbered '1', a call
  // with `new_number` '2' changes the first of them, and the same call again selects the other,
  // which is now the first '1' left.
  add("edit_footprint_pad",
        "Edit the size, shape, position, drill, number, zone connection or fabrication property of a pad in an "
        "existing .kicad_mod footprint file, in place. Only the first pad with the number is edited unless match_all "
        "is set; a value the pad already has is left alone.",
        edit_footprint_pad_schema(), bind_request(lib::read_pad_edit, lib::edit_footprint_pad));
  // An omitted key and an empty one are different requests: without `tags` the keywords stay,
  // while `tags` as [] removes them. A client must therefore not fill in empty values for fields
  // it does not mean to change.
  add("set_footprint_metadata",
        "Edit a .kicad_mod library file's description, keywords or fabrication attributes. Only the fields you supply "
        "change; an empty value removes that item. `tags` and `attributes` replace the whole set.",
        set_footprint_metadata_schema(), bind_request(lib::read_footprint_metadata, lib::set_footprint_metadata));
  // Because the file is not looked up, a path with a variable that is unset on this machine is
  // accepted and stored with the variable in it. A mistyped path is accepted in the same way.
  add("set_footprint_models",
        "Add, replace or remove the 3D model references in a .kicad_mod library file. A model path is written as "
        "given; the file is not checked.",
        set_footprint_models_schema(), bind_request(lib::read_footprint_models, lib::set_footprint_models));
  // 'replace' acts on one layer at a time, so redrawing both F.SilkS and F.Fab takes two calls,
  // each with its own selector.
  add("set_footprint_graphics",
        "Append, replace or delete the drawn shapes (lines, arcs, rectangles, circles, polygons) on one layer of a "
        ".kicad_mod library file. Text, pads and other layers are never touched.",
        set_footprint_graphics_schema(), bind_request(lib::read_footprint_graphics, lib::set_footprint_graphics));
  // `unchanged` covers two situations: the entry is already right, or the nickname belongs to
  // another location and was left there. A client that means to move a library has to set
  // `replace_existing`, and `updated` then confirms the move.
  add("register_footprint_library",
      "Register a local footprint library directory in the global or project library table. `state` reports "
      "`inserted`, `updated` (URI replaced) or `unchanged` (already there, or at another location without "
      "`replace_existing`).",
      register_library_schema(".pretty directory", "'global' or 'project'"),
      bind_request(lib::read_register_library, lib::register_footprint_library));
  // Both library listings share a schema builder and read_list_libraries; they differ in the
  // wording for the scope and in the function that produces the answer.
  add("list_footprint_libraries", "List registered footprint libraries (global and optionally project-level).",
      list_libraries_schema("'global', 'project', or 'all'"), bind_request(lib::read_list_libraries, lib::list_footprint_libraries));
  // The angle's default of 0 is what puts a pin without a position on the left edge, since such a
  // pin points right, towards the body. Three pins given without coordinates or angle thus stand
  // on the left 2.54 mm apart and span 5.08 mm.
  add("create_symbol",
      "Create a KiCAD schematic symbol and append it to a .kicad_sym library file. Use `pins` for a single unit; "
      "`units` with optional `power_pins` for multi-unit parts such as dual op-amps. Each unit gets a rectangular "
      "body sized to its pins unless `glyph` asks for an op-amp or logic-gate body. Omitted edge-axis coordinates "
      "are spaced at 2.54 mm on the angle-selected edge (default left). With a glyph, pins auto-place by `type` "
      "(inputs left in listed order top to bottom, output right, power top/bottom).",
      create_symbol_schema(), bind_request(lib::read_create_symbol, lib::create_symbol));
  // If B extends A, deleting A is refused with B named in the answer, and `with_derived` set to
  // true removes both. Deleting B needs no flag, as long as nothing extends B.
  add("delete_symbol",
      "Delete a symbol definition from a .kicad_sym library file. A symbol other symbols extend is refused, naming "
      "them (KiCad loads no library whose symbol extends a missing one), unless `with_derived` deletes them too.",
      schema::object({{"library_path", schema::string("Path of the .kicad_sym library")},
                      {"symbol_name", schema::string("Name of the symbol to delete")},
                      {"with_derived", schema::with_default(schema::boolean("Also delete the symbols that extend "
                                                                            "this one; when false, the call is "
                                                                            "refused while any exists"),
                                                            false)}},
                     {"library_path", "symbol_name"}),
      bind_request(lib::read_delete_symbol, lib::delete_symbol));
  // The default limit is 100 for this listing of one library, against 50 for the two searches.
  // `limit` has no description of its own, so its name and default are what a client sees.
  add("list_symbols_in_library", "List all symbol names defined in a .kicad_sym library file.",
      schema::object({{"library_path", schema::string("Path of the .kicad_sym library")},
                      {"limit", schema::with_default(schema::integer(), 100)}},
                     {"library_path"}),
      bind_request(lib::read_list_symbols, lib::list_symbols_in_library));
  // Uses the same `read_` function as register_footprint_library, so both accept the same
  // arguments; the bound function decides which kind of library table is meant.
  add("register_symbol_library",
      "Register a .kicad_sym library file in the global or project symbol table. `state` reports `inserted`, "
      "`updated` (URI replaced) or `unchanged` (already there, or at another location without `replace_existing`).",
      register_library_schema("Path of the .kicad_sym library", "Scope: 'global' or 'project'"),
      bind_request(lib::read_register_library, lib::register_symbol_library));
  add("list_symbol_libraries", "List registered symbol libraries (global and optionally project-level).",
      list_libraries_schema("Scope: 'global', 'project', or 'all'"), bind_request(lib::read_list_libraries, lib::list_symbol_libraries));
  // Shares read_search with search_footprints, though `project_dir` is published only here. The
  // reader must therefore cope with requests that lack it, from either tool.
  add("search_symbols", "Search for symbols across all registered libraries by name or keyword.",
      schema::object({{"query", schema::string("Partial name or keyword")},
                      {"limit", schema::with_default(schema::integer(), 50)},
                      {"project_dir",
                       schema::string("Also searched for its sym-lib-table (default: the configured project_dir).")}},
                     {"query"}),
      bind_request(lib::read_search, lib::search_symbols));
  // `library_path` accepts a nickname as well as a directory, unlike the key of the same name in
  // list_symbols_in_library, which is described as a path alone.
  add("list_library_footprints", "List all footprints in a registered footprint library (.pretty directory).",
      schema::object({{"library_path", schema::string(".pretty directory, or a nickname to look up")}},
                     {"library_path"}),
      bind_request(lib::read_list_footprints, lib::list_library_footprints));
  // Without the optional switches the answer stays short. Naming a `graphics_layer` is enough to
  // get shapes, even with `include_graphics` left at false. The shapes use the keys of
  // set_footprint_graphics, but there the layer goes in `selector` and not on each shape, so
  // `layer` and `item_id` are extras of this answer.
  add("get_footprint_info", "Return a footprint's pad layout, courtyard and description.",
        schema::object(
            {
                {"footprint_path", schema::string(".kicad_mod path or 'Library:Footprint'")},
                {"project", schema::string(".kicad_pro whose fp-lib-table is searched as well as the global one")},
                {"include_pads",
                 schema::with_default(schema::boolean("Include pad geometry in footprint-local coordinates"), false)},
                {"include_graphics",
                 schema::with_default(schema::boolean("Include drawn shapes in file order, as `graphics`. Each uses "
                                                      "set_footprint_graphics' keys plus `layer` and `item_id`; a "
                                                      "poly's `points` keep KiCad's arc nodes (a rounded edge) in "
                                                      "place as {arc: {start, mid, end}}."),
                                      false)},
                {"graphics_layer", schema::string("Only shapes on this layer, by KiCad file name such as F.SilkS (not "
                                                  "F.Silkscreen). Implies include_graphics.")},
            },
            {"footprint_path"}),
      bind_request(lib::read_footprint_info, lib::get_footprint_info));
  // Takes no project key, unlike search_symbols, so a client cannot point this search at a project
  // folder through its arguments.
  add("search_footprints", "Search for footprints across all registered libraries by name or keyword.",
      schema::object({{"query", schema::string("Partial name or keyword")},
                      {"limit", schema::with_default(schema::integer(), 50)}},
                     {"query"}),
      bind_request(lib::read_search, lib::search_footprints));
  // A `lib_id` such as 'Device:R' splits into the nickname 'Device' and the symbol 'R', the two
  // names find_symbol_library_file takes. For a symbol that extends another, collect_symbol_pins
  // adds the parent's pins after its own, and a number found in both is reported once.
  add("get_symbol_info", "Return a schematic symbol's pins, properties and description.",
      schema::object({{"lib_id", schema::string("e.g. 'Device:R'")},
                      {"project_dir", schema::string("For project-scoped libraries (default: the configured "
                                                     "project_dir).")}},
                     {"lib_id"}),
      bind_request(lib::read_symbol_info, lib::get_symbol_info));
  return tools;
}

}  // namespace tolvane::core

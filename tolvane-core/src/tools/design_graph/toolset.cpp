// The design_graph toolset: nine read-only tools that answer design-wide
// questions from the saved files and KiCad's netlists. Every schema is flat
// and closed, names `schematic` first among its required arguments, and
// admits no null. Tools whose bodies this build does not carry answer "not
// available in this build"; their schemas are still published and checked.
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tools.hpp"

namespace tolvane::core {
namespace {

// Builds the table of tool descriptors. The small helpers each return one JSON Schema fragment,
// input() joins the fragments into an object schema, and design_graph_tools() passes that schema
// to make_tool with a name, a description and a bind_request pair of reader and handler. The
// schema is only the published side of a tool: its handler works from a request struct, as
// trace_rail does with TraceRailRequest. A property or default changed here therefore has to be
// kept in step with the matching read_ function.
json text(const char* description = nullptr) {
  json p{{"type", "string"}};
  if (description) p["description"] = description;
  return p;
}

// Lists the allowed texts in the order given, and JSON Schema compares them exactly, case
// included. choice({"drc", "erc"}) gives {"enum": ["drc", "erc"], "type": "string"}, so "DRC" does
// not match.
json choice(std::initializer_list<const char*> values, const char* description = nullptr) {
  json p{{"type", "string"}, {"enum", json::array()}};
  for (const char* v : values) p["enum"].push_back(v);
  if (description) p["description"] = description;
  return p;
}

// The optional default keeps two cases apart: flag(false) publishes false as what an omitted
// argument means, while flag(std::nullopt) publishes no default, so leaving the argument out can
// mean something other than either value.
json flag(std::optional<bool> default_value = std::nullopt, const char* description = nullptr) {
  json p{{"type", "boolean"}};
  if (description) p["description"] = description;
  // Tests whether a default was given, not what it is, so a default of false is still written.
  if (default_value) p["default"] = *default_value;
  return p;
}

// Whole numbers stay whole in tools/list: 0 and 50, never 0.0 or 50.0.
json count(const char* description, std::uint64_t default_value) {
  // The default arrives as std::uint64_t and is stored as an integer. Zero passes the schema, and
  // no maximum is published, so a very large limit or offset passes it too.
  return json{{"type", "integer"}, {"minimum", 0}, {"description", description}, {"default", default_value}};
}

json schematic() { return text("Any .kicad_sch in the design"); }
// Shared by the tools that page their tables, so that in each of them an omitted detail means
// false and the short answer of counts comes first.
json detail(const char* description) { return flag(false, description); }
// Zero starts at the first page; a caller gets the next one by sending back the next_offset of the
// answer before.
json offset() { return count("Previous next_offset", 0); }

// `properties` in table order (the JSON object sorts them anyway); `required`
// keeps its order, which decides the first missing argument named.
json input(std::vector<std::pair<const char*, json>> properties, std::vector<std::string> required) {
  // Starts as an object so that an empty list would still give {} and not null. A name listed
  // twice keeps the later schema without any error.
  json props = json::object();
  for (auto& [name, schema] : properties) props[name] = std::move(schema);
  // The vector becomes a JSON array. Nothing here checks that a required name is also among the
  // properties, so a misspelt one would be published as it stands.
  return json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

}  // namespace

std::vector<ToolDefinition> design_graph_tools() {
  std::vector<ToolDefinition> tools;
  // Matches the nine push_back calls below. It only saves reallocation, so a further tool would
  // still be added correctly if this stayed at nine.
  tools.reserve(9);

  tools.push_back(make_tool("design_graph_status",
      "Build or revalidate a schematic's design graph and report where its answers come from, with counts, variants "
      "and warnings. Saved files only.",
      input({{"schematic", schematic()}}, {"schematic"}),
      bind_request(design_graph::read_status, design_graph::design_graph_status)));

  // The handler checks the variant before it resolves the net, so a call with both wrong is
  // answered with the variant's refusal. It passes limit on as one cap, used for the traced lists
  // and again for the board_pads list when the graph has board pads.
  tools.push_back(make_tool("trace_rail",
      "Follow a net across the whole design and through series parts (inductors, ferrite beads, fuses, 0 ohm links, "
      "sense resistors, bridged solder jumpers). Lists drivers, load pins, capacitors and skipped DNP parts. Flags "
      "two or more drivers rather than resolving them. Saved files only.",
      input({{"schematic", schematic()},
             {"net", text("Name as KiCad reports it. A local name such as VCC also matches /Sheet/VCC when that is "
                          "unique.")},
             {"variant", text("Variant for DNP state")},
             {"limit", count("Most load pins and capacitors to list; counts stay complete", 50)}},
            {"schematic", "net"}),
      bind_request(design_graph::read_trace_rail, design_graph::trace_rail)));

  // The pin_filter text promises two steps, exact number first and substring second. On a part
  // with pins 1, 10 and 11, "1" keeps pin 1 alone; a text that is no pin number, such as "EN",
  // keeps the pins whose number, function or net name contains it.
  tools.push_back(make_tool("get_component_context",
      "One part in its circuit: value, footprint, part numbers, sheet, DNP and variant state, its pins by net, each "
      "net's neighbors with values, capacitors and pull-ups. A part too large to list reports pin counts; pin_filter "
      "lists the pins asked about. Saved files only.",
      input({{"schematic", schematic()},
             {"reference", text("e.g. U1")},
             {"pin_filter", text("Case-insensitive. An exact pin number keeps that pin; otherwise keeps pins whose "
                                 "number, function or net name contains the text.")},
             {"variant", text("Variant for DNP state and values")}},
            {"schematic", "reference"}),
      bind_request(design_graph::read_component_context, design_graph::get_component_context)));

  // Every filter is optional, so the schematic alone is a valid call. In name, a * changes the
  // match from substring to whole name: "EN" fits both /Power/3V3_EN and /Power/ENABLE, while
  // "*_EN" fits only the first. The pin_type values are spelled as KiCad's symbol files spell
  // them.
  tools.push_back(make_tool("query_nets",
      "Find nets across the whole design by name, pin type, netclass or sheet. Returns counts; detail lists each "
      "net's pins and part values, a page at a time. Saved files only.",
      input({{"schematic", schematic()},
             {"name", text("Case-insensitive substring, or a * pattern matching all of it, e.g. /Power/*_EN")},
             {"pin_type", choice({"input", "output", "bidirectional", "tri_state", "passive", "free", "unspecified",
                                  "power_in", "power_out", "open_collector", "open_emitter", "no_connect"},
                                 "Keep nets with a fitted, connected pin of this type")},
             {"netclass", text("Keep nets of this netclass, as the project names it, e.g. 'Power'")},
             {"sheet", text("Nets with a part on this sheet: path (/Power/) or file (power.kicad_sch)")},
             {"variant", text("Variant for DNP state")},
             {"detail", detail("When true, list each net's pins and part values, a page at a time from offset; when "
                               "false, counts only")},
             {"offset", offset()}},
            {"schematic"}),
      bind_request(design_graph::read_query_nets, design_graph::query_nets)));

  // has_part_number has three states, true, false and omitted, so it publishes no default; bom has
  // one, because omitting it means the same as false. In the value text the escaped bytes are the
  // UTF-8 form of a capital omega. A hex escape runs on through any hex digits after it, so the
  // character that follows must not be a digit or a letter from a to f.
  tools.push_back(make_tool("query_components",
      "Find parts across the whole design by reference, value, footprint, part number, text or sheet, or list the "
      "BOM. Returns counts; detail groups the parts into a table, a page at a time. Saved files only.",
      input({{"schematic", schematic()},
             {"reference", text("Case-insensitive: U1, its letters alone (R finds R1 but not RN1), or a * pattern "
                                "matching all of it")},
             {"value", text("An amount such as 4.7k finds it however it's spelled: 4K7, 4700, 4.7 k\xCE\xA9. Other "
                            "text: case-insensitive substring, or a * pattern matching all of it.")},
             {"footprint", text("Case-insensitive substring, or a * pattern matching all of it")},
             {"text", text("Case-insensitive text in the value, description or any field")},
             {"has_part_number",
              flag(std::nullopt, "Has (true) or lacks (false) a filled part number field such as MPN or LCSC")},
             {"bom", flag(false, "Keep only fitted parts not excluded from the BOM")},
             {"sheet", text("Sheet path (/Power/) or file (power.kicad_sch)")},
             {"variant", text("Variant for DNP state and values")},
             {"detail", detail("When true, group the parts into a table, a page at a time from offset; when false, "
                               "counts only")},
             {"offset", offset()}},
            {"schematic"}),
      bind_request(design_graph::read_query_components, design_graph::query_components)));

  // Has neither detail nor offset, so a caller cannot ask for this answer in pages as with the
  // query tools.
  tools.push_back(make_tool("power_tree",
      "Which rail feeds which: each regulator and load switch with its input and output rails, the inductor or diode "
      "between, and the evidence. Rails feeding them with nothing upstream are sources. A part this can't pair is "
      "listed as unresolved, not guessed. Roles come from pin names and types, so check a stage against its "
      "datasheet before relying on it. Saved files only.",
      input({{"schematic", schematic()}, {"variant", text("Variant for DNP state")}}, {"schematic"}),
      bind_request(design_graph::read_power_tree, design_graph::power_tree)));

  // The board is reached through the schematic argument, like everything else in this table, and
  // not by a board path. There is no variant argument.
  tools.push_back(make_tool("query_board",
      "What the saved board holds, without KiCad open. No filter: copper layers and footprint, track (arcs "
      "included), via and zone counts by layer. reference finds where parts sit; net finds a net's copper and the "
      "clearance, track width and via its class sets. Returns counts; detail gives a table, a page at a time. "
      "tracks_saved_without_net counts tracks on no net's row. Saved files only.",
      input({{"schematic", schematic()},
             {"reference", text("Case-insensitive: U1, its letters alone (R finds R1 but not RN1), or a * pattern "
                                "matching all of it")},
             {"net", text("Case-insensitive substring, or a * pattern matching all of it")},
             {"detail", detail("When true, give a table of what was found, a page at a time from offset; when false, "
                               "counts only")},
             {"offset", offset()}},
            {"schematic"}),
      bind_request(design_graph::read_query_board, design_graph::query_board)));

  // check and severity have no value meaning both and publish no default; leaving them out is how
  // a caller asks for both. Refusing an unknown part or net lets a caller tell a mistyped name
  // from one that has no findings.
  tools.push_back(make_tool("query_checks",
      "What KiCad's own DRC and ERC found on the saved files, tied to parts and nets. Returns counts by rule and "
      "severity; detail groups identical findings into a table, a page at a time. The first call runs the checks, "
      "which can take a while; later ones reuse them until a file changes. not_checked says what couldn't be "
      "checked. KiCad can name other items for a finding on another run: totals by rule hold, but a part's or net's "
      "count can move. Designer exclusions are honoured.",
      input({{"schematic", schematic()},
             {"check", choice({"drc", "erc"}, "Run and report only this; omit for both")},
             {"reference", text("Findings naming this part. Case-insensitive: U1, its letters alone, or a * pattern. "
                                "An unknown part is refused.")},
             {"net", text("Findings on this net: exact name or a unique sheet-local one. An unknown net is refused.")},
             {"severity", choice({"error", "warning"}, "Keep only findings of this severity; omit for both")},
             {"rule", text("KiCad rule, such as clearance or pin_not_connected")},
             {"detail", detail("When true, group identical findings into a table, a page at a time from offset; when "
                               "false, counts by rule and severity only")},
             {"offset", offset()}},
            {"schematic"}),
      bind_request(design_graph::read_query_checks, design_graph::query_checks)));

  // The flat schema cannot say that what is needed once text or detail is given, so only its
  // description does. A call with schematic and detail true but no what passes this schema, and
  // the rule has to be applied after it.
  tools.push_back(make_tool("query_sheets",
      "What the sheets say: notes, title blocks and labels. Returns counts; with what and detail, a table, a page at "
      "a time. Notes are the designer's own words, which KiCad doesn't check. Saved files only.",
      input({{"schematic", schematic()},
             {"what", choice({"notes", "labels"}, "notes includes title blocks. Required with text or detail.")},
             {"text", text("Case-insensitive substring, or a * pattern matching all of it")},
             {"detail", detail("When true (with what), give a table of the notes or labels, a page at a time from "
                               "offset; when false, counts only")},
             {"offset", offset()}},
            {"schematic"}),
      bind_request(design_graph::read_query_sheets, design_graph::query_sheets)));

  return tools;
}

}  // namespace tolvane::core

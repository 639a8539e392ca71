// The integration toolset: the local JLCPCB parts cache (download, search,
// lookup, alternatives, statistics), datasheet addresses, and the local
// Freerouting check and routing. The table below is the whole toolset as a
// client sees it; the registry publishes only the tools whose operations are
// in this build, so a client is never offered a tool that cannot run.
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "datasheets.hpp"
#include "freerouting_tools.hpp"
#include "integration_tools.hpp"
#include "jar_search.hpp"

namespace tolvane::core {
namespace integration {
namespace {

// Turns one static table into the tool definitions that can be published. A row holds plain
// function pointers, so its schema and handler are made when the table is asked for, not at
// program start. integration_descriptor_table makes a definition for every row, using
// not_built_tool where the handler pointer is null, and integration_tools then keeps the rows that
// have a handler. The description of the JAR path is put together from the constants for the
// search places, so its wording follows them.
struct IntegrationTool {
  const char* name;
  const char* description;
  json (*schema)();
  ToolHandler (*handler)();  // none: the operation is not in this build
};

// The handler of a row: its request read once, then its body.
template <auto Read, auto Body>
ToolHandler bound() {
  // Read and Body are template arguments, not parameters, so each pair makes its own function
  // without arguments. The address of that function is what fits the handler pointer of a row; a
  // lambda capturing the pair would not.
  return bind_request(Read, Body);
}

json download_schema() {
  return schema::object({{"output_path", schema::string("Where to store the SQLite file (default from config)")},
                         {"force", schema::with_default(schema::boolean("Re-download even if the cache exists"), false)}});
}

// The advertised default of in_stock is true, so a client that wants to see parts without stock
// has to send false.
json search_schema() {
  return schema::object({{"query", schema::string("Words separated by spaces; % and _ are literal")},
                         {"category", schema::string("JLCPCB category to search within, e.g. 'Resistors' or "
                                                     "'Capacitors'; none: every category")},
                         {"basic_only", schema::with_default(schema::boolean("Basic Library parts only"), false)},
                         {"in_stock", schema::with_default(schema::boolean("Only parts with stock at JLCPCB"), true)},
                         {"limit", schema::with_default(schema::integer(), 20)}},
                        {"query"});
}

json part_schema() { return schema::object({{"lcsc_id", schema::string("e.g. 'C14663'")}}, {"lcsc_id"}); }

// The stock threshold has a lower bound of 0 and no upper one, so a large build quantity is
// accepted by the schema. Its default of 100 hides scarcer parts unless the client lowers it.
json alternatives_schema() {
  return schema::object(
      {{"value", schema::string("Value or part number, matched case-insensitively as a whole value against the "
                                "description and MPN. Unit spellings are not converted: '100nF' does not find "
                                "'0.1uF'")},
       {"footprint", schema::string("KiCad footprint ID, or LCSC's package name such as '0402'. A library footprint "
                                    "with no known LCSC package is refused")},
       {"max_price_usd", schema::number("Keep parts at or below this known unit price. Parts with an unknown price "
                                        "are then excluded")},
       {"min_stock_count",
        schema::with_default(schema::integer_in(0, std::nullopt, "Exclude parts with fewer in stock. Raise it to the "
                                                                 "build quantity"),
                             100)},
       {"prefer_basic", schema::with_default(schema::boolean("Rank Basic parts first, then Preferred, then Extended, "
                                                             "before price. Extended parts add a setup fee per unique "
                                                             "part"),
                                             true)},
       {"limit", schema::with_default(schema::integer(), 5)}},
      {"value", "footprint"});
}

json stats_schema() { return schema::object(json::object()); }

json enrich_schema() {
  return schema::object({{"schematic", schema::string()},
                         {"overwrite_existing",
                          schema::with_default(schema::boolean("Replace existing Datasheet fields"), false)}},
                        {"schematic"});
}

// Neither key is listed as a second argument, because a call may name either one. The schema
// therefore does not express that at least one is needed; only the description texts do.
json datasheet_schema() {
  return schema::object({{"mpn", schema::string("Manufacturer part number, e.g. 'STM32F103C8T6'; give it or lcsc_id")},
                         {"lcsc_id", schema::string("LCSC part number, e.g. 'C14663'; give it or mpn")}});
}

json jar_path_property() {
  // The text is made at run time, so it is held in a local that outlives the call taking its
  // character pointer. Both Freerouting schemas use this property and so describe the same search.
  const std::string description = freerouting_jar_path_description();
  return schema::string(description.c_str());
}

json check_freerouting_schema() { return schema::object({{"jar_path", jar_path_property()}}); }

// The two timeouts are separate limits: one is Freerouting's own for the job, the other stops the
// whole run. With a job limit of 3600 and the overall limit left at 900, the run is stopped after
// 900 seconds, so a long job needs both raised.
json route_schema() {
  return schema::object(
      {{"dsn_path", schema::string("Path of the Specctra .dsn job, as export_specctra_dsn wrote it")},
       {"ses_output_path", schema::string("New .ses path")},
       {"jar_path", jar_path_property()},
       {"max_passes", schema::integer_in(1, 100, "Most routing passes Freerouting makes; none: Freerouting's own")},
       {"optimizer_enabled", schema::boolean("Run Freerouting's optimizer after routing; none: Freerouting's own")},
       {"job_timeout_seconds", schema::integer_in(1, 86400, "Seconds Freerouting's own job limit allows; none: its "
                                                            "own default")},
       {"overall_timeout_seconds",
        schema::with_default(schema::integer_in(10, 86400, "Seconds after which the Freerouting run is stopped"),
                             900)}},
                        {"dsn_path", "ses_output_path"});
}

// The order of the rows is the order of the published list. Names must be unique, because
// integration_operation_built answers from the first row that matches, and a second row of the
// same name would be judged by the first one's handler.
const IntegrationTool kTools[] = {
    {"download_jlcpcb_database", "Download or update the local JLCPCB parts database cache (SQLite).",
     download_schema, bound<read_download, download_jlcpcb_database_body>},
    {"search_jlcpcb_parts",
     "Search the local JLCPCB database. A part matches only if every word of the query appears, in any order, in "
     "its LCSC number, MPN, package, manufacturer or description; case-insensitive.",
     search_schema, bound<read_search_parts, search_jlcpcb_parts_body>},
    {"get_jlcpcb_part", "Get a JLCPCB part's full details by LCSC part number.", part_schema,
     bound<read_part, get_jlcpcb_part_body>},
    {"suggest_jlcpcb_alternatives",
     "Suggest JLCPCB-stocked parts with the same value in the package a KiCad footprint uses, ranked Basic, "
     "Preferred, Extended, then known price and stock.",
     alternatives_schema, bound<read_alternatives, suggest_jlcpcb_alternatives_body>},
    {"get_jlcpcb_database_stats", "Return the local JLCPCB cache's part count, last update and file size.",
     stats_schema, bound<read_stats, jlcpcb_database_stats_body>},
    {"enrich_datasheets", "Fetch and cache datasheet URLs for all components in a schematic from the LCSC API.",
     enrich_schema, bound<read_enrich, enrich_datasheets_body>},
    {"get_datasheet_url", "Retrieve the datasheet URL for a component by MPN or LCSC ID.", datasheet_schema,
     bound<read_datasheet, get_datasheet_url_body>},
    {"check_freerouting",
     "Locate a Freerouting installation, including KiCad PCM plugin directories, and check its Java runtime.",
     check_freerouting_schema, bound<read_check_freerouting, check_freerouting_body>},
    {"route_specctra_dsn",
     "Route an existing Specctra DSN with the local Freerouting JAR and create a new SES file. Never sends board "
     "data to a cloud service or replaces an existing output.",
     route_schema, bound<read_route_dsn, route_specctra_dsn_body>},
};

// "a", "a and b", "a, b and c".
template <typename Items>
std::string natural_list(const Items& items) {
  std::string out;
  const std::size_t n = std::size(items);
  std::size_t i = 0;
  for (const auto& item : items) {
    // The separator is written before each item but the first. With three items, i = 1 gives a
    // comma and i = 2, where i + 1 equals n, gives the final "and".
    if (i > 0) out += i + 1 == n ? " and " : ", ";
    out += std::string(item);
    ++i;
  }
  return out;
}

}  // namespace

// Gives the phrase for one kind of search place, without a closing stop, so that the caller can
// join several into one sentence.
std::string describe_jar_search_location(JarSearchLocationKind kind) {
  switch (kind) {
    case JarSearchLocationKind::kicad_3rd_party_variable:
      return "the directories named by " + natural_list(kKicadContentVariables);
    case JarSearchLocationKind::kicad_plugin_folder: {
      std::vector<std::string> patterns;
      for (const auto& p : kPluginFolderPatterns) {
        // A variable HOME with the relative path a/b reads as $HOME/a/b. The variable is named,
        // not expanded, so the text does not depend on the machine the server runs on.
        std::string text = "$" + std::string(p.variable) + "/" + std::string(p.relative_path);
        if (p.windows_only) text += " (Windows only)";
        patterns.push_back(std::move(text));
      }
      return "the KiCad " + natural_list(kKicadVersions) + " plugin folders " + natural_list(patterns);
    }
    case JarSearchLocationKind::system_directory: return natural_list(kSystemJarDirectories);
    case JarSearchLocationKind::path_directory: return "every directory on " + std::string(kPathVariable);
  }
  // Reached only by a value that no case names; the caller would then join an empty phrase into
  // its list.
  return {};
}

std::string freerouting_jar_path_description() {
  std::string phrases;
  // The phrases follow kJarSearchOrder, which is what lets the sentence say "in order"; a search
  // that walked another order would make it untrue. They are parted by semicolons because a phrase
  // may itself hold commas and "and".
  for (auto kind : kJarSearchOrder) {
    if (!phrases.empty()) phrases += "; ";
    phrases += describe_jar_search_location(kind);
  }
  return "Freerouting JAR. When omitted, searches, in order: " + phrases +
         ". Relative paths start at the server's working directory. There is no configuration setting for it.";
}

// Every call runs the schema and handler functions again and returns new definitions. Rows without
// an operation are included here, so this list can be longer than the published one.
std::vector<ToolDefinition> integration_descriptor_table() {
  std::vector<ToolDefinition> tools;
  tools.reserve(std::size(kTools));
  for (const auto& t : kTools)
    tools.push_back(make_tool(t.name, t.description, t.schema(),
                              t.handler ? t.handler() : not_built_tool(t.name)));
  return tools;
}

// A name that is not in the table gives false, just like a row whose handler is null, so the
// answer alone does not tell the two apart.
bool integration_operation_built(std::string_view tool) {
  for (const auto& t : kTools)
    if (tool == t.name) return t.handler != nullptr;
  return false;
}

}  // namespace integration

std::vector<ToolDefinition> integration_tools() {
  std::vector<ToolDefinition> published;
  // The loop keeps the returned vector alive until it ends, so its elements can be moved out. The
  // name is read for the check before the move empties the definition.
  for (auto& tool : integration::integration_descriptor_table())
    if (integration::integration_operation_built(tool.name)) published.push_back(std::move(tool));
  return published;
}

}  // namespace tolvane::core

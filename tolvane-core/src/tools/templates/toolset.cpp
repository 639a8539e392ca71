// The templates toolset: search, read and count the reference circuits, and
// place one into a saved schematic. Every call loads the catalogue afresh;
// the read-only tools answer in catalogue order, with no ranking or limit.
#include <map>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"
#include "templates.hpp"

namespace tolvane::core {
namespace {

// The handler compares by plain substring and lower-cases the template side itself, so both
// members must already be in lower case. A filter holding no value restricts nothing, and neither
// does an empty one, since an empty string is found in every category.
struct SearchRequest {
  std::string query;                  // lower-cased
  std::optional<std::string> filter;  // the category, lower-cased
};
// Declared ahead of templates_tools(), which binds these functions before their bodies appear. The
// unnamed namespace reopened below is the same one, so the definitions there complete these
// declarations; a signature changed in one place must be changed in the other.
Result<SearchRequest> read_search_templates(const json& args);
Result<CallToolResult> search_templates(const SearchRequest& request, const ServerContext&);
Result<std::string> read_template_id(const json& args);
Result<CallToolResult> get_template(const std::string& id, const ServerContext&);
// An empty request gives the tool without arguments the same reader and handler pair as the
// others. Its reader ignores whatever arguments are sent and cannot fail.
struct CategoriesRequest {};
Result<CategoriesRequest> read_list_template_categories(const json&) { return CategoriesRequest{}; }
Result<CallToolResult> list_template_categories(const CategoriesRequest& request, const ServerContext&);

// Adapts apply_template_body to the handler shape bind_request takes here. The server context is
// not used, and the hooks stay at their default, so no after_save runs for a real call.
Result<CallToolResult> apply_template(const templates::ApplyTemplateRequest& request, const ServerContext&) {
  return templates::apply_template_body(request);
}

}  // namespace

// Each entry pairs a reader with a handler that takes exactly what the reader yields: the reader
// turns the JSON arguments into a request or a refusal, and the handler works on the request
// alone. The names in each schema must match the keys its reader looks up.
std::vector<ToolDefinition> templates_tools() {
  std::vector<ToolDefinition> tools;
  tools.push_back(make_tool(
      "search_templates",
      "Search the reference circuit templates for common subcircuits (USB-C, LDO, buck converter, MCU minimal "
      "system, I2C pull-ups). Use these instead of designing from scratch; their component values are verified.",
      schema::object({{"query", schema::string("e.g. 'usb-c', '3.3v regulator', 'buck converter'")},
                      {"category", schema::string("'power', 'connectivity', 'mcu' or 'misc'")}},
                     {"query"}),
      bind_request(read_search_templates, search_templates)));
  tools.push_back(make_tool("get_template",
                            "Get a template's components, connections and design notes. Use the ID from "
                            "search_templates.",
                            schema::object({{"template_id", schema::string("e.g. 'usb_c_5v_sink', 'ldo_3v3'")}},
                                           {"template_id"}),
                            bind_request(read_template_id, get_template)));
  // Any key is allowed because the keys are the template's own net names, which differ from one
  // template to the next. It is built apart so that it can be moved into the schema below.
  json net_mappings = {{"type", "object"},
                       {"description", "Template net name to your net name, e.g. {\"VUSB\": \"VCC_5V\"}"},
                       {"additionalProperties", true}};
  // The position defaults of 100.0 repeat those of ApplyTemplateRequest; change both together so
  // that the schema announces the position really used.
  tools.push_back(make_tool(
      "apply_template",
      "Place a template's components in a schematic and return its connections, which you then wire with "
      "connect_to_net and connect_pins (no wires, labels or junctions are drawn). Use net_mappings to connect "
      "template nets to your existing nets.",
      schema::object({{"schematic", schema::string()},
                      {"template_id", schema::string("Template ID as search_templates gives it, e.g. 'ldo_3v3'")},
                      {"position_x", schema::with_default(schema::number("X in mm on the sheet of the column the "
                                                                         "components are placed in"),
                                                          100.0)},
                      {"position_y", schema::with_default(schema::number("Y in mm on the sheet of the first "
                                                                         "component; each next one is 15 mm lower "
                                                                         "(Y points down)"),
                                                          100.0)},
                      {"net_mappings", std::move(net_mappings)},
                      {"ref_start", schema::integer("Starting reference number (10 gives R10, C10, U10). "
                                                    "Auto-detected if omitted.")},
                      {kInstancePathArgument, schema::string(kInstancePathDescription)}},
                     {"schematic", "template_id"}),
      bind_request(templates::read_apply_template, apply_template)));
  tools.push_back(make_tool("list_template_categories", "List template categories and how many templates each has.",
                            schema::object(json::object()),
                            bind_request(read_list_template_categories, list_template_categories)));
  return tools;
}

namespace {

using templates::kLogTarget;

// Gives an empty string for a missing member, a member of another type and a value that is no
// object. User files may hold any JSON value at the top level and the catalogue keeps it, so
// callers pass entries here without checking them first.
std::string text_member(const json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The string elements of `tags`, in order; anything else is left out.
std::vector<std::string> tag_list(const json& value) {
  std::vector<std::string> tags;
  if (!value.is_object()) return tags;
  auto it = value.find("tags");
  if (it == value.end() || !it->is_array()) return tags;
  // A list such as ["usb", 5, "power"] yields "usb" and "power"; one bad element does not discard
  // the rest.
  for (const json& tag : *it)
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  return tags;
}

// Tests whole code points, so the text has to be decoded first: the no-break space U+00A0 is two
// bytes in UTF-8. The zero-width space U+200B is not in the set and does not split a word.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The words of a text split at Unicode white space, without empty words.
std::vector<std::string_view> query_words(std::string_view text) {
  // The words are views into the caller's text, which must outlive them and stay unchanged.
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    // Decoding moves i past the character, so its first byte is remembered here to end the word
    // before it. For "usb c" the space is read with at = 3 and i = 4: "usb" is stored, start
    // becomes 4, and the code after the loop stores "c".
    const std::size_t at = i;
    char32_t c = 0;
    if (text::decode_utf8(text, i, c) && is_unicode_space(c)) {
      // With white space at the start or twice in a row, at equals start and no empty word is
      // stored.
      if (at > start) words.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

// The query must be given, while the category may be left out. Lower-casing uses the same function
// as the template side in search_templates; a different one here could make equal texts miss each
// other.
Result<SearchRequest> read_search_templates(const json& args) {
  SearchRequest request;
  TOLVANE_ASSIGN_OR_RETURN(auto query, text_arg(args, "query", Missing::AsInvalidArgument));
  request.query = cli::unicode_lower(query);
  // A category that is no text filters nothing.
  TOLVANE_ASSIGN_OR_RETURN(auto category, optional_text_arg(args, "category"));
  if (category) request.filter = cli::unicode_lower(*category);
  return request;
}

// A template matches when every word of the query occurs somewhere in its id, name, description,
// category or tags, in any order and also inside longer words. A query of white space alone has no
// words, so it matches each template the category filter lets through.
Result<CallToolResult> search_templates(const SearchRequest& request, const ServerContext&) {
  const std::string& query = request.query;
  const std::optional<std::string>& filter = request.filter;
  log::info(kLogTarget, "Searching templates",
            {log::field("query", query), log::field("category", filter ? text::debug_quoted(*filter) : "None")});

  const std::vector<std::string_view> words = query_words(query);
  json matches = json::array();
  for (const json& entry : templates::load_template_catalogue()) {
    // These keep their original case for the answer; only the copies used for comparing are
    // lower-cased.
    const std::string id = text_member(entry, "id"), name = text_member(entry, "name"),
                      description = text_member(entry, "description"), category = text_member(entry, "category");
    const std::vector<std::string> tags = tag_list(entry);
    // The filter is a substring too: "conn" accepts "connectivity". An entry without a category
    // text has an empty one here, which no filter but the empty one accepts.
    if (filter && cli::unicode_lower(category).find(*filter) == std::string::npos) continue;
    // The spaces between the parts keep a word from matching across two of them, because a query
    // word never contains a space. An id ending in "us" before a name starting with "b" does not
    // match "usb".
    const std::string haystack =
        cli::unicode_lower(id + ' ' + name + ' ' + description + ' ' + category + ' ' + text::joined(tags, " "));
    bool all = true;
    for (std::string_view word : words)
      if (haystack.find(word) == std::string::npos) {
        all = false;
        break;
      }
    if (!all) continue;
    // Stays 0 when the entry has no components array, so an incomplete user template is still
    // listed.
    std::uint64_t components = 0;
    if (entry.is_object())
      if (auto it = entry.find("components"); it != entry.end() && it->is_array()) components = it->size();
    matches.push_back({{"id", id},
                       {"name", name},
                       {"description", description},
                       {"category", category},
                       {"tags", tags},
                       {"component_count", components}});
  }
  log::debug(kLogTarget, "Template search complete",
             {log::field("query", query), log::field("results", static_cast<std::uint64_t>(matches.size()))});
  // Read before matches is moved into the answer.
  const std::uint64_t count = matches.size();
  return json_text_result({{"query", query}, {"count", count}, {"templates", std::move(matches)}});
}

Result<std::string> read_template_id(const json& args) {
  return text_arg(args, "template_id", Missing::AsInvalidArgument);
}

// Returns the whole record as stored, with members the search leaves out. When two entries share
// an id the first wins, and the built-ins come first, so a user file cannot replace a built-in by
// reusing its id.
Result<CallToolResult> get_template(const std::string& id, const ServerContext&) {
  log::info(kLogTarget, "Loading template", {log::field("template_id", id)});
  // Held in a local because find_template returns a pointer into this vector.
  const std::vector<json> catalogue = templates::load_template_catalogue();
  if (const json* found = templates::find_template(catalogue, id)) return json_text_result(*found);
  log::warn(kLogTarget, "Template not found", {log::field("template_id", id)});
  return std::unexpected(
      refuse_text("Template '" + id + "' not found. Use search_templates to find available templates."));
}

// Categories are counted by their exact text, so "Power" and "power" get separate rows although
// the search filter ignores case.
Result<CallToolResult> list_template_categories(const CategoriesRequest&, const ServerContext&) {
  const std::vector<json> catalogue = templates::load_template_catalogue();
  // Byte order of the category texts, as std::string compares.
  std::map<std::string, std::uint64_t> counts;
  for (const json& entry : catalogue) {
    // A value that is no object gets its own end iterator just to give the variable a value; the
    // is_object() test on the next line comes first, so that iterator is never read.
    auto it = entry.is_object() ? entry.find("category") : entry.end();
    const bool named = entry.is_object() && it != entry.end() && it->is_string();
    // A new category starts at zero and is raised to one. Each entry raises exactly one counter,
    // so the counts add up to total_templates: two "power" entries and one without a category give
    // 2, 1 and a total of 3.
    ++counts[named ? it->get<std::string>() : std::string("uncategorized")];
  }
  json categories = json::array();
  for (const auto& [category, count] : counts) categories.push_back({{"category", category}, {"count", count}});
  const std::uint64_t total = catalogue.size();
  return json_text_result({{"categories", std::move(categories)}, {"total_templates", total}});
}

}  // namespace
}  // namespace tolvane::core

// The reference-circuit templates: the built-in records, the user's template
// files, the read-only tools through the tool-call pipeline, and the
// placement of a template into a sheet beside stub libraries of the symbols
// the built-ins name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "../../../src/tools/templates/templates.hpp"
#include "../../support/library_support.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/symbol.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/write_hooks.hpp"
#include "../../support/tool_call.hpp"

namespace tolvane::core::templates_test {
namespace {

namespace fs = std::filesystem;
namespace tpl = tolvane::core::templates;
using tolvane::test::read_text;
using tolvane::test::write_text;

// A missing id records a non-fatal failure and returns a static null value, so the reference has
// something to refer to and the rest of the test can go on. A hit refers to a stored record rather
// than a copy, so the list has to stay alive while the result is used.
const json& member_of(const std::vector<json>& list, std::string_view id) {
  const json* found = tpl::find_template(list, id);
  EXPECT_NE(found, nullptr) << id;
  static const json none;
  return found ? *found : none;
}

// An entry without an id shows up as "?" and one with an empty id as "". The count of nameless
// entries further down relies on that difference.
std::vector<std::string> ids_of(const json& summaries) {
  std::vector<std::string> ids;
  for (const json& s : summaries) ids.push_back(s.value("id", std::string("?")));
  return ids;
}

// ---- built-in records ----

TEST(TemplateBuiltins, SixRecordsInOrderWithTheirParts) {
  const std::vector<json> list = tpl::builtin_templates();
  struct Row {
    const char* id;
    std::size_t components, connections;
    // Entries and parts differ: i2c_pullups has one component entry but places two parts, because
    // that entry's quantity is 2.
    std::uint64_t parts;  // quantities added up, one for an absent quantity
  };
  const Row rows[] = {{"usb_c_5v_sink", 4, 6, 5}, {"ldo_3v3", 4, 3, 5},       {"stm32_minimal", 9, 8, 14},
                      {"i2c_pullups", 1, 4, 2},   {"led_indicator", 2, 3, 2}, {"buck_converter", 7, 6, 9}};
  // Fatal, because the loop below uses the same index for both lists and would run past the rows
  // if the catalogue grew.
  ASSERT_EQ(list.size(), std::size(rows));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(rows[i].id);
    const json& t = list[i];
    EXPECT_EQ(t["id"], rows[i].id);
    // The nine keys are category, components, connections, description, design_notes, id, name,
    // references and tags. A key added to or dropped from one record fails here.
    EXPECT_EQ(t.size(), 9u);
    ASSERT_EQ(t["components"].size(), rows[i].components);
    EXPECT_EQ(t["connections"].size(), rows[i].connections);
    std::uint64_t parts = 0;
    for (const json& c : t["components"]) {
      if (c.contains("quantity")) {
        // The type is checked before the value is read, because a quantity written as 2.0 would
        // convert to 2 without complaint.
        EXPECT_TRUE(c["quantity"].is_number_integer()) << c.dump();
        parts += c["quantity"].get<std::uint64_t>();
      } else {
        ++parts;
      }
    }
    EXPECT_EQ(parts, rows[i].parts);
    // A connection ends at a net (to_net) or at a pin (to), but not both. Neither is also
    // accepted: the buck converter's U.BOOT entry has only a from and a note.
    for (const json& c : t["connections"])
      EXPECT_LE(c.count("to_net") + c.count("to"), 1u) << c.dump();
  }
  // Written out in sorted key order.
  const std::string usb = list[0].dump();
  // The start, middle and end of the text hold only while objects write their keys sorted:
  // category comes first and tags last. The middle part also pins the quantity as 2, not 2.0.
  EXPECT_TRUE(usb.starts_with("{\"category\":\"connectivity/usb\",\"components\":[{\"lib_id\":")) << usb;
  EXPECT_NE(usb.find("\"quantity\":2,\"ref_prefix\":\"R\",\"value\":\"5.1k\"}"), std::string::npos) << usb;
  EXPECT_NE(usb.find("\"connections\":[{\"from\":\"J.VBUS\""), std::string::npos);
  EXPECT_TRUE(usb.ends_with("\"tags\":[\"usb-c\",\"power\",\"5v\",\"sink\"]}")) << usb;

  EXPECT_EQ(member_of(list, "led_indicator")["references"], json::array());
  EXPECT_EQ(member_of(list, "buck_converter")["connections"][4],
            (json{{"from", "U.BOOT"}, {"notes", "Bootstrap cap from BOOT to SW"}}));
  EXPECT_EQ(member_of(list, "buck_converter")["connections"][3]["via"], "voltage divider R_top/R_bot");
  // KiCad's stock 10-pin Cortex debug connector.
  EXPECT_EQ(member_of(list, "stm32_minimal")["components"][8]["lib_id"], "Connector:Conn_ARM_JTAG_SWD_10");
  // A single part leaves quantity out instead of writing 1, which is why the sum above counts an
  // absent quantity as one.
  EXPECT_FALSE(member_of(list, "stm32_minimal")["components"][0].contains("quantity"));

  // Non-ASCII text stays as its UTF-8 bytes.
  EXPECT_NE(member_of(list, "usb_c_5v_sink")["design_notes"].get<std::string>().find("5.1k \xC2\xB1" "1%"),
            std::string::npos);
  // The literal is cut after \x88 because a hex escape takes in each hex digit that follows it.
  // Joined up, the 2 of "2.1V" would become part of the escape.
  EXPECT_EQ(member_of(list, "led_indicator")["components"][1]["notes"],
            "Current limiter: R = (Vcc - Vf) / If. For 3.3V, green Vf\xE2\x89\x88" "2.1V, If=1.2mA \xE2\x86\x92 1k");
  EXPECT_EQ(member_of(list, "ldo_3v3")["components"][0]["notes"],
            "3.3V 1A LDO \xE2\x80\x94 substitute AP2112, MCP1700, etc.");

  // Every call builds new objects.
  std::vector<json> changed = tpl::builtin_templates();
  changed[0]["id"] = "changed";
  EXPECT_EQ(tpl::builtin_templates()[0]["id"], "usb_c_5v_sink");
}

// ---- user template files ----

class TemplateCatalogue : public ::testing::Test {
 protected:
  fs::path folder() const { return state_.path() / "tolvane" / "templates"; }
  void file(const std::string& name, const std::string& text) { write_text(folder() / name, text); }
  // The log is captured only while the catalogue loads. The capture is switched off before
  // returning, so the logger does not keep a pointer to log_ after the fixture is destroyed.
  std::vector<json> load_logged() {
    tolvane::log::capture_into_for_testing(&log_);
    std::vector<json> list = tpl::load_template_catalogue();
    tolvane::log::capture_into_for_testing(nullptr);
    return list;
  }

  // Base members are built before those of derived fixtures, so ApplyTemplate can already ask for
  // this path in its own member initializers.
  tolvane::test::IsolatedState state_;
  std::string log_;
};

TEST_F(TemplateCatalogue, TheFolderIsInTheStateFolder) {
  EXPECT_EQ(tpl::user_templates_dir(), folder());
#ifdef _WIN32
  // Without APPDATA Windows asks the shell for the roaming folder (the
  // platform's tests cover it); XDG's folders are Linux's.
  return;
#endif
  {
    // APPDATA is cleared in this block and the next so that it cannot decide the answer. Here
    // XDG_CONFIG_HOME is the root itself, with no .config added.
    tolvane::test::TempDir config;
    tolvane::test::ScopedEnv appdata("APPDATA", nullptr);
    tolvane::test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    EXPECT_EQ(tpl::user_templates_dir(), config.path() / "tolvane" / "templates");
  }
  {
    // With XDG_CONFIG_HOME gone too, the folder falls back to HOME, and this time .config is put
    // in between. The scoped variables are put back at the end of the block.
    tolvane::test::ScopedEnv appdata("APPDATA", nullptr);
    tolvane::test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    tolvane::test::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(tpl::user_templates_dir(), fs::path("/home/someone/.config/tolvane/templates"));
  }
}

TEST_F(TemplateCatalogue, NoFolderOrAFileInItsPlaceGivesTheBuiltIns) {
  EXPECT_EQ(tpl::load_template_catalogue(), tpl::builtin_templates());
  // The file holds a well-formed template on purpose: if the loader read the path itself as a
  // template, the list would have seven entries and differ from the built-ins.
  write_text(folder(), "{\"id\": \"not a folder\"}");
  EXPECT_EQ(tpl::load_template_catalogue(), tpl::builtin_templates());
  // A link to a folder is a folder.
  if (!tolvane::test::symlinks_available()) return;
  // The plain file has to go first, since the link takes over its name.
  fs::remove(folder());
  tolvane::test::TempDir elsewhere;
  write_text(elsewhere / "linked.json", "{\"id\": \"linked\"}");
  fs::create_directory_symlink(elsewhere.path(), folder());
  const std::vector<json> linked = tpl::load_template_catalogue();
  // Six built-ins plus the one linked file. User templates follow the built-ins, so the linked one
  // is last.
  ASSERT_EQ(linked.size(), 7u);
  EXPECT_EQ(linked.back(), (json{{"id", "linked"}}));
}

TEST_F(TemplateCatalogue, WhichFilesJoinAndWhichAreLogged) {
  // Five files join, and they need not be objects: the empty array and the bare string are kept as
  // they are. Whitespace after the value in a.json is accepted, unlike the stray x in tail.json
  // below.
  file("b.json", R"({"id": "b_user", "name": "B"})");
  file("a.json", "{\"id\": \"a_user\"}\n\t \r\n");
  file("array.json", "[]");
  file("string.json", "\"text\"");
  file("ldo.json", R"({"id": "ldo_3v3", "name": "My LDO"})");
  // Passed over without a word: the extension is not exactly "json".
  for (const char* name : {"t.JSON", "t.json.bak", ".json", "t.txt", "json"}) file(name, R"({"id": "skipped"})");
  // Logged and left out.
  fs::create_directories(folder() / "x.json");
  // A leading byte order mark counts as a parse failure, although the object after it is well
  // formed.
  file("bom.json", "\xEF\xBB\xBF{\"id\": \"bom\"}");
  file("two.json", R"({"id": "two"} {"id": "values"})");
  file("tail.json", R"({"id": "tail"}x)");
  file("empty.json", "");
  // The byte E9 followed by a quote is not valid UTF-8. This is reported as a failure to read, not
  // to parse, so the two log messages tell bad bytes from bad JSON.
  file("latin1.json", "{\"id\": \"caf\xE9\"}");

  const std::vector<json> list = load_logged();
  // Six built-ins and five user files: b, a, array, string and ldo. The check is fatal because the
  // lines below step six entries into the list.
  ASSERT_EQ(list.size(), 11u) << log_;
  EXPECT_TRUE(std::equal(list.begin(), list.begin() + 6, tpl::builtin_templates().begin()));
  // The listing order is the file system's: compare as a set.
  std::multiset<std::string> user;
  // Each record is compared as its dumped text, and a multiset would also show a file that was
  // loaded twice. The user's ldo_3v3 is expected here: a clash of ids does not remove it from the
  // list.
  for (auto it = list.begin() + 6; it != list.end(); ++it) user.insert(it->dump());
  EXPECT_EQ(user, (std::multiset<std::string>{R"({"id":"b_user","name":"B"})", R"({"id":"a_user"})", "[]",
                                              "\"text\"", R"({"id":"ldo_3v3","name":"My LDO"})"}));
  // The built-in wins over a user file with its id.
  EXPECT_EQ(member_of(list, "ldo_3v3")["name"], "3.3V LDO Regulator");
  // The five skipped files share this one id, so a single lookup covers them. A file named just
  // ".json" has no extension to the filesystem library, because the leading dot makes it part of
  // the stem.
  EXPECT_EQ(tpl::find_template(list, "skipped"), nullptr);

  // Looks for the message and the full path of the file on the same log line, going through each
  // occurrence of the message in turn. On a last line without a newline the length is larger than
  // what is left, and substr stops at the end.
  auto logged = [&](const std::string& message, const std::string& name) {
    for (std::size_t at = log_.find(message); at != std::string::npos; at = log_.find(message, at + 1)) {
      std::string line = log_.substr(at, log_.find('\n', at) - at);
      if (line.find((folder() / name).string()) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("Failed to read user template", "x.json")) << log_;
  EXPECT_TRUE(logged("Failed to read user template", "latin1.json")) << log_;
  for (const char* name : {"bom.json", "two.json", "tail.json", "empty.json"})
    EXPECT_TRUE(logged("Failed to parse user template", name)) << name << "\n" << log_;
  // These names must not be mentioned in the log at all. ".json" and "json" are left out of this
  // list because the logged paths contain them anyway.
  for (const char* name : {"t.JSON", "t.json.bak", "t.txt"})
    EXPECT_EQ(log_.find(name), std::string::npos) << name << "\n" << log_;
  // Two read failures (x.json and latin1.json) and four parse failures (bom, two, tail and empty)
  // make six, so no file is reported twice.
  std::size_t failures = 0;
  for (std::size_t at = log_.find("Failed to"); at != std::string::npos; at = log_.find("Failed to", at + 1)) ++failures;
  EXPECT_EQ(failures, 6u) << log_;
}

// ---- the toolset through the pipeline ----

class TemplateTools : public TemplateCatalogue {
 protected:
  // The tool caller is built here and not as a plain member, so the isolated state already exists.
  // The list type is spelled out because emplace cannot deduce it from bare braces.
  void SetUp() override {
    tools_.emplace(std::initializer_list<std::string_view>{"templates"});
  }
  // An absent category and an empty one are different arguments, so the optional decides whether
  // the key is sent. Each search made this way also checks that the reported count matches the
  // list.
  std::vector<std::string> search(const std::string& query, std::optional<std::string> category = std::nullopt) {
    json args = {{"query", query}};
    if (category) args["category"] = *category;
    json r = tools_->ok("search_templates", args);
    EXPECT_EQ(r["count"], r["templates"].size());
    return ids_of(r["templates"]);
  }

  std::optional<tolvane::test::ToolCall> tools_;
};

TEST_F(TemplateTools, SearchWordsCategoriesAndTheSearchedTexts) {
  // The query comes back lower-cased, which shows the form that is matched against the templates.
  json usb = tools_->ok("search_templates", {{"query", "USB-C"}});
  EXPECT_EQ(usb["query"], "usb-c");
  // Full Unicode lower-casing, not only A to Z.
  EXPECT_EQ(tools_->ok("search_templates", {{"query", "\xC3\x9C" "SB \xCE\xA3"}})["query"], "\xC3\xBC" "sb \xCF\x83");
  EXPECT_EQ(ids_of(usb["templates"]), std::vector<std::string>{"usb_c_5v_sink"});
  // A summary replaces the component list by its length. component_count counts entries, so it is
  // 4 here although the template places 5 parts.
  EXPECT_EQ(usb["templates"][0], (json{{"id", "usb_c_5v_sink"},
                                       {"name", "USB-C Power Sink (5V default)"},
                                       {"description", tpl::builtin_templates()[0]["description"]},
                                       {"category", "connectivity/usb"},
                                       {"tags", {"usb-c", "power", "5v", "sink"}},
                                       {"component_count", 4}}));

  using Ids = std::vector<std::string>;
  const Ids all = {"usb_c_5v_sink", "ldo_3v3", "stm32_minimal", "i2c_pullups", "led_indicator", "buck_converter"};
  struct Case {
    const char* query;
    std::optional<std::string> category;
    Ids expected;
  };
  // A template is found when each word of the query occurs somewhere in its searched texts, in any
  // order and inside longer words. The category is a second condition, matched as a piece of text
  // without regard to case: "co" finds connectivity/usb and connectivity/i2c, while "ldo" with
  // "misc" finds nothing because no template meets both.
  const Case cases[] = {
      {"", std::nullopt, all},
      {" \t\u3000 ", std::nullopt, all},
      {"power regulator", std::nullopt, {"ldo_3v3", "buck_converter"}},
      {"  Regulator\tPOWER ", std::nullopt, {"ldo_3v3", "buck_converter"}},
      {"step", std::nullopt, {"buck_converter"}},  // inside "step-down"
      {"", "POWER", {"ldo_3v3", "buck_converter"}},
      {"", "co", {"usb_c_5v_sink", "i2c_pullups"}},
      {"", "", all},
      {"ldo", "misc", {}},
      // Part numbers and library names are not searched.
      {"ams1117", std::nullopt, {}},
      {"prtr5v0u2x", std::nullopt, {}},
      {"device:r", std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.query, c.category), c.expected) << c.query;

  // The schema refuses a category that is not a string; the handler itself takes it for no filter.
  EXPECT_TRUE(tools_->call("search_templates", {{"query", "ldo"}, {"category", 3}}).is_error);
  // Calling the handler directly goes past the schema check that refused the same arguments one
  // line earlier. Entry 0 of templates_tools() is taken to be search_templates, so this depends on
  // the order of that list.
  auto direct = (*templates_tools()[0].handler)({{"query", "ldo"}, {"category", 3}}, tools_->shared());
  ASSERT_TRUE(direct);
  EXPECT_EQ(ids_of(json::parse(*direct->first_text())["templates"]), Ids{"ldo_3v3"});
  CallToolResult bad = tools_->call("search_templates", {{"query", 5}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(json::parse(*bad.first_text())["error"]["kind"], "invalid_argument");
}

TEST_F(TemplateTools, UserTemplatesInSearchGetAndCategories) {
  // The 5 among the tags is dropped from the summary and from the searched texts, so "5 abc" finds
  // nothing. The components are bare numbers, yet they still count as two.
  file("tags.json", R"({"id": "u_tags", "category": "Power/Extra", "tags": ["abc", 5, "def"], "components": [1, 2]})");
  file("array.json", "[1, 2]");
  file("led.json", R"({"id": "u_led", "category": "misc/led"})");
  // With no category of its own this record counts as uncategorized; it does not take over that of
  // the built-in with the same id. Its name does not contain the id, so a search for ldo_3v3 finds
  // it by the id alone.
  file("ldo.json", R"({"id": "ldo_3v3", "name": "Shadow"})");

  json found = tools_->ok("search_templates", {{"query", "abc def"}});
  ASSERT_EQ(found["count"], 1);
  EXPECT_EQ(found["templates"][0], (json{{"id", "u_tags"},
                                         {"name", ""},
                                         {"description", ""},
                                         {"category", "Power/Extra"},
                                         {"tags", {"abc", "def"}},
                                         {"component_count", 2}}));
  EXPECT_TRUE(search("5 abc").empty());
  // The category is lower-cased before the filter looks into it.
  EXPECT_EQ(search("", "power/e"), std::vector<std::string>{"u_tags"});
  // The array has empty texts: only a query without words finds it, and never a filter.
  auto nameless = [](const std::vector<std::string>& ids) { return std::count(ids.begin(), ids.end(), ""); };
  // Six built-ins and the four files written above, the array included.
  EXPECT_EQ(search("").size(), 10u);
  EXPECT_EQ(nameless(search("")), 1);
  EXPECT_EQ(nameless(search("", "")), 1);
  EXPECT_EQ(nameless(search("", "p")), 0);
  EXPECT_EQ(nameless(search("x")), 0);
  // A repeated id is listed twice by search, but get answers with the built-in.
  EXPECT_EQ(search("ldo_3v3"), (std::vector<std::string>{"ldo_3v3", "ldo_3v3"}));

  EXPECT_EQ(tools_->ok("get_template", {{"template_id", "ldo_3v3"}}), tpl::builtin_templates()[1]);
  // get_template returns the record as it was written. The empty name, description and tags that a
  // search summary fills in are not added.
  EXPECT_EQ(tools_->ok("get_template", {{"template_id", "u_led"}}), (json{{"id", "u_led"}, {"category", "misc/led"}}));
  // Ids are compared exactly, so the upper-case spelling is a miss although search ignores case.
  CallToolResult missing = tools_->call("get_template", {{"template_id", "USB_C_5V_SINK"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(*missing.first_text(),
            "Template 'USB_C_5V_SINK' not found. Use search_templates to find available templates.");

  // Two rows add up: misc/led is the built-in LED plus u_led, and uncategorized is the array plus
  // the second ldo_3v3. Rows are sorted by byte, which puts the capital P of Power/Extra first,
  // and the category keeps the case it was written in. The counts sum to 10.
  json categories = tools_->ok("list_template_categories", json::object());
  EXPECT_EQ(categories, json::parse(R"({"categories":[
      {"category":"Power/Extra","count":1},{"category":"connectivity/i2c","count":1},
      {"category":"connectivity/usb","count":1},{"category":"mcu/stm32","count":1},{"category":"misc/led","count":2},
      {"category":"power/regulator","count":1},{"category":"power/switching","count":1},
      {"category":"uncategorized","count":2}],"total_templates":10})"));
}

TEST_F(TemplateTools, CategoriesOfTheBuiltInsAlone) {
  json categories = tools_->ok("list_template_categories", json::object());
  EXPECT_EQ(categories["total_templates"], 6);
  std::vector<std::string> names;
  for (const json& row : categories["categories"]) {
    EXPECT_EQ(row["count"], 1);
    names.push_back(row["category"]);
  }
  // The rows come sorted by category name, not in the order of the built-in records, where usb is
  // first.
  EXPECT_EQ(names, (std::vector<std::string>{"connectivity/i2c", "connectivity/usb", "mcu/stm32", "misc/led",
                                             "power/regulator", "power/switching"}));
}

// ---- placing a template ----

TEST(TemplateReferences, NextReferenceNumber) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  // The result is one more than the highest number that ends a (reference "...") text, whatever
  // its prefix: R1, R2 and C7 give 8. Property fields do not count, nor does U1A, whose digits are
  // not at the end. The largest number counted here still leaves room for the one added to it. In
  // the last case the first text swallows the second opening, so R3 is not seen as a reference.
  const Case cases[] = {
      {"", 1},
      {"(property \"Reference\" \"R7\")", 1},
      {"(reference \"R1\") (reference \"R2\") (reference \"C7\")", 8},
      {"(reference \"#PWR03\")", 4},
      {"(reference \"U1A\") (reference \"R?\") (reference \"\")", 1},
      {"(reference \"R99999999999999999999\") (reference \"R4\")", 5},  // past 64 bits: counts nothing
      {"(reference \"R18446744073709551614\")", 18446744073709551615u},
      {"(reference \"X12", 1},  // no closing quote
      {"(reference \"(reference \"R3\")", 1},  // the first text runs to the next quote
  };
  for (const Case& c : cases) EXPECT_EQ(tpl::next_reference_number(c.text), c.expected) << c.text;
}

TEST(TemplateReferences, NetMappingsRenameOnlyStringNetsThatAreKeys) {
  // Renaming leaves the old name in mapped_from. Keys match by exact case, so "vusb" stays, and
  // only to_net is looked at: a pin target in "to" keeps the name GND although GND is a key. A
  // value that is not an object passes through unchanged.
  const tpl::NetMappings mappings = {{"VUSB", "VCC_5V"}, {"GND", "0V"}};
  struct Case {
    json in, out;
  };
  const Case cases[] = {
      {{{"from", "J.VBUS"}, {"to_net", "VUSB"}, {"notes", "n"}},
       {{"from", "J.VBUS"}, {"to_net", "VCC_5V"}, {"mapped_from", "VUSB"}, {"notes", "n"}}},
      {{{"from", "x"}, {"to_net", "vusb"}}, {{"from", "x"}, {"to_net", "vusb"}}},
      {{{"from", "GPIO"}, {"to", "GND"}}, {{"from", "GPIO"}, {"to", "GND"}}},
      {{{"from", "a"}, {"to_net", 5}}, {{"from", "a"}, {"to_net", 5}}},
      {"GND", "GND"},
  };
  for (const Case& c : cases) EXPECT_EQ(tpl::remap_connection_net(c.in, mappings), c.out) << c.in.dump();
}

constexpr const char* kTemplatesRootUuid = "5e3a0000-0000-4000-8000-000000000085";

// lib_symbols starts empty, so the definitions of placed parts have to come from the libraries
// beside the sheet. The text is the same on each call, which lets a test put the sheet back to its
// starting state.
std::string templates_blank_sheet() {
  return std::string("(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
                     "\t(uuid \"") +
         kTemplatesRootUuid +
         "\")\n\t(paper \"A4\")\n\t(lib_symbols\n\t)\n\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n"
         "\t)\n\t(embedded_fonts no)\n)\n";
}

// A standalone sheet beside a sym-lib-table naming stub libraries of every
// symbol the built-ins place.
class ApplyTemplate : public TemplateTools {
 protected:
  void SetUp() override {
    // The base has to run first: it creates the tool caller that the tests here use.
    TemplateTools::SetUp();
    for (const auto& entry : fs::directory_iterator(fs::path(TOLVANE_TEST_FIXTURES) / "templates"))
      fs::copy(entry.path(), dir_.path() / entry.path().filename());
    write_text(sheet_, templates_blank_sheet());
  }
  // The two fixed keys are written last, so they win over the same keys in the extra arguments.
  json args(const std::string& id, json more = json::object()) {
    more["schematic"] = sheet_.string();
    more["template_id"] = id;
    return more;
  }
  // What the tool answers for these arguments, its body called with the test
  // seams: a refusal as the binder answers it, any other failure as itself.
  static Result<CallToolResult> apply_body(const json& arguments, const tpl::ApplyTemplateHooks& hooks = {}) {
    // Reading the arguments and running the body share one error path, so a bad argument and a
    // refused placement are answered alike. A refusal becomes an ordinary result marked as an
    // error; any other failure stays in the unexpected side, which callers test with has_value().
    auto request = tpl::read_apply_template(arguments);
    Result<CallToolResult> answer =
        request ? tpl::apply_template_body(*request, hooks) : std::unexpected(request.error());
    if (answer) return answer;
    if (const Refusal* refusal = refusal_of(answer.error())) return refusal_answer(*refusal);
    return answer;
  }
  json refused(json arguments) {
    CallToolResult r = tools_->call("apply_template", arguments);
    EXPECT_TRUE(r.is_error) << *r.first_text();
    // Parsing runs without exceptions because some refusals are plain sentences. Such a text is
    // handed back as a JSON string, so callers can still dump it.
    json v = json::parse(*r.first_text(), nullptr, false);
    return v.is_discarded() ? json(*r.first_text()) : v;
  }
  std::vector<std::string> references(const json& result) {
    std::vector<std::string> out;
    for (const json& row : result["components_placed"]) out.push_back(row["reference"]);
    return out;
  }
  // Reads the sheet from disk again, so the tests judge what was saved and not what the tool
  // reported. A failed read is recorded and gives an empty schematic.
  schematic::Schematic load() {
    auto model = schematic::read_schematic_document(sheet_);
    EXPECT_TRUE(model) << (model ? "" : model.error().message());
    return model ? std::move(*model) : schematic::Schematic{};
  }

  // The order of these members matters. sheet_ is built from dir_, and state_appdata_ comes after
  // kicad_ so that its value of APPDATA is the one in force. Destruction runs the other way round
  // and undoes the settings in turn.
  tolvane::test::TempDir dir_;
  library_test::KicadConfig kicad_;
  // KiCad's configuration and this program's state are both under APPDATA on
  // Windows: the state's folder is kept, where the user templates are.
  tolvane::test::ScopedEnv state_appdata_{"APPDATA", state_.path().string()};
  fs::path sheet_ = dir_.path() / "main.kicad_sch";
};

TEST_F(ApplyTemplate, LdoFromRefStartTenInOneColumnOnTheGrid) {
  json r = tools_->ok("apply_template", args("ldo_3v3", {{"ref_start", 10}, {"position_x", 0}, {"position_y", 0}}));
  // ref_start applies to each prefix separately: the regulator takes U10 and the four capacitors
  // run from C10 to C13.
  EXPECT_EQ(references(r), (std::vector<std::string>{"U10", "C10", "C11", "C12", "C13"}));
  EXPECT_EQ(r["components_placed"][0], (json{{"reference", "U10"},
                                             {"lib_id", "Regulator_Linear:AMS1117-3.3"},
                                             {"value", "AMS1117-3.3"},
                                             {"x", 0.0},
                                             {"y", 0.0},
                                             {"notes", "3.3V 1A LDO \xE2\x80\x94 substitute AP2112, MCP1700, etc."},
                                             {"placed_at", {{"x", 0.0}, {"y", 0.0}}}}));
  // Checked as text because 0 and 0.0 compare equal as JSON values. Positions are written as
  // decimals even when whole numbers were passed in.
  EXPECT_NE(r.dump().find("\"x\":0.0,\"y\":15.0"), std::string::npos) << r.dump();
  const json ldo = tpl::builtin_templates()[1];
  EXPECT_EQ(r["connections_to_wire"], ldo["connections"]);
  EXPECT_EQ(r["design_notes"], ldo["design_notes"]);
  EXPECT_EQ(r["template"], "ldo_3v3");
  EXPECT_EQ(r["next_steps"],
            "Use connect_to_net or connect_pins to wire the placed components according to the connections list "
            "above.");

  // Rows keep the requested positions and say where each symbol stands: on
  // the nearest grid point. (The file holds them where KiCad orders them, by
  // uuid.)
  const schematic::Schematic saved = load();
  ASSERT_EQ(saved.symbols.size(), 5u);
  // Finds a symbol by its reference, since the file order follows uuids that differ from run to
  // run. The fallback to the first symbol relies on the fatal count check above.
  auto placed = [&](const std::string& reference) -> const schematic::SchematicSymbol& {
    for (const auto& s : saved.symbols)
      if (schematic::symbol_reference(s) == reference) return s;
    ADD_FAILURE() << reference;
    return saved.symbols[0];
  };
  // The requested positions are 0, 15, 30, 45 and 60, snapped to a 1.27 grid. 15 / 1.27 is 11.8,
  // so it goes up to 12 steps, 15.24; 45 / 1.27 is 35.4, so it goes down to 35 steps, 44.45.
  const double ys[] = {0, 15.24, 30.48, 44.45, 59.69};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& s = placed(references(r)[i]);
    EXPECT_DOUBLE_EQ(s.at.x, 0);
    EXPECT_DOUBLE_EQ(s.at.y, ys[i]) << i;
    EXPECT_EQ(r["components_placed"][i]["y"], 15.0 * static_cast<double>(i));
    EXPECT_EQ(r["components_placed"][i]["placed_at"], (json{{"x", s.at.x}, {"y", s.at.y}})) << i;
  }
  EXPECT_EQ(placed("C10").lib_id, "Device:C");
  EXPECT_EQ(schematic::symbol_value(placed("C10")), "10uF");
}

TEST_F(ApplyTemplate, EveryBuiltInPlacesFromTheStockLibraryNames) {
  const std::pair<const char*, std::size_t> cases[] = {{"usb_c_5v_sink", 5}, {"ldo_3v3", 5},      {"stm32_minimal", 14},
                                                       {"i2c_pullups", 2},   {"led_indicator", 2}, {"buck_converter", 9}};
  // The templates pile up in one sheet, so each run has to number its parts past those already
  // there. The final count of 37 shows that no later save dropped earlier parts.
  std::size_t total = 0;
  for (const auto& [id, parts] : cases) {
    json r = tools_->ok("apply_template", args(id));
    EXPECT_EQ(r["components_placed"].size(), parts) << id;
    total += parts;
    // The receptacle is placed under whichever of its names the libraries
    // hold (this fixture has the older one).
    if (std::string_view(id) == "usb_c_5v_sink") {
      EXPECT_TRUE(r["components_placed"][0]["lib_id"] == "Connector:USB_C_Receptacle_USB2.0" ||
                  r["components_placed"][0]["lib_id"] == "Connector:USB_C_Receptacle_USB2.0_16P")
          << r["components_placed"][0].dump();
    }
  }
  EXPECT_EQ(load().symbols.size(), total);
}

TEST_F(ApplyTemplate, DetectedFirstNumberAndATakenReference) {
  json first = tools_->ok("apply_template", args("led_indicator"));
  EXPECT_EQ(references(first), (std::vector<std::string>{"D1", "R1"}));
  EXPECT_EQ(first["components_placed"][0]["x"], 100.0);
  // The first template used number 1 for both D1 and R1, so the highest number is 1 and the
  // pull-ups start at 2.
  json second = tools_->ok("apply_template", args("i2c_pullups"));
  EXPECT_EQ(references(second), (std::vector<std::string>{"R2", "R3"}));

  // Kept to show that a refusal covers the whole template: D3 could have been placed, but the file
  // stays as it was because R3 is taken.
  const std::string before = read_text(sheet_);
  json taken = refused(args("led_indicator", {{"ref_start", 3}}));  // D3 is free, R3 is not
  EXPECT_EQ(taken["error"]["kind"], "plan_blocked") << taken.dump();
  EXPECT_TRUE(taken["message"].get<std::string>().starts_with("Not written: ")) << taken.dump();
  EXPECT_NE(taken["message"].get<std::string>().find("'R3'"), std::string::npos) << taken.dump();
  EXPECT_EQ(read_text(sheet_), before);

  // A ref_start that is not a non-negative integer as written is detected instead.
  EXPECT_EQ(references(tools_->ok("apply_template", args("i2c_pullups", {{"ref_start", -3}}))),
            (std::vector<std::string>{"R4", "R5"}));
}

TEST_F(ApplyTemplate, NetMappingsRenameTheWiringList) {
  json r = tools_->ok("apply_template",
              args("usb_c_5v_sink", {{"net_mappings", {{"VUSB", "VCC_5V"}, {"gnd", "0V"}, {"USB_DP", 5}}}}));
  // Only VUSB is renamed. "gnd" differs in case from the net GND, and the mapping of USB_DP to a
  // number is ignored without refusing the call.
  const json& wiring = r["connections_to_wire"];
  ASSERT_EQ(wiring.size(), 6u);
  EXPECT_EQ(wiring[0], (json{{"from", "J.VBUS"}, {"to_net", "VCC_5V"}, {"mapped_from", "VUSB"},
                             {"notes", "5V power from USB host"}}));
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(wiring[i], tpl::builtin_templates()[0]["connections"][i]) << i;
    EXPECT_FALSE(wiring[i].contains("mapped_from"));
  }
}

TEST_F(ApplyTemplate, UserTemplatesTakeEveryMemberByItsDefault) {
  file("mix.json", R"({"id": "user_mix", "components": [
      {"ref_prefix": "R", "lib_id": "Device:R", "value": "1k", "quantity": 2.0, "notes": "two point oh"},
      {"ref_prefix": "C", "lib_id": "Device:C", "quantity": 0},
      {"ref_prefix": "C", "lib_id": "Device:C", "quantity": -3},
      {"ref_prefix": "L", "lib_id": "Device:L", "quantity": 2},
      "just text"],
    "connections": [{"from": "R1.1", "to": "R2.1", "notes": "n"}, 7]})");
  file("empty.json", R"({"id": "user_empty", "design_notes": {"any": ["json"]}})");

  json mix = tools_->ok("apply_template", args("user_mix", {{"position_x", 50.8}, {"position_y", 20}}));
  // The quantity 2.0 is not an integer as written and gives one resistor. The two capacitor
  // entries, 0 and -3, give a single C between them, and the bare text still places a part with
  // the default prefix U and library name Device:R.
  EXPECT_EQ(references(mix), (std::vector<std::string>{"R1", "C1", "L1", "L2", "U1"}));
  EXPECT_EQ(mix["components_placed"][0]["notes"], "two point oh");
  EXPECT_EQ(mix["components_placed"][1]["value"], "");
  // The fifth part sits four steps of 15 below the start: 20 + 60 = 80. The nearest grid point is
  // 63 steps of 1.27, or 80.01, while 50.8 is already on the grid at 40 steps.
  EXPECT_EQ(mix["components_placed"][4],
            (json{{"reference", "U1"}, {"lib_id", "Device:R"}, {"value", ""}, {"x", 50.8}, {"y", 80.0}, {"notes", ""},
                  {"placed_at", {{"x", 50.8}, {"y", 80.01}}}}));
  // The wiring list is passed on as it stands, including the 7, which is no connection at all.
  EXPECT_EQ(mix["connections_to_wire"], (json::array({{{"from", "R1.1"}, {"to", "R2.1"}, {"notes", "n"}}, 7})));
  EXPECT_TRUE(mix["design_notes"].is_null());
  // The empty value stays empty in the file too (the file orders its symbols by uuid).
  const schematic::Schematic saved = load();
  for (const auto& s : saved.symbols)
    if (schematic::symbol_reference(s) == "C1") { EXPECT_EQ(schematic::symbol_value(s), ""); }

  // A template without components still succeeds, so the symbol count before and after is what
  // shows that nothing was added.
  const std::size_t placed = load().symbols.size();
  json empty = tools_->ok("apply_template", args("user_empty"));
  EXPECT_EQ(empty["components_placed"], json::array());
  EXPECT_EQ(empty["connections_to_wire"], json::array());
  EXPECT_EQ(empty["design_notes"], (json{{"any", {"json"}}}));
  EXPECT_EQ(load().symbols.size(), placed);
}

TEST_F(ApplyTemplate, RefusalsBeforeAnyPartIsPlaced) {
  const std::string before = read_text(sheet_);
  CallToolResult missing = tools_->call("apply_template", args("LDO_3V3"));
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(*missing.first_text(), "Template 'LDO_3V3' not found");

  // Called past the pipeline, so that the number 3 reaches the tool's own reading of its arguments
  // and is answered with the field and the reason.
  json no_id = json::parse(*apply_body({{"schematic", sheet_.string()}, {"template_id", 3}})->first_text());
  EXPECT_EQ(no_id["error"], (json{{"field", "template_id"}, {"kind", "invalid_argument"},
                                  {"reason", "missing or not a string"}}));
  // A missing schematic is not a refusal, so apply_body leaves it as a plain failure instead of
  // turning it into an answer.
  EXPECT_FALSE(apply_body({{"template_id", "ldo_3v3"}}).has_value());

  CallToolResult absent = tools_->call("apply_template", {{"schematic", (dir_.path() / "none.kicad_sch").string()},
                                                  {"template_id", "ldo_3v3"}});
  EXPECT_TRUE(absent.is_error);

  // A library that does not hold a part refuses the whole template.
  write_text(dir_.path() / "Connector.kicad_sym",
             "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n"
             "\t(generator_version \"9.0\")\n)\n");
  // The missing debug connector is the last of the template's nine components, so the unchanged
  // sheet below also shows that earlier parts are not saved on their own.
  CallToolResult no_symbol = tools_->call("apply_template", args("stm32_minimal"));
  EXPECT_TRUE(no_symbol.is_error);
  EXPECT_NE(no_symbol.first_text()->find("Conn_ARM_JTAG_SWD_10"), std::string::npos) << *no_symbol.first_text();
  EXPECT_EQ(read_text(sheet_), before);
}

// Another writer changes the sheet between the tool's read and its save.
void templates_other_writer(const fs::path& document) { std::ofstream(document, std::ios::app | std::ios::binary) << "\n"; }

TEST_F(ApplyTemplate, RefusedSavesSayNothingWasWritten) {
  const std::string before = read_text(sheet_);
  {
    auto lock = sexp::kicad_lock_path(sheet_);
    ASSERT_TRUE(lock);
    write_text(*lock, "{}");
    json locked = refused(args("ldo_3v3"));
    // Removed before the checks, so a failing one cannot leave the lock in the way of the next
    // block.
    fs::remove(*lock);
    EXPECT_EQ(locked["error"]["kind"], "conflict") << locked.dump();
    // Braces round a single value build a JSON array of one element, so paths is compared as a
    // list.
    EXPECT_EQ(locked["error"]["paths"], (json{sheet_.string()}));
    EXPECT_NE(locked["message"].get<std::string>().find("KiCad editor lock"), std::string::npos);
    EXPECT_NE(locked["message"].get<std::string>().find("not written"), std::string::npos) << locked.dump();
    EXPECT_EQ(read_text(sheet_), before);
  }
  {
    // The hook is global to the process. It is cleared straight after the call so that later
    // saves, in this test or another, are not disturbed.
    sexp::set_conditional_write_hook_for_testing(templates_other_writer);
    json changed = refused(args("ldo_3v3"));
    sexp::set_conditional_write_hook_for_testing(nullptr);
    EXPECT_EQ(changed["error"]["kind"], "conflict") << changed.dump();
    EXPECT_EQ(changed["message"], "'" + sheet_.string() +
                                      "' changed after it was read, so it was not written and the newer file was left "
                                      "as it is. Retry to edit the file as it is now.");
    // The other writer appended before every try, and only its lines were added.
    const std::string after = read_text(sheet_);
    ASSERT_TRUE(after.starts_with(before)) << after;
    // The other writer adds one byte per try, so growth of more than one byte means at least two
    // tries. The added newline is only whitespace between expressions, so the sheet can still be
    // read for the retry.
    EXPECT_GT(after.size(), before.size() + 1) << "the tool read the sheet again after it lost";
    EXPECT_EQ(after.find_first_not_of('\n', before.size()), std::string::npos);
  }
}

TEST_F(ApplyTemplate, AReadBackThatFailsIsAnUncertainOutcome) {
  const std::string original = templates_blank_sheet();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> after_save;
    std::string reason_start;
  };
  const Case cases[] = {
      {"unreadable", [](const fs::path& p) { write_text(p, "(kicad_sch"); }, "saved schematic could not be reloaded: "},
      {"parts gone", [&](const fs::path& p) { write_text(p, original); },
       "saved template readback did not contain R1 with UUID "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh sheet: the first leaves broken text behind, and the expected reason
    // names R1, which is only given out when no numbers are in use.
    write_text(sheet_, original);
    tpl::ApplyTemplateHooks hooks;
    // Runs after the save and before the tool reads the file back, which is the only moment when a
    // change can make the readback fail. Hooks are passed straight to the body, so this test does
    // not go through the pipeline.
    hooks.after_save = c.after_save;
    auto answer = apply_body(args("i2c_pullups"), hooks);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_error);
    json e = json::parse(*answer->first_text());
    // Unlike plan_blocked or conflict, this kind does not promise an untouched file: the save has
    // already happened, so the message says that the file may have changed.
    EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain");
    EXPECT_EQ(e["error"]["operation"], "apply_template");
    EXPECT_EQ(e["error"]["path"], sheet_.string());
    EXPECT_TRUE(e["error"]["reason"].get<std::string>().starts_with(c.reason_start)) << e.dump();
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(
        "apply_template committed a schematic mutation, but immediate readback did not prove the requested result. "
        "The file at '" + sheet_.string() + "' may have changed"))
        << e.dump();
  }
}

}  // namespace
}  // namespace tolvane::core::templates_test

// The integration toolset's descriptor table (the jar_path description,
// schemas taking or refusing arguments, the published list) and the parts cache: its location
// rule, the build of `components` from feed databases, and the statistics.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../../src/tools/integration/integration_tools.hpp"
#include "../../../src/tools/integration/jar_search.hpp"
#include "../../../src/tools/integration/parts_cache.hpp"
#include "../../support/integration_support.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tools/toolsets.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace integration_test;
namespace fs = std::filesystem;

namespace {

// Filled on the first call and kept in a function static, so the references `tool_named` hands out
// stay valid for the whole run. The table also holds operations that are not built, which
// `integration_tools` leaves out.
const std::vector<ToolDefinition>& table() {
  static const std::vector<ToolDefinition> tools = integration::integration_descriptor_table();
  return tools;
}

// Looks a tool up by its exact name. An unknown name is recorded as a non-fatal failure, so the
// calling test runs on with an empty definition and has to cope with one, as the schema test does
// by asserting on the validator first.
const ToolDefinition& tool_named(const std::string& name) {
  for (const auto& t : table())
    if (t.name == name) return t;
  ADD_FAILURE() << "no tool " << name;
  // Static because the function returns a reference, which would dangle if it named a local.
  static ToolDefinition none;
  return none;
}

// A frame whose cache is configured at `configured`, or not at all.
test::ToolCall tools_with(std::optional<fs::path> configured = std::nullopt) {
  ServerOptions options;
  // Left at nullopt, the location falls through to the default below the state folder, so a test
  // that looks at that default must set up the environment before it asks for the path.
  options.jlcpcb_db_path = std::move(configured);
  return test::ToolCall({}, std::move(options));
}

// An answer with no text reads as an empty string, so a comparison fails with both values printed
// and no empty optional is dereferenced.
std::string text_of(const CallToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }

}  // namespace

// ---- descriptors ----

TEST(IntegrationDescriptors, JarPathDescriptionLeavesTheWorkingFolderOut) {
  // One string is held against the function that builds the description and against both tools
  // that take `jar_path`, so the two schemas cannot drift apart. A change to the wording or to the
  // search order it lists has to be made here too.
  const std::string expected =
      "Freerouting JAR. When omitted, searches, in order: the directories named by KICAD10_3RD_PARTY, "
      "KICAD9_3RD_PARTY and KICAD8_3RD_PARTY; the KiCad 10.0, 9.0 and 8.0 plugin folders "
      "$HOME/Documents/KiCad/<version>/3rdparty/plugins, $HOME/.local/share/kicad/<version>/3rdparty/plugins and "
      "$USERPROFILE/Documents/KiCad/<version>/3rdparty/plugins (Windows only); /usr/local/lib/freerouting and "
      "/opt/freerouting; every directory on PATH. Relative paths start at the server's working directory. There is "
      "no configuration setting for it.";
  EXPECT_EQ(integration::freerouting_jar_path_description(), expected);
  EXPECT_EQ(tool_named("check_freerouting").input_schema["properties"]["jar_path"]["description"], expected);
  EXPECT_EQ(tool_named("route_specctra_dsn").input_schema["properties"]["jar_path"]["description"], expected);
}

// The published list must be the table filtered by `integration_operation_built`, in the table's
// order, since the two vectors are compared element by element.
TEST(IntegrationDescriptors, PublishedListHoldsOnlyBuiltOperations) {
  auto published = integration_tools();
  std::vector<std::string> names;
  for (const auto& t : published) names.push_back(t.name);
  std::vector<std::string> built;
  for (const auto& t : table())
    if (integration::integration_operation_built(t.name)) built.push_back(t.name);
  EXPECT_EQ(names, built);
  // Two empty lists would also be equal, so one operation is required by name.
  EXPECT_NE(std::find(names.begin(), names.end(), "get_jlcpcb_database_stats"), names.end());
  // A descriptor whose operation is missing says so, reading and writing nothing.
  for (const auto& t : table()) {
    if (integration::integration_operation_built(t.name)) continue;
    // Handed the frame's context straight: the table holds tools that are not published.
    auto tools = tools_with();
    auto r = tools.handle(t, json::object());
    // There are two levels of failure here. An operation that is not built still gives a
    // successful Result, and the answer inside it carries `is_error`; a failed Result would end
    // the test at this line.
    ASSERT_TRUE(r) << t.name << " failed: " << r.error().message();
    EXPECT_TRUE(r->is_error) << t.name;
    EXPECT_NE(text_of(*r).find("'" + t.name + "' is not available in this build. Nothing was read or written."),
              std::string::npos)
        << t.name;
  }
}

// One row of the schema table: `arguments` is JSON text, parsed inside the test, and `valid` says
// whether the schema should accept it.
struct ValidationCase {
  const char* tool;
  const char* arguments;
  bool valid;
};

class IntegrationSchemaValidation : public ::testing::TestWithParam<ValidationCase> {};

// `first_error` gives no value when the arguments pass, so the absence of an error is compared
// with the row's `valid`. On a mismatch the output carries the validator's message, or " passed"
// when a row that should be refused went through.
TEST_P(IntegrationSchemaValidation, TakesOrRefuses) {
  const auto& c = GetParam();
  const auto& tool = tool_named(c.tool);
  // The next line dereferences the validator, so a tool without one has to stop the test here.
  ASSERT_TRUE(tool.validator);
  auto error = tool.validator->first_error(json::parse(c.arguments));
  EXPECT_EQ(!error.has_value(), c.valid) << c.tool << " " << c.arguments
                                         << (error ? " -> " + error->message : std::string(" passed"));
}

// Bounds are pinned from both sides where it matters: `max_passes` refuses 0 and 101 but takes 1
// and 100, and `overall_timeout_seconds` refuses 9 but takes 10 and 86400. For
// `job_timeout_seconds` just the refusals at 0 and 86401 are checked. Types are not converted: the
// string "true" is no boolean for `force`, the number 14663 is no `lcsc_id`, and 2.5 is no
// `limit`. The statistics tool refuses an `output_path` in its schema, although `read_stats` can
// read one.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegrationSchemaValidation,
    ::testing::Values(
        ValidationCase{"get_jlcpcb_database_stats", "{}", true},
        ValidationCase{"get_jlcpcb_database_stats", R"({"output_path":"/x.db"})", false},
        ValidationCase{"download_jlcpcb_database", "{}", true},
        ValidationCase{"download_jlcpcb_database", R"({"force":"true"})", false},
        ValidationCase{"download_jlcpcb_database", R"({"force":true,"output_path":"/x.db"})", true},
        ValidationCase{"get_datasheet_url", "{}", true}, ValidationCase{"check_freerouting", "{}", true},
        ValidationCase{"search_jlcpcb_parts", "{}", false},
        ValidationCase{"search_jlcpcb_parts", R"({"query":"10k","limit":2.5})", false},
        ValidationCase{"get_jlcpcb_part", R"({"lcsc_id":14663})", false},
        ValidationCase{"get_jlcpcb_part", R"({"lcsc_id":"C14663"})", true},
        ValidationCase{"suggest_jlcpcb_alternatives", R"({"value":"10k","footprint":"0402","min_stock_count":-1})",
                       false},
        ValidationCase{"suggest_jlcpcb_alternatives", R"({"value":"10k","footprint":"0402","min_stock_count":2.5})",
                       false},
        ValidationCase{"suggest_jlcpcb_alternatives", R"({"value":"10k","footprint":"0402","max_price_usd":0.05})",
                       true},
        ValidationCase{"enrich_datasheets", "{}", false},
        ValidationCase{"route_specctra_dsn", R"({"dsn_path":"a.dsn","ses_output_path":"a.ses","max_passes":0})",
                       false},
        ValidationCase{"route_specctra_dsn", R"({"dsn_path":"a.dsn","ses_output_path":"a.ses","max_passes":101})",
                       false},
        ValidationCase{"route_specctra_dsn", R"({"dsn_path":"a.dsn","ses_output_path":"a.ses","max_passes":1})", true},
        ValidationCase{"route_specctra_dsn", R"({"dsn_path":"a.dsn","ses_output_path":"a.ses","max_passes":100})",
                       true},
        ValidationCase{"route_specctra_dsn",
                       R"({"dsn_path":"a.dsn","ses_output_path":"a.ses","job_timeout_seconds":0})", false},
        ValidationCase{"route_specctra_dsn",
                       R"({"dsn_path":"a.dsn","ses_output_path":"a.ses","job_timeout_seconds":86401})", false},
        ValidationCase{"route_specctra_dsn",
                       R"({"dsn_path":"a.dsn","ses_output_path":"a.ses","overall_timeout_seconds":9})", false},
        ValidationCase{"route_specctra_dsn",
                       R"({"dsn_path":"a.dsn","ses_output_path":"a.ses","overall_timeout_seconds":10})", true},
        ValidationCase{"route_specctra_dsn",
                       R"({"dsn_path":"a.dsn","ses_output_path":"a.ses","overall_timeout_seconds":86400})", true}));

// ---- cache location ----

// The cache file of a call with these arguments, read as the tools read them.
fs::path cache_of(const json& args, const ServerContext& ctx) {
  // Going through `read_stats` tests how `output_path` is read as well as which location wins. The
  // result is dereferenced directly, so reading must succeed even for an `output_path` of the
  // wrong type.
  return integration::resolve_jlcpcb_db_path(integration::read_stats(args)->output_path, ctx);
}

TEST(JlcpcbCacheLocation, ArgumentThenConfigurationThenStateFolder) {
  // Declared first, so that the default location asked for in the last check lies below this
  // test's own folder and not the user's.
  test::IsolatedState state;
  auto configured = tools_with(fs::path("/data/jlc.db"));
  // The argument wins over the configured path and comes back as given: a relative path is not
  // made absolute here.
  EXPECT_EQ(cache_of(json{{"output_path", "rel/x.db"}}, configured.context()), fs::path("rel/x.db"));
  EXPECT_EQ(cache_of(json{{"output_path", ""}}, configured.context()), fs::path(""));
  // An output_path that is not a string counts as absent.
  EXPECT_EQ(cache_of(json{{"output_path", 7}}, configured.context()), fs::path("/data/jlc.db"));
  EXPECT_EQ(cache_of(json::object(), tools_with().context()), state.path() / "tolvane" / "jlcpcb.db");
}

TEST(JlcpcbCacheLocation, WithoutAppDataTheDefaultStaysAbsolute) {
  test::TempDir dir;
  // With APPDATA out of the way, XDG_CONFIG_HOME on the next line is what names the base folder,
  // and the expected path is built from it.
  test::ScopedEnv appdata("APPDATA", nullptr);
  test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  fs::path p = integration::resolve_jlcpcb_db_path(std::nullopt, tools_with().context());
  EXPECT_EQ(p, dir.path() / "tolvane" / "jlcpcb.db");
  // A relative default would move with the server's working directory, and each start from another
  // folder would then look for a different cache.
  EXPECT_TRUE(p.is_absolute());
}

// ---- build ----

class CacheBuild : public ::testing::Test {
 protected:
  // Neither file exists when a test begins: `write_feed` makes this one, and `build` makes the one
  // at `built()`.
  fs::path feed() const { return dir_ / "upstream.db"; }
  fs::path built() const { return dir_ / "tolvane.db"; }
  Result<std::int64_t> build() { return integration::build_jlcpcb_database(feed(), built()); }
  // Runs a build and gives its error message. A build that succeeds gives "built 5" or the like,
  // so an unexpected success shows in the comparison instead of reading a missing error. Each call
  // builds again.
  std::string failure() {
    auto r = build();
    return r ? std::string("built ") + std::to_string(*r) : r.error().message();
  }
  // Reads the finished cache, so a test calls `build` first.
  std::vector<std::string> column(const std::string& sql) { return query_column(built(), sql); }

  // Googletest makes a new fixture object for each test, so no feed or cache carries over from one
  // to the next.
  test::TempDir dir_;
};

TEST_F(CacheBuild, MapsPricesStockAndCategories) {
  // Starts from the stock row of `part` and replaces four columns, so the rest keep the values
  // checked at the end of the test. A nullopt stands for a column with no value.
  auto row = [](std::string lcsc, std::optional<std::string> price, std::optional<std::string> stock,
                std::optional<std::string> first, std::optional<std::string> second) {
    FeedRow r = part(lcsc);
    // Bound by reference so that the assignments change `r` itself. The names must match the
    // feed's spelling exactly, as a name that matches nothing changes nothing.
    for (auto& [name, value] : r) {
      if (name == "Price") value = price;
      if (name == "Stock") value = stock;
      if (name == "First Category") value = first;
      if (name == "Second Category") value = second;
    }
    return r;
  };
  // C1's price list "1-9:0.05,10-99:0.04" becomes 0.05, the price of its first quantity range,
  // while C2's plain "0.25" is taken whole. Text that is no number, as C5's "n/a" and "x", becomes
  // 0.0 and 0, and so do absent values. The categories are joined by " / " when both are there; C5
  // has one and gets "A" with no separator.
  write_feed(feed(), {row("C1", "1-9:0.05,10-99:0.04", "1200", "A", "B"), row("C2", "0.25", "", "", "B"),
                      row("C3", "", std::nullopt, "A", ""), row("C4", std::nullopt, "7", std::nullopt, std::nullopt),
                      row("C5", "n/a", "x", "A", std::nullopt)});
  auto count = build();
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 5);
  // In SQLite `||` gives NULL when either side is NULL, so a single NULL column would spoil its
  // whole row here. The "0.0" also shows that a price is stored as a real even when it is zero.
  EXPECT_EQ(column("SELECT LCSC || '|' || Price || '|' || Stock || '|' || Category FROM components ORDER BY LCSC"),
            (std::vector<std::string>{"C1|0.05|1200|A / B", "C2|0.25|0|B", "C3|0.0|0|A", "C4|0.0|7|",
                                      "C5|0.0|0|A"}));
  // C4 came with no price and with its stock as text, yet the two are stored as "real" and
  // "integer", joined here into one word.
  EXPECT_EQ(column("SELECT typeof(Price) || typeof(Stock) FROM components WHERE LCSC = 'C4'"),
            std::vector<std::string>{"realinteger"});
  // A new SQLite database has `user_version` 0, so the 1 is set by the build.
  EXPECT_EQ(column("PRAGMA user_version"), std::vector<std::string>{"1"});
  // Indexes that SQLite makes itself to enforce uniqueness have names starting with
  // `sqlite_autoindex_`, so the pattern leaves them out and just the named ones are listed.
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'components_%' ORDER BY name"),
            (std::vector<std::string>{"components_category_idx", "components_library_stock_idx",
                                      "components_mfr_part_idx", "components_package_idx"}));
  // Only components and its indexes: no table of the feed comes along.
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'table'"), std::vector<std::string>{"components"});
  // The remaining columns are copied under names without spaces or dots: the feed's "MFR.Part"
  // becomes `MFR_Part` and "Library Type" becomes `Library_Type`.
  EXPECT_EQ(column("SELECT MFR_Part || '|' || Package || '|' || Manufacturer || '|' || Library_Type || '|' || "
                   "Description || '|' || Datasheet FROM components WHERE LCSC = 'C1'"),
            std::vector<std::string>{"R-C1|0402|UNI-ROYAL|Basic|10k resistor|https://example.com/C1.pdf"});
}

TEST_F(CacheBuild, NullTextColumnsBecomeEmptyText) {
  write_feed(feed(), {{{"LCSC Part", "C9"}}});
  ASSERT_TRUE(build());
  // As a NULL would make the whole concatenation NULL, the bare "|0.0|0" proves that all seven
  // text columns hold empty text.
  EXPECT_EQ(column("SELECT MFR_Part || Package || Manufacturer || Library_Type || Description || Datasheet || "
                   "Category || '|' || Price || '|' || Stock FROM components"),
            std::vector<std::string>{"|0.0|0"});
}

TEST_F(CacheBuild, MissingColumnsAreListedInOrder) {
  // Price and Stock are the last two feed columns, so cutting the end off the list leaves out just
  // those. Reordering `kFeedColumns` would change what this test drops.
  std::vector<std::string> without_price_stock(kFeedColumns.begin(), kFeedColumns.end() - 2);
  write_feed(feed(), {}, without_price_stock);
  EXPECT_EQ(failure(), "JLCPCB feed schema is missing required columns: Price, Stock");
  // A refused schema leaves no file behind that a later call could take for a cache.
  EXPECT_FALSE(fs::exists(built()));
}

TEST_F(CacheBuild, FeedWithoutPartsListsEveryColumn) {
  // The feed is a valid database with no `parts` table. That is reported as all eleven columns
  // missing, through the same message as a partial schema, and not as an error of its own.
  write_feed(feed(), {}, {}, "CREATE TABLE other (x)");
  EXPECT_EQ(failure(),
            "JLCPCB feed schema is missing required columns: LCSC Part, First Category, Second Category, MFR.Part, "
            "Package, Manufacturer, Library Type, Description, Datasheet, Price, Stock");
}

TEST_F(CacheBuild, PartsAsAViewIsRefused) {
  std::string select;
  // The view offers every required column, so being a view is the one thing left to refuse. The
  // names are quoted because some contain a space or a dot.
  for (const auto& c : kFeedColumns) select += (select.empty() ? "" : ", ") + ("'x' AS " + quoted_name(c));
  write_feed(feed(), {}, {}, "CREATE VIEW parts AS SELECT " + select);
  EXPECT_EQ(failure(), "JLCPCB feed 'parts' must be a table, not a view");
  EXPECT_FALSE(fs::exists(built()));
}

TEST_F(CacheBuild, ZeroRowsAndDuplicatesFail) {
  write_feed(feed(), {});
  // The right schema with no rows is a failure, not an empty cache.
  EXPECT_EQ(failure(), "JLCPCB feed did not contain any components");
  fs::remove(feed());
  // Both paths are cleared so that the second build starts from nothing. `fs::remove` does not
  // mind if the failed build left no file here.
  fs::remove(built());
  write_feed(feed(), {part("C1"), part("C1")});
  // Duplicate part numbers are neither merged nor skipped: the unique key on LCSC stops the build,
  // and SQLite's own message is passed on.
  EXPECT_EQ(failure(), "UNIQUE constraint failed: components.LCSC");
}

TEST_F(CacheBuild, FeedIsLeftUnchanged) {
  write_feed(feed(), {part("C1"), part("C2")});
  // The whole file is kept and compared byte for byte, so even a change to the database header
  // would show.
  const std::string before = test::read_text(feed());
  ASSERT_TRUE(build());
  EXPECT_EQ(test::read_text(feed()), before);
  // SQLite puts its rollback journal beside the database under this suffix; one left here would
  // mean the build had opened a write transaction on the feed.
  EXPECT_FALSE(fs::exists(dir_ / "upstream.db-journal"));
}

TEST_F(CacheBuild, NotADatabaseFails) {
  test::write_text(feed(), "this is not SQLite\n");
  EXPECT_EQ(failure(), "file is not a database");
}

// ---- statistics ----

TEST(JlcpcbStats, WithoutACacheSaysHowToGetOne) {
  test::IsolatedState state;
  // The parent folder is missing too, which lets the last check show that asking for statistics
  // creates neither the file nor its folder.
  auto tools = tools_with(state.path() / "none" / "jlcpcb.db");
  auto r = tools.handle(tool_named("get_jlcpcb_database_stats"), json::object());
  ASSERT_TRUE(r) << r.error().message();
  // A cache not yet downloaded is an ordinary answer with a hint, not an error.
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(text_of(*r), R"({"exists":false,"note":"Run download_jlcpcb_database to fetch the parts database"})");
  EXPECT_FALSE(fs::exists(state.path() / "none"));
}

TEST(JlcpcbStats, ReportsPathSizeAndCount) {
  test::TempDir dir;
  write_feed(dir / "upstream.db", {part("C1"), part("C2"), part("C3")});
  // The cache comes from the real builder, so this also checks that the statistics can read what a
  // build writes.
  ASSERT_TRUE(integration::build_jlcpcb_database(dir / "upstream.db", dir / "jlcpcb.db"));
  auto tools = tools_with(dir / "jlcpcb.db");
  auto r = tools.handle(tool_named("get_jlcpcb_database_stats"), json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->is_error);
  // The size is taken from the file itself, as it depends on how SQLite lays out its pages. The
  // answer is compared as text, so an extra field would fail the test.
  json expected = {{"exists", true},
                   {"part_count", 3},
                   {"path", (dir / "jlcpcb.db").string()},
                   {"size_bytes", fs::file_size(dir / "jlcpcb.db")}};
  EXPECT_EQ(text_of(*r), expected.dump());
}

TEST(JlcpcbStats, AFileThatIsNoCacheFailsAndIsNotReportedMissing) {
  test::TempDir dir;
  test::write_text(dir / "jlcpcb.db", "not a database");
  auto tools = tools_with(dir / "jlcpcb.db");
  auto r = tools.handle(tool_named("get_jlcpcb_database_stats"), json::object());
  // An unreadable cache is a failed Result. Answering `exists: false` would tell the user to
  // download over a file that is there.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file is not a database");
  // An SQLite file without the table.
  fs::remove(dir / "jlcpcb.db");
  // A feed is a sound SQLite database whose table is `parts`, so opening it works and the failure
  // comes from the count. The same frame is used again, which shows that the file is read afresh
  // for each call.
  write_feed(dir / "jlcpcb.db", {part("C1")});
  r = tools.handle(tool_named("get_jlcpcb_database_stats"), json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such table: components");
}

TEST(JlcpcbStats, CountingNeverCreatesACache) {
  test::TempDir dir;
  // Calls the count directly, without the tool's own answer for a missing file. SQLite's default
  // open mode would create an empty database here, so the message and the absent file together
  // show that the count opens without creating.
  auto r = integration::count_components_job(dir / "gone.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unable to open database file");
  EXPECT_FALSE(fs::exists(dir / "gone.db"));
}

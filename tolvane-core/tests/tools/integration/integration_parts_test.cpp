// The part tools against caches built from small feed databases: lookup by
// LCSC number, word search, alternatives, the query cache in front of them,
// and what a missing, damaged or replaced cache does to each.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../../src/tools/integration/alternatives.hpp"
#include "../../../src/tools/integration/integration_tools.hpp"
#include "../../../src/tools/integration/part_records.hpp"
#include "../../../src/tools/integration/parts_cache.hpp"
#include "../../../src/tools/integration/query_result_cache.hpp"
#include "../../support/integration_support.hpp"
#include "../../support/tool_call.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace integration_test;
namespace fs = std::filesystem;
namespace integration = tolvane::core::integration;

namespace {

using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts from the default row of part() and replaces the value of each column whose name matches
// an override. A name the row does not hold changes nothing, so overrides must use the feed's own
// column names, such as "MFR.Part" or "Library Type".
FeedRow part_with(const std::string& lcsc, const Overrides& overrides) {
  FeedRow row = part(lcsc);
  for (const auto& [name, value] : overrides)
    for (auto& [n, v] : row)
      if (n == name) v = value;
  return row;
}

// Gives each test its own directory with the cache path inside it. The helpers are layered by how
// much they expect to go right: run() hands back the error, result() reports an error as a test
// failure, answer() also rejects a refusal and parses the JSON, and search() and alternatives()
// reduce that to LCSC numbers. A test that expects a failure has to stop at the layer that still
// shows it.
class PartsCache : public ::testing::Test {
 protected:
  // Sets only the path; no file exists there until install() runs, so a test that skips it starts
  // without a cache.
  PartsCache() { ctx_.options.jlcpcb_db_path = cache(); }

  fs::path cache() const { return dir_.path() / "jlcpcb.db"; }

  // Builds a cache the way the download does, and moves it into place.
  void install(const std::vector<FeedRow>& rows) {
    const fs::path feed = dir_.path() / ("feed-" + std::to_string(builds_) + ".db");
    // The increment belongs on this second name, so that feed and built file share a number:
    // feed-0.db with built-0.db, then feed-1.db with built-1.db. A second install() in one test
    // therefore starts from unused names.
    const fs::path built = dir_.path() / ("built-" + std::to_string(builds_++) + ".db");
    write_feed(feed, rows);
    auto count = integration::build_jlcpcb_database(feed, built);
    // A failed assertion here leaves install() but not the test that called it.
    ASSERT_TRUE(count) << count.error().message();
    // The rename puts a different file in place of the old cache instead of rewriting it, which is
    // what the replaced-cache test relies on.
    fs::rename(built, cache());
  }

  // The body on the request read from `args`, answered as the binder answers
  // it: a refusal, the reader's too, is the is_error value.
  template <typename Request>
  Result<CallToolResult> through(Result<Request> request, ToolAnswer (*body)(const Request&, const ServerContext&)) {
    // The reader's refusal takes the same road as the body's, so the outer Result holds an error
    // only where answered() passes one on.
    if (!request) return answered(std::unexpected(std::move(request).error()));
    return answered(body(*request, ctx_));
  }
  Result<CallToolResult> run(const std::string& tool, const json& args) {
    if (tool == "get_jlcpcb_part") return through(integration::read_part(args), integration::get_jlcpcb_part_body);
    if (tool == "search_jlcpcb_parts")
      return through(integration::read_search_parts(args), integration::search_jlcpcb_parts_body);
    // Every other tool name ends up here, so a misspelt name in a test would run the alternatives
    // tool.
    return through(integration::read_alternatives(args), integration::suggest_jlcpcb_alternatives_body);
  }
  CallToolResult result(const std::string& tool, const json& args) {
    auto r = run(tool, args);
    if (!r) {
      // The failure is recorded without stopping the test, and the caller goes on with an empty
      // result.
      ADD_FAILURE() << tool << " failed: " << r.error().message();
      return {};
    }
    return *r;
  }
  // For answers that must succeed. A plain-text refusal would fail the expectation and then make
  // json::parse throw, so refusals are examined through result() instead.
  json answer(const std::string& tool, const json& args) {
    auto r = result(tool, args);
    EXPECT_FALSE(r.is_error) << (r.first_text() ? *r.first_text() : "");
    return r.first_text() ? json::parse(*r.first_text()) : json();
  }
  // Keeps the order of the records, so comparing the list checks the ranking as well as the
  // membership.
  std::vector<std::string> lcsc_of(const json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["lcsc"]);
    return out;
  }
  std::vector<std::string> search(json args) {
    return lcsc_of(answer("search_jlcpcb_parts", args)["results"]);
  }
  std::vector<std::string> alternatives(json args) {
    return lcsc_of(answer("suggest_jlcpcb_alternatives", args)["alternatives"]);
  }

  tolvane::test::TempDir dir_;
  tolvane::test::ToolCall tools_{std::initializer_list<std::string_view>{}};
  // Refers into tools_, so it has to be declared after it.
  ServerContext& ctx_ = tools_.context();
  int builds_ = 0;
};

// ---- lookup ----

TEST_F(PartsCache, LookupIsReadThenServedFromTheQueryCache) {
  // The overrides exercise the conversions: an empty datasheet becomes null, the price break
  // "1-9:0.0012" becomes the number 0.0012, and the stock text "9000" becomes an integer.
  install({part_with("C14663", {{"Datasheet", ""}, {"Price", "1-9:0.0012"}, {"Stock", "9000"}}), part("C2")});
  json first = answer("get_jlcpcb_part", {{"lcsc_id", "C14663"}});
  // Compares the whole object, so an added, dropped or renamed key fails here too.
  EXPECT_EQ(first, (json{{"cached", false},
                         {"datasheet_url", nullptr},
                         {"description", "10k resistor"},
                         {"lcsc", "C14663"},
                         {"library_type", "Basic"},
                         {"manufacturer", "UNI-ROYAL"},
                         {"mpn", "R-C14663"},
                         {"package", "0402"},
                         {"price", 0.0012},
                         {"stock", 9000}}));
  json second = answer("get_jlcpcb_part", {{"lcsc_id", "C14663"}});
  EXPECT_EQ(second["cached"], true);
  // The flag is the one permitted difference; with it reset, the rest of both answers can be
  // compared at once.
  second["cached"] = false;
  EXPECT_EQ(second, first);
  // The stored copy has no `cached` key.
  auto file = integration::find_parts_cache(std::nullopt, ctx_);
  ASSERT_TRUE(file);
  // The key is the tool name, the cache file found and the arguments as text. It must be built
  // just as the tool builds it, or the stored entry is not found.
  auto stored = integration::query_results().cached(integration::query_key("get_jlcpcb_part", *file, {"C14663"}));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains("cached"));
  EXPECT_EQ(stored->at("lcsc"), "C14663");
}

TEST_F(PartsCache, UnknownOrMisspeltNumbersAreNotFoundAndNotCached) {
  install({part("C14663")});
  // Shows first that the cache answers the exact number, so the refusals below come from the
  // spelling and not from a broken cache. It also means the near misses are asked while a good
  // answer is already stored.
  EXPECT_EQ(answer("get_jlcpcb_part", {{"lcsc_id", "C14663"}})["lcsc"], "C14663");
  // The catalogue's text exactly: a lower-case "c" is another text.
  for (const char* id : {"C99", "c99", "c14663", " C14663", "14663", "cc14663", "c", "C99"}) {
    // C99 stands in the list twice, so its last turn repeats a number that has already missed and
    // must be refused again.
    auto r = result("get_jlcpcb_part", {{"lcsc_id", id}});
    EXPECT_TRUE(r.is_error);
    // The number is echoed as given, including the leading space of " C14663".
    EXPECT_EQ(*r.first_text(), std::string("Part not found in database: ") + id);
  }
}

TEST_F(PartsCache, WithoutACacheEveryToolSaysHowToGetOneAndCreatesNothing) {
  // The parent directory is absent as well, so the check at the end catches a tool that creates
  // either the directory or the file.
  ctx_.options.jlcpcb_db_path = dir_.path() / "gone" / "jlcpcb.db";
  // The lookup gets the number 5 instead of a string, and the missing cache is still what it
  // reports.
  for (auto [tool, args] : std::vector<std::pair<std::string, json>>{
           {"get_jlcpcb_part", {{"lcsc_id", 5}}},
           {"search_jlcpcb_parts", {{"query", "10k"}}},
           {"suggest_jlcpcb_alternatives", {{"value", "10k"}, {"footprint", "0402"}}}}) {
    auto r = result(tool, args);
    EXPECT_TRUE(r.is_error) << tool;
    EXPECT_EQ(*r.first_text(), "JLCPCB database not found. Run download_jlcpcb_database first.") << tool;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "gone"));
}

// A cache whose pages after the first are overwritten: the schema still
// reads, the rows do not.
TEST_F(PartsCache, ADamagedCacheIsAnErrorNeverNotFoundAndNothingIsCached) {
  std::vector<FeedRow> rows;
  // 400 rows, C1000 to C1399, make the file reach well past its first page, which leaves rows to
  // damage.
  for (int i = 0; i < 400; ++i) rows.push_back(part("C" + std::to_string(1000 + i)));
  install(rows);
  {
    // Opening for both reading and writing keeps the existing content; out alone would truncate
    // the file. The enclosing block closes the stream, so the junk is on file before a tool opens
    // the cache.
    std::fstream file(cache(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096);
    // Fills exactly the rest of the file, so its size does not change. The file must be larger
    // than 4096 bytes, since the subtraction is unsigned and would wrap.
    const std::string junk(fs::file_size(cache()) - 4096, '\xA5');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Looked up after the overwrite, so the keys checked below describe the file the tools actually
  // meet.
  auto file = integration::find_parts_cache(std::nullopt, ctx_);
  ASSERT_TRUE(file);
  // The second round would expose a first failure that had been stored and was then served as an
  // answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lookup = run("get_jlcpcb_part", {{"lcsc_id", "C1000"}});
    // The streamed text is evaluated only if the assertion fails, which is when lookup does hold a
    // value to dereference.
    ASSERT_FALSE(lookup) << *lookup->first_text();
    EXPECT_NE(lookup.error().message().find("malformed"), std::string::npos) << lookup.error().message();
    auto found = run("search_jlcpcb_parts", {{"query", "resistor"}});
    ASSERT_FALSE(found) << *found->first_text();
    auto alternatives = run("suggest_jlcpcb_alternatives", {{"value", "10k"}, {"footprint", "0402"}});
    ASSERT_FALSE(alternatives) << *alternatives->first_text();
  }
  EXPECT_FALSE(integration::query_results().cached(integration::query_key("get_jlcpcb_part", *file, {"C1000"})));
  // These are the parts for a search with every option at its default: no category, basic_only
  // false, in_stock true, limit 20. If the tool's key changes, this list must follow, because a
  // differing key finds nothing whatever was stored.
  EXPECT_FALSE(integration::query_results().cached(
      integration::query_key("search_jlcpcb_parts", *file, {"resistor", "", "false", "true", "20"})));
}

TEST_F(PartsCache, AFileWithoutThePartsTableFailsWithSqlitesMessage) {
  // Puts the raw feed where the built cache belongs: a readable SQLite database, but without the
  // table that the build step creates.
  write_feed(cache(), {part("C1")});
  auto r = run("get_jlcpcb_part", {{"lcsc_id", "C1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such table: components");
}

// ---- search ----

TEST_F(PartsCache, EveryWordMustMatchOneOfTheFiveColumns) {
  install({part_with("C1", {{"Description", "RES 10k 1%"}, {"Package", "0603"}}),
           part_with("C2", {{"Description", "RES 10k 5%"}, {"Package", "0402"}}),
           part_with("C3", {{"Description", "CAP 100nF"}, {"Package", "0603"}, {"Manufacturer", "Samsung"}}),
           part_with("C4", {{"Description", "RES 4k7"}, {"MFR.Part", "0603WAF1002T5E"}, {"Package", "0603"}})});
  // The words may match in different columns, but each must match somewhere. C2 has 10k without
  // 0603, while C3 and C4 have 0603 without 10k.
  EXPECT_EQ(search({{"query", "10k 0603"}}), std::vector<std::string>{"C1"});
  // The ideographic space U+3000 separates words like an ordinary one, outer spaces are dropped,
  // and "samsung" finds "Samsung".
  EXPECT_EQ(search({{"query", "  0603\u3000samsung "}}), std::vector<std::string>{"C3"});
  EXPECT_EQ(search({{"query", "1002t5e"}}), std::vector<std::string>{"C4"});
  EXPECT_EQ(search({{"query", "c2"}}), std::vector<std::string>{"C2"});
  // A blank query yields no words and so no condition, which lets all four parts through.
  json all = answer("search_jlcpcb_parts", {{"query", " "}});
  EXPECT_EQ(all["tokens"], json::array());
  EXPECT_EQ(all["count"], 4);
  // The double space produces no empty word, yet the query is echoed with both spaces.
  json two = answer("search_jlcpcb_parts", {{"query", "res  0603"}});
  EXPECT_EQ(two["tokens"], (json{"res", "0603"}));
  EXPECT_EQ(two["query"], "res  0603");
  EXPECT_EQ(two["search_fields"], (json{"Description", "MFR_Part", "LCSC", "Package", "Manufacturer"}));
  EXPECT_EQ(two["cached"], false);
}

TEST_F(PartsCache, PercentAndUnderscoreInAWordAreLiteral) {
  // C2 and C4 are the decoys. With % as a wildcard, "1%" would also find "RES 10k", and with _ as
  // one, "pin_a" would also find "pinXa".
  install({part_with("C1", {{"Description", "RES 1% 10k"}}), part_with("C2", {{"Description", "RES 10k"}}),
           part_with("C3", {{"Description", "pin_a"}}), part_with("C4", {{"Description", "pinXa"}}),
           part_with("C5", {{"Description", "back\\slash"}})});
  EXPECT_EQ(search({{"query", "1%"}}), std::vector<std::string>{"C1"});
  EXPECT_EQ(search({{"query", "%"}}), std::vector<std::string>{"C1"});
  EXPECT_EQ(search({{"query", "pin_a"}}), std::vector<std::string>{"C3"});
  EXPECT_EQ(search({{"query", "back\\slash"}}), std::vector<std::string>{"C5"});
}

TEST_F(PartsCache, FiltersOfClassStockAndCategory) {
  install({part_with("C1", {{"Library Type", "Basic"}, {"Stock", "0"}}),
           part_with("C2", {{"Library Type", "Preferred"}}),
           part_with("C3", {{"Library Type", "Basic"}, {"First Category", "Capacitors"}, {"Second Category", "MLCC"}}),
           part_with("C4", {{"Library Type", "Extended"}, {"First Category", "Crystals"}, {"Second Category", ""}})});
  // Without in_stock, parts with zero stock are left out, which removes C1.
  EXPECT_EQ(search({{"query", ""}}), (std::vector<std::string>{"C2", "C3", "C4"}));
  EXPECT_EQ(search({{"query", ""}, {"in_stock", false}}), (std::vector<std::string>{"C1", "C2", "C3", "C4"}));
  // Preferred does not count as Basic, so C2 drops out along with the Extended C4; C1 is still
  // held back by its stock.
  EXPECT_EQ(search({{"query", ""}, {"basic_only", true}}), std::vector<std::string>{"C3"});
  EXPECT_EQ(search({{"query", ""}, {"basic_only", true}, {"in_stock", false}}),
            (std::vector<std::string>{"C1", "C3"}));
  // A category is a pattern: its _ and % are wildcards.
  EXPECT_EQ(search({{"query", ""}, {"category", "capacitors / mlcc"}}), std::vector<std::string>{"C3"});
  // Against "Capacitors", _ takes the "a" and % takes "acito". The pattern need not cover the
  // category's full text, which goes on with " / MLCC".
  EXPECT_EQ(search({{"query", ""}, {"category", "C_p%rs"}}), std::vector<std::string>{"C3"});
  EXPECT_EQ(search({{"query", ""}, {"category", "Cr"}}), std::vector<std::string>{"C4"});
}

TEST_F(PartsCache, ResultsComeInLcscTextOrderUpToTheLimit) {
  std::vector<FeedRow> rows;
  // Gives C10 to C250 in steps of ten, five more than the default limit of 20.
  for (int i = 1; i <= 25; ++i) rows.push_back(part("C" + std::to_string(i * 10)));
  install(rows);
  json answer20 = answer("search_jlcpcb_parts", {{"query", "resistor"}});
  EXPECT_EQ(answer20["count"], 20);
  auto ids = lcsc_of(answer20["results"]);
  // Numbers sort as text, so C100 comes before C20.
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4),
            (std::vector<std::string>{"C10", "C100", "C110", "C120"}));
  // A negative limit falls back to the default of 20, whereas zero is taken literally and returns
  // nothing.
  EXPECT_EQ(search({{"query", "resistor"}, {"limit", -1}}).size(), 20u);
  EXPECT_EQ(search({{"query", "resistor"}, {"limit", 0}}).size(), 0u);
  EXPECT_EQ(search({{"query", "resistor"}, {"limit", 100}}).size(), 25u);
  // What SQLite cannot take is refused as an argument, not passed on.
  for (const json& args : {json{{"query", std::string(100'000, 'r')}},
                           json{{"query", "resistor"}, {"limit", std::uint64_t{1} << 63}}}) {
    // The limit 2^63 is one more than the largest signed 64-bit integer. That case also carries a
    // valid query, so the refusal has to name the field at fault.
    CallToolResult r = result("search_jlcpcb_parts", args);
    ASSERT_TRUE(r.is_error);
    const json e = json::parse(*r.first_text());
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << e.dump();
    EXPECT_EQ(e["error"]["field"], args.contains("limit") ? "limit" : "query");
  }
}

TEST_F(PartsCache, ADownloadBetweenTwoSearchesGivesTheNewAnswer) {
  install({part_with("C1", {{"Description", "old 10k"}})});
  // This search and the lookup below store answers from the first file, which the replaced cache
  // must not be served.
  EXPECT_EQ(search({{"query", "10k"}}), std::vector<std::string>{"C1"});
  EXPECT_EQ(answer("search_jlcpcb_parts", {{"query", "10k"}})["cached"], true);
  EXPECT_EQ(answer("get_jlcpcb_part", {{"lcsc_id", "C1"}})["description"], "old 10k");
  // The same number of rows of the same length: a file of the same size.
  install({part_with("C2", {{"Description", "new 10k"}})});
  // The same query as before. Only the file differs, so a stored answer has to be tied to the file
  // and not just to the words.
  json fresh = answer("search_jlcpcb_parts", {{"query", "10k"}});
  EXPECT_EQ(fresh["cached"], false);
  EXPECT_EQ(lcsc_of(fresh["results"]), std::vector<std::string>{"C2"});
  // C1 is missing from the new file; a success here would be the old stored lookup.
  auto lookup = result("get_jlcpcb_part", {{"lcsc_id", "C1"}});
  EXPECT_TRUE(lookup.is_error);
}

// ---- the query cache ----

TEST(QueryResultCache, ServesAnEntryForItsTimeToLiveOnly) {
  auto now = integration::QueryResultCache::Clock::time_point{};
  // The clock is passed in and reads `now` by reference, so the test moves time by changing the
  // variable and needs no waiting.
  integration::QueryResultCache cache(std::chrono::seconds(300), [&] { return now; });
  EXPECT_FALSE(cache.cached("k"));
  cache.store("k", json{{"a", 1}});
  now += std::chrono::seconds(299);
  EXPECT_EQ(cache.cached("k"), json({{"a", 1}}));
  EXPECT_FALSE(cache.cached("k2"));
  // Brings the age to exactly 300 seconds. An entry is served at 299 and is already expired when
  // its age equals the time to live.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(cache.cached("k"));
  // Storing under an expired key starts a new lifetime with the new value.
  cache.store("k", json{{"a", 2}});
  EXPECT_EQ(cache.cached("k"), json({{"a", 2}}));
}

// ---- alternatives ----

struct WholeValueCase {
  const char* text;
  const char* value;
  bool found;
};

class WholeValue : public ::testing::TestWithParam<WholeValueCase> {};

TEST_P(WholeValue, NoDigitOrPointTouchesTheValue) {
  const auto& c = GetParam();
  EXPECT_EQ(integration::contains_whole_value(c.text, c.value), c.found) << c.text << " / " << c.value;
}

// A letter may follow the value, as in "10kOhm", and case is ignored. A digit or point on either
// side rules a match out: "110k", "1.10k", "10k.". In "110k 10k" the first occurrence fails and
// the second counts, so the scan must go on after a rejected one. Units are not converted, so
// 0.1uF is not 100nF, and an empty value matches nothing.
INSTANTIATE_TEST_SUITE_P(Table, WholeValue,
                         ::testing::Values(WholeValueCase{"RES 10kOhm 1%", "10k", true},
                                           WholeValueCase{"10K 0603", "10k", true},
                                           WholeValueCase{"110k", "10k", false},
                                           WholeValueCase{"1.10k", "10k", false},
                                           WholeValueCase{"10k.", "10k", false},
                                           WholeValueCase{"110k 10k", "10k", true},
                                           WholeValueCase{"0.1uF", "100nF", false},
                                           WholeValueCase{"anything", "", false},
                                           WholeValueCase{"STM32F103C8T6", "stm32f103c8t6", true}));

class Alternatives : public PartsCache {
 protected:
  // Asks for a 10k part in an 0402 footprint unless told otherwise. Keys in `extra` are added or
  // replace these defaults, so a test can swap the value or footprint the same way it sets a
  // limit.
  json ask(json extra = json::object()) {
    json args = {{"value", "10k"}, {"footprint", "Resistor_SMD:R_0402_1005Metric"}};
    args.update(extra);
    return answer("suggest_jlcpcb_alternatives", args);
  }
};

TEST_F(Alternatives, RanksClassThenKnownPriceThenPriceStockAndNumber) {
  install({part_with("C1", {{"Library Type", "Extended"}, {"Price", "0.001"}}),
           part_with("C2", {{"Library Type", "Basic"}, {"Price", "0.002"}}),
           part_with("C3", {{"Library Type", "Basic"}, {"Price", ""}}),
           part_with("C4", {{"Library Type", "Preferred"}, {"Price", "0.001"}}),
           part_with("C20", {{"Library Type", "Basic"}, {"Price", "0.002"}, {"Stock", "500"}}),
           part_with("C100", {{"Library Type", "Basic"}, {"Price", "0.002"}, {"Stock", "500"}}),
           part_with("C5", {{"Library Type", "Basic"}, {"Description", "110k resistor"}}),
           part_with("C6", {{"Library Type", "Basic"}, {"Package", "0603"}})});
  // Six parts match, one more than the default limit would return. C5 fails because 110k is not
  // 10k as a whole value, and C6 because of its package.
  json a = ask({{"limit", 10}});
  // Class outranks price, so C3, Basic without a price, still precedes the cheaper Preferred C4
  // and Extended C1. C100, C20 and C2 share the price 0.002; the larger stock puts C2 last of the
  // three, and text order puts C100 before C20.
  EXPECT_EQ(lcsc_of(a["alternatives"]), (std::vector<std::string>{"C100", "C20", "C2", "C3", "C4", "C1"}));
  EXPECT_EQ(a["matched_count"], 6);
  EXPECT_EQ(a["count"], 6);
  EXPECT_EQ(a["cached"], false);
  EXPECT_EQ(a["value"], "10k");
  EXPECT_EQ(a["footprint"], "Resistor_SMD:R_0402_1005Metric");
  EXPECT_EQ(a["package_match"]["rule"], "chip_imperial");
  // The braces build an array with one element, not a plain string.
  EXPECT_EQ(a["package_match"]["lcsc_packages"], json{"0402"});
  EXPECT_EQ(a["ranking"]["criteria"].size(), 5u);
  EXPECT_EQ(a["ranking"]["max_price_usd"], nullptr);
  EXPECT_EQ(a["value_match"]["rule"], "whole_value");

  json flat = ask({{"limit", 10}, {"prefer_basic", false}});
  // Without the class criterion the two parts at 0.001 lead, and C3 moves to the end for want of a
  // price.
  EXPECT_EQ(lcsc_of(flat["alternatives"]), (std::vector<std::string>{"C1", "C4", "C100", "C20", "C2", "C3"}));
  EXPECT_EQ(flat["ranking"]["criteria"],
            (json{"known price before unknown price", "price ascending", "stock descending", "LCSC number"}));
}

TEST_F(Alternatives, StockAndPriceFiltersAreCounted) {
  install({part_with("C1", {{"Price", "0.01"}, {"Stock", "99"}}), part_with("C2", {{"Price", "0.05"}}),
           part_with("C3", {{"Price", "0.06"}}), part_with("C4", {{"Price", ""}}),
           part_with("C5", {{"Price", "0.01"}, {"Stock", "0"}})});
  json d = ask();
  // The stock of 99 is under the default minimum, so C1 goes out with C5. Without a price cap the
  // unpriced C4 stays, ranked last.
  EXPECT_EQ(lcsc_of(d["alternatives"]), (std::vector<std::string>{"C2", "C3", "C4"}));
  EXPECT_EQ(d["exclusions"],
            (json{{"below_min_stock_count", 2}, {"unknown_price_count", 0}, {"above_max_price_count", 0}}));
  json any = ask({{"min_stock_count", 0}});
  // A minimum of zero admits even C5 with no stock; it ties with C1 on price and follows it on
  // stock.
  EXPECT_EQ(lcsc_of(any["alternatives"]), (std::vector<std::string>{"C1", "C5", "C2", "C3", "C4"}));
  EXPECT_EQ(any["matched_count"], 5);
  json capped = ask({{"max_price_usd", 0.05}});
  // The cap is inclusive, so C2 at exactly 0.05 stays. A part without a price cannot be shown to
  // fit under a cap and is excluded, with a count of its own. The three counts and the one result
  // add up to the five parts.
  EXPECT_EQ(lcsc_of(capped["alternatives"]), std::vector<std::string>{"C2"});
  EXPECT_EQ(capped["exclusions"],
            (json{{"below_min_stock_count", 2}, {"unknown_price_count", 1}, {"above_max_price_count", 1}}));
  EXPECT_EQ(capped["ranking"]["max_price_usd"], 0.05);
  // Zero is a real cap and not a way to say there is none: the four priced parts exceed it and C4
  // has no known price.
  json zero = ask({{"max_price_usd", 0}, {"min_stock_count", 0}});
  EXPECT_EQ(zero["count"], 0);
  EXPECT_EQ(zero["exclusions"],
            (json{{"below_min_stock_count", 0}, {"unknown_price_count", 1}, {"above_max_price_count", 4}}));
}

TEST_F(Alternatives, LimitsZeroAndNegative) {
  std::vector<FeedRow> rows;
  for (int i = 1; i <= 7; ++i) rows.push_back(part("C" + std::to_string(i)));
  install(rows);
  json none = ask({{"limit", 0}});
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["alternatives"], json::array());
  // Matches are counted before the limit is applied, so a limit of zero still reports all seven.
  EXPECT_EQ(none["matched_count"], 7);
  // A negative limit means the default, which is 5 here and not the 20 of the search.
  EXPECT_EQ(ask({{"limit", -1}})["count"], 5);
  EXPECT_EQ(ask()["count"], 5);
}

TEST_F(Alternatives, PackagesMatchRegardlessOfAsciiCaseAndTheValueAsAWhole) {
  // The value stands in the part number alone, not in the descriptions. C2 shows that SOT-23-3L is
  // accepted for a SOT-23 footprint, and C3 that a trailing letter does not break a whole-value
  // match.
  install({part_with("C1", {{"Package", "sot-23"}, {"Description", "NPN 40V"}, {"MFR.Part", "MMBT3904"}}),
           part_with("C2", {{"Package", "SOT-23-3L"}, {"Description", "NPN transistor"}, {"MFR.Part", "mmbt3904"}}),
           part_with("C3", {{"Package", "SOT-23"}, {"Description", "NPN"}, {"MFR.Part", "MMBT3904X"}})});
  json a = ask({{"value", " mmbt3904 "}, {"footprint", "Package_TO_SOT_SMD:SOT-23"}});
  EXPECT_EQ(lcsc_of(a["alternatives"]), (std::vector<std::string>{"C1", "C2", "C3"}));
  EXPECT_EQ(a["value"], "mmbt3904");
  EXPECT_EQ(a["package_match"]["rule"], "named_package");
  // A name without a library prefix is taken as LCSC's own package name, after trimming.
  json given = ask({{"footprint", " 0402 "}});
  EXPECT_EQ(given["package_match"]["rule"], "lcsc_name");
  EXPECT_EQ(given["footprint"], "0402");
}

TEST_F(Alternatives, ArgumentRefusalsComeBeforeTheCacheCheck) {
  ctx_.options.jlcpcb_db_path = dir_.path() / "none.db";
  // Both arguments are bad, which fixes the order of checks: the blank value is reported before
  // the unknown footprint.
  auto empty = result("suggest_jlcpcb_alternatives", {{"value", "  "}, {"footprint", "Lib:Unknown"}});
  EXPECT_TRUE(empty.is_error);
  EXPECT_EQ(json::parse(*empty.first_text()),
            (json{{"error", {{"kind", "invalid_argument"}, {"field", "value"}, {"reason", "empty"}}},
                  {"message", "value is empty; give the component value or part number to match"}}));
  // The message quotes the footprint trimmed, without the outer spaces passed in.
  auto unknown = result("suggest_jlcpcb_alternatives", {{"value", "10k"}, {"footprint", " Lib:Unknown "}});
  EXPECT_EQ(json::parse(*unknown.first_text())["message"],
            "No LCSC package name is known for footprint 'Lib:Unknown'. Pass LCSC's own package name without a "
            "library prefix instead, for example '0402', 'SOT-23' or 'LQFP-48(7x7)'.");
  auto missing = result("suggest_jlcpcb_alternatives", {{"footprint", "0402"}});
  EXPECT_NE(missing.first_text()->find("Argument 'value' is invalid: missing or not a string"), std::string::npos);
}

TEST_F(Alternatives, ASecondAskIsServedFromTheQueryCache) {
  install({part("C1")});
  EXPECT_EQ(ask()["cached"], false);
  json again = ask();
  EXPECT_EQ(again["cached"], true);
  EXPECT_EQ(lcsc_of(again["alternatives"]), std::vector<std::string>{"C1"});
  // The price cap is part of the key, so adding one gives a fresh answer even though C1 is still
  // the only part.
  EXPECT_EQ(ask({{"max_price_usd", 1}})["cached"], false);
}

}  // namespace

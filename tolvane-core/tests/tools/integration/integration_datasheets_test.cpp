// Datasheet addresses against the parts-web stand-in on loopback HTTPS: the
// lookup of one part (cache first, then the LCSC product-detail API), the
// schematic scan and its refusals, and the enrichment of saved schematics.
#include <gtest/gtest.h>

#include "../../../src/tools/integration/datasheets.hpp"
#include "../../../src/tools/integration/lcsc_scan.hpp"
#include "../../../src/tools/integration/parts_cache.hpp"
#include "../../support/integration_support.hpp"
#include "../../support/tool_call.hpp"
#include "parts_web_standin/parts_web.hpp"
#include "../../support/test_support.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace integration_test;
namespace fs = std::filesystem;
namespace integration = tolvane::core::integration;
using Answer = tolvane::testing::PartsWebStandin::ProductAnswer;
using tolvane::testing::lcsc_product_body;

namespace {

// The part of a product request that precedes the code. It is compared with recorded requests as a
// literal, so a change in path or query name shows up as a failed match.
const std::string kDetail = "/ftps/wm/product/detail?productCode=";
const std::string kAddress = "https://www.lcsc.com/datasheet/lcsc_datasheet_C14663.pdf";

fs::path integration_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "integration"; }

// A result without text gives an empty string, which json::parse rejects with an exception, so
// callers that parse it still notice the missing answer.
std::string text_of(const CallToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }

// Fixture for both tools. The functions under test take their context and API settings as
// arguments, so each test gets a fresh directory, server and cache path and nothing reaches the
// public service.
class LcscApiTest : public ::testing::Test {
 protected:
  LcscApiTest() : web_(state_.path()) {
    settings_.base_address = web_.api_address();
    // The loopback server presents its own certificate, which no system store vouches for. Handing
    // it over as an extra authority lets the HTTPS client accept the connection.
    settings_.extra_ca_file = web_.certificate_file();
    // Long enough for a loaded machine (Wine's sockets during a build have
    // taken over a second to connect to the stand-in); a case that waits
    // the time-out out sets a short one of its own.
    settings_.timeout = std::chrono::seconds(10);
    // Back-off between attempts is recorded instead of slept, so retry tests run fast and can
    // compare the waits. The lambda touches pauses_ when a request is retried, by which time that
    // later-declared member has been constructed.
    settings_.retry.pause = [this](std::chrono::milliseconds ms) { pauses_.push_back(ms.count()); };
    // This sets a path and creates no file. Until build_cache runs, a lookup finds no database and
    // its note says "database not downloaded".
    ctx_.options.jlcpcb_db_path = cache();
  }

  fs::path cache() const { return state_.path() / "cache" / "jlcpcb.db"; }

  // Writes the rows as a feed file and converts it with the real builder, so lookups read a cache
  // of the genuine layout. ASSERT_TRUE needs a void function and leaves just this helper: after a
  // failed build the calling test carries on.
  void build_cache(const std::vector<FeedRow>& rows) {
    fs::create_directories(cache().parent_path());
    const fs::path feed = state_.path() / "feed.db";
    write_feed(feed, rows);
    ASSERT_TRUE(integration::build_jlcpcb_database(feed, cache()));
  }

  // An address of nullopt leaves the member out of the body, while an empty string keeps it with
  // no content. The tests treat these as two separate ways of having no datasheet.
  void serve(const std::string& code, const std::optional<std::string>& address) {
    web_.set_product(code, Answer{200, lcsc_product_body(code, address)});
  }

  // Declaration order matters here. The server is built from this directory's path, so state_ must
  // come first, and reverse destruction keeps the directory until the server is gone. Likewise
  // tools_ must precede ctx_, which is a reference into it.
  test::IsolatedState state_;
  tolvane::testing::PartsWebStandin web_;
  integration::LcscApiSettings settings_;
  tolvane::test::ToolCall tools_{std::initializer_list<std::string_view>{}};
  ServerContext& ctx_ = tools_.context();

  // The bodies on the requests the tools read from `args`.
  Result<CallToolResult> get_datasheet_url(const json& args) {
    // Reading the arguments can fail before any work is done. That failure travels as the error of
    // the Result, apart from a refusal, which is a successful Result with is_error set.
    auto request = integration::read_datasheet(args);
    if (!request) return std::unexpected(std::move(request).error());
    return integration::get_datasheet_url_with(*request, ctx_, settings_);
  }
  Result<CallToolResult> enrich_datasheets(const json& args) {
    auto request = integration::read_enrich(args);
    if (!request) return std::unexpected(std::move(request).error());
    return integration::enrich_datasheets_with(*request, ctx_, settings_);
  }
  std::vector<long> pauses_;
};

// ---- get_datasheet_url ----

class DatasheetLookup : public LcscApiTest {
 protected:
  // Runs a call that is expected to succeed and returns its parsed text. A failed Result is
  // recorded and yields null JSON. A plain-text answer would make json::parse throw, so the test
  // for the missing-argument message calls get_datasheet_url directly.
  json lookup(const json& args) {
    auto r = get_datasheet_url(args);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    EXPECT_FALSE(r->is_error) << text_of(*r);
    return json::parse(text_of(*r));
  }
};

TEST_F(DatasheetLookup, CacheAnswersByLcscNumberAndEchoesBothIds) {
  build_cache({part("C14663")});
  // The server offers a different address from the cached one, so an answer taken from the wrong
  // source would show in the comparison as well as in the request log.
  serve("C14663", "https://elsewhere.example/ds.pdf");
  // The mpn in the answer is the caller's own text, echoed even though it plays no part in finding
  // the row.
  EXPECT_EQ(lookup({{"lcsc_id", "C14663"}, {"mpn", "anything"}}),
            json({{"datasheet_url", "https://example.com/C14663.pdf"},
                  {"lcsc_id", "C14663"},
                  {"mpn", "anything"},
                  {"source", "local_catalog"}}));
  EXPECT_TRUE(web_.product_requests().empty());
}

TEST_F(DatasheetLookup, PartNumberRowIsNotConsultedAfterAnLcscMiss) {
  build_cache({part("C1")});  // MFR part number R-C1
  serve("C14663", kAddress);
  // Both ids are given and R-C1 would match the cached row, yet the LCSC number decides: its miss
  // goes to the API. The API answer carries no mpn, unlike the cache answer.
  EXPECT_EQ(lookup({{"lcsc_id", "C14663"}, {"mpn", "R-C1"}}),
            json({{"datasheet_url", kAddress}, {"lcsc_id", "C14663"}, {"source", "lcsc_api"}}));
  EXPECT_EQ(web_.product_codes(), std::vector<std::string>{"C14663"});
  // Only a part number: the cache row is used.
  EXPECT_EQ(lookup({{"mpn", "R-C1"}})["source"], "local_catalog");
}

TEST_F(DatasheetLookup, PartNumberAloneWithoutCacheMakesNoRequestAndCreatesNoFile) {
  // An lcsc_id that is a number instead of text counts as absent and comes back as null. With no
  // number to ask for, the API is skipped and the note names the local catalog alone.
  EXPECT_EQ(lookup({{"mpn", "CL05B104KO5NNNC"}, {"lcsc_id", 5}}),
            json({{"datasheet_url", nullptr},
                  {"lcsc_id", nullptr},
                  {"mpn", "CL05B104KO5NNNC"},
                  {"note", "Datasheet not found via local catalog (database not downloaded)"}}));
  EXPECT_TRUE(web_.product_requests().empty());
  // Looking something up must not leave an empty database at the cache path, because a later
  // lookup could take that file for a downloaded catalog.
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(DatasheetLookup, EmptyCachedDatasheetSendsTheRequest) {
  // The row stays in the cache with its Datasheet blanked, so the number is found but has no
  // address. That has to count as a miss and fall through to the API.
  FeedRow row = part("C14663");
  for (auto& [name, value] : row)
    if (name == "Datasheet") value = "";
  build_cache({row});
  serve("C14663", kAddress);
  EXPECT_EQ(lookup({{"lcsc_id", "C14663"}})["source"], "lcsc_api");
  EXPECT_EQ(web_.product_codes(), std::vector<std::string>{"C14663"});
}

TEST_F(DatasheetLookup, NeitherArgumentIsAPlainTextError) {
  // A null mpn counts as not given, so neither id is present. The message is plain text, not JSON,
  // and is compared as such.
  auto r = get_datasheet_url({{"mpn", nullptr}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(text_of(*r), "Provide either 'mpn' or 'lcsc_id'");
  EXPECT_TRUE(web_.product_requests().empty());
}

TEST_F(DatasheetLookup, ProductCodeIsPercentEncoded) {
  // Each character here would change the query if sent raw: & starts another parameter, = splits
  // name from value, and + is often read as a space. The two UTF-8 bytes of the last letter are
  // encoded one by one, as %C3%BC. The server's decoded code must equal the input again.
  const std::string code = "C1 2&x=y/+\xC3\xBC";
  serve(code, kAddress);
  EXPECT_EQ(lookup({{"lcsc_id", code}})["datasheet_url"], kAddress);
  EXPECT_EQ(web_.product_requests(), std::vector<std::string>{kDetail + "C1%202%26x%3Dy%2F%2B%C3%BC"});
  EXPECT_EQ(web_.product_codes(), std::vector<std::string>{code});
  EXPECT_EQ(integration::lcsc_product_detail_address("https://h", "C14663"), "https://h" + kDetail + "C14663");
}

// Every answer that carries no usable address ends in the not-found result
// naming both sources; none of them is an error of the call.
struct ApiCase {
  const char* name;
  std::function<void(tolvane::testing::PartsWebStandin&)> setup;
  // Expected number of requests, attempts included. The table fixes which failures are worth
  // repeating: a 500 or a time-out is tried three times, while a 404, an oversized body or an
  // unusable answer ends after one.
  std::size_t requests;
  std::optional<std::chrono::seconds> timeout = std::nullopt;  // the request time-out, when not the usual one
};

// Adds the parameter to the lookup fixture, so each case starts with its own server and an absent
// cache, which is why the expected note mentions the missing database.
class DatasheetApiAnswers : public DatasheetLookup, public ::testing::WithParamInterface<ApiCase> {};

TEST_P(DatasheetApiAnswers, AreNotFound) {
  GetParam().setup(web_);
  // Has to happen before the lookup, since the settings are passed along with that call.
  if (GetParam().timeout) settings_.timeout = *GetParam().timeout;
  EXPECT_EQ(lookup({{"lcsc_id", "C14663"}}),
            json({{"datasheet_url", nullptr},
                  {"lcsc_id", "C14663"},
                  {"mpn", nullptr},
                  {"note", "Datasheet not found via local catalog (database not downloaded) or LCSC API"}}));
  EXPECT_EQ(web_.product_requests().size(), GetParam().requests);
}

// ResultNull registers no product and so relies on what the server answers for an unknown code.
// The names become part of the test names, so GoogleTest needs them unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    LcscApi, DatasheetApiAnswers,
    ::testing::Values(
        ApiCase{"EmptyAddress", [](auto& w) { w.set_product("C14663", Answer{200, lcsc_product_body("C14663", "")}); },
                1},
        ApiCase{"NoAddressMember",
                [](auto& w) { w.set_product("C14663", Answer{200, lcsc_product_body("C14663", std::nullopt)}); }, 1},
        ApiCase{"ResultNull", [](auto&) {}, 1},
        ApiCase{"AddressNotText",
                [](auto& w) { w.set_product("C14663", Answer{200, R"({"code":200,"result":{"dataManualUrl":7}})"}); },
                1},
        ApiCase{"NotJson",
                [](auto& w) { w.set_product("C14663", Answer{200, "<html>maintenance</html>", "text/html"}); }, 1},
        ApiCase{"ServerErrorThreeTimes",
                [](auto& w) {
                  // Scripted statuses are used up before the product answer applies. A fourth
                  // attempt would therefore receive a valid address and fail the case, which pins
                  // the limit at three.
                  w.script_product_statuses("C14663", {500, 500, 500});
                  w.set_product("C14663", Answer{200, lcsc_product_body("C14663", kAddress)});
                },
                3},
        ApiCase{"NotFoundStatus",
                [](auto& w) { w.set_product("C14663", Answer{404, lcsc_product_body("C14663", kAddress)}); }, 1},
        ApiCase{"Oversized",
                [](auto& w) {
                  std::string body = lcsc_product_body("C14663", kAddress);
                  // The padding goes in just before the closing brace, so the body remains valid
                  // JSON with a good address. Its size, over 1.1 million bytes, is then the one
                  // reason left to reject it.
                  body.insert(body.size() - 1, ",\"padding\":\"" + std::string(1100000, 'x') + "\"");
                  w.set_product("C14663", Answer{200, body});
                },
                1},
        ApiCase{"Slow",
                [](auto& w) {
                  // The answer is good but takes 1600 ms against a time-out of 1 s, so each of the
                  // three attempts runs out. Under the fixture's usual 10 s it would arrive and
                  // the lookup would succeed.
                  w.set_product("C14663", Answer{200, lcsc_product_body("C14663", kAddress), "application/json",
                                                 std::chrono::milliseconds(1600)});
                },
                3, std::chrono::seconds(1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DatasheetLookup, RetriedServerErrorsThenAnAddress) {
  web_.script_product_statuses("C14663", {500, 503});
  serve("C14663", kAddress);
  EXPECT_EQ(lookup({{"lcsc_id", "C14663"}})["datasheet_url"], kAddress);
  // Three requests have two waits between them: 300 ms after the 500 and 600 ms after the 503. No
  // wait follows the successful third attempt.
  EXPECT_EQ(pauses_, (std::vector<long>{300, 600}));
}

// ---- the scan ----

struct Sym {
  std::string reference = "R1";
  std::string uuid = "00000000-0000-4000-8000-000000000001";
  // These defaults carry no quotes of their own and would be written as bare atoms; sym() replaces
  // them with quoted values.
  std::vector<std::pair<std::string, std::string>> properties = {{"Datasheet", "~"}, {"LCSC", "C25744"}};
  // Kept as text and as a list, so a test can write a malformed unit or more than one unit node.
  std::vector<std::string> units = {"1"};
  std::string extra;
};

// Renders one placed symbol. An empty uuid or reference omits the node altogether, whereas a blank
// such as " " is written out, so tests can tell a missing node from an empty one. The first line
// must stay exactly as it is, because offset_of_symbol searches for it.
std::string symbol_text(const Sym& s) {
  std::string out = "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at 100 50 0)\n";
  for (const auto& u : s.units) out += "\t\t(unit " + u + ")\n";
  if (!s.uuid.empty()) out += "\t\t(uuid \"" + s.uuid + "\")\n";
  if (!s.reference.empty()) out += "\t\t(property \"Reference\" \"" + s.reference + "\"\n\t\t\t(at 102 49 0)\n\t\t)\n";
  for (const auto& [name, value] : s.properties)
    out += "\t\t(property \"" + name + "\" " + value + "\n\t\t\t(at 100 50 0)\n\t\t\t(effects\n\t\t\t\t(hide yes)\n\t\t\t)\n\t\t)\n";
  return out + s.extra + "\t)\n";
}

// Values in Sym::properties are written as given, so a test can write a bare atom.
Sym sym(std::string reference, std::string uuid, std::string datasheet, std::string lcsc) {
  Sym s;
  s.reference = std::move(reference);
  s.uuid = std::move(uuid);
  // Datasheet must stay first: several tests replace its value through properties[0].
  s.properties = {{"Datasheet", "\"" + datasheet + "\""}, {"LCSC", "\"" + lcsc + "\""}};
  return s;
}

std::string schematic(const std::vector<Sym>& symbols, const std::string& extra = "") {
  std::string out = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
                    "\t(uuid \"5a0c1d2e-0000-4000-8000-000000000000\")\n\t(paper \"A4\")\n\t(lib_symbols)\n";
  // Extra items go ahead of the symbols, so they have lower byte offsets. The shared-UUID refusal
  // relies on this when it expects the wire to be listed before the symbol.
  out += extra;
  for (const auto& s : symbols) out += symbol_text(s);
  return out + "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n)\n";
}

std::string uuid_n(int n) {
  char buf[40];
  // Pads to twelve digits, so 1 becomes 000000000001 at the end. The result is 36 characters plus
  // the terminator, which fits the buffer of 40.
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Returns the message of a refused scan, after checking that target and reason in the JSON agree
// with the typed error and that the message is built from them. An accepted text returns
// "scanned", which matches no expected message and so makes the failure readable.
std::string refusal_message(std::string_view text) {
  auto r = integration::scan_lcsc_symbols(text);
  if (r) return "scanned";
  auto result = integration::enrichment_error_result(r.error());
  EXPECT_TRUE(result.is_error);
  json j = json::parse(text_of(result));
  EXPECT_EQ(j["error"]["kind"], "stale_target");
  EXPECT_EQ(j["error"]["target"], r.error().find<integration::EnrichmentError>()->subject());
  EXPECT_EQ(j["message"], "cannot safely enrich " + j["error"]["target"].get<std::string>() + ": " +
                              j["error"]["reason"].get<std::string>());
  return j["message"];
}

std::size_t offset_of_symbol(const std::string& text, int index) {
  std::size_t at = text.find("\t(symbol\n");
  for (int i = 0; i < index; ++i) at = text.find("\t(symbol\n", at + 1);
  // The match begins at the tab, so one is added to reach the opening parenthesis, the byte that
  // the scan reports.
  return at + 1;
}

TEST(LcscScan, RefusesDoubtfulIdentities) {
  {
    Sym s = sym("R1", uuid_n(1), "~", "C1");
    // Two LCSC values leave the part unknown, and choosing either might attach the wrong
    // datasheet. The symbol is named by its byte offset here.
    s.properties.push_back({"LCSC", "\"C2\""});
    const std::string text = schematic({s});
    EXPECT_EQ(refusal_message(text), "cannot safely enrich LCSC on symbol at byte " +
                                         std::to_string(offset_of_symbol(text, 0)) +
                                         ": more than one candidate was observed: C1, C2");
  }
  {
    // An LCSC property that is present but blank stops the scan. A symbol without the property at
    // all is merely skipped, as the next test shows.
    const std::string text = schematic({sym("R1", uuid_n(1), "~", "  ")});
    EXPECT_EQ(refusal_message(text), "cannot safely enrich symbol at byte " +
                                         std::to_string(offset_of_symbol(text, 0)) + ": LCSC is missing or empty");
  }
  {
    const std::string text = schematic({sym("", uuid_n(1), "~", "C1")});
    EXPECT_EQ(refusal_message(text), "cannot safely enrich symbol at byte " +
                                         std::to_string(offset_of_symbol(text, 0)) +
                                         ": Reference is missing or empty");
  }
  for (std::string uuid : {"", " "}) {
    const std::string text = schematic({sym("R1", uuid, "~", "C1")});
    EXPECT_EQ(refusal_message(text), "cannot safely enrich symbol at byte " +
                                         std::to_string(offset_of_symbol(text, 0)) + ": UUID is missing or empty");
  }
  // Units are whole numbers from 1 that fit 32 bits: 4294967296 is 2^32, one past the largest. A
  // lone sign, a fraction and quoted text are refused too, though "+2" is accepted as 2 in the
  // next test.
  for (std::string unit : {"0", "-1", "+", "4294967296", "1.0", "\"x\""}) {
    Sym s = sym("R1", uuid_n(1), "~", "C1");
    s.units = {unit};
    const std::string text = schematic({s});
    EXPECT_EQ(refusal_message(text), "cannot safely enrich symbol at byte " +
                                         std::to_string(offset_of_symbol(text, 0)) + ": unit is invalid")
        << unit;
  }
  {
    Sym s = sym("R1", uuid_n(1), "~", "C1");
    s.units = {"1", "2"};
    const std::string text = schematic({s});
    EXPECT_EQ(refusal_message(text), "cannot safely enrich unit on symbol at byte " +
                                         std::to_string(offset_of_symbol(text, 0)) +
                                         ": more than one candidate was observed: 1, 2");
  }
  {
    Sym s = sym("R1", uuid_n(1), "~", "C1");
    // Here the refusal names "R1 unit 1" instead of a byte offset, since the reference and unit of
    // this symbol are unambiguous.
    s.properties.push_back({"Datasheet", "\"x.pdf\""});
    EXPECT_EQ(refusal_message(schematic({s})),
              "cannot safely enrich Datasheet on R1 unit 1: more than one candidate was observed: ~, x.pdf");
  }
  {
    // A UUID must identify one item in the whole schematic, not just among symbols; otherwise an
    // edit addressed by UUID could land on the wire.
    const std::string wire = "\t(wire\n\t\t(pts\n\t\t\t(xy 1 1) (xy 2 1)\n\t\t)\n\t\t(uuid \"" + uuid_n(1) + "\")\n\t)\n";
    const std::string text = schematic({sym("R1", uuid_n(1), "~", "C1")}, wire);
    EXPECT_EQ(refusal_message(text), "cannot safely enrich schematic UUID " + uuid_n(1) +
                                         ": more than one candidate was observed: wire at byte " +
                                         std::to_string(text.find("\t(wire") + 1) + ", symbol at byte " +
                                         std::to_string(offset_of_symbol(text, 0)));
  }
  // Reference and unit together must identify one symbol. Two symbols called R1 are fine when
  // their units differ, but here both are unit 1, so the refusal lists both UUIDs.
  EXPECT_EQ(refusal_message(schematic({sym("R1", uuid_n(1), "~", "C1"), sym("R1", uuid_n(2), "~", "C2")})),
            "cannot safely enrich symbol R1 unit 1: more than one candidate was observed: " + uuid_n(1) + ", " +
                uuid_n(2));
  EXPECT_EQ(refusal_message("(kicad_pcb\n\t(version 1)\n)\n"),
            "cannot safely enrich schematic document: the kicad_sch root is missing or malformed");
  // The right root name is not enough: a root with nothing in it is refused just like a board
  // file.
  EXPECT_EQ(refusal_message("(kicad_sch)\n"),
            "cannot safely enrich schematic document: the kicad_sch root is missing or malformed");
}

TEST(LcscScan, IsPureAndKeepsWhatItDoesNotNeed) {
  Sym unit_two = sym("R1", uuid_n(2), "", "C1");
  unit_two.units = {"+2"};
  Sym no_datasheet = sym("R3", uuid_n(3), "", "C3");
  no_datasheet.properties = {{"LCSC", "\" C3\""}};
  Sym no_lcsc = sym("R4", uuid_n(1), "~", "");
  no_lcsc.properties = {{"Datasheet", "\"~\""}};
  no_lcsc.reference = "R4";
  // A wire sharing a UUID with a symbol that carries no LCSC number is no concern.
  const std::string wire = "\t(wire\n\t\t(uuid \"" + uuid_n(9) + "\")\n\t)\n";
  Sym other = no_lcsc;
  // This symbol shares its UUID with the wire. Since it has no LCSC number it will not be edited,
  // so the clash causes no refusal and the symbol is left out of the result.
  other.uuid = uuid_n(9);
  const std::string text = schematic({sym("R1", uuid_n(1), "~", "C1"), unit_two, no_datasheet, other}, wire);
  auto first = integration::scan_lcsc_symbols(text);
  ASSERT_TRUE(first) << text_of(integration::enrichment_error_result(first.error()));
  // The result must depend on the text alone, so repeated scans have to give equal lists in equal
  // order.
  for (int run = 0; run < 2; ++run) EXPECT_EQ(*integration::scan_lcsc_symbols(text), *first);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0], (integration::LcscSymbol{uuid_n(1), "R1", "C1", "~", 1}));
  EXPECT_EQ((*first)[1], (integration::LcscSymbol{uuid_n(2), "R1", "C1", "", 2}));
  // The leading space in the number is kept, as trimming serves just to detect blanks. A symbol
  // without a Datasheet property gives nullopt, while the one before it, whose property is present
  // but empty, gives "".
  EXPECT_EQ((*first)[2], (integration::LcscSymbol{uuid_n(3), "R3", " C3", std::nullopt, 1}));
}

// ---- enrich_datasheets ----

class DatasheetEnrichment : public LcscApiTest {
 protected:
  fs::path sheet() const { return state_.path() / "board.kicad_sch"; }

  // Adds the schematic path to the arguments, runs the tool and returns its JSON, checking that a
  // refusal occurs exactly when expected. A caller may pass {}: that is null JSON, which turns
  // into an object on the first keyed assignment.
  json enrich(json args = json::object(), bool expect_error = false) {
    args["schematic"] = sheet().string();
    auto r = enrich_datasheets(args);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    EXPECT_EQ(r->is_error, expect_error) << text_of(*r);
    return json::parse(text_of(*r));
  }

  // For refusals at the point of writing. They name the file as target and begin "cannot commit",
  // whereas scan refusals name a symbol or property and begin "cannot safely enrich".
  std::string refusal_reason(json args = json::object()) {
    json j = enrich(std::move(args), true);
    EXPECT_EQ(j["error"]["kind"], "stale_target");
    EXPECT_EQ(j["error"]["target"], sheet().string());
    EXPECT_EQ(j["message"], "cannot commit datasheet enrichment for " + sheet().string() + ": " +
                                j["error"]["reason"].get<std::string>());
    return j["error"]["reason"];
  }

  // The two counts differ in kind: the first is the symbols changed, the second the distinct LCSC
  // numbers. Ten symbols sharing one number give 10 and 1.
  json finished(int enriched, int found) const {
    return {{"datasheets_enriched", enriched}, {"lcsc_ids_found", found}, {"schematic", sheet().string()}};
  }
};

const std::string k25744 =
    "https://www.lcsc.com/datasheet/lcsc_datasheet_2206010045_UNI-ROYAL-Uniroyal-Elec-0402WGF1002TCE_C25744.pdf";

TEST_F(DatasheetEnrichment, FillsEmptyFieldsOnlyAndMatchesTheGolden) {
  fs::copy_file(integration_fixtures() / "datasheets.kicad_sch", sheet());
  serve("C25744", k25744);
  serve("C1525", "https://new.example.com/c1525.pdf");
  serve("C25900", "https://new.example.com/c25900.pdf");
  EXPECT_EQ(enrich(), finished(2, 3));
  // Every number is asked once, in order, even those whose symbols keep their value.
  EXPECT_EQ(web_.product_codes(), (std::vector<std::string>{"C1525", "C25744", "C25900"}));
  // Comparing the whole file also covers formatting and untouched items, so an edit that rewrote
  // more than the values would fail.
  EXPECT_EQ(test::read_text(sheet()), test::read_text(integration_fixtures() / "datasheets_enriched.kicad_sch"));
  // Run again: nothing left to do, nothing written.
  EXPECT_EQ(enrich({{"overwrite_existing", false}}), finished(0, 3));
  EXPECT_EQ(test::read_text(sheet()), test::read_text(integration_fixtures() / "datasheets_enriched.kicad_sch"));
}

TEST_F(DatasheetEnrichment, OverwriteReplacesExistingAddressesButNeverAddsAField) {
  fs::copy_file(integration_fixtures() / "datasheets.kicad_sch", sheet());
  serve("C25744", k25744);
  serve("C1525", "https://new.example.com/c1525.pdf");
  serve("C25900", "https://new.example.com/c25900.pdf");
  EXPECT_EQ(enrich({{"overwrite_existing", true}}), finished(3, 3));
  const std::string text = test::read_text(sheet());
  EXPECT_NE(text.find("(property \"Datasheet\" \"https://new.example.com/c1525.pdf\""), std::string::npos);
  // An address was served for C25900 and still must not appear, because overwriting covers
  // existing Datasheet fields and does not create missing ones.
  EXPECT_EQ(text.find("c25900"), std::string::npos);
  EXPECT_EQ(text.find("old.example.com"), std::string::npos);
}

TEST_F(DatasheetEnrichment, TenSymbolsSharingANumberTakeOneRequest) {
  std::vector<Sym> symbols;
  // Odd symbols hold "~" and even ones hold nothing. Both count as an empty datasheet, so all ten
  // are filled without asking to overwrite.
  for (int i = 1; i <= 10; ++i) symbols.push_back(sym("C" + std::to_string(i), uuid_n(i), i % 2 ? "~" : "", "C1525"));
  test::write_text(sheet(), schematic(symbols));
  serve("C1525", "https://new.example.com/c1525.pdf");
  EXPECT_EQ(enrich(), finished(10, 1));
  EXPECT_EQ(web_.product_codes().size(), 1u);
  for (auto& s : symbols) s.properties[0].second = "\"https://new.example.com/c1525.pdf\"";
  EXPECT_EQ(test::read_text(sheet()), schematic(symbols));
}

TEST_F(DatasheetEnrichment, BareAtomDatasheetIsRefusedBeforeWriting) {
  Sym s = sym("R1", uuid_n(1), "", "C25744");
  // Replaces the quoted value with a bare ~. The address is served below, so there is something to
  // write, but the edit needs a quoted value to replace and the call is refused with the file
  // unchanged.
  s.properties[0].second = "~";
  const std::string text = schematic({s});
  test::write_text(sheet(), text);
  serve("C25744", k25744);
  json j = enrich({}, true);
  EXPECT_EQ(j["error"]["kind"], "stale_target");
  EXPECT_EQ(j["message"], "cannot safely enrich R1: Invalid value: property Datasheet on item " + uuid_n(1) +
                              " has no quoted value");
  EXPECT_EQ(test::read_text(sheet()), text);
}

TEST_F(DatasheetEnrichment, NoLcscPropertyMakesNoRequest) {
  Sym s = sym("R1", uuid_n(1), "~", "");
  s.properties = {{"Datasheet", "\"~\""}};
  const std::string text = schematic({s});
  test::write_text(sheet(), text);
  // With no numbers to look up, the answer has a different shape: a note and "updated", without
  // the counts that finished() builds.
  EXPECT_EQ(enrich(), json({{"note", "No LCSC property found in schematic components"}, {"updated", 0}}));
  EXPECT_TRUE(web_.product_requests().empty());
  EXPECT_EQ(test::read_text(sheet()), text);
}

TEST_F(DatasheetEnrichment, ScanRefusalComesBeforeAnyRequest) {
  Sym s = sym("R1", uuid_n(1), "~", "C1");
  // The ambiguity is in the file itself, so it has to surface before the network is used; the
  // empty request log proves that order.
  s.properties.push_back({"LCSC", "\"C2\""});
  test::write_text(sheet(), schematic({s}));
  json j = enrich({}, true);
  EXPECT_EQ(j["error"]["target"], "LCSC on symbol at byte " + std::to_string(offset_of_symbol(schematic({s}), 0)));
  EXPECT_TRUE(web_.product_requests().empty());
}

TEST_F(DatasheetEnrichment, FailedRequestsAndEmptyAddressesChangeNothing) {
  const std::string text =
      schematic({sym("R1", uuid_n(1), "~", "C1"), sym("R2", uuid_n(2), "https://keep.example/r2.pdf", "C2"),
                 sym("R3", uuid_n(3), "", "C3")});
  test::write_text(sheet(), text);
  web_.set_product("C1", Answer{200, lcsc_product_body("C1", "")});
  web_.set_product("C2", Answer{200, lcsc_product_body("C2", "")});
  // The three statuses are used up by the first run's attempts. In the second run C3 has no answer
  // registered and ends as not found, so both kinds of failure are covered.
  web_.script_product_statuses("C3", {500, 500, 500});
  // Allowing overwrites must not erase R2's address when its lookup yields nothing. The numbers
  // still count as found, hence 3, though no symbol changes.
  for (bool overwrite : {false, true}) {
    EXPECT_EQ(enrich({{"overwrite_existing", overwrite}}), finished(0, 3));
    EXPECT_EQ(test::read_text(sheet()), text);
  }
}

TEST_F(DatasheetEnrichment, KiCadsLockRefusesTheWrite) {
  const std::string text = schematic({sym("R1", uuid_n(1), "~", "C1")});
  test::write_text(sheet(), text);
  // The lock sits beside the schematic and is named after it: "~", the file name, then ".lck". It
  // must exist before the call, which is expected to leave the file as it was.
  test::write_text(state_.path() / "~board.kicad_sch.lck", "{}");
  serve("C1", kAddress);
  EXPECT_EQ(refusal_reason(), "KiCad owns the schematic; use a live editor mutation or close the document");
  EXPECT_EQ(test::read_text(sheet()), text);
}

TEST_F(DatasheetEnrichment, SavedDuringTheRequestsIsRefused) {
  const std::string text = schematic({sym("R1", uuid_n(1), "~", "C1"), sym("R2", uuid_n(2), "~", "C2")});
  test::write_text(sheet(), text);
  serve("C1", kAddress);
  serve("C2", kAddress);
  // Another writer saves an unrelated change while the second number is asked.
  const std::string other = schematic({sym("R1", uuid_n(1), "~", "C1"), sym("R2", uuid_n(2), "~", "C2")},
                                      "\t(text \"saved elsewhere\"\n\t\t(uuid \"" + uuid_n(77) + "\")\n\t)\n");
  // The write happens while C2 is being requested, after the file was read and before the commit.
  // Saving earlier would simply change the input of the scan.
  web_.set_product_request_hook([&](const std::string& code) {
    if (code == "C2") test::write_text(sheet(), other);
  });
  EXPECT_EQ(refusal_reason(), "the schematic changed after enrichment was planned");
  // The hook refers to local variables of this test, while the server lives on until the fixture
  // is destroyed, so it is removed before they go out of scope.
  web_.set_product_request_hook(nullptr);
  EXPECT_EQ(test::read_text(sheet()), other);
}

TEST_F(DatasheetEnrichment, MissingSchematicEndsTheCall) {
  // Called directly because enrich() would record a failed Result as a test failure. A path to no
  // file and an absent argument both end as an error of the call, not as a refusal in JSON.
  auto r = enrich_datasheets({{"schematic", sheet().string()}});
  EXPECT_FALSE(r);
  auto missing = enrich_datasheets(json::object());
  EXPECT_FALSE(missing);
}

}  // namespace

// The sch_bus toolset through the tool-call pipeline: its table, the exact
// texts it inserts (fresh UUIDs masked), the entry side report, fan-out pin
// resolution by lib_name, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "../../../src/tools/sch_bus/bus_tools.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_testing/support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;

namespace {

// Runs the sch_bus tools against small schematics built from text and checks both the answer and
// the resulting file, byte for byte. The helpers assemble a sheet from this head, library symbols
// and placed symbols; the fixture writes it to a temporary directory and calls a tool either
// through the pipeline or by its reader and function directly. A test reads the file before and
// after the call, cuts out the inserted part, masks its random UUIDs and compares it with literal
// text. The head leaves its first parenthesis open, so it is a valid sheet only once the fixture's
// writer has closed it.
const char* const kHead =
    "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
    "\t(uuid \"sheet-u\")\n\t(paper \"A4\")\n";

// The four-tab indent fits a pin nested in a unit symbol inside lib_symbols. Coordinates are
// passed as text so that they reach the file exactly as written, with no number formatting in
// between.
std::string pin(const char* x, const char* y, const char* angle, const char* number) {
  return std::string("\t\t\t\t(pin passive line\n\t\t\t\t\t(at ") + x + " " + y + " " + angle +
         ")\n\t\t\t\t\t(length 1.27)\n\t\t\t\t\t(name \"~\"\n\t\t\t\t\t\t(effects\n\t\t\t\t\t\t\t(font\n"
         "\t\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n\t\t\t\t\t)\n\t\t\t\t\t(number \"" +
         number + "\"\n\t\t\t\t\t\t(effects\n\t\t\t\t\t\t\t(font\n\t\t\t\t\t\t\t\t(size 1.27 1.27)\n"
                  "\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n\t\t\t\t\t)\n\t\t\t\t)\n";
}

// Device:R has pin 1 at (0, 3.81); R_Alt, which R2 names by lib_name, has it
// at (5.08, 0), so a lookup by lib_id would draw at the wrong place.
std::string lib_symbols() {
  return "\t(lib_symbols\n\t\t(symbol \"Device:R\"\n\t\t\t(symbol \"R_1_1\"\n" + pin("0", "3.81", "270", "1") +
         pin("0", "-3.81", "90", "2") + "\t\t\t)\n\t\t)\n\t\t(symbol \"R_Alt\"\n\t\t\t(symbol \"R_Alt_1_1\"\n" +
         pin("5.08", "0", "180", "1") + "\t\t\t)\n\t\t)\n\t)\n";
}

// The symbol always sits at y = 50 with no rotation. Library y points up and sheet y points down,
// so for Device:R at x = 100 pin 1 at (0, 3.81) lands on (100, 46.19) and pin 2 at (0, -3.81) on
// (100, 53.81). The coordinates expected in the fan-out tests follow from this.
std::string placed(const char* lib_id, const char* lib_name, const char* x, const char* ref, const char* uuid) {
  std::string s = std::string("\t(symbol\n\t\t(lib_id \"") + lib_id + "\")\n";
  // A null lib_name leaves the line out, so the symbol can be resolved by its lib_id alone.
  if (lib_name != nullptr) s += std::string("\t\t(lib_name \"") + lib_name + "\")\n";
  s += std::string("\t\t(at ") + x + " 50 0)\n\t\t(unit 1)\n\t\t(uuid \"" + uuid +
       "\")\n\t\t(property \"Reference\" \"" + ref + "\"\n\t\t\t(at " + x +
       " 48 0)\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n";
  return s;
}

std::string read_all(const fs::path& p) {
  return tolvane::test::read_text(p);
}

std::string mask_uuids(const std::string& text) {
  // Only a lower-case version 4 UUID matches. Fixed ids such as "sheet-u" or "sym-r1" stay
  // visible, and a malformed id written by a tool stays unmasked and fails the comparison.
  static const std::regex uuid(R"(\(uuid "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"\))");
  return std::regex_replace(text, uuid, "(uuid \"U\")");
}

// Has no leading tab and no final newline; each expectation adds them around it. It describes the
// vertical segment from (0, 0) to (0, 10), so a test using it must ask for those coordinates.
const std::string kBusItem =
    "(bus\n\t\t(pts\n\t\t\t(xy 0 0) (xy 0 10)\n\t\t)\n\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n"
    "\t\t(uuid \"U\")\n\t)";

class Bus : public testing::Test {
 protected:
  void SetUp() override {
    // Built here rather than in the member list, so the isolated state and the temporary directory
    // already exist when the tools are set up, although tools_ is declared before them.
    tools_.emplace(std::initializer_list<std::string_view>{"sch_bus"});
  }
  fs::path put(const std::string& body, const std::string& name = "bus.kicad_sch") {
    fs::path p = dir_.path() / name;
    // Binary mode keeps newlines untranslated, which the byte comparisons need. The temporary
    // stream closes at the end of the statement, so the file is complete before a tool opens it. A
    // second call with the same name replaces the file, so a test that needs two sheets passes its
    // own name.
    std::ofstream(p, std::ios::binary) << kHead << body << ")\n";
    return p;
  }
  // The body itself, for elements the pipeline's schema check would refuse
  // before the tool's own per-element report.
  template <typename Request>
  json body(Result<Request> (*read)(const json&), Result<CallToolResult> (*tool)(const Request&, const ServerContext&),
            json args) {
    auto request = read(args);
    EXPECT_TRUE(request);
    // The failure is already recorded above; returning a null value here avoids dereferencing a
    // request that was never read.
    if (!request) return json();
    auto r = tool(*request, tools_->context());
    EXPECT_TRUE(r);
    EXPECT_FALSE(r->is_error) << *r->first_text();
    // Parsing with exceptions turned off gives a discarded value for text that is not JSON, so the
    // caller's expectations fail instead of the test throwing.
    return json::parse(*r->first_text(), nullptr, false);
  }
  // The lines a call inserted into `before`, with their UUIDs masked.
  static std::string inserted(const std::string& before, const std::string& after) {
    // The common prefix can run into the insert, because neighbouring elements start alike: a new
    // "\t(bus" before an old "\t(symbol" shares a tab and a parenthesis. Backing up to the last
    // newline restores the true start of the insert. The length is the growth of the file, so this
    // holds for one contiguous insert with nothing else changed.
    std::size_t common = 0;
    while (common < before.size() && before[common] == after[common]) ++common;
    while (common > 0 && after[common - 1] != '\n') --common;
    return mask_uuids(after.substr(common, after.size() - before.size()));
  }

  std::optional<tolvane::test::ToolCall> tools_;
  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir dir_{"tolvane-bus"};
};

TEST_F(Bus, SchemaRefusesAnUndeclaredArgumentAndWritesNothing) {
  fs::path file = put("");
  const std::string before = read_all(file);
  // "width" is the undeclared argument; the segment itself is a valid vertical one, so nothing
  // else explains the refusal.
  CallToolResult extra = tools_->call("add_bus", {{"schematic", file.string()}, {"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 1}, {"width", 1}});
  EXPECT_TRUE(extra.is_error);
  EXPECT_EQ(json::parse(*extra.first_text())["error"]["kind"], "invalid_argument");
  EXPECT_EQ(read_all(file), before);
}

TEST(BusSegmentPoints, RoundingAndTheFirstMissingKey) {
  auto p = sch_bus::segment_points({{"x1", 1.23456}, {"y1", -1.23456}, {"x2", 5}, {"y2", -0.00004}});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0], 1.2346);
  EXPECT_EQ((*p)[1], -1.2346);
  EXPECT_EQ((*p)[2], 5);
  // -0.00004 rounds to zero at four decimals, and the result must be positive zero. Comparing with
  // 0 would not show this, since -0.0 equals 0.0.
  EXPECT_FALSE(std::signbit((*p)[3]));
  // 12.70005 lies on the decimal midpoint between 12.7 and 12.7001, and the expected result is the
  // lower one.
  EXPECT_EQ((*sch_bus::segment_points({{"x1", 12.70005}, {"y1", 0}, {"x2", 0}, {"y2", 0}}))[0], 12.7);
  const auto field_of = [](const json& v) {
    auto r = sch_bus::segment_points(v);
    return json::parse(*tolvane::test::answer_of(r.error()).first_text())["error"]["field"].get<std::string>();
  };
  EXPECT_EQ(field_of({{"x1", "5"}, {"y1", 0}, {"x2", 0}, {"y2", 0}}), "x1");
  // Both y1 and x2 are absent and y1 is named, which pins the reading order x1, y1, x2, y2.
  EXPECT_EQ(field_of({{"x1", 0}, {"y2", 0}}), "y1");
  // A value that is not an object is reported as lacking the first key.
  EXPECT_EQ(field_of(json(3)), "x1");
}

TEST_F(Bus, InsertedTextsAreExactAndGoBeforeTheFirstSymbol) {
  fs::path empty = put("");
  std::string before = read_all(empty);
  // The x2 of 0.00004 rounds to 0 before the direction check, so the segment counts as vertical
  // and is reported and written with x = 0.
  json one = tools_->ok("add_bus", {{"schematic", empty.string()}, {"x1", 0}, {"y1", 0}, {"x2", 0.00004}, {"y2", 10}});
  EXPECT_EQ(one, json::parse(R"({"added":"bus","from":{"x":0,"y":0},"to":{"x":0,"y":10}})"));
  std::string after = read_all(empty);
  // The last two characters of the old file are the closing parenthesis and its newline. They are
  // cut off and put back after the bus, so on a sheet without symbols the bus becomes the last
  // element.
  EXPECT_EQ(mask_uuids(after), mask_uuids(before.substr(0, before.size() - 2) + "\t" + kBusItem + "\n)\n"));

  fs::path with_symbol = put(lib_symbols() + placed("Device:R", nullptr, "100", "R1", "sym-r1"), "sym.kicad_sch");
  before = read_all(with_symbol);
  // Segment 0 is slanted and segment 1 lacks its second point; the two good ones are still added.
  // Those two are identical, which shows that duplicates are not merged. Errors count segments
  // from zero.
  json batch = body(sch_bus::read_batch_add_bus, sch_bus::batch_add_bus, {{"schematic", with_symbol.string()},
                                    {"buses", json::array({{{"x1", 0}, {"y1", 0}, {"x2", 5}, {"y2", 5}},
                                                           {{"x1", 0}, {"y1", 0}},
                                                           {{"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 10}},
                                                           {{"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 10}}})}});
  EXPECT_EQ(batch["added_count"], 2);
  EXPECT_EQ(batch["errors"], json::array({"Segment 0: must be horizontal or vertical", "Segment 1: needs x1, y1, x2, y2"}));
  after = read_all(with_symbol);
  EXPECT_EQ(inserted(before, after), "\t" + kBusItem + "\n\t" + kBusItem + "\n");
  // The search text includes the lib_id line, so it skips the symbols inside lib_symbols and finds
  // the first placed one. Text ahead of the insert is unchanged, so an offset in the old file can
  // be compared with one in the new.
  EXPECT_EQ(after.find("\n\t(bus\n") + 1, before.find("\t(symbol\n\t\t(lib_id"));
  // A UUID holds four hyphens and the rest of a bus element has none, so two inserts add eight.
  EXPECT_EQ(std::count(after.begin(), after.end(), '-') - std::count(before.begin(), before.end(), '-'), 8)
      << "two distinct fresh UUIDs";

  // A difference of 0.02 survives the rounding, unlike the 0.00004 above, so this segment is
  // refused. The answer is plain text, not a JSON error.
  CallToolResult slanted = tools_->call("add_bus", {{"schematic", empty.string()}, {"x1", 0}, {"y1", 0}, {"x2", 0.02}, {"y2", 5}});
  EXPECT_TRUE(slanted.is_error);
  EXPECT_EQ(*slanted.first_text(), "Bus segment must be horizontal or vertical");
}

TEST_F(Bus, EntrySidesAndNotes) {
  struct Case {
    const char* name;
    std::string buses;
    double x, y;
    const char* direction;
    json wire_side, bus_side;
    const char* note;
  };
  // Passes through (102.54, 52.54), the bus end of the entry, and misses (100, 50). The vertical
  // bus below does the reverse, so using both makes the two ends touch.
  const std::string horizontal = "\t(bus\n\t\t(pts\n\t\t\t(xy 90 52.54) (xy 120 52.54)\n\t\t)\n\t\t(uuid \"b1\")\n\t)\n";
  const std::string through_w = "\t(bus\n\t\t(pts\n\t\t\t(xy 100 0) (xy 100 100)\n\t\t)\n\t\t(uuid \"b2\")\n\t)\n";
  const json w = {{"x", 100}, {"y", 50}};
  const json b = {{"x", 102.54}, {"y", 52.54}};
  // The first two cases describe the same diagonal from opposite ends: (102.54, 52.54) going
  // up_left reaches (100, 50). The reported sides must agree, because the bus decides them and not
  // the order of the ends. When both ends or neither touch a bus, the given point is taken as the
  // wire side and a note says so.
  const std::vector<Case> cases = {
      {"bus side on a bus", horizontal, 100, 50, "down_right", w, b, nullptr},
      {"given from the bus side", horizontal, 102.54, 52.54, "up_left", w, b, nullptr},
      {"both ends", horizontal + through_w, 100, 50, "down_right", w, b,
       "both ends of this entry touch a bus; sides are reported from the documented convention (x/y = wire side)"},
      {"no bus", "", 100, 50, "down_right", w, b,
       "no bus touches this entry; sides are reported from the documented convention (x/y = wire side)"},
  };
  for (const auto& c : cases) {
    // The index of the case goes into the file name, so each case has its own sheet.
    fs::path file = put(c.buses, std::string("entry-") + std::to_string(&c - cases.data()) + ".kicad_sch");
    const std::string before = read_all(file);
    json r = tools_->ok("add_bus_entry", {{"schematic", file.string()}, {"x", c.x}, {"y", c.y}, {"direction", c.direction}});
    EXPECT_EQ(r["wire_side"], c.wire_side) << c.name;
    EXPECT_EQ(r["bus_side"], c.bus_side) << c.name;
    if (c.note) {
      EXPECT_EQ(r["note"], c.note) << c.name;
    } else {
      EXPECT_FALSE(r.contains("note")) << c.name;
    }
    // The file holds the entry as asked, whatever the report says.
    const std::string size = std::string(c.direction) == "up_left" ? "-2.54 -2.54" : "2.54 2.54";
    // A stream prints 100 as "100" and 102.54 as "102.54", as the file does; std::to_string would
    // pad them with zeros.
    std::ostringstream at;
    at << "(at " << c.x << " " << c.y << ")";
    EXPECT_EQ(inserted(before, read_all(file)), "\t(bus_entry\n\t\t" + at.str() + "\n\t\t(size " + size +
                                                    ")\n\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n"
                                                    "\t\t(uuid \"U\")\n\t)\n")
        << c.name;
  }
  fs::path file = put("", "bad-direction.kicad_sch");
  // Directions are case-sensitive: this one differs from down_right only in its capitals.
  CallToolResult bad = tools_->call("add_bus_entry", {{"schematic", file.string()}, {"x", 1}, {"y", 1}, {"direction", "Down_Right"}});
  EXPECT_TRUE(bad.is_error);
}

// A stub that would run through another pin, or onto another fan-out of the
// call, would short them: that pin is refused and the others go ahead.
TEST_F(Bus, FanOutRefusesAStubThatWouldJoinAnotherNet) {
  fs::path file = put(lib_symbols() + placed("Device:R", nullptr, "100", "R1", "sym-r1"));
  json r = body(sch_bus::read_connect_pins_to_bus, sch_bus::connect_pins_to_bus,
                {{"schematic", file.string()},
                 {"bus_y", 60},
                 {"connections", json::array({{{"reference", "R1"}, {"pin_number", "1"}, {"net", "D0"}},
                                              {{"reference", "R1"}, {"pin_number", "2"}, {"net", "D1"}}})}});
  // With the bus at y = 60, stubs end 2.54 short of it, at 57.46. Pin 1 starts at 46.19 and would
  // cross pin 2 at 53.81, while pin 2 runs from 53.81 to 57.46 with nothing in its way.
  EXPECT_EQ(r["connected_count"], 1);
  EXPECT_EQ(r["connected"][0]["pin"], "2");
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0],
            "Pin 1 of 'R1' not connected: its stub from (100, 46.19) to (100, 57.46) would also join pin R1.2 at "
            "(100, 53.81). Lay the pins along the bus (a row of pins onto a horizontal bus, a column onto a vertical "
            "one), or give the pin its own net label with connect_to_net.");

  // Within the call: two pins on one line across the bus, each free of the
  // sheet, share the stub line.
  fs::path two = put(lib_symbols() + placed("Device:R", nullptr, "100", "R1", "sym-r1"), "two.kicad_sch");
  // The call names pin 2 twice with different nets, so both stubs would cover the same line. The
  // first connection is kept, and the error for the second names the fan-out of D1 that it would
  // join.
  json both = body(sch_bus::read_connect_pins_to_bus, sch_bus::connect_pins_to_bus,
                   {{"schematic", two.string()},
                    {"bus_y", 60},
                    {"connections", json::array({{{"reference", "R1"}, {"pin_number", "2"}, {"net", "D1"}},
                                                 {{"reference", "R1"}, {"pin_number", "2"}, {"net", "D2"}}})}});
  EXPECT_EQ(both["connected_count"], 1);
  ASSERT_EQ(both["errors"].size(), 1u);
  EXPECT_NE(both["errors"][0].get<std::string>().find("the fan-out of D1 from (100, 53.81) to (100, 57.46)"),
            std::string::npos)
      << both["errors"][0];
}

TEST_F(Bus, FanOutFindsThePinThroughLibName) {
  fs::path file = put(lib_symbols() + placed("Device:R", nullptr, "100", "R1", "sym-r1") +
                      placed("Device:R", "R_Alt", "150", "R2", "sym-r2"));
  const std::string before = read_all(file);
  // The list mixes two good connections with an unknown reference and an incomplete entry, so it
  // also shows that a bad item does not stop the others.
  json r = body(sch_bus::read_connect_pins_to_bus, sch_bus::connect_pins_to_bus,
              {{"schematic", file.string()},
               {"bus_y", 60},
               {"connections", json::array({{{"reference", "R1"}, {"pin_number", "2"}, {"net", "D0"}},
                                            {{"reference", "R2"}, {"pin_number", "1"}, {"net", "D\"1"}},
                                            {{"reference", "R9"}, {"pin_number", "1"}, {"net", "D2"}},
                                            {{"reference", "R1"}}})}});
  EXPECT_EQ(r["connected_count"], 2);
  EXPECT_EQ(r["errors"], json::array({"Pin 1 of 'R9' not found", "Each connection needs reference, pin_number and net"}));
  EXPECT_EQ(r["connected"][0]["pin_at"], json::parse(R"({"x":100,"y":53.81})"));
  EXPECT_EQ(r["connected"][0]["entry_at"], json::parse(R"({"x":100,"y":57.46})"));
  // R2 sits at (150, 50) and its R_Alt pin is offset by (5.08, 0), giving (155.08, 50). The
  // Device:R pin would have given (150, 46.19).
  EXPECT_EQ(r["connected"][1]["pin_at"], json::parse(R"({"x":155.08,"y":50})"));
  // The answer carries the net name as given; in the file its quote is escaped with a backslash,
  // as the label expected below shows.
  EXPECT_EQ(r["connected"][1]["net"], "D\"1");
  const auto wire = [](const char* from, const char* to) {
    return std::string("\t(wire\n\t\t(pts\n\t\t\t(xy ") + from + ") (xy " + to +
           ")\n\t\t)\n\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n\t\t(uuid \"U\")\n\t)\n";
  };
  const auto entry = [](const char* at) {
    return std::string("\t(bus_entry\n\t\t(at ") + at +
           ")\n\t\t(size 2.54 2.54)\n\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n\t\t(uuid \"U\")\n\t)\n";
  };
  const auto label = [](const char* text, const char* at) {
    return std::string("\t(label \"") + text + "\"\n\t\t(at " + at +
           " 90)\n\t\t(fields_autoplaced yes)\n\t\t(effects\n\t\t\t(font\n\t\t\t\t(size 1.27 1.27)\n\t\t\t)\n"
           "\t\t\t(justify left bottom)\n\t\t)\n\t\t(uuid \"U\")\n\t)\n";
  };
  // Each connection writes its wire, its bus entry and its label together, in the order of the
  // request, and refused ones leave nothing behind. The entry starts where the stub ends, and its
  // size of 2.54 takes it from 57.46 to the bus at 60. The label sits on the pin end of the wire.
  EXPECT_EQ(inserted(before, read_all(file)), wire("100 53.81", "100 57.46") + entry("100 57.46") +
                                                  label("D0", "100 53.81") + wire("155.08 50", "155.08 57.46") +
                                                  entry("155.08 57.46") + label("D\\\"1", "155.08 50"));

  CallToolResult both = tools_->call("connect_pins_to_bus", {{"schematic", file.string()}, {"bus_y", 1}, {"bus_x", 1},
                                                     {"connections", json::array()}});
  EXPECT_EQ(*both.first_text(), "Give exactly one of 'bus_y' (horizontal bus) or 'bus_x' (vertical bus)");
}

TEST_F(Bus, EmptyBatchUnderAKiCadLockIsAConflict) {
  fs::path file = put("");
  const std::string before = read_all(file);
  auto lock = sexp::kicad_lock_path(file);
  ASSERT_TRUE(lock);
  // The lock must exist before the call. It is written next to no tool state, straight to the path
  // the library derives from the schematic.
  std::ofstream(*lock, std::ios::binary) << "{\"hostname\":\"bench\",\"username\":\"eng\"}";
  // The batch is empty and would change nothing, yet the lock must still be reported as a
  // conflict.
  CallToolResult r = tools_->call("batch_add_bus", {{"schematic", file.string()}, {"buses", json::array()}});
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(json::parse(*r.first_text())["error"]["kind"], "conflict");
  EXPECT_EQ(read_all(file), before);
  fs::remove(*lock);
  // The same call succeeds once the lock is gone, so the lock alone caused the conflict. An empty
  // batch is a valid request that leaves the file's bytes as they were.
  json unlocked = tools_->ok("batch_add_bus", {{"schematic", file.string()}, {"buses", json::array()}});
  EXPECT_EQ(unlocked, json::parse(R"({"added":[],"added_count":0,"errors":[]})"));
  EXPECT_EQ(read_all(file), before);
}

}  // namespace

// Items the tools insert into a sheet's text, judged by KiCad's loader and by
// a diff: on a KiCad 9 sheet (tabs) and a KiCad 6 one (two spaces, blank
// lines between items), every tool that adds a wire, a bus, a bus entry, a
// text, a stub or a label leaves each line of the file as it was and adds
// whole lines of its own, in the file's indentation, and KiCad loads the
// result.
#include <gtest/gtest.h>

#include <sstream>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines `after` adds to `before` where it keeps every line of `before`
// and adds one block of lines; none when it changes or drops a line, or adds
// in several places.
std::optional<std::vector<std::string>> added_block(const std::string& before, const std::string& after) {
  const std::vector<std::string> a = lines_of(before), b = lines_of(after);
  if (b.size() < a.size()) return std::nullopt;
  std::size_t head = 0;
  while (head < a.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  if (head + tail != a.size()) return std::nullopt;
  return std::vector<std::string>(b.begin() + static_cast<std::ptrdiff_t>(head),
                                  b.end() - static_cast<std::ptrdiff_t>(tail));
}

class InsertedItems : public kicad_tools::FixtureCopies {};

TEST_P(InsertedItems, GoOnLinesOfTheirOwnInTheFilesIndentation) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_wiring", "sch_batch", "sch_bus"});
  struct Sheet {
    const char* folder;  // under fixtures/
    const char* file;
    const char* unit;    // the file's indentation of a top-level item
    const char* free_pin_reference;
    const char* free_pin_number;
  };
  const std::vector<Sheet> sheets = {
      {"no_connect_pins/kicad9", "nc.kicad_sch", "\t", "R7", "2"},
      {"net_naming/empty_pin_numbers_v6", "empty6.kicad_sch", "  ", "R1", "1"},
  };
  struct Case {
    const char* tool;
    json args;
  };
  for (const Sheet& s : sheets) {
    const std::vector<Case> cases = {
        {"add_schematic_connection", {{"x1", 200}, {"y1", 20.32}, {"x2", 220.98}, {"y2", 20.32}}},
        {"add_bus", {{"x1", 200}, {"y1", 30.48}, {"x2", 220.98}, {"y2", 30.48}}},
        {"add_bus_entry", {{"x", 200}, {"y", 40.64}, {"direction", "down_right"}}},
        {"add_schematic_text", {{"text", "a note"}, {"x", 200}, {"y", 50.8}}},
        {"connect_passthrough", {{"net_name", "PT"}, {"x", 200}, {"y", 60.96}, {"direction", "right"}}},
        {"batch_connect_to_net",
         {{"net_name", "BN"}, {"pins", {{{"reference", s.free_pin_reference}, {"pin_number", s.free_pin_number}}}}}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tool) + " on " + s.file + " in " + kit::name_of(kicad.version));
      const fs::path sch = copy(fs::path(TOLVANE_TEST_FIXTURES) / s.folder, std::string(c.tool) + "-" + s.file) / s.file;
      const std::string before = kicad_tools::read_bytes(sch);
      json args = c.args;
      args["schematic"] = sch.string();
      rig.ok(c.tool, args);
      const std::string after = kicad_tools::read_bytes(sch);
      const auto added = added_block(before, after);
      ASSERT_TRUE(added) << "lines of the file changed:\n" << after;
      ASSERT_FALSE(added->empty());
      const std::string unit = s.unit;
      for (const std::string& line : *added) EXPECT_TRUE(line.starts_with(unit)) << "[" << line << "]";
      EXPECT_TRUE(added->front().starts_with(unit + "(")) << added->front();
      EXPECT_EQ(added->back(), unit + ")");
      EXPECT_EQ(kit::load_problem(kicad, sch), std::nullopt);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, InsertedItems, TOLVANE_KICAD_VERSIONS);

}  // namespace

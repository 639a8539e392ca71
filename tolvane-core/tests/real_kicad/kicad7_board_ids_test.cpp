// The ids of a KiCad 7 board's items, written (tstamp <uuid>) where KiCad 8
// on writes (uuid "<uuid>"), judged by what pcbnew 9 and 10 give each item:
// the saved-board readers answer pcbnew's ids, and the saved-board edits that
// take an id find the item by it, so that KiCad then no longer holds it while
// the file keeps its version and its own id token.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "../../src/tools/editor_navigation/navigation_tools.hpp"
#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;
namespace nav = tolvane::core::editor_navigation;

const fs::path kFixture = fs::path(TOLVANE_TEST_FIXTURES) / ".." / ".." / ".." / "tolvane-sexp" / "tests" / "fixtures" /
                          "kicad7-pcb-20221018" / "kicad7.kicad_pcb";

// Every id pcbnew holds, by the kind of item.
json pcbnew_ids(const kit::Kicad& kicad, const fs::path& board) {
  auto held = kit::board_query(kicad, board, R"(
out['version'] = board.GetFileFormatVersionAtLoad()
out['footprints'] = {f.GetReference(): f.m_Uuid.AsString() for f in board.GetFootprints()}
out['zones'] = sorted(z.m_Uuid.AsString() for z in board.Zones())
out['graphics'] = sorted(d.m_Uuid.AsString() for d in board.GetDrawings())
out['tracks'] = sorted(t.m_Uuid.AsString() for t in board.GetTracks())
out['pads'] = sorted(p.m_Uuid.AsString() for f in board.GetFootprints() for p in f.Pads())
)");
  EXPECT_TRUE(held) << (held ? std::string() : held.error());
  return held ? *held : json::object();
}

std::vector<std::string> sorted_ids(const json& rows) {
  std::vector<std::string> out;
  for (const json& row : rows) out.push_back(row.value("uuid", std::string()));
  std::sort(out.begin(), out.end());
  return out;
}

class Kicad7BoardIds : public ::testing::TestWithParam<kit::Version> {
 protected:
  fs::path copy() {
    const fs::path folder = dir_.path() / "kicad7";
    fs::create_directories(folder);
    const fs::path to = folder / kFixture.filename();
    fs::copy_file(kFixture, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(folder / "kicad7.kicad_pro") << "{}\n";
    return to;
  }
  tolvane::test::TempDir dir_;
};

TEST_P(Kicad7BoardIds, ReadersAnswerPcbnewsIds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"pcb_board"});
  const fs::path board = copy();
  const json want = pcbnew_ids(kicad, board);
  ASSERT_EQ(want["zones"].size(), 1u);
  ASSERT_EQ(want["graphics"].size(), 2u);
  const std::string path = board.string();
  const std::string before = kicad_tools::read_bytes(board);

  // A dry run lists what the filter matches, by id, and writes nothing.
  const json zones = rig.ok("delete_zones", {{"board", path}, {"layer", "B.Cu"}, {"dry_run", true}});
  EXPECT_EQ(zones["source"], "file");
  EXPECT_EQ(json(sorted_ids(zones["zones"])), want["zones"]) << zones.dump();
  std::vector<std::string> graphics;
  for (const char* layer : {"Edge.Cuts", "F.SilkS"}) {
    const json listed = rig.ok("delete_graphics", {{"board", path}, {"layer", layer}, {"dry_run", true}});
    for (const std::string& id : sorted_ids(listed["graphics"])) graphics.push_back(id);
  }
  std::sort(graphics.begin(), graphics.end());
  EXPECT_EQ(json(graphics), want["graphics"]);
  EXPECT_EQ(kicad_tools::read_bytes(board), before);

  // The navigation resolver finds every item pcbnew holds by pcbnew's id.
  nav::NavigationTargetRequest base;
  base.project = {"kicad7", board.parent_path().string()};
  base.document_path = path;
  base.editor = tolvane::ipc::IpcEditorKind::pcb;
  std::vector<std::string> all;
  for (const char* kind : {"zones", "graphics", "tracks", "pads"})
    for (const json& id : want[kind]) all.push_back(id);
  for (const auto& [reference, id] : want["footprints"].items()) {
    all.push_back(id);
    nav::NavigationTargetRequest by_reference = base;
    by_reference.human_reference = reference;
    auto named = nav::resolve_saved_target(by_reference);
    ASSERT_TRUE(named) << reference << ": " << named.error().text();
    EXPECT_EQ(named->object.kiid, id.get<std::string>()) << reference;
  }
  for (const std::string& id : all) {
    nav::NavigationTargetRequest by_kiid = base;
    by_kiid.object_kiid = id;
    auto found = nav::resolve_saved_target(by_kiid);
    EXPECT_TRUE(found) << id << ": " << (found ? std::string() : found.error().text());
  }
}

// Each saved edit that takes an id, given pcbnew's id of one item: KiCad then
// holds every other item and not that one; the version and the tstamp token
// stay, and no (uuid …) clause is written into the KiCad 7 file.
TEST_P(Kicad7BoardIds, EditsByIdFindTheItem) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"pcb_board"});
  struct Case {
    const char* tool;
    const char* kind;  // in pcbnew_ids
    const char* id;
  };
  const Case cases[] = {
      {"delete_zones", "zones", "5d6e7f80-91a2-4b3c-8dae-bfc0d1e2f304"},
      {"delete_graphics", "graphics", "e6f70819-2a3b-44c5-9637-48596a7b8c9d"},
      {"delete_graphics", "graphics", "f708192a-3b4c-45d6-a748-596a7b8c9dae"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.id + " in " + kit::name_of(kicad.version));
    const fs::path board = copy();
    const json before = pcbnew_ids(kicad, board);
    ASSERT_TRUE(std::find(before[c.kind].begin(), before[c.kind].end(), json(c.id)) != before[c.kind].end());

    const json done = rig.ok(c.tool, {{"board", board.string()}, {"uuids", json::array({c.id})}});
    EXPECT_EQ(done["deleted"], 1) << done.dump();

    const std::string text = kicad_tools::read_bytes(board);
    EXPECT_EQ(text.rfind("(kicad_pcb (version 20221018)", 0), 0u);
    EXPECT_EQ(text.find("(uuid"), std::string::npos);
    EXPECT_EQ(text.find(c.id), std::string::npos);
    EXPECT_EQ(kit::load_problem(kicad, board), std::nullopt);

    json want = before;
    json kept = json::array();
    for (const json& id : before[c.kind])
      if (id != c.id) kept.push_back(id);
    want[c.kind] = kept;
    EXPECT_EQ(pcbnew_ids(kicad, board), want);
  }
}

// A new item in the KiCad 7 board takes the file's own token, (tstamp …);
// pcbnew then holds it under the id written, and the deletion of that id
// leaves the file byte for byte as it was.
TEST_P(Kicad7BoardIds, NewItemsTakeTheTstampTokenAndGoByTheirIds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"pcb_board"});
  struct Case {
    const char* tool;
    json args;
    const char* kind;    // in pcbnew_ids
    const char* delete_tool;
  };
  const json square = json::array({{{"x", 92}, {"y", 92}}, {{"x", 98}, {"y", 92}}, {{"x", 98}, {"y", 98}},
                                    {{"x", 92}, {"y", 98}}});
  const std::vector<Case> cases = {
      {"add_zone", {{"net_name", "SIG"}, {"layer", "F.Cu"}, {"points", square}}, "zones", "delete_zones"},
      {"add_board_text", {{"text", "REV B"}, {"x", 100}, {"y", 108}}, "graphics", "delete_graphics"},
      {"add_board_outline", {{"x1", 80}, {"y1", 80}, {"x2", 140}, {"y2", 120}}, "graphics", "delete_graphics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " in " + kit::name_of(kicad.version));
    const fs::path board = copy();
    const std::string path = board.string();
    const std::string before_bytes = kicad_tools::read_bytes(board);
    const json before = pcbnew_ids(kicad, board);

    json args = c.args;
    args["board"] = path;
    rig.ok(c.tool, args);
    const std::string text = kicad_tools::read_bytes(board);
    EXPECT_EQ(text.rfind("(kicad_pcb (version 20221018)", 0), 0u);
    EXPECT_EQ(text.find("(uuid"), std::string::npos) << text.substr(before_bytes.size() > 200 ? before_bytes.size() - 200 : 0);
    EXPECT_EQ(kit::load_problem(kicad, board), std::nullopt);

    const json after = pcbnew_ids(kicad, board);
    const std::set<std::string> old_ids(before[c.kind].begin(), before[c.kind].end());
    json added = json::array();
    for (const json& id : after[c.kind])
      if (!old_ids.contains(id.get<std::string>())) {
        added.push_back(id);
        EXPECT_NE(text.find("(tstamp " + id.get<std::string>() + ")"), std::string::npos) << id;
      }
    ASSERT_FALSE(added.empty()) << after.dump();

    const json done = rig.ok(c.delete_tool, {{"board", path}, {"uuids", added}});
    EXPECT_EQ(done["deleted"], added.size()) << done.dump();
    EXPECT_EQ(kicad_tools::read_bytes(board), before_bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, Kicad7BoardIds, TOLVANE_KICAD_VERSIONS);

}  // namespace

// The ids of a KiCad 4 or 5 board's items, which carry (tstamp …) instead
// of uuids: the saved-structure resolver behind the editor navigation tools
// answers the id pcbnew 9 and 10 give each such item, and finds the item by
// that id, so an id tolvane answers names the item KiCad holds.
#include <gtest/gtest.h>

#include <fstream>

#include "../../src/tools/editor_navigation/navigation_tools.hpp"
#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;
namespace nav = tolvane::core::editor_navigation;

const fs::path kOlderBoards =
    fs::path(TOLVANE_TEST_FIXTURES) / ".." / ".." / ".." / "tolvane-sexp" / "tests" / "fixtures";

const char* const kBoards[] = {"kicad4-pcb-4/kicad4.kicad_pcb", "kicad5-pcb-20171130/kicad5.kicad_pcb"};

class OldBoardIds : public ::testing::TestWithParam<kit::Version> {
 protected:
  tolvane::test::TempDir dir_;
};

TEST_P(OldBoardIds, TheResolverAnswersAndFindsKicadsIds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  for (const char* file : kBoards) {
    SCOPED_TRACE(std::string(file) + " in " + kit::name_of(kicad.version));
    const fs::path from = kOlderBoards / file;
    const std::string stem = from.stem().string();
    const fs::path folder = dir_.path() / stem;
    fs::create_directories(folder);
    const fs::path board = folder / from.filename();
    fs::copy_file(from, board, fs::copy_options::overwrite_existing);
    std::ofstream(folder / (stem + ".kicad_pro")) << "{}\n";

    // Every item whose id KiCad derives from the file (the others get a new
    // random id at each load, which no saved file can name).
    auto held = kit::board_query(kicad, board, R"(
derived = lambda item: item.m_Uuid.AsString().startswith('00000000-0000-0000-0000-')
out['footprints'] = {f.GetReference(): f.m_Uuid.AsString() for f in board.GetFootprints()}
out['items'] = [i.m_Uuid.AsString() for i in list(board.GetDrawings()) + list(board.Zones()) + list(board.GetTracks()) if derived(i)]
for f in board.GetFootprints():
    out['items'] += [i.m_Uuid.AsString() for i in list(f.Pads()) + list(f.GraphicalItems()) if derived(i)]
)");
    ASSERT_TRUE(held) << held.error();
    ASSERT_FALSE((*held)["footprints"].empty());

    nav::NavigationTargetRequest base;
    base.project = {stem, folder.string()};
    base.document_path = board.string();
    base.editor = tolvane::ipc::IpcEditorKind::pcb;
    for (const auto& [reference, kiid] : (*held)["footprints"].items()) {
      nav::NavigationTargetRequest by_reference = base;
      by_reference.human_reference = reference;
      auto named = nav::resolve_saved_target(by_reference);
      ASSERT_TRUE(named) << reference << ": " << named.error().text();
      EXPECT_EQ(named->object.kiid, kiid.get<std::string>()) << reference;
      EXPECT_EQ(named->object.object_type, "pcb_footprint");

      nav::NavigationTargetRequest by_kiid = base;
      by_kiid.object_kiid = kiid.get<std::string>();
      auto found = nav::resolve_saved_target(by_kiid);
      ASSERT_TRUE(found) << kiid << ": " << found.error().text();
      EXPECT_EQ(found->object.human_reference, std::optional<std::string>(reference));
    }
    for (const json& kiid : (*held)["items"]) {
      nav::NavigationTargetRequest by_kiid = base;
      by_kiid.object_kiid = kiid.get<std::string>();
      auto found = nav::resolve_saved_target(by_kiid);
      EXPECT_TRUE(found) << kiid << ": " << (found ? std::string() : found.error().text());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, OldBoardIds, TOLVANE_KICAD_VERSIONS);

}  // namespace

// The hierarchy walk, the private copy of a design and the kicad-cli runs.
#include "plotwick/sheets.hpp"

#include <atomic>

#include "plotwick_support.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_sexp/lock.hpp"

using namespace pw_test;
using namespace tolvane::plotwick;

namespace {

std::vector<std::pair<std::string, std::uint32_t>> names_and_depths(const std::vector<SheetEntry>& sheets) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& s : sheets) out.emplace_back(s.name, s.depth);
  return out;
}

class Sheets : public ::testing::Test {
 protected:
  ViewerEnvironment env_;
  tolvane::test::TempDir design_{"plotwick-design"};
  fs::path top() { return design_ / "top.kicad_sch"; }
};

}  // namespace

TEST_F(Sheets, WalkListsEachSheetBeforeItsChildrenInFileOrder) {
  write_sheet(top(), {{"a", "a.kicad_sch"}, {"gone", "missing.kicad_sch"}, {"b", "b.kicad_sch"}, {"a again", "a.kicad_sch"}});
  write_sheet(design_ / "a.kicad_sch", {{"c", "c.kicad_sch"}});
  write_sheet(design_ / "c.kicad_sch", {});
  write_text(design_ / "b.kicad_sch", "(kicad_sch (sheet");  // does not parse: listed, no children
  auto sheets = walk_sheet_tree(top());
  EXPECT_EQ(names_and_depths(sheets), (std::vector<std::pair<std::string, std::uint32_t>>{
                                          {"top", 0}, {"a", 1}, {"c", 2}, {"b", 1}, {"a again", 1}, {"c", 2}}));
  EXPECT_EQ(sheets[0].file, top().string());
  EXPECT_EQ(sheets[1].file, (design_ / "a.kicad_sch").string());
  EXPECT_EQ(sheets[4].file, sheets[1].file);  // one file used twice: same text
  // Each instance has its own sheet path, as KiCad's title block writes it.
  std::vector<std::string> paths;
  for (const auto& s : sheets) paths.push_back(s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/a/", "/a/c/", "/b/", "/a again/", "/a again/c/"}));
  EXPECT_EQ(sheet_list_json({sheets[1]}).dump(),
            "[{\"name\":\"a\",\"file\":\"" + sheets[1].file + "\",\"depth\":1,\"path\":\"/a/\"}]");
}

TEST_F(Sheets, WalkStopsBelowDepthTwentyAndAtASheetThatIncludesItself) {
  for (int i = 0; i < 25; ++i)
    write_sheet(design_ / ("s" + std::to_string(i) + ".kicad_sch"),
                {{"level " + std::to_string(i + 1), "s" + std::to_string(i + 1) + ".kicad_sch"}});
  auto chain = walk_sheet_tree(design_ / "s0.kicad_sch");
  ASSERT_EQ(chain.size(), 21u);
  EXPECT_EQ(chain.back().depth, 20u);
  EXPECT_EQ(chain.back().name, "level 20");

  // The root includes itself under another spelling, and a child includes
  // the root again: the root is listed once.
  write_sheet(top(), {{"self", "./top.kicad_sch"}, {"child", "child.kicad_sch"}});
  write_sheet(design_ / "child.kicad_sch", {{"back", "top.kicad_sch"}});
  EXPECT_EQ(names_and_depths(walk_sheet_tree(top())),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"top", 0}, {"child", 1}}));
}

TEST_F(Sheets, StagingKeepsEverySheetAtItsPlaceAndRendersEscapesInPlace) {
  const fs::path project = design_ / "p" / "q";
  write_sheet(project / "top.kicad_sch",
              {{"a", "sub/a.kicad_sch"}, {"x", "../lib/x.kicad_sch"}, {"far", "../../far.kicad_sch"}});
  write_sheet(project / "sub" / "a.kicad_sch", {});
  write_sheet(design_ / "p" / "lib" / "x.kicad_sch", {});
  write_sheet(design_ / "far.kicad_sch", {});
  write_text(project / "top.kicad_pro", "{}\n");
  auto sheets = walk_sheet_tree(project / "top.kicad_sch");
  ASSERT_EQ(sheets.size(), 4u);
  EXPECT_EQ(sheets[1].file, (project / "sub/a.kicad_sch").string());

  tolvane::test::TempDir batch;
  auto paths = stage_design_copy(project / "top.kicad_sch", sheets, batch / "src");
  EXPECT_EQ(paths[sheets[0].file], batch / "src" / "top.kicad_sch");
  EXPECT_EQ(paths[sheets[1].file], batch / "src" / "sub" / "a.kicad_sch");
  EXPECT_EQ(paths[sheets[2].file], batch / "lib" / "x.kicad_sch");  // beside src, inside the batch
  EXPECT_EQ(paths[sheets[3].file], fs::path(sheets[3].file));       // would leave the batch: read in place
  EXPECT_EQ(read_text(batch / "src" / "sub" / "a.kicad_sch"), read_text(project / "sub" / "a.kicad_sch"));
  EXPECT_EQ(read_text(batch / "src" / "top.kicad_pro"), "{}\n");
  EXPECT_FALSE(fs::exists(batch.path().parent_path() / "far.kicad_sch"));
}

TEST_F(Sheets, StagingHoldsEveryLockBeforeItReadsAnySheet) {
  // A multi-file write by tolvane holds the exclusive locks of all its files
  // until all are written: the copy must wait for all, never take the first
  // file's old text and the second's new one.
  write_sheet(top(), {{"a", "a.kicad_sch"}}, "old");
  write_sheet(design_ / "a.kicad_sch", {}, "old");
  auto sheets = walk_sheet_tree(top());
  auto writer = tolvane::sexp::open_document_lock(top());
  ASSERT_TRUE(writer && writer->lock_exclusive());  // top.kicad_sch sorts after a.kicad_sch

  tolvane::test::TempDir batch;
  std::atomic<bool> done = false;
  std::thread copy([&] {
    stage_design_copy(top(), sheets, batch / "src");
    done = true;
  });
  // The copy holds a.kicad_sch's shared lock while it waits for top's.
  EXPECT_TRUE(eventually([&] {
    auto probe = tolvane::sexp::open_document_lock(design_ / "a.kicad_sch");
    return probe && !probe->file().try_lock(true);
  }));
  write_sheet(top(), {{"a", "a.kicad_sch"}}, "new");
  write_sheet(design_ / "a.kicad_sch", {}, "new");
  EXPECT_FALSE(done.load());
  writer = tolvane::sexp::DocumentLock();  // the write is complete
  copy.join();
  EXPECT_EQ(read_text(batch / "src" / "top.kicad_sch"), read_text(top()));
  EXPECT_EQ(read_text(batch / "src" / "a.kicad_sch"), read_text(design_ / "a.kicad_sch"));
}

// A sheet file placed twice is two pages, each drawn by KiCad with its own
// instance's references: one run of the whole design, named by sheet path.
TEST_F(Sheets, RenderingDrawsEveryInstanceInOneRunOfThePrivateCopy) {
  Scenario scenario;
  write_sheet(top(), {{"a", "a.kicad_sch"}, {"a twice", "a.kicad_sch"}});
  write_sheet(design_ / "a.kicad_sch", {});
  auto sheets = walk_sheet_tree(top());
  const std::uint64_t n = next_batch_number_for_testing();
  RenderBatch batch = render_all_sheets(standin(), top(), sheets, std::nullopt);
  EXPECT_TRUE(batch.errors.empty());
  ASSERT_EQ(batch.svgs.size(), 3u);
  EXPECT_NE(batch.svgs["/"].find(file_marker(top())), std::string::npos);
  for (const std::string page : {"/a/", "/a twice/"}) {
    EXPECT_NE(batch.svgs[page].find(file_marker(design_ / "a.kicad_sch")), std::string::npos) << page;
    EXPECT_NE(batch.svgs[page].find("data-sheet-path=\"" + page + "\""), std::string::npos) << page;
  }
  EXPECT_EQ(page_file_name(top(), sheets[2]), "top-a twice.svg");
  EXPECT_EQ(page_file_name(top(), SheetEntry{"c", "c.kicad_sch", 2, "/a/c/"}), "top-a-c.svg");

  ASSERT_EQ(scenario.runs().size(), 1u);
  const fs::path batch_dir = viewer_temp_dir() / ("batch-" + std::to_string(n));
  EXPECT_EQ(scenario.runs()[0], (std::vector<std::string>{"sch", "export", "svg", "--output", (batch_dir / "out").string(),
                                                          (batch_dir / "src" / "top.kicad_sch").string()}));

  // A filter keeps the pages of its files; a second run takes the next
  // folder; both are gone after their runs.
  RenderBatch only_a = render_all_sheets(standin(), top(), sheets, std::set<std::string>{sheets[1].file});
  EXPECT_EQ(only_a.svgs.size(), 2u);
  EXPECT_TRUE(only_a.svgs.contains("/a/") && only_a.svgs.contains("/a twice/"));
  EXPECT_EQ(scenario.runs()[1][4], (viewer_temp_dir() / ("batch-" + std::to_string(n + 1)) / "out").string());
  EXPECT_FALSE(fs::exists(batch_dir));
  EXPECT_FALSE(fs::exists(viewer_temp_dir() / ("batch-" + std::to_string(n + 1))));
  EXPECT_TRUE(fs::is_empty(viewer_temp_dir()));

  // An empty filter: no run, no folder, no number taken.
  EXPECT_TRUE(render_all_sheets(standin(), top(), sheets, std::set<std::string>{}).svgs.empty());
  EXPECT_EQ(next_batch_number_for_testing(), n + 2);
  EXPECT_EQ(scenario.runs().size(), 2u);
}

TEST_F(Sheets, FailedRunsReportTheSheetNameAndKicadCliText) {
  write_sheet(top(), {});
  auto sheets = walk_sheet_tree(top());
  struct Case {
    const char* what;
    nlohmann::json scenario;
    std::string svg_marker;  // empty: an error is expected
    std::string error;
  };
  const std::string marker_of_top = file_marker(top());
  write_text(design_ / "not-text.svg", "<svg>\xff\xfe</svg>");
  // A failure names the KiCad that ran.
  const std::string ran = "top: " + ran_text();
  const std::vector<Case> cases{
      {"failure without a picture", {{"exit_code", 1}, {"output", "missing"}, {"stderr", "Error: no\n  more\n"}},
       "", ran + "Error: no\n  more\n"},
      {"failure after drawing", {{"exit_code", 1}, {"stderr", "warning\n"}}, marker_of_top, ""},
      {"failure with an empty picture", {{"exit_code", 1}, {"output", "empty"}}, "", ran},
      {"success without a picture", {{"output", "missing"}}, "",
       "top: Failed to read SVG: No such file or directory (os error 2)"},
      {"picture that is not text", {{"files", {{"{stem}.svg", {{"fixture", (design_ / "not-text.svg").string()}}}}}}, "",
       "top: Failed to read SVG: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    tolvane::core::cli::forget_kicad_cli_versions_for_testing();
    Scenario scenario(c.scenario);
    RenderBatch batch = render_all_sheets(standin(), top(), sheets, std::nullopt);
    if (c.svg_marker.empty()) {
      EXPECT_TRUE(batch.svgs.empty()) << c.what;
      EXPECT_EQ(batch.errors, std::vector<std::string>{c.error}) << c.what;
    } else {
      EXPECT_TRUE(batch.errors.empty()) << c.what;
      EXPECT_NE(batch.svgs["/"].find(c.svg_marker), std::string::npos) << c.what;
    }
  }
  RenderBatch missing = render_all_sheets((design_ / "no-kicad-cli").string(), top(), sheets, std::nullopt);
  EXPECT_EQ(missing.errors, std::vector<std::string>{"top: Failed to run kicad-cli (" + (design_ / "no-kicad-cli").string() +
                                                     "): No such file or directory (os error 2)"});
}

// A design in KiCad 10's format drawn by KiCad 9's kicad-cli, which says
// only that it failed to load the schematic: the failure names the KiCad that
// ran, says the file is newer than it reads, and which kicad-cli to give.
TEST_F(Sheets, AFailedRunOnANewerFileSaysWhichKicadRanAndThatTheFileIsNewer) {
  write_sheet(top(), {});
  std::string text = read_text(top());
  text.replace(text.find("(version 20250114)"), 18, "(version 20260306)");
  write_text(top(), text);
  tolvane::core::cli::forget_kicad_cli_versions_for_testing();
  Scenario scenario({{"version", "9.0.8"}, {"exit_code", 1}, {"output", "missing"}, {"stderr", "Failed to load schematic\n"}});
  RenderBatch batch = render_all_sheets(standin(), top(), walk_sheet_tree(top()), std::nullopt);
  tolvane::core::cli::forget_kicad_cli_versions_for_testing();
  EXPECT_EQ(batch.errors,
            std::vector<std::string>{"top: kicad-cli 9.0.8 (" + standin() +
                                     ") failed: Failed to load schematic\ntop.kicad_sch is in KiCad 10's format (version "
                                     "20260306), newer than KiCad 9 reads: start plotwick with --kicad-cli naming KiCad "
                                     "10's kicad-cli."});
}

TEST_F(Sheets, AHungKicadCliIsKilledAtTheTimeLimit) {
  write_sheet(top(), {});
  Scenario scenario(nlohmann::json{{"delay_ms", 120000}});
  set_render_time_limit_for_testing(std::chrono::milliseconds(300));
  RenderBatch batch = render_all_sheets(standin(), top(), walk_sheet_tree(top()), std::nullopt);
  set_render_time_limit_for_testing(kRenderTimeLimit);
  EXPECT_EQ(batch.errors, std::vector<std::string>{"top: kicad-cli timed out after 0.3s"});
  EXPECT_FALSE(fs::exists(viewer_temp_dir() / ("batch-" + std::to_string(next_batch_number_for_testing() - 1))));
}

TEST_F(Sheets, ABareKicadCliIsLookedUpInPathNeverInTheWorkingFolder) {
  write_sheet(top(), {});
  auto sheets = walk_sheet_tree(top());
  fs::create_symlink(standin(), design_ / "kicad-cli-standin");
  tolvane::test::ScopedEnv path("PATH", ":.:bin");
  auto previous = fs::current_path();
  fs::current_path(design_.path());
  RenderBatch planted = render_all_sheets("kicad-cli-standin", top(), sheets, std::nullopt);
  fs::current_path(previous);
  EXPECT_EQ(planted.errors,
            std::vector<std::string>{"top: Failed to run kicad-cli (kicad-cli-standin): No such file or directory (os error 2)"});

  tolvane::test::ScopedEnv found("PATH", fs::path(standin()).parent_path().string().c_str());
  EXPECT_TRUE(render_all_sheets("kicad-cli-standin", top(), sheets, std::nullopt).errors.empty());
}

TEST_F(Sheets, TheTemporaryFolderMustBeTheViewersOwn) {
  write_sheet(top(), {});
  tolvane::test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), viewer_temp_dir());
  RenderBatch batch = render_all_sheets(standin(), top(), walk_sheet_tree(top()), std::nullopt);
  EXPECT_EQ(batch.errors,
            std::vector<std::string>{"top: " + viewer_temp_dir().string() + " is a symbolic link, not a private folder"});
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(viewer_temp_dir());
}

TEST(SheetsToRerender, MissingPicturesAndChangedFilesUnderAnySpelling) {
  tolvane::test::TempDir d;
  write_text(d / "sub" / "a.kicad_sch", "x");
  const std::string a = (d / "sub/./a.kicad_sch").string();
  const std::string top = (d / "top.kicad_sch").string();
  std::vector<SheetEntry> sheets{{"top", top, 0, "/"}, {"a", a, 1, "/a/"}, {"b", a, 1, "/b/"}};
  EXPECT_EQ(sheets_to_rerender(sheets, {}, {}), (std::set<std::string>{top, a}));
  SvgMap full{{"/", "<svg/>"}, {"/a/", "<svg/>"}, {"/b/", "<svg/>"}};
  EXPECT_TRUE(sheets_to_rerender(sheets, {}, full).empty());
  // One instance without a picture: its file is drawn again.
  EXPECT_EQ(sheets_to_rerender(sheets, {}, SvgMap{{"/", "<svg/>"}, {"/a/", "<svg/>"}}), std::set<std::string>{a});

  ChangeSet changes;
  add_changed_paths(changes, {d / "sub" / ".." / "sub" / "a.kicad_sch"});  // the canonical form matches
  EXPECT_EQ(sheets_to_rerender(sheets, changes, full), std::set<std::string>{a});
  ChangeSet missing_file;
  add_changed_paths(missing_file, {d.path() / "top.kicad_sch"});  // no file, so no canonical form: as written
  EXPECT_EQ(missing_file.size(), 1u);
  EXPECT_EQ(sheets_to_rerender(sheets, missing_file, full), std::set<std::string>{top});
}

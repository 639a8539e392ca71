/*
 * Builds small design folders on disk and checks which project a schematic belongs to, under which
 * root and by which instance paths. Tests write project and schematic files through the fixture,
 * then ask load_project_schematics for the answer; some also ask prove_project_ownership, which
 * must agree, or symbol_instance_context, which turns the answer into the project name and path
 * for a placed symbol. An answer takes one of three forms: a project, an empty optional for a
 * schematic in no project, or an error when ownership is not unique or a folder cannot be
 * inspected. The long table test near the end runs the same designs through the different ways of
 * asking and compares the one-line summaries.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::schematic;
namespace fs = std::filesystem;

namespace {

// GoogleTest makes a new fixture object for each test, so a test starts with an empty folder of
// its own and cannot see projects written by another one.
class Ownership : public testing::Test {
 protected:
  // Takes a path relative to root_, creates the folders above it and replaces a file already
  // there, which lets a test change a schematic halfway through. The temporary stream closes at
  // the end of its statement, so the text is on disk before the code under test opens it. Binary
  // mode keeps \n from becoming \r\n on Windows.
  void put(const fs::path& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // A schematic with its own uuid and one sheet per (uuid, file) pair.
  void sch(const fs::path& rel, const std::string& uuid, std::vector<std::pair<std::string, std::string>> sheets = {}) {
    std::string t = "(kicad_sch\n\t(version 20251024)\n\t(uuid \"" + uuid + "\")\n";
    // The sheet's uuid serves as its name too. Texts go in unescaped, so a uuid or file name with
    // a quote or backslash would break the schematic.
    for (const auto& [u, file] : sheets)
      t += "\t(sheet (at 0 0) (size 10 10) (uuid \"" + u + "\") (property \"Sheetname\" \"" + u +
           "\") (property \"Sheetfile\" \"" + file + "\"))\n";
    put(rel, t + ")\n");
  }
  // Document locks taken by the code under test keep their state out of the home.
  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir folder_{"tolvane-own"};
  // Initialised from folder_, so it has to stay declared after it: members are constructed in
  // order of declaration.
  fs::path root_ = folder_.path();
};

TEST_F(Ownership, StandaloneSchematicHasNoProject) {
  // No project file lies beside the schematic or in the test folder above it, so the load succeeds
  // with an empty optional; being in no project is not an error.
  sch("a/alone.kicad_sch", "u-alone");
  auto r = load_project_schematics(root_ / "a/alone.kicad_sch");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
  // The model starts without a uuid and the call gives it one, because a standalone schematic's
  // instance path is a slash and its own uuid. The project name falls back to the file's stem,
  // "alone".
  Schematic model;
  auto ctx = symbol_instance_context(root_ / "a/alone.kicad_sch", model);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(model.uuid);
  EXPECT_EQ(ctx->project, "alone");
  EXPECT_EQ(ctx->path, "/" + *model.uuid);
  EXPECT_FALSE(ctx->is_sub_sheet);
}

TEST_F(Ownership, RootOfItsProject) {
  put("p/board.kicad_pro", "{}");
  sch("p/board.kicad_sch", "root");
  auto r = load_project_schematics(root_ / "p/board.kicad_sch");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->project_file, root_ / "p/board.kicad_pro");
  EXPECT_EQ((*r)->root_schematic, root_ / "p/board.kicad_sch");
  // The root's own instance path is a slash followed by the root file's uuid; paths of sheets
  // below it are appended to this.
  EXPECT_EQ((*r)->instance_paths, std::vector<std::string>{"/root"});
}

TEST_F(Ownership, DotStepsInThePathFindTheOneProject) {
  put("p/board.kicad_pro", "{}");
  sch("p/board.kicad_sch", "root");
  // A second project sits in p/q, a folder that the text of p/q/../board.kicad_sch passes through
  // although the file is not inside it. Climbing that text step by step would meet p/q as well as
  // p, and p under two spellings; the answer must still be the one project, spelled without dot
  // steps.
  put("p/q/other.kicad_pro", "{}");
  sch("p/q/other.kicad_sch", "other");
  for (const fs::path& given : {root_ / "p/./board.kicad_sch", root_ / "p/q/../board.kicad_sch"}) {
    auto r = load_project_schematics(given);
    ASSERT_TRUE(r) << given << ": " << r.error().message();
    ASSERT_TRUE(r->has_value()) << given;
    EXPECT_EQ((*r)->project_file, root_ / "p/board.kicad_pro") << given;
    EXPECT_EQ((*r)->instance_paths, std::vector<std::string>{"/root"}) << given;
  }
}

TEST_F(Ownership, TwoInstancesOfOneSheet) {
  put("p/board.kicad_pro", "{}");
  // The child is reached three times: directly by s2 and s1, and through s3, whose file
  // mid.kicad_sch holds m1, giving /root/s3/m1. Sheet s2 is written before s1 on purpose, to show
  // that the paths come back sorted and not in file order.
  sch("p/board.kicad_sch", "root", {{"s2", "sub/child.kicad_sch"}, {"s1", "sub/child.kicad_sch"}, {"s3", "mid.kicad_sch"}});
  sch("p/mid.kicad_sch", "mid", {{"m1", "sub/child.kicad_sch"}});
  sch("p/sub/child.kicad_sch", "child");
  Schematic model;
  // This model is not read from disk; it gets the uuid that the file on disk has.
  model.uuid = "child";
  auto ctx = symbol_instance_context(root_ / "p/sub/child.kicad_sch", model);
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(ctx->project, "board");
  EXPECT_EQ(ctx->instance_paths, (std::vector<std::string>{"/root/s1", "/root/s2", "/root/s3/m1"}));
  // With several instances the context's path is the first of the sorted list, so it does not
  // depend on the order of sheets in the root.
  EXPECT_EQ(ctx->path, "/root/s1");
  EXPECT_TRUE(ctx->is_sub_sheet);
}

TEST_F(Ownership, ARootWithoutAUuidOwnsItsSheets) {
  // KiCad 5.99 wrote no uuid of a file's own, and KiCad reads such a design:
  // the root's part of a use's path is empty, as in its table's paths.
  put("p/old.kicad_pro", "{}");
  // In this older form the uuid is a bare word and the file field is called "Sheet file", with a
  // space; the sheet must be found all the same.
  put("p/old.kicad_sch", "(kicad_sch (version 20201015) (generator eeschema)\n  (sheet (at 0 0) (size 10 10) (uuid s1) "
                         "(property \"Sheet name\" \"a\" (id 0)) (property \"Sheet file\" \"sub.kicad_sch\" (id 1)))\n)\n");
  put("p/sub.kicad_sch", "(kicad_sch (version 20201015) (generator eeschema)\n)\n");
  // With an empty root part the root's path is the slash alone, and the sub-sheet's is that empty
  // part followed by /s1, which makes the double slash in //s1. Collapsing it would no longer
  // match the paths in the file's table.
  for (const auto& [file, path] : {std::pair{"p/old.kicad_sch", "/"}, std::pair{"p/sub.kicad_sch", "//s1"}}) {
    auto r = load_project_schematics(root_ / file);
    ASSERT_TRUE(r) << file << ": " << r.error().message();
    ASSERT_TRUE(r->has_value()) << file;
    EXPECT_EQ((*r)->root_schematic, root_ / "p/old.kicad_sch") << file;
    EXPECT_EQ((*r)->instance_paths, std::vector<std::string>{path}) << file;
    auto proven = prove_project_ownership(root_ / file);
    ASSERT_TRUE(proven && proven->has_value()) << file;
    EXPECT_EQ((*proven)->instance_paths, std::vector<std::string>{path}) << file;
    // A part placed there is recorded under that path; the file gets no uuid
    // of its own, which its format lacks.
    Schematic model;
    auto ctx = symbol_instance_context(root_ / file, model);
    ASSERT_TRUE(ctx) << file << ": " << ctx.error().message();
    EXPECT_EQ(ctx->path, path) << file;
    // Unlike the standalone case above, the call must leave the model without a uuid here.
    EXPECT_FALSE(model.uuid) << file;
  }
}

TEST_F(Ownership, UnreachedSheetInsideAProjectIsNotStandalone) {
  put("p/board.kicad_pro", "{}");
  sch("p/board.kicad_sch", "root");
  sch("p/orphan.kicad_sch", "o");
  auto r = load_project_schematics(root_ / "p/orphan.kicad_sch");
  // Having a project next to it that does not reach it makes the schematic's standing unclear, so
  // this is an error and not the empty answer of a standalone file.
  ASSERT_FALSE(r);
  const auto* nu = r.error().as<ProjectOwnershipError::NotUnique>();
  ASSERT_NE(nu, nullptr);
  // Candidates are root schematics, not project files: board.kicad_pro stands for board.kicad_sch
  // beside it.
  EXPECT_EQ(nu->candidates, std::vector<fs::path>{root_ / "p/board.kicad_sch"});
  // The message shows the folder by path_bytes and the schematics by display_path, so the expected
  // text has to build the two kinds of path differently.
  std::string dir = tolvane::platform::path_bytes(root_ / "p");
  EXPECT_EQ(r.error().message(),
            "Cannot establish unique project ownership for schematic '" +
                tolvane::platform::display_path(root_ / "p/orphan.kicad_sch") + "' in '" + dir +
                "'. Candidate root schematics: " + tolvane::platform::display_path(root_ / "p" / "board.kicad_sch") +
                ". Restore the saved sheet hierarchy or separate the independent document from "
                "unrelated projects before retrying.");
}

TEST_F(Ownership, TwoProjectsAbove) {
  // The upper-case extension is deliberate: project files are found whatever the case of their
  // extension, and the path comes back as spelled on disk.
  put("outer.KICAD_PRO", "{}");
  sch("outer.kicad_sch", "outer", {{"o1", "inner/x.kicad_sch"}});
  put("inner/inner.kicad_pro", "{}");
  sch("inner/inner.kicad_sch", "inner");
  sch("inner/x.kicad_sch", "x");
  auto r = load_project_schematics(root_ / "inner/x.kicad_sch");
  ASSERT_TRUE(r) << r.error().message();
  // The project in the schematic's own folder is nearer, but its root holds no sheet of
  // x.kicad_sch. The hierarchy that reaches the file decides, not the distance.
  EXPECT_EQ((*r)->project_file, root_ / "outer.KICAD_PRO");
  EXPECT_EQ((*r)->root_schematic, root_ / "outer.kicad_sch");
  // Both reaching it: not unique, both roots listed in path order.
  sch("inner/inner.kicad_sch", "inner", {{"i1", "x.kicad_sch"}});
  // The second write of inner.kicad_sch replaced the first, so x.kicad_sch now has two owners, and
  // asking again must read the changed file.
  r = load_project_schematics(root_ / "inner/x.kicad_sch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<ProjectOwnershipError::NotUnique>()->candidates,
            (std::vector<fs::path>{root_ / "inner/inner.kicad_sch", root_ / "outer.kicad_sch"}));
}

TEST_F(Ownership, MissingRootBlocksOwnership) {
  // This project has no ghost.kicad_sch. What its hierarchy would hold cannot be known, so it
  // stays a candidate beside board and ownership is refused, even though board.kicad_sch is the
  // root of its own project.
  put("ghost.kicad_pro", "{}");
  put("p/board.kicad_pro", "{}");
  sch("p/board.kicad_sch", "root");
  auto r = load_project_schematics(root_ / "p/board.kicad_sch");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().as<ProjectOwnershipError::NotUnique>()->candidates.size(), 2u);
}

TEST_F(Ownership, HierarchyDepthLimit) {
  // The root holds the schematic asked about and a chain of files 1..n, each
  // holding a sheet of the next one; the walk must read the whole chain.
  auto chain = [&](int deepest) {
    // Starts from an empty project, so the files of the shorter chain cannot take part in the
    // longer one.
    fs::remove_all(root_ / "p");
    put("p/top.kicad_pro", "{}");
    sch("p/target.kicad_sch", "t");
    // The target hangs directly under the root, so its own depth is the same in both runs and the
    // length of the other branch alone changes the answer.
    sch("p/top.kicad_sch", "root", {{"t1", "target.kicad_sch"}, {"s1", "l1.kicad_sch"}});
    for (int i = 1; i <= deepest; ++i) {
      std::vector<std::pair<std::string, std::string>> sheets;
      // The last file holds no sheet, so the chain ends there: chain(20) has l19 holding l20, and
      // l20 holding nothing.
      if (i < deepest) sheets.push_back({"s" + std::to_string(i + 1), "l" + std::to_string(i + 1) + ".kicad_sch"});
      sch("p/l" + std::to_string(i) + ".kicad_sch", "u" + std::to_string(i), sheets);
    }
    return load_project_schematics(root_ / "p/target.kicad_sch");
  };
  auto ok20 = chain(20);
  ASSERT_TRUE(ok20) << ok20.error().message();
  EXPECT_EQ((*ok20)->instance_paths, std::vector<std::string>{"/root/t1"});
  auto deep21 = chain(21);
  // The target is still found at /root/t1, but with l21 beyond the limit the walk is incomplete
  // and might have missed another use of it, so a partial list of paths is not returned as the
  // answer.
  ASSERT_FALSE(deep21);
  EXPECT_NE(deep21.error().as<ProjectOwnershipError::NotUnique>(), nullptr);
}

TEST_F(Ownership, CyclesAreSkipped) {
  put("p/top.kicad_pro", "{}");
  sch("p/top.kicad_sch", "root", {{"a", "a.kicad_sch"}});
  // Sheet "back" leads to the root again. Followed without a check it would give /root/a/back/a/b
  // and so on without end; it is skipped, which leaves the single path /root/a/b and no error.
  sch("p/a.kicad_sch", "ua", {{"b", "b.kicad_sch"}, {"back", "top.kicad_sch"}});
  sch("p/b.kicad_sch", "ub");
  auto r = load_project_schematics(root_ / "p/b.kicad_sch");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->instance_paths, std::vector<std::string>{"/root/a/b"});
}

TEST_F(Ownership, MissingFolderFailsInspection) {
  // A folder that cannot be listed may hide a project, so the result is an error and not "no
  // project".
  auto r = load_project_schematics(root_ / "nope" / "x.kicad_sch");
  ASSERT_FALSE(r);
  const auto* f = r.error().as<ProjectOwnershipError::InspectFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->directory, root_ / "nope");
  // The start and end of the message are checked, and the reason between them is left open.
  EXPECT_TRUE(r.error().message().starts_with("Cannot inspect project candidates in directory '" +
                                              tolvane::platform::display_path(root_ / "nope") + "': "));
  EXPECT_TRUE(r.error().message().ends_with(". Ownership was not established; restore directory access before retrying."));
}

TEST_F(Ownership, BareFileNameSearchesTheCurrentFolder) {
  put("p/board.kicad_pro", "{}");
  sch("p/board.kicad_sch", "root");
  sch("p/other.kicad_sch", "o");
  // The current folder belongs to the whole process. It is put back before the first assertion,
  // since a failing ASSERT returns at once and would leave later tests in a folder about to be
  // removed.
  auto cwd = fs::current_path();
  fs::current_path(root_ / "p");
  auto r = load_project_schematics("other.kicad_sch");
  auto own = load_project_schematics("board.kicad_sch");
  fs::current_path(cwd);
  ASSERT_FALSE(r);
  // The name was given without a folder, so the message shows an empty one; the search itself
  // still looked in the current folder and found board's project there.
  EXPECT_NE(r.error().message().find("schematic 'other.kicad_sch' in ''."), std::string::npos) << r.error().message();
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->instance_paths, std::vector<std::string>{"/root"});
  // Neither an empty path nor a bare root folder names a schematic, and both give the empty answer
  // rather than an error.
  EXPECT_FALSE(load_project_schematics("")->has_value());
  EXPECT_FALSE(load_project_schematics("/")->has_value());
}

// The answer of an ownership proof in one line: the project and its
// instance paths, none, or the refusal's text.
std::string ownership_summary(const ProjectOwnership& r,
                              const fs::path& base) {
  if (!r) return "refused: " + r.error().message();
  if (!r->has_value()) return "none";
  // Paths are shown relative to base with forward slashes, so the expected texts contain no
  // temporary folder name and read the same on Windows.
  std::string out = fs::relative((*r)->project_file, base).generic_string() + " " +
                    fs::relative((*r)->root_schematic, base).generic_string();
  for (const auto& p : (*r)->instance_paths) out += " " + p;
  return out;
}

// The proof that reads each file's uuid and sheets alone (and, given the
// schematic's own tree, does not read it again) answers as the one that reads
// whole models: a project with a sub-sheet used twice, a sheet of the folder
// that no sheet reaches, a sheet in no project, two projects reaching one
// sheet, a missing, a truncated and a KiCad-unloadable sub-sheet, a sheet the
// model cannot read, a translated file field of KiCad 6, a cycle.
TEST_F(Ownership, ProofWithoutModelsGivesTheSameAnswers) {
  // The parentheses balance, so a tree can be read from this text and the trouble lies in the
  // symbol, unlike cut.kicad_sch below, which ends inside an open list.
  const std::string bad_symbol = "(kicad_sch (uuid \"bad\") (symbol (lib_id \"Device:R\") (mirror \"x\")))\n";
  struct Case {
    const char* name;
    // Runs later, inside the loop, once root_ has been emptied. It captures the fixture and
    // bad_symbol by reference, and both outlive the table.
    std::function<void()> build;
    std::vector<std::pair<const char*, std::string>> expected;  // file, summary (refusals by prefix)
  };
  const std::vector<Case> cases{
      {"shared sub-sheet and strays",
       [&] {
         put("p/board.kicad_pro", "{}");
         sch("p/board.kicad_sch", "root", {{"s2", "sub/child.kicad_sch"}, {"s1", "sub/child.kicad_sch"}, {"s3", "mid.kicad_sch"}});
         sch("p/mid.kicad_sch", "mid", {{"m1", "sub/child.kicad_sch"}, {"m2", "leaf.kicad_sch"}});
         sch("p/sub/child.kicad_sch", "child");
         // The field names are French here, so the sheet's file cannot be recognised by its
         // English name. The path /root/s3/m2/l1 expected for deep.kicad_sch shows that it is
         // found nevertheless.
         put("p/leaf.kicad_sch",
             "(kicad_sch (uuid \"leaf\") (sheet (at 0 0) (size 5 5) (uuid \"l1\") (property \"Nom\" \"x\" (id 0)) "
             "(property \"Fichier\" \"deep.kicad_sch\" (id 1))))\n");
         sch("p/deep.kicad_sch", "deep");
         // Two files that no sheet reaches: this one lies beside a project and is refused, while
         // alone.kicad_sch has no project above it and gives "none".
         sch("p/stray.kicad_sch", "stray");
         sch("q/alone.kicad_sch", "alone");
       },
       {{"p/board.kicad_sch", "p/board.kicad_pro p/board.kicad_sch /root"},
        {"p/sub/child.kicad_sch", "p/board.kicad_pro p/board.kicad_sch /root/s1 /root/s2 /root/s3/m1"},
        {"p/mid.kicad_sch", "p/board.kicad_pro p/board.kicad_sch /root/s3"},
        {"p/deep.kicad_sch", "p/board.kicad_pro p/board.kicad_sch /root/s3/m2/l1"},
        {"p/stray.kicad_sch", "refused: "},
        {"q/alone.kicad_sch", "none"}}},
      {"two projects reach one sheet",
       [&] {
         // outer.kicad_sch is asked about as well: the inner project lies below its folder, not
         // above, so it is no rival there and the answer stays unique.
         put("outer.kicad_pro", "{}");
         sch("outer.kicad_sch", "outer", {{"o1", "inner/x.kicad_sch"}});
         put("inner/inner.kicad_pro", "{}");
         sch("inner/inner.kicad_sch", "inner", {{"i1", "x.kicad_sch"}});
         sch("inner/x.kicad_sch", "x");
       },
       {{"inner/x.kicad_sch", "refused: "}, {"outer.kicad_sch", "outer.kicad_pro outer.kicad_sch /outer"}}},
      {"missing, truncated and unloadable sub-sheets",
       [&] {
         put("p/board.kicad_pro", "{}");
         // gone.kicad_sch is left unwritten. The project's root is still proven as its own root,
         // but the files below it are refused, even a.kicad_sch, which the root names and which is
         // itself complete.
         sch("p/board.kicad_sch", "root", {{"a", "a.kicad_sch"}, {"g", "gone.kicad_sch"}});
         sch("p/a.kicad_sch", "ua", {{"t", "cut.kicad_sch"}, {"b", "bad.kicad_sch"}});
         put("p/cut.kicad_sch", "(kicad_sch (uuid \"cut\") (sheet (at 0 0)");
         put("p/bad.kicad_sch", bad_symbol);
       },
       {{"p/board.kicad_sch", "p/board.kicad_pro p/board.kicad_sch /root"},
        {"p/a.kicad_sch", "refused: "},
        {"p/cut.kicad_sch", "refused: "},
        {"p/bad.kicad_sch", "refused: "}}},
      {"an unloadable root, a sheet without a size, a cycle",
       [&] {
         put("p/board.kicad_pro", "{}");
         sch("p/board.kicad_sch", "root",
             {{"a", "a.kicad_sch"}});
         // The first sheet has no size and is passed over, so nosize.kicad_sch counts as
         // unreached. The second closes a cycle to the root, and the third is still found, which
         // shows that neither of the others stops the walk.
         put("p/a.kicad_sch",
             "(kicad_sch (uuid \"ua\") (sheet (at 0 0) (uuid \"n\") (property \"Sheetfile\" \"nosize.kicad_sch\")) "
             "(sheet (at 0 0) (size 1 1) (uuid \"back\") (property \"Sheetfile\" \"board.kicad_sch\")) "
             "(sheet (at 0 0) (size 1 1) (uuid \"b\") (property \"Sheet file\" \"b.kicad_sch\")))\n");
         sch("p/b.kicad_sch", "ub");
         sch("p/nosize.kicad_sch", "ns");
         put("r/r.kicad_pro", "{}");
         put("r/r.kicad_sch", bad_symbol);
         sch("r/s.kicad_sch", "s");
       },
       {{"p/b.kicad_sch", "p/board.kicad_pro p/board.kicad_sch /root/a/b"},
        {"p/nosize.kicad_sch", "refused: "},
        {"r/s.kicad_sch", "refused: "}}},
  };
  for (const Case& c : cases) {
    // Files left from the previous case could add projects or sheets to this one, so the whole
    // folder is removed and made again.
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.build();
    for (const auto& [file, expected] : c.expected) {
      const fs::path target = root_ / file;
      // This answer is the yardstick: it is checked against the table once, and the other ways of
      // asking are then compared with it.
      const std::string with_models = ownership_summary(load_project_schematics(target), root_);
      if (expected.ends_with(": ")) {
        EXPECT_TRUE(with_models.starts_with(expected)) << c.name << ", " << file << ": " << with_models;
      }
      else EXPECT_EQ(with_models, expected) << c.name << ", " << file;
      // Compares whole summaries, so for a refusal the two functions must agree on the full
      // message, not just on the prefix the table gives.
      EXPECT_EQ(ownership_summary(prove_project_ownership(target), root_), with_models) << c.name << ", " << file;
      // The trees a proof keeps are each file's text as it stands, and the
      // proof answers the same for keeping them.
      const auto kept_trees_hold_their_files = [&](const ParsedSchematicFiles& parsed, const char* how) {
        // Compares by the path under which a tree is kept, which would show a tree filed under
        // another file's name as well as a changed text.
        for (const auto& [path, kept] : parsed.trees)
          EXPECT_EQ(kept.text(), tolvane::test::read_text(path)) << c.name << ", " << file << how;
      };
      ParsedSchematicFiles parsed;
      EXPECT_EQ(ownership_summary(prove_project_ownership(target, nullptr, &parsed), root_), with_models)
          << c.name << ", " << file << " (trees kept)";
      kept_trees_hold_their_files(parsed, " (trees kept)");
      // The models read from trees answer as the models read from the text,
      // and each file the proof reads is parsed once however often it asks
      // (a file the model refuses is the model's own read to refuse, which
      // parses it again).
      {
        // Made after the calls above, so their parses of the same files do not count as repeats.
        // The set of trees is new too, which means that nothing is already there to be reused.
        tolvane::sexp::ParseRecorder recorder;
        ParsedSchematicFiles trees;
        EXPECT_EQ(ownership_summary(load_project_schematics(target, trees), root_), with_models)
            << c.name << ", " << file << " (models from trees)";
        if (!with_models.starts_with("refused: ")) {
          EXPECT_EQ(recorder.repeats(), 0u) << c.name << ", " << file << " (models from trees)";
        }
        kept_trees_hold_their_files(trees, " (models from trees)");
      }
      const std::string text = tolvane::test::read_text(target);
      auto tree = tolvane::sexp::sexp_parse(text);
      // A target whose text gives no tree has nothing to hand over, so the checks with its own
      // tree are left out for it.
      if (!tree) continue;
      const ParsedSchematicFile own{target, tree->root()};
      EXPECT_EQ(ownership_summary(prove_project_ownership(target, &own), root_), with_models)
          << c.name << ", " << file << " (own tree given)";
      ParsedSchematicFiles others;
      EXPECT_EQ(ownership_summary(prove_project_ownership(target, &own, &others), root_), with_models)
          << c.name << ", " << file << " (own tree given, trees kept)";
      kept_trees_hold_their_files(others, " (own tree given, trees kept)");
      // The file given is not read again, and so not kept.
      EXPECT_FALSE(others.take(target)) << c.name << ", " << file;
    }
  }
}

TEST(OwnershipErrors, StaleText) {
  ProjectOwnershipError e{ProjectOwnershipError::Stale{"a.kicad_sch", "instance records differ"}};
  EXPECT_EQ(e.message(), "schematic 'a.kicad_sch' is stale: instance records differ");
  // The root schematic is the project's path with its extension replaced; a path without one, such
  // as /x/b, gets .kicad_sch added. This works on the text of the path, as none of these files
  // exist.
  EXPECT_EQ(project_root_schematics({"/x/a.kicad_pro", "/x/b"}),
            (std::vector<fs::path>{"/x/a.kicad_sch", "/x/b.kicad_sch"}));
  // A name that is not Unicode text is shown with U+FFFD: stray bytes on
  // Linux, a lone surrogate on Windows.
#ifdef _WIN32
  const fs::path odd(L"/x/\xD800.kicad_sch");
#else
  // The byte FF cannot occur in UTF-8, so this name has no reading as Unicode text.
  const fs::path odd("/x/\xff.kicad_sch");
#endif
  // EF BF BD is U+FFFD in UTF-8: one stray byte becomes one replacement character and the rest of
  // the name is kept.
  EXPECT_EQ(paths_to_strings({odd}), std::vector<std::string>{tolvane::test::shown_path(tolvane::platform::utf8_path("/x/\xEF\xBF\xBD.kicad_sch"))});
}

}  // namespace

// The saved-structure resolver and the tools built on it, on a fixture
// project whose root sheet uses one channel sheet twice and whose board
// footprints carry the symbol path and Reference: the resolver's proofs and
// refusals, resolve_navigation_target (live proof first), the selection
// changes with their fresh read-back, and cross-probing in both directions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../../src/tools/editor_navigation/navigation_tools.hpp"
#include "kiapi/board/types.pb.h"
#include "kiapi/schematic/types.pb.h"
#include "../../support/navigation_support.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::core::nav_test;
using namespace tolvane::core::editor_navigation;
using ipc::IpcEditorKind;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInReply;
using ipc::testing::StandInRequest;
using ipc::testing::StandInState;
namespace fs = std::filesystem;
namespace bt = kiapi::board::types;

namespace {

// The KIIDs below have to match the fixture project's files character for character, since the
// resolver looks them up in the saved text. kRoot, kSheetA and kSheetB are joined into sheet
// instance paths: {kRoot, kSheetA} and {kRoot, kSheetB} are the two uses of the one channel sheet
// file.
const std::string kRoot = "a0000000-0000-4000-8000-000000000001";
const std::string kSheetA = "a0000000-0000-4000-8000-00000000000a";
const std::string kSheetB = "a0000000-0000-4000-8000-00000000000b";
// The KIID of the channel sheet file itself, not of one of its two uses. It stands in no instance
// path here and serves only to show that asking for it as an object is refused as stale.
const std::string kChan = "a0000000-0000-4000-8000-0000000000c0";
const std::string kC1 = "c0000000-0000-4000-8000-000000000001";
const std::string kR1 = "b0000000-0000-4000-8000-000000000001";
// Two symbols of the channel sheet that both carry the Reference R9, so asking for R9 is ambiguous
// while each KIID is still exact. The one ending in 9a sorts before the one ending in 9b, which
// fixes the order of the expected candidates.
const std::string kR9b = "b0000000-0000-4000-8000-00000000009b";
const std::string kR9a = "b0000000-0000-4000-8000-00000000009a";
const std::string kR20 = "b0000000-0000-4000-8000-0000000000e1";
const std::string kLabel = "d0000000-0000-4000-8000-000000000001";
// Occurs in the channel sheet only inside lib_symbols, so a plain text search would find it
// although no placed object has it.
const std::string kLibOnly = "e0000000-0000-4000-8000-000000000001";
const std::string kFpC1 = "f0000000-0000-4000-8000-0000000000c1";
// A field inside the footprint kFpC1 with a KIID of its own. It resolves as a pcb_field without a
// Reference, and cross-probing from it is refused because only the footprint itself carries a
// symbol path.
const std::string kFpC1Ref = "f1000000-0000-4000-8000-0000000000c1";
const std::string kFpR1 = "f0000000-0000-4000-8000-0000000000a1";
const std::string kFpR2 = "f0000000-0000-4000-8000-0000000000b1";
// Linked by its path to the symbol kR9a, but its Reference is R99 where the symbol says R9.
// Cross-probing has to refuse that pair from either end.
const std::string kFpR99 = "f0000000-0000-4000-8000-00000000009a";
// This footprint and the next both carry the symbol path of kR9b on the first channel instance,
// which makes the schematic-to-board direction ambiguous.
const std::string kFpR9x = "f0000000-0000-4000-8000-0000000009b1";
const std::string kFpR9y = "f0000000-0000-4000-8000-0000000009b2";
// The two ways a footprint can lack a usable link: this one has no symbol path at all, while
// kFpTp2 has a path that is just a slash. Each has its own refusal reason.
const std::string kFpTp1 = "f0000000-0000-4000-8000-0000000000d6";
const std::string kFpTp2 = "f0000000-0000-4000-8000-0000000000d8";
const std::string kSegment = "90000000-0000-4000-8000-000000000001";

// The fixture project copied into a fresh folder per test.
class NavigationProject : public NavigationTest {
 public:
  // The copy lets tests overwrite, damage and add files without touching the shared fixture. The
  // base SetUp runs before dir_ is used, and the recursive option brings subfolders along.
  void SetUp() override {
    NavigationTest::SetUp();
    project = dir_.path() / "amp";
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "editor_navigation" / "amp", project, fs::copy_options::recursive);
    board = (project / "amp.kicad_pcb").string();
    root_sheet = (project / "amp.kicad_sch").string();
    chan = (project / "chan.kicad_sch").string();
  }

  // Leaves both object_kiid and human_reference unset, so the result is refused until by_kiid or
  // by_reference sets one of them. An empty kiids list leaves the sheet path absent, as a board
  // target requires. The readable path is "/ChanA/" for every instance, even {kRoot, kSheetB}: the
  // expectations here compare only the KIIDs.
  NavigationTargetRequest request(IpcEditorKind editor, std::string document, std::vector<std::string> kiids = {}) {
    NavigationTargetRequest r;
    r.project = {"amp", project.string()};
    r.document_path = std::move(document);
    r.editor = editor;
    if (!kiids.empty()) r.sheet_instance_path = ipc::IpcSheetInstancePath{std::move(kiids), "/ChanA/"};
    return r;
  }
  // Takes the request by value and returns the changed copy, so calls can be nested and a request
  // held in a variable can be passed in without being altered.
  NavigationTargetRequest by_kiid(NavigationTargetRequest r, std::string kiid) {
    r.object_kiid = std::move(kiid);
    return r;
  }
  NavigationTargetRequest by_reference(NavigationTargetRequest r, std::string reference) {
    r.human_reference = std::move(reference);
    return r;
  }
  NavigationTargetRequest on_board(std::string kiid) { return by_kiid(request(IpcEditorKind::pcb, board), kiid); }
  // The sheet path picks which use of the channel sheet is meant, since the document path and the
  // symbol's KIID are the same for both uses.
  NavigationTargetRequest on_chan(std::vector<std::string> sheet, std::string kiid) {
    return by_kiid(request(IpcEditorKind::schematic, chan, std::move(sheet)), kiid);
  }

  // The JSON counterpart of request(), for tests that go through the tools. The caller still has
  // to add what it targets: object_kiid or human_reference for resolving, or the operation and
  // KIID list through mutation_args. Without a sheet the key is left out altogether rather than
  // sent as an empty array.
  json args_for(IpcEditorKind editor, const std::string& document, const std::vector<std::string>& sheet = {}) {
    json a = {{"editor", editor == IpcEditorKind::pcb ? "pcb" : "schematic"},
              {"project_name", "amp"},
              {"project_path", project.string()},
              {"document_path", document}};
    if (!sheet.empty()) a["sheet_instance_path"] = sheet;
    return a;
  }

  // These are public because the table lambdas and probe_args reach them through a
  // NavigationProject reference, which C++ does not allow for protected members, even from within
  // a derived test class.
  fs::path project;
  std::string board, root_sheet, chan;
};

// ---- the resolver ----

struct Proof {
  const char* label;
  // Builds the request from the fixture, because the document paths depend on the temporary folder
  // and are known only after SetUp.
  std::function<NavigationTargetRequest(NavigationProject&)> make;
  std::string kiid;
  std::string object_type;
  // Absent means that the resolved object must report no Reference at all, as for a field, a track
  // or a label.
  std::optional<std::string> reference;
};

TEST_F(NavigationProject, ProvesObjectsInTheSavedDocuments) {
  const std::vector<Proof> proofs = {
      {"footprint", [](auto& t) { return t.on_board(kFpC1); }, kFpC1, "pcb_footprint", "C1"},
      {"footprint field", [](auto& t) { return t.on_board(kFpC1Ref); }, kFpC1Ref, "pcb_field", std::nullopt},
      {"track", [](auto& t) { return t.on_board(kSegment); }, kSegment, "pcb_segment", std::nullopt},
      {"footprint by reference",
       [](auto& t) { return t.by_reference(t.request(IpcEditorKind::pcb, t.board), "C1"); }, kFpC1, "pcb_footprint",
       "C1"},
      {"symbol on the first instance", [](auto& t) { return t.on_chan({kRoot, kSheetA}, kR1); }, kR1,
       "schematic_symbol", "R1"},
      {"symbol on the second instance", [](auto& t) { return t.on_chan({kRoot, kSheetB}, kR1); }, kR1,
       "schematic_symbol", "R1"},
      {"label", [](auto& t) { return t.on_chan({kRoot, kSheetA}, kLabel); }, kLabel, "schematic_label",
       std::nullopt},
      {"root symbol by reference",
       [](auto& t) { return t.by_reference(t.request(IpcEditorKind::schematic, t.root_sheet, {kRoot}), "C1"); }, kC1,
       "schematic_symbol", "C1"},
      {"project name with a dot names the same project file",
       [](auto& t) {
         // The project file is still found as amp.kicad_pro when the name is "amp.v2", so the part
         // from the last dot on does not count in the file name. A board target then resolves. The
         // same name on a schematic is refused further down, because the instance records there
         // say "amp".
         auto r = t.on_board(kFpR1);
         r.project.name = "amp.v2";
         return r;
       },
       kFpR1, "pcb_footprint", "R1"},
  };
  for (const auto& p : proofs) {
    SCOPED_TRACE(p.label);
    const NavigationTargetRequest r = p.make(*this);
    auto resolved = resolve_saved_target(r);
    // The streamed message is evaluated only when the assertion fails, which is exactly when there
    // is an error to read. The refusal tests use the mirror image and stream the resolved KIID.
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(resolved->object.kiid, p.kiid);
    EXPECT_EQ(resolved->object.object_type, p.object_type);
    EXPECT_EQ(resolved->object.human_reference, p.reference);
    EXPECT_EQ(resolved->project_file, (project / "amp.kicad_pro").string());
    // The resolver's label tells which of the two selectors proved the object, so it is derived
    // from the request: a set object_kiid gives exact_kiid, otherwise the Reference must have been
    // unique.
    EXPECT_EQ(resolved->resolver, r.object_kiid ? "exact_kiid" : "unique_human_reference");
  }
}

// Target and candidates are functions rather than strings because many of them hold paths of the
// temporary project or joined KIIDs. The reason is matched by its start only, since some reasons
// go on with a path, such as the one about the explicit project file.
struct Refusal {
  const char* label;
  std::function<NavigationTargetRequest(NavigationProject&)> make;
  NavigationTargetError::Kind kind;
  std::function<std::string(NavigationProject&)> target;
  std::function<std::vector<std::string>(NavigationProject&)> candidates;
  std::string reason_start;
};

TEST_F(NavigationProject, RefusesWhatTheSavedFilesDoNotProve) {
  using K = NavigationTargetError::Kind;
  auto none = [](auto&) { return std::vector<std::string>{}; };
  // Both odd documents really exist on disk. The copy has the content of a valid board, so nothing
  // but its extension can get it refused, and the folder has the right extension, so nothing but
  // its being a folder can.
  fs::copy_file(project / "amp.kicad_pcb", project / "amp.KICAD_PCB");
  fs::create_directory(project / "folder.kicad_pcb");
  const std::vector<Refusal> refusals = {
      {"missing project file",
       [](auto& t) {
         auto r = t.on_board(kFpC1);
         r.project.name = "nope";
         return r;
       },
       K::WrongProject, [](auto&) { return std::string("nope"); }, none, "the explicit project file '"},
      {"document that is a folder",
       [](auto& t) { return t.by_kiid(t.request(IpcEditorKind::pcb, (t.project / "folder.kicad_pcb").string()), kFpC1); },
       K::StaleTarget, [](auto& t) { return (t.project / "folder.kicad_pcb").string(); }, none,
       "the saved document no longer exists"},
      {"upper-case board extension",
       [](auto& t) { return t.by_kiid(t.request(IpcEditorKind::pcb, (t.project / "amp.KICAD_PCB").string()), kFpC1); },
       K::WrongDocument, [](auto& t) { return (t.project / "amp.KICAD_PCB").string(); }, none,
       "expected a .kicad_pcb document"},
      {"board asked as a schematic",
       [](auto& t) { return t.by_kiid(t.request(IpcEditorKind::schematic, t.board, {kRoot}), kFpC1); },
       K::WrongDocument, [](auto& t) { return t.board; }, none, "expected a .kicad_sch document"},
      {"a third instance of the channel sheet", [](auto& t) { return t.on_chan({kRoot, "a0000000-x"}, kR1); },
       K::WrongSheetInstance, [](auto&) { return "/" + kRoot + "/a0000000-x"; },
       [](auto&) {
         // The candidates are the instances that do own this document, here both uses of the
         // channel sheet, each written as its KIIDs joined by slashes with the root first.
         return std::vector<std::string>{"/" + kRoot + "/" + kSheetA, "/" + kRoot + "/" + kSheetB};
       },
       "the requested hierarchy instance does not own this schematic document"},
      {"project name that the instance records do not use",
       [](auto& t) {
         // "amp.v2" leads to the existing amp.kicad_pro, so the missing-file refusal does not
         // apply. What fails is the later comparison with the project name in the instance
         // records, and the candidate offered is the name they do use.
         auto r = t.on_chan({kRoot, kSheetA}, kR1);
         r.project.name = "amp.v2";
         return r;
       },
       K::WrongProject, [](auto&) { return std::string("amp.v2"); },
       [](auto&) { return std::vector<std::string>{"amp"}; }, "schematic instance metadata names another project"},
      {"KIID only inside lib_symbols", [](auto& t) { return t.on_chan({kRoot, kSheetA}, kLibOnly); }, K::StaleTarget,
       [](auto&) { return kLibOnly; }, none, "no object with this KIID exists in the exact saved document"},
      {"KIID of the sheet file itself", [](auto& t) { return t.on_chan({kRoot, kSheetA}, kChan); }, K::StaleTarget,
       [](auto&) { return kChan; }, none, "no object with this KIID exists in the exact saved document"},
      {"duplicate reference, candidates by KIID",
       [](auto& t) { return t.by_reference(t.request(IpcEditorKind::schematic, t.chan, {kRoot, kSheetA}), "R9"); },
       K::AmbiguousTarget, [](auto&) { return std::string("R9"); },
       [](auto&) {
         // Expected in KIID order, 9a before 9b, so that the answer does not depend on where the
         // symbols stand in the document.
         return std::vector<std::string>{"schematic_symbol:" + kR9a, "schematic_symbol:" + kR9b};
       },
       "the human reference resolves to more than one object"},
      {"reference whose other match has no KIID",
       [](auto& t) { return t.by_reference(t.request(IpcEditorKind::pcb, t.board), "TP3"); }, K::StaleTarget,
       [](auto&) { return std::string("TP3"); }, none, "a matching saved object has no stable KIID"},
      {"reference that does not exist",
       [](auto& t) { return t.by_reference(t.request(IpcEditorKind::pcb, t.board), "U7"); }, K::StaleTarget,
       [](auto&) { return std::string("U7"); }, none, "the human reference does not exist in the exact saved document"},
      {"neither KIID nor reference", [](auto& t) { return t.request(IpcEditorKind::pcb, t.board); }, K::StaleTarget,
       [](auto& t) { return t.board; }, none, "provide exactly one of object_kiid or human_reference"},
      {"board target with a sheet path",
       [](auto& t) {
         // The KIID is valid on this board, so the sheet path alone causes the refusal. The target
         // reported is the document and not the KIID.
         auto r = t.on_board(kFpC1);
         r.sheet_instance_path = ipc::IpcSheetInstancePath{{kRoot}, ""};
         return r;
       },
       K::WrongSheetInstance, [](auto& t) { return t.board; }, none,
       "PCB targets cannot carry a schematic instance path"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    auto resolved = resolve_saved_target(c.make(*this));
    ASSERT_FALSE(resolved) << resolved->object.kiid;
    EXPECT_EQ(resolved.error().kind, c.kind) << resolved.error().text();
    // The expectations are worked out against the same fixture object that built the request, so
    // the paths on both sides come from one temporary folder.
    EXPECT_EQ(resolved.error().target, c.target(*this));
    EXPECT_EQ(resolved.error().candidates, c.candidates(*this));
    EXPECT_TRUE(resolved.error().reason.starts_with(c.reason_start)) << resolved.error().reason;
  }
}

TEST_F(NavigationProject, OwnershipIsProvenFromTheExplicitProject) {
  // A second project below the first owns its own root sheet.
  fs::create_directory(project / "other");
  // The project file and the sheet are given the same stem, which makes the sheet the root of the
  // second project. The request still names amp, and although the copied sheet holds kC1, the
  // refusal is about ownership and names the project file that was found instead.
  fs::copy_file(project / "amp.kicad_pro", project / "other" / "other.kicad_pro");
  fs::copy_file(project / "amp.kicad_sch", project / "other" / "other.kicad_sch");
  auto r = request(IpcEditorKind::schematic, (project / "other" / "other.kicad_sch").string(), {kRoot});
  auto owned = resolve_saved_target(by_kiid(r, kC1));
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().kind, NavigationTargetError::Kind::WrongProject);
  EXPECT_EQ(owned.error().reason, "the saved hierarchy belongs to another project");
  EXPECT_EQ(owned.error().candidates, std::vector<std::string>{(project / "other" / "other.kicad_pro").string()});

  // A schematic that no project owns resolves only as the project's root file.
  test::TempDir elsewhere;
  // A folder of its own, with no project file beside the sheet, so that no owner can be found. The
  // content equals the project's root sheet and does hold kC1, which leaves the place of the file
  // as the only ground for refusal.
  fs::copy_file(project / "amp.kicad_sch", elsewhere.path() / "loose.kicad_sch");
  auto loose = resolve_saved_target(
      by_kiid(request(IpcEditorKind::schematic, (elsewhere.path() / "loose.kicad_sch").string(), {kRoot}), kC1));
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().kind, NavigationTargetError::Kind::WrongDocument);
  EXPECT_EQ(loose.error().reason, "the schematic is not reachable from the explicit project root");
}

std::string nav_read_text(const fs::path& path) {
  return tolvane::test::read_text(path);
}
// Replaces the whole file and writes the bytes as given, without newline translation. The stream
// is a temporary that closes at the end of the statement, so the text is on disk before the
// caller's next line reads it.
void nav_write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
// Changes the first occurrence only. If the text is not found, the test is marked as failed and
// the input comes back unchanged, so a changed fixture shows up here and not as a puzzling result
// later on.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(NavigationProject, DamagedSavedFilesAreRefused) {
  using K = NavigationTargetError::Kind;
  // Two footprints carrying one KIID.
  nav_write_text(project / "dup.kicad_pcb", replaced(nav_read_text(board), kFpR2, kFpR1));
  // The board has another stem than the project, yet it gets as far as the KIID lookup, so a board
  // need not be named after its project to be examined.
  auto dup = resolve_saved_target(by_kiid(request(IpcEditorKind::pcb, (project / "dup.kicad_pcb").string()), kFpR1));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, K::AmbiguousTarget);
  EXPECT_EQ(dup.error().reason, "the saved document contains a duplicate KIID");
  // Both matches are listed even though their entries are identical, so the length of the list
  // shows how often the KIID occurs. The outer parentheses keep the comma inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(dup.error().candidates, (std::vector<std::string>{"pcb_footprint:" + kFpR1, "pcb_footprint:" + kFpR1}));

  // Two parentheses open and only one closes, so the document ends in the middle of the board
  // expression.
  nav_write_text(project / "cut.kicad_pcb", "(kicad_pcb\n\t(version 20241229)\n");
  auto cut = resolve_saved_target(by_kiid(request(IpcEditorKind::pcb, (project / "cut.kicad_pcb").string()), kFpR1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, K::StaleTarget);
  EXPECT_TRUE(cut.error().reason.starts_with("saved PCB cannot be parsed: ")) << cut.error().reason;

  // A symbol of the channel sheet whose record of one use names a part of
  // another prefix is that use's part as KiCad reads it, not damage.
  const std::string as_saved = nav_read_text(chan);
  // Reaches from the end of the instance path over the line break and five tabs to the Reference,
  // so it has to match the fixture's whitespace exactly. Both edits below start from as_saved and
  // not from the file, so the second does not build on the first.
  const std::string stale_record = "/" + kRoot + "/" + kSheetB + "\"\n\t\t\t\t\t(reference \"R21\")";
  nav_write_text(chan, replaced(as_saved, stale_record,
                                "/" + kRoot + "/" + kSheetB + "\"\n\t\t\t\t\t(reference \"C21\")"));
  auto renamed = resolve_saved_target(on_chan({kRoot, kSheetA}, kR1));
  EXPECT_TRUE(renamed) << renamed.error().text();
  // A record of one use without a designator is one KiCad cannot read.
  nav_write_text(chan, replaced(as_saved, stale_record,
                                "/" + kRoot + "/" + kSheetB + "\"\n\t\t\t\t\t(reference \"\")"));
  // The request is for the first channel instance while the edited record belongs to the second.
  // One unreadable record therefore makes the whole document stale, and the target reported is the
  // file and not the symbol.
  auto stale = resolve_saved_target(on_chan({kRoot, kSheetA}, kR1));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, K::StaleTarget);
  EXPECT_EQ(stale.error().target, chan);
  EXPECT_TRUE(stale.error().reason.starts_with("schematic '" + chan +
                                              "' is stale: placed-symbol instance metadata disagrees with project "
                                              "'amp': 1 of 4 placed symbols are stale"))
      << stale.error().reason;
}

// Results come back in request order, which the indexes below rely on. With two unknown KIIDs in
// the list only the first is reported, and the valid target before them is not returned as a
// partial result.
TEST_F(NavigationProject, ManyTargetsStopAtTheFirstRefusal) {
  auto resolved = resolve_saved_targets({on_board(kFpC1), on_board("missing"), on_board("also-missing")});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().target, "missing");
  // Requests may alternate between documents; each is proven in its own.
  auto mixed = resolve_saved_targets({on_board(kFpC1), on_chan({kRoot, kSheetB}, kR1), on_board(kFpR1)});
  ASSERT_TRUE(mixed) << mixed.error().text();
  ASSERT_EQ(mixed->size(), 3u);
  EXPECT_EQ((*mixed)[1].object.object_type, "schematic_symbol");
  EXPECT_EQ((*mixed)[1].sheet_instance_path->kiids, (std::vector<std::string>{kRoot, kSheetB}));
  EXPECT_EQ((*mixed)[2].object.human_reference, "R1");
  // No requests is a success with no targets and not an error, which suits a clear, an operation
  // that names no objects.
  auto none = resolve_saved_targets({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- resolve_navigation_target ----

class NavigationLive : public NavigationProject {
 protected:
  // The order of the three add calls matters: select() and selection() address documents by
  // position, with the board at 0, the first channel instance at 1 and the root sheet at 2. The
  // second channel instance is left out on purpose, so that it can be proven from the saved files
  // but not from the running editor.
  void SetUp() override {
    NavigationProject::SetUp();
    const std::pair<std::string, std::string> identity{"amp", project.string()};
    board_doc = kicad.add_board(board, identity);
    sheet_a_doc = kicad.add_schematic({kRoot, kSheetA}, "/ChanA/", identity);
    root_doc = kicad.add_schematic({kRoot}, "/", identity);
    // The live items carry nothing but their KIIDs, so any Reference in a result has to come from
    // the saved files.
    for (const auto& id : {kFpC1, kFpR1, kFpR2}) {
      bt::FootprintInstance f;
      f.mutable_id()->set_value(id);
      kicad.add_item(board_doc, f);
    }
    kiapi::schematic::types::LocalLabel label;
    label.mutable_id()->set_value(kLabel);
    kicad.add_item(sheet_a_doc, label);
  }
  void select(std::size_t document, std::vector<std::string> ids) {
    kicad.with_state([&](StandInState& st) {
      st.documents[document].selection = std::move(ids);
      return 0;
    });
  }
  // The lambda returns by value, so the caller gets a copy taken at that moment, which later
  // commands do not change.
  std::vector<std::string> selection(std::size_t document) {
    return kicad.with_state([&](StandInState& st) { return st.documents[document].selection; });
  }
  KiCadStandIn kicad;
  ipc::testing::DocumentSpecifier board_doc, sheet_a_doc, root_doc;
};

// Asks by Reference, so the KIID in the result shows that the saved sheet was searched. The open
// document comes from KiCad with a null path, as the check at the end shows, which is why the path
// in the target has to come from the saved side.
TEST_F(NavigationLive, ResolvesTheTargetWithBothProofs) {
  json args = args_for(IpcEditorKind::schematic, chan, {kRoot, kSheetA});
  args["human_reference"] = "R1";
  CallToolResult r = call_at("resolve_navigation_target", args, kicad.address());
  ASSERT_FALSE(r.is_error) << *r.first_text();
  json b = body(r);
  EXPECT_EQ(b["live_context_evidence"]["source"], "kicad_ipc_get_open_documents");
  EXPECT_EQ(b["live_context_evidence"]["document"]["sheet_instance_path"]["kiids"], json({kRoot, kSheetA}));
  EXPECT_EQ(b["target"]["object"], json({{"kiid", kR1}, {"object_type", "schematic_symbol"}, {"human_reference", "R1"}}));
  EXPECT_EQ(b["target"]["document_path"], chan);
  EXPECT_EQ(b["target"]["structural_evidence"],
            json({{"source", "saved_kicad_structure"},
                  {"project_file", (project / "amp.kicad_pro").string()},
                  {"document_path", chan},
                  {"resolver", "unique_human_reference"}}));
  // Keys sorted: the result is a JSON value, not a record.
  EXPECT_TRUE(r.first_text()->starts_with(R"({"live_context_evidence":{"document":{"document_path":null,)"))
      << *r.first_text();
}

TEST_F(NavigationLive, TheLiveProofComesFirst) {
  // The second channel instance resolves in the saved files but is not open.
  json args = args_for(IpcEditorKind::schematic, chan, {kRoot, kSheetB});
  args["object_kiid"] = kR1;
  CallToolResult r = call_at("resolve_navigation_target", args, kicad.address());
  EXPECT_EQ(body(r)["error"]["kind"], "wrong_sheet_instance");
  // The refusal costs a single question to KiCad about its open documents.
  EXPECT_EQ(kicad.count("kiapi.common.commands.GetOpenDocuments"), 1u);

  // Open, but the saved file does not hold the KIID.
  json board_args = args_for(IpcEditorKind::pcb, board);
  // The board is open, so the live proof passes and the saved-file check decides. The refusal
  // names the KIID as its target.
  board_args["object_kiid"] = "f0000000-missing";
  expect_refusal(call_at("resolve_navigation_target", board_args, kicad.address()),
                 {{"kind", "stale_target"},
                  {"target", "f0000000-missing"},
                  {"reason", "no object with this KIID exists in the exact saved document"}},
                 "cannot resolve navigation target 'f0000000-missing': no object with this KIID exists in the exact "
                 "saved document");
  json sheet_args = args_for(IpcEditorKind::schematic, chan, {kRoot, kSheetA});
  sheet_args["human_reference"] = "R9";
  expect_refusal(call_at("resolve_navigation_target", sheet_args, kicad.address()),
                 {{"kind", "ambiguous_target"},
                  {"target", "R9"},
                  {"candidates", {"schematic_symbol:" + kR9a, "schematic_symbol:" + kR9b}}},
                 "cannot resolve navigation target 'R9': the human reference resolves to more than one object");
}

// ---- mutate_editor_selection ----

json mutation_args(json base, const char* operation, std::vector<std::string> kiids) {
  // The base is a copy, so the caller's arguments stay as they were. An empty list still becomes
  // an empty JSON array, which is how a clear is sent.
  base["operation"] = operation;
  base["object_kiids"] = kiids;
  return base;
}

// Each step starts from the selection that the one before it left, so the order matters. On the
// board: C1 to begin with, still C1 after adding C1 and after removing R1, then three objects
// after adding R2 and R1, and none after the clear.
TEST_F(NavigationLive, SelectionTransitionsAreProvenByAFreshRead) {
  select(0, {kFpC1});
  // Adding what is selected already, removing what is not: nothing changes, both proven.
  CallToolResult added = call_at("mutate_editor_selection", mutation_args(args_for(IpcEditorKind::pcb, board), "add", {kFpC1}),
                              kicad.address());
  ASSERT_FALSE(added.is_error) << *added.first_text();
  json a = body(added);
  EXPECT_EQ(a["mutation"]["operation"], "add");
  EXPECT_EQ(a["mutation"]["requested_kiids"], json({kFpC1}));
  // Before and after are equal, and that is the proof: adding is judged as a union of sets, so an
  // object that is already selected satisfies it.
  EXPECT_EQ(a["mutation"]["before"]["selected_objects"], a["mutation"]["after"]["selected_objects"]);
  EXPECT_EQ(a["mutation"]["evidence_source"], "kicad_ipc_selection_mutation_with_get_selection_readback");
  ASSERT_EQ(a["resolved_targets"].size(), 1u);
  EXPECT_EQ(a["resolved_targets"][0]["object"]["human_reference"], "C1");

  CallToolResult removed = call_at("mutate_editor_selection",
                                mutation_args(args_for(IpcEditorKind::pcb, board), "remove", {kFpR1}), kicad.address());
  ASSERT_FALSE(removed.is_error) << *removed.first_text();
  EXPECT_EQ(selection(0), std::vector<std::string>{kFpC1});

  CallToolResult grown = call_at("mutate_editor_selection",
                              mutation_args(args_for(IpcEditorKind::pcb, board), "add", {kFpR2, kFpR1}), kicad.address());
  ASSERT_FALSE(grown.is_error) << *grown.first_text();
  EXPECT_EQ(body(grown)["mutation"]["after"]["selected_objects"].size(), 3u);
  // The resolved targets follow the order of the request, in which R2 came first, and cover only
  // the requested objects, not the C1 that was selected earlier.
  EXPECT_EQ(body(grown)["resolved_targets"][0]["object"]["kiid"], kFpR2);

  // Counted beforehand so that the check is on the difference: the clear has to send exactly one
  // ClearSelection, whatever the earlier steps sent.
  const std::size_t clears = kicad.count("kiapi.common.commands.ClearSelection");
  CallToolResult cleared =
      call_at("mutate_editor_selection", mutation_args(args_for(IpcEditorKind::pcb, board), "clear", {}), kicad.address());
  ASSERT_FALSE(cleared.is_error) << *cleared.first_text();
  EXPECT_EQ(body(cleared)["resolved_targets"], json::array());
  EXPECT_EQ(body(cleared)["mutation"]["after"]["selected_objects"], json::array());
  EXPECT_EQ(kicad.count("kiapi.common.commands.ClearSelection"), clears + 1);
  EXPECT_TRUE(selection(0).empty());

  // A schematic selection is addressed by its sheet instance.
  CallToolResult label = call_at("mutate_editor_selection",
                              mutation_args(args_for(IpcEditorKind::schematic, chan, {kRoot, kSheetA}), "add", {kLabel}),
                              kicad.address());
  ASSERT_FALSE(label.is_error) << *label.first_text();
  EXPECT_EQ(body(label)["resolved_targets"][0]["object"]["object_type"], "schematic_label");
  // Document 1 is the first channel instance, so the label was selected on the sheet instance that
  // was addressed and not on the root sheet.
  EXPECT_EQ(selection(1), std::vector<std::string>{kLabel});
}

// The transition is compared as an exact set. R2 was selected and R1 is added, so only {R1, R2} is
// accepted, and the third object, C1, turns the result into a mismatch even though the requested
// one is there.
TEST_F(NavigationLive, AnExtraKiidAfterAddIsAReadbackMismatch) {
  select(0, {kFpR2});
  // KiCad also selects another footprint (as a user clicking at the same moment would).
  kicad.set_handler("kiapi.common.commands.AddToSelection", [](const StandInRequest& q, StandInState& st) {
    // The replacement handler does the requested add on the board, document 0, and then slips in
    // C1. Its reply is a plain success with an empty response, so nothing but the read-back can
    // reveal the extra object.
    kiapi::common::commands::AddToSelection m;
    q.message.UnpackTo(&m);
    auto& doc = st.documents[0];
    for (const auto& id : m.items()) doc.selection.push_back(id.value());
    doc.selection.push_back(kFpC1);
    kiapi::common::commands::SelectionResponse r;
    return StandInReply::ok(r);
  });
  expect_refusal(
      call_at("mutate_editor_selection", mutation_args(args_for(IpcEditorKind::pcb, board), "add", {kFpR1}),
           kicad.address()),
      {{"kind", "readback_mismatch"},
       {"operation", "add"},
       {"requested_kiids", {kFpR1}},
       {"before_kiids", {kFpR2}},
       {"after_kiids", {kFpR1, kFpR2, kFpC1}}},
      "cannot verify add selection mutation: post-operation GetSelection did not match the requested exact set "
      "transition");
}

TEST_F(NavigationLive, MutationFailures) {
  // A KIID that the saved board does not hold: nothing reaches KiCad.
  CallToolResult unknown = call_at("mutate_editor_selection",
                                mutation_args(args_for(IpcEditorKind::pcb, board), "add", {kFpC1, "f-nope"}),
                                kicad.address());
  expect_refusal(unknown,
                 {{"kind", "stale_target"},
                  {"target", "f-nope"},
                  {"reason", "no object with this KIID exists in the exact saved document"}},
                 "cannot resolve navigation target 'f-nope': no object with this KIID exists in the exact saved "
                 "document");
  // All the KIIDs are proven in the saved board before the first message goes out, so the valid
  // kFpC1 in the same list is not selected either.
  EXPECT_TRUE(kicad.received().empty());

  // A reply with this status is reported as a missing capability of the running KiCad, not as a
  // problem with the target. The selection is checked afterwards to be still empty.
  kicad.add_fault("kiapi.common.commands.AddToSelection", Fault{.status = 8});
  expect_refusal(
      call_at("mutate_editor_selection", mutation_args(args_for(IpcEditorKind::pcb, board), "add", {kFpC1}),
           kicad.address()),
      {{"kind", "unsupported_capability"}, {"capability", "selection_mutation"}, {"kicad_version", nullptr}},
      "The running KiCad endpoint does not support typed selection mutation.");
  EXPECT_TRUE(selection(0).empty());

  // With a payload that cannot be decoded, the tool cannot know what happened to the selection. It
  // therefore refuses the mutation as a whole, and the target is a general phrase and not a KIID.
  kicad.add_fault("kiapi.common.commands.ClearSelection", Fault{.garbage_payload = true});
  expect_refusal(
      call_at("mutate_editor_selection", mutation_args(args_for(IpcEditorKind::pcb, board), "clear", {}),
           kicad.address()),
      {{"kind", "stale_target"},
       {"target", "requested editor selection mutation"},
       {"reason", "KiCad did not return a complete typed mutation/readback sequence"}},
      "KiCad did not return a complete typed selection mutation/readback sequence.");

  // The sheet instance that is not open is refused by the first read.
  CallToolResult closed =
      call_at("mutate_editor_selection",
           mutation_args(args_for(IpcEditorKind::schematic, chan, {kRoot, kSheetB}), "add", {kLabel}), kicad.address());
  // The label does exist in the saved channel sheet, so the saved proof would hold. What is
  // missing is the second instance in the running editor.
  EXPECT_EQ(body(closed)["error"]["kind"], "wrong_sheet_instance");

  // Nothing listens at this socket path in the test's own folder, so the connection fails at once
  // without depending on a KiCad that may be running on the machine.
  expect_refusal(call_at("mutate_editor_selection", mutation_args(args_for(IpcEditorKind::pcb, board), "add", {kFpC1}),
                      "ipc://" + (dir_.path() / "none.sock").string()),
                 editor_unavailable("the configured KiCad IPC endpoint is unreachable"),
                 editor_unavailable_message("the configured KiCad IPC endpoint is unreachable"));
}

// ---- cross-probing ----

json probe_args(const NavigationProject& t, const char* source, std::vector<std::string> sheet, std::string kiid) {
  // The sheet path decides the schematic document as well: one KIID means the root sheet, more
  // mean the channel sheet. It is passed for a board source too, where it says on which instance
  // the destination symbol is expected. Both documents are named whichever side is the source.
  return {{"source_editor", source},
          {"project_name", "amp"},
          {"project_path", t.project.string()},
          {"schematic_document_path", sheet.size() == 1 ? t.root_sheet : t.chan},
          {"pcb_document_path", t.board},
          {"schematic_sheet_instance_path", sheet},
          {"source_object_kiid", kiid}};
}

// The link is the symbol path stored in the footprint, which leaves out the root's KIID. R1 on
// {kRoot, kSheetA} is looked up as "/" + kSheetA + "/" + kR1, and C1 on the root sheet is just "/"
// + kC1.
TEST_F(NavigationLive, CrossProbesBothWaysThroughTheFootprintPath) {
  CallToolResult down = call_at("resolve_cross_probe_target", probe_args(*this, "schematic", {kRoot, kSheetA}, kR1),
                             kicad.address());
  ASSERT_FALSE(down.is_error) << *down.first_text();
  json d = body(down);
  EXPECT_EQ(d["resolution"]["direction"], "schematic_to_pcb");
  EXPECT_EQ(d["resolution"]["source"]["object"]["kiid"], kR1);
  EXPECT_EQ(d["resolution"]["destination"]["object"],
            json({{"kiid", kFpR1}, {"object_type", "pcb_footprint"}, {"human_reference", "R1"}}));
  EXPECT_EQ(d["resolution"]["evidence"],
            json({{"source", "saved_kicad_footprint_symbol_path"},
                  {"schematic_symbol_path", "/" + kSheetA + "/" + kR1},
                  {"schematic_document_path", chan},
                  {"pcb_document_path", board}}));
  EXPECT_EQ(d["live_context_evidence"]["source_document"]["editor"], "schematic");
  EXPECT_EQ(d["live_context_evidence"]["destination_document"]["document_path"], board);
  // Resolving only names the destination. The result says outright that no navigation was tried,
  // so that a client does not take a resolved pair for a changed view.
  EXPECT_EQ(d["destination_navigation"]["attempted"], false);
  EXPECT_EQ(d["destination_navigation"]["status"], "not_attempted");

  CallToolResult up = call_at("resolve_cross_probe_target", probe_args(*this, "pcb", {kRoot}, kFpC1), kicad.address());
  ASSERT_FALSE(up.is_error) << *up.first_text();
  json u = body(up);
  EXPECT_EQ(u["resolution"]["direction"], "pcb_to_schematic");
  EXPECT_EQ(u["resolution"]["destination"]["object"]["kiid"], kC1);
  EXPECT_EQ(u["resolution"]["evidence"]["schematic_symbol_path"], "/" + kC1);
  EXPECT_EQ(u["live_context_evidence"]["source_document"]["editor"], "pcb");
  // Nothing was selected or activated.
  EXPECT_EQ(kicad.count("kiapi.common.commands.AddToSelection"), 0u);
  EXPECT_TRUE(selection(0).empty());
}

// The cases cover both directions. The kind is the same for all of them, so a client can tell them
// apart only by the reason and the candidates.
TEST_F(NavigationLive, CrossProbeRefusals) {
  struct Case {
    const char* label;
    json args;
    std::string source_kiid;
    std::string reason;
    std::vector<std::string> candidates;
  };
  // For a wrong instance, the candidates are the two paths that disagree: the footprint carries
  // "/" + kC1, while the requested instance would need "/" + kSheetA + "/" + kC1. Where several
  // footprints match, or the References differ, each footprint found is listed as its Reference, a
  // colon and its KIID.
  const std::vector<Case> cases = {
      {"footprint field", probe_args(*this, "pcb", {kRoot}, kFpC1Ref), kFpC1Ref,
       "only an exact PCB footprint can cross-probe to a symbol", {}},
      {"label", probe_args(*this, "schematic", {kRoot, kSheetA}, kLabel), kLabel,
       "only an exact schematic symbol can cross-probe to a footprint", {}},
      {"footprint without a path", probe_args(*this, "pcb", {kRoot}, kFpTp1), kFpTp1,
       "the source footprint has no stable schematic symbol path", {}},
      {"footprint path of a slash alone", probe_args(*this, "pcb", {kRoot}, kFpTp2), kFpTp2,
       "the source footprint carries an empty schematic symbol path", {}},
      {"root footprint asked on a channel instance", probe_args(*this, "pcb", {kRoot, kSheetA}, kFpC1), kFpC1,
       "the footprint linkage belongs to another hierarchical sheet instance",
       {"/" + kC1, "/" + kSheetA + "/" + kC1}},
      {"footprint reference differs from the symbol's", probe_args(*this, "pcb", {kRoot, kSheetA}, kFpR99), kFpR99,
       "the linked symbol reference does not match the source footprint reference", {"R99"}},
      {"symbol without a footprint", probe_args(*this, "schematic", {kRoot, kSheetA}, kR20), kR20,
       "no footprint carries the exact schematic symbol path", {}},
      {"two footprints carry the path (one without a uuid is not counted)",
       probe_args(*this, "schematic", {kRoot, kSheetA}, kR9b), kR9b,
       "more than one footprint carries the exact schematic symbol path", {"R9:" + kFpR9x, "R9:" + kFpR9y}},
      {"symbol reference differs from the footprint's", probe_args(*this, "schematic", {kRoot, kSheetA}, kR9a), kR9a,
       "the linked footprint reference does not match the source symbol reference", {"R99:" + kFpR99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_refusal(call_at("resolve_cross_probe_target", c.args, kicad.address()),
                   {{"kind", "unresolved_cross_probe_destination"},
                    {"source_kiid", c.source_kiid},
                    {"candidates", c.candidates},
                    {"reason", c.reason}},
                   "cannot resolve cross-probe destination for '" + c.source_kiid + "': " + c.reason);
  }
  // A refusal of either end's proof passes through as a navigation-target refusal.
  expect_refusal(call_at("resolve_cross_probe_target", probe_args(*this, "pcb", {kRoot}, "f-nope"), kicad.address()),
                 {{"kind", "stale_target"},
                  {"target", "f-nope"},
                  {"reason", "no object with this KIID exists in the exact saved document"}},
                 "cannot resolve navigation target 'f-nope': no object with this KIID exists in the exact saved "
                 "document");
  // KiCad was reachable all along and still got no request: every refusal above was decided from
  // the saved files alone.
  EXPECT_TRUE(kicad.received().empty());
}

// Cross-probing checks the saved files first and the running editors afterwards, the reverse of
// resolve_navigation_target. A footprint field is therefore refused with its structural reason
// while nothing answers, and only a valid pair gets as far as the unreachable endpoint.
TEST_F(NavigationLive, StructuralRefusalsComeEvenWhileKicadIsDown) {
  const std::string down = "ipc://" + (dir_.path() / "none.sock").string();
  CallToolResult refused = call_at("resolve_cross_probe_target", probe_args(*this, "pcb", {kRoot}, kFpC1Ref), down);
  EXPECT_EQ(body(refused)["error"]["kind"], "unresolved_cross_probe_destination");
  expect_refusal(call_at("resolve_cross_probe_target", probe_args(*this, "pcb", {kRoot}, kFpC1), down),
                 editor_unavailable("a requested cross-probe editor endpoint is unreachable"),
                 editor_unavailable_message("a requested cross-probe editor endpoint is unreachable"));
  // KiCad answers with the board alone: the structurally proven pair still
  // needs the root sheet open in the schematic editor.
  KiCadStandIn board_only;
  board_only.add_board(board, std::pair<std::string, std::string>{"amp", project.string()});
  CallToolResult closed =
      call_at("resolve_cross_probe_target", probe_args(*this, "pcb", {kRoot}, kFpC1), board_only.address());
  EXPECT_EQ(body(closed)["error"]["kind"], "wrong_sheet_instance") << body(closed).dump();
  // The same pair in the other direction. The sheet that is not open is now the source and not the
  // destination, and the refusal is of the same kind.
  CallToolResult from_sheet =
      call_at("resolve_cross_probe_target", probe_args(*this, "schematic", {kRoot}, kC1), board_only.address());
  EXPECT_EQ(body(from_sheet)["error"]["kind"], "wrong_sheet_instance") << body(from_sheet).dump();
}

// The source symbol is in the untouched channel sheet, so its proof holds and the fault lies with
// the destination. That makes it an unresolved destination for the source KIID, whereas a damaged
// board that is itself the target is refused as stale.
TEST_F(NavigationLive, DestinationBoardThatCannotBeReadOrParsed) {
  const std::string source = probe_args(*this, "schematic", {kRoot, kSheetA}, kR1).dump();
  struct Case {
    std::string bytes;
    std::string reason_start;
  };
  // The first text lacks its last closing parenthesis and fails in parsing. The second is
  // balanced, but its bytes 0xff and 0xfe cannot occur in UTF-8, so it is already refused when it
  // is read.
  for (const Case& c : {Case{"(kicad_pcb\n\t(version 20241229)\n", "cannot parse destination document: "},
                        Case{"(kicad_pcb \xff\xfe)\n", "cannot read destination document: "}}) {
    SCOPED_TRACE(c.reason_start);
    nav_write_text(board, c.bytes);
    CallToolResult r = call_at("resolve_cross_probe_target", json::parse(source), kicad.address());
    json e = body(r)["error"];
    EXPECT_EQ(e["kind"], "unresolved_cross_probe_destination");
    EXPECT_EQ(e["source_kiid"], kR1);
    EXPECT_TRUE(e["reason"].get<std::string>().starts_with(c.reason_start)) << e.dump();
  }
}

// The first KIID of the instance path is dropped and the symbol's is appended: {"R", "A", "B"}
// with "S" gives "/A/B/S". An empty instance path has no root to drop and an empty symbol KIID
// would name nothing, so both are refused, and the error carries the symbol KIID as its source.
TEST(FootprintPath, RootKiidIsLeftOut) {
  EXPECT_EQ(expected_footprint_path({"R"}, "S").value(), "/S");
  EXPECT_EQ(expected_footprint_path({"R", "A", "B"}, "S").value(), "/A/B/S");
  auto empty = expected_footprint_path({}, "S");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().source_kiid, "S");
  EXPECT_EQ(empty.error().reason, "schematic instance path and symbol KIID must be non-empty");
  EXPECT_FALSE(expected_footprint_path({"R"}, ""));
}

}  // namespace

namespace {

// An exception from the job has to come back as an error value whose message keeps the exception's
// text.
TEST(NavigationJobs, AJobThatThrowsEndsAsAFailureValue) {
  auto ended = run_navigation_job([]() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "background task failed: boom");
  auto done = run_navigation_job([]() -> Result<int> { return 7; });
  ASSERT_TRUE(done);
  // There are two layers: the outer result says whether the job ran to its end, the inner one is
  // what the job itself returned. A failure that the job returns thus stays distinct from one that
  // it throws.
  EXPECT_EQ(done->value(), 7);
}

}  // namespace

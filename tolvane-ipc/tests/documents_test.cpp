/*
 * Checks how a client is tied to one open KiCad document and how later commands hold to it.
 * bind_live_board matches a requested path against the documents KiCad reports and keeps the match
 * in client.bound_board(); resolve_bound_board asks again and answers StaleDocument once that
 * match is gone. Save, refill and snapshot calls build on this, the first two after a readiness
 * read. The Identity tests cover a stricter lookup that compares texts and sheet ids instead of
 * files on disk. Refusals are variants inside an Error, so the tests extract the variant and check
 * its fields.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::ipc::test {
namespace {

namespace fs = std::filesystem;
namespace cmd = kiapi::common::commands;
using B = DocumentBindingError;

// Returns null both when the error holds no DocumentBindingError and when it holds another
// variant. find also reaches causes, so a binding error under an outer message is found. The
// pointer aims into the Error passed in, so it must be fetched again whenever a test assigns a new
// result to r.
template <typename Variant>
const Variant* binding_variant(const Error& e) {
  const auto* b = e.find<DocumentBindingError>();
  return b ? std::get_if<Variant>(&b->value) : nullptr;
}

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_folder("tvb");
    fs::create_directories(dir / "proj");
    board_a = dir / "proj" / "a.kicad_pcb";
    board_b = dir / "proj" / "b.kicad_pcb";
    std::ofstream(board_a) << "(kicad_pcb)";
    std::ofstream(board_b) << "(kicad_pcb)";
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the link made in the
  // first test does no harm to its target.
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir, board_a, board_b;
  KiCadStandIn standin;
};

TEST_F(Binding, RequestedPathFormsThatNameTheSameFile) {
  auto spec = standin.add_board(board_a.string());
  std::vector<fs::path> forms = {
      board_a,
      dir / "proj" / "." / ".." / "proj" / "a.kicad_pcb",
  };
  // Relative to the working folder, where there is such a form (none across
  // Windows drives).
  if (auto relative = fs::relative(board_a, fs::current_path()); !relative.empty()) forms.push_back(relative);
  // A folder reached through a link (where links can be made).
  if (tolvane::test::symlinks_available()) {
    fs::create_symlink(dir / "proj", dir / "link");
    forms.push_back(dir / "link" / "a.kicad_pcb");
  }
  for (const auto& form : forms) {
    // A new client for each form: a client that is already bound would test rebinding instead of a
    // first match.
    IpcClient client = client_for(standin);
    auto bound = bind_live_board(client, form);
    ASSERT_TRUE(bound) << form << ": " << bound.error().describe();
    // What comes back is the specifier KiCad reported, whatever spelling was asked for. Later
    // commands must name the document in KiCad's own terms.
    EXPECT_TRUE(document_specifier_eq(*bound, spec));
  }
}

TEST_F(Binding, ProjectRelativeAndMissingFiles) {
  // KiCad may report the file name relative to the project folder.
  standin.add_board("a.kicad_pcb", std::pair{std::string("proj"), (dir / "proj").string()});
  standin.add_board((dir / "gone" / "x.kicad_pcb").string());
  // The reported name a.kicad_pcb joined to the project folder dir/proj gives board_a. The other
  // open document is identified as a different file and does not get in the way.
  IpcClient c1 = client_for(standin);
  EXPECT_TRUE(bind_live_board(c1, board_a));
  // Neither side exists on disk: both fall back to the same text normalisation.
  IpcClient c2 = client_for(standin);
  // In the text, y and the .. after it cancel out, which leaves gone/x.kicad_pcb, the path KiCad
  // reports.
  EXPECT_TRUE(bind_live_board(c2, dir / "gone" / "y" / ".." / "x.kicad_pcb"));
}

TEST_F(Binding, TablesOfRefusals) {
  IpcClient client = client_for(standin);
  // No boards at all.
  auto r = bind_live_board(client, board_a);
  ASSERT_NE(binding_variant<B::NoOpenDocuments>(r.error()), nullptr);
  EXPECT_EQ(r.error().message(), "requested board '" + board_a.string() +
                                     "' is not open because KiCad reports no PCB documents");

  // An unidentifiable document beside a match is ignored.
  auto lib = standin.add_board("");
  // A specifier holds one identifier at a time, so setting a library id replaces the empty board
  // file name. The document then has no path to compare.
  standin.with_state([](testing::StandInState& st) {
    st.documents[0].spec.mutable_lib_id()->set_library_nickname("lib");
    return 0;
  });
  (void)lib;
  standin.add_board(board_a.string());
  EXPECT_TRUE(bind_live_board(client_for(standin), board_a));

  // No match while one document has a bare name: unresolved, not wrong.
  standin.add_board("loose.kicad_pcb");
  // Three documents are open now: the library one, board_a and loose. board_a is clearly another
  // file, but either of the other two might be board_b, so the answer cannot be WrongDocument. The
  // reasons name just those two, in the order KiCad lists them.
  r = bind_live_board(client_for(standin), board_b);
  const auto* unresolved = binding_variant<B::UnresolvedDocumentIdentities>(r.error());
  ASSERT_NE(unresolved, nullptr) << r.error().describe();
  EXPECT_EQ(unresolved->reasons,
            (std::vector<std::string>{"a PCB document identified by a library id",
                                      "the bare filename 'loose.kicad_pcb' with no project directory"}));
}

TEST_F(Binding, DocumentListedTwice) {
  standin.add_board(board_a.string());
  standin.add_board(board_a.string());
  auto r = bind_live_board(client_for(standin), board_a);
  // Equal entries are not merged: two listings of one file leave no way to tell which one a
  // command would reach, so even the right path is refused.
  const auto* ambiguous = binding_variant<B::AmbiguousDocument>(r.error());
  ASSERT_NE(ambiguous, nullptr);
  EXPECT_EQ(ambiguous->candidates, (std::vector<std::string>{board_a.string(), board_a.string()}));

  // The double listing also spoils a request for a different board: the result is unresolved,
  // where a single listing of board_a would give WrongDocument.
  r = bind_live_board(client_for(standin), board_b);
  const auto* unresolved = binding_variant<B::UnresolvedDocumentIdentities>(r.error());
  ASSERT_NE(unresolved, nullptr);
  EXPECT_EQ(unresolved->reasons,
            std::vector<std::string>{"KiCad reports '" + board_a.string() + "' open more than once"});
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::DocumentBinding);
}

TEST_F(Binding, WrongDocumentListsOpenBoards) {
  standin.add_board(board_b.string());
  auto r = bind_live_board(client_for(standin), board_a);
  // WrongDocument needs every open document to be identified and none to match. Its list tells the
  // user what is open instead.
  const auto* wrong = binding_variant<B::WrongDocument>(r.error());
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(wrong->open_documents, std::vector<std::string>{board_b.string()});
}

TEST_F(Binding, SwappedBoardAndClosedBoardAreStale) {
  standin.add_board(board_a.string());
  IpcClient client = client_for(standin);
  ASSERT_TRUE(bind_live_board(client, board_a));
  ASSERT_TRUE(resolve_bound_board(client));

  standin.with_state([&](testing::StandInState& st) {
    // Only KiCad's side changes here; the client keeps its binding to board_a. The next resolve
    // has to notice the swap by asking again, not by trusting what it stored.
    st.documents[0].spec.set_board_filename(board_b.string());
    return 0;
  });
  auto r = resolve_bound_board(client);
  const auto* stale = binding_variant<B::StaleDocument>(r.error());
  ASSERT_NE(stale, nullptr) << r.error().describe();
  EXPECT_EQ(stale->previously_bound, board_a.string());
  EXPECT_EQ(stale->open_documents, std::vector<std::string>{board_b.string()});

  standin.with_state([&](testing::StandInState& st) {
    st.documents.clear();
    return 0;
  });
  r = resolve_bound_board(client);
  // r was assigned anew, so the earlier pointer no longer counts. With nothing open, a bound
  // client still gets StaleDocument, where an unbound one gets NoOpenDocuments.
  stale = binding_variant<B::StaleDocument>(r.error());
  ASSERT_NE(stale, nullptr);
  EXPECT_TRUE(stale->open_documents.empty());
  // The binding itself never changed: KiCad's own specifier, the bare file name.
  EXPECT_EQ(current_bound_target(client).value()->board_filename(), board_a.filename().string());
}

TEST_F(Binding, SameFileUnderAnotherProjectIsStale) {
  standin.add_board(board_a.string(), std::pair{std::string("p1"), (dir / "proj").string()});
  IpcClient client = client_for(standin);
  ASSERT_TRUE(bind_live_board(client, board_a));
  standin.with_state([](testing::StandInState& st) {
    // The path stays the same and just the project name changes from p1 to p2. The project is part
    // of the identity, so this is no longer the bound document.
    st.documents[0].spec.mutable_project()->set_name("p2");
    return 0;
  });
  auto r = resolve_bound_board(client);
  ASSERT_NE(binding_variant<B::StaleDocument>(r.error()), nullptr) << r.error().describe();
  // Binding the other board on a bound client fails the same way and keeps the first binding.
  standin.with_state([](testing::StandInState& st) {
    // The name goes back to p1 so that the first binding holds again; otherwise the refusal below
    // could come from the renamed project instead of from board_b.
    st.documents[0].spec.mutable_project()->set_name("p1");
    return 0;
  });
  standin.add_board(board_b.string());
  r = bind_live_board(client, board_b);
  ASSERT_NE(binding_variant<B::StaleDocument>(r.error()), nullptr);
  // Binding again to the same file under another spelling is allowed, and it replaces the stored
  // requested_path. The path is compared with its dot still in it, which shows that the text is
  // kept as requested and not normalised. The failed attempt on board_b left nothing behind.
  EXPECT_TRUE(bind_live_board(client, dir / "proj" / "." / "a.kicad_pcb"));
  EXPECT_EQ(client.bound_board().with([](auto& b) { return b->requested_path; }),
            (dir / "proj" / "." / "a.kicad_pcb").string());
}

// KiCad refuses an edit naming a board it no longer holds and leaves a read
// of one unhandled; the open documents, read after the refusal, say why.
// A refusal while the board is still open, any other error and an unknown
// outcome are left as they came.
TEST_F(Binding, ARefusalOfTheBoundBoardIsExplainedByTheOpenDocuments) {
  standin.add_board(board_a.string());
  IpcClient client = client_for(standin);
  const DocumentSpecifier bound = bind_live_board(client, board_a).value();
  // Sends the command straight out with the bound specifier in its header, so the refusal is
  // KiCad's own and not one from a check made beforehand. "answered" is a filler for the case
  // where the command goes through, which the expectation has already reported.
  auto refused = [&](const std::string& command) {
    cmd::UpdateItems update;
    *update.mutable_header()->mutable_document() = bound;
    cmd::GetItems read;
    *read.mutable_header()->mutable_document() = bound;
    auto r = command == "update" ? send_command(client, update) : send_command(client, read);
    EXPECT_FALSE(r);
    return r ? Error("answered") : r.error();
  };
  auto unknown = ipc_error(IpcOutcomeUnknown{"UpdateItems", "no reply"});
  // Binding has already asked for the open documents, so the count is taken here and compared
  // later instead of being expected to be zero.
  const auto asks = standin.count("kiapi.common.commands.GetOpenDocuments");
  // Still open: nothing to explain, and nothing asked.
  Error plain("some failure");
  EXPECT_EQ(explain_board_refusal(client, plain).describe(), "some failure");
  EXPECT_EQ(standin.count("kiapi.common.commands.GetOpenDocuments"), asks);

  standin.with_state([&](testing::StandInState& st) {
    st.documents[0].spec.set_board_filename(board_b.string());
    return 0;
  });
  for (const char* command : {"update", "read"}) {
    SCOPED_TRACE(command);
    // The text is kept before the call so that the cause can be compared with it: explaining wraps
    // the refusal and must not alter or lose it.
    Error refusal = refused(command);
    const std::string text = refusal.describe();
    Error explained = explain_board_refusal(client, refusal);
    const auto* stale = binding_variant<B::StaleDocument>(explained);
    ASSERT_NE(stale, nullptr) << explained.describe();
    EXPECT_EQ(stale->open_documents, std::vector<std::string>{board_b.string()});
    ASSERT_NE(explained.cause(), nullptr);
    EXPECT_EQ(explained.cause()->describe(), text);
    // The same refusal inside an unknown outcome stays unknown.
    Error wrapped = Error(unknown).caused_by(refusal);
    // An edit with an unknown outcome may have been applied. Turning it into a stale board would
    // tell the caller that it was refused, even though the cause inside is the very refusal
    // explained above.
    EXPECT_EQ(explain_board_refusal(client, wrapped).find<DocumentBindingError>(), nullptr);
  }
  EXPECT_EQ(refused("update").describe(),
            "KiCad IPC error: the requested document " + board_a.filename().string() + " is not open (AS_BAD_REQUEST)");

  // Open again: the refusal was for something else and stays as it came.
  standin.with_state([&](testing::StandInState& st) {
    // Restores the specifier exactly as it was bound, so the bound board counts as open again.
    st.documents[0].spec = bound;
    return 0;
  });
  Error unhandled = ipc_error(ApiStatusError{5, "AS_UNHANDLED", "no handler available"});
  EXPECT_EQ(explain_board_refusal(client, unhandled).find<DocumentBindingError>(), nullptr);
}

TEST_F(Binding, UnboundResolution) {
  IpcClient client = client_for(standin);
  auto r = resolve_bound_board(client);
  const auto* none = binding_variant<B::NoOpenDocuments>(r.error());
  ASSERT_NE(none, nullptr);
  // Nothing was requested and nothing is bound, so the error carries a fixed placeholder instead
  // of a path.
  EXPECT_EQ(none->requested, "<unspecified>");
  standin.add_board(board_a.string());
  // With exactly one board open, resolving an unbound client picks that board and also binds it.
  // The next line shows the effect: requested_path is filled with the board's full path although
  // nobody asked for one.
  ASSERT_TRUE(resolve_bound_board(client));
  EXPECT_EQ(client.bound_board().with([](auto& b) { return b->requested_path; }), board_a.string());

  // Bindings belong to a client, so this one starts unbound. With two boards open it must not
  // guess, and the single-board shortcut above does not apply.
  IpcClient other = client_for(standin);
  standin.add_board(board_b.string());
  r = resolve_bound_board(other);
  ASSERT_NE(binding_variant<B::AmbiguousDocument>(r.error()), nullptr);

  // From here the lock on the bound board counts as poisoned, and resolving reports that instead
  // of the ambiguity it found a moment ago.
  poison_by_throwing(other.bound_board());
  r = resolve_bound_board(other);
  EXPECT_EQ(r.error().describe(), "bound board target lock is poisoned");
}

TEST_F(Binding, ListOpenDocumentsKeepsKiCadsPaths) {
  // Four ways to report a path: a relative name is joined to the project folder, stays bare when
  // that folder is empty, and an absolute name is kept with or without a project. Hence
  // /w/p/a.kicad_pcb, b.kicad_pcb and c twice; the list keeps KiCad's order and drops no
  // duplicates.
  standin.add_board("a.kicad_pcb", std::pair{std::string("p"), native_absolute("/w/p")});
  standin.add_board("b.kicad_pcb", std::pair{std::string("p"), std::string("")});
  standin.add_board(native_absolute("/abs/c.kicad_pcb"), std::pair{std::string("p"), native_absolute("/w/p")});
  standin.add_board(native_absolute("/abs/c.kicad_pcb"));
  auto paths = list_open_documents(client_for(standin));
  ASSERT_TRUE(paths);
  const fs::path c = native_absolute("/abs/c.kicad_pcb");
  EXPECT_EQ(*paths, (std::vector<fs::path>{native_absolute("/w/p/a.kicad_pcb"), "b.kicad_pcb", c, c}));
}

TEST(DocumentPaths, NormalisationOfMissingAndBrokenPaths) {
  // The folder does not exist, so the path is worked out as text: b and the .. after it cancel
  // out.
  EXPECT_EQ(normalize_document_path(native_absolute("/nonexistent-tv/b/../c.kicad_pcb")).value(),
            fs::path(native_absolute("/nonexistent-tv/c.kicad_pcb")));
  // A leading .. has nothing before it to cancel and is kept. The next case keeps it even directly
  // under the root, where lexically_normal would drop it.
  EXPECT_EQ(normalize_document_path("../nonexistent-tv/x").value(), fs::path("../nonexistent-tv/x"));
  EXPECT_EQ(normalize_document_path(native_absolute("/../nonexistent-tv")).value(),
            fs::path(native_absolute("/../nonexistent-tv")));
  // A link that names itself (where links can be made).
  if (tolvane::test::symlinks_available()) {
    auto dir = testing::make_temp_folder("tvn");
    // The link points to itself, so following it never ends. That is an error, unlike a missing
    // file, which falls back to text.
    fs::create_symlink(dir / "loop", dir / "loop");
    auto broken = normalize_document_path(dir / "loop" / "x");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("cannot be resolved on this filesystem: "))
        << broken.error().message();
    fs::remove_all(dir);
  }
  // Doubled and trailing separators make no difference, but letter case does, as the next line
  // shows.
  EXPECT_TRUE(same_document_path(native_absolute("/a//b/c"), native_absolute("/a/b/c/")));
  EXPECT_FALSE(same_document_path(native_absolute("/a/B"), native_absolute("/a/b")));
}

// ---- exact identities ----

DocumentSpecifier pcb_spec(std::string file, std::optional<std::pair<std::string, std::string>> project = {}) {
  // The project is set only when one is given. No project and a project with an empty path are
  // different things: the first is described as standalone, the second by its name.
  DocumentSpecifier d;
  d.set_type(kiapi::common::types::DOCTYPE_PCB);
  d.set_board_filename(std::move(file));
  if (project) {
    d.mutable_project()->set_name(project->first);
    d.mutable_project()->set_path(project->second);
  }
  return d;
}

TEST(Identity, ParsingAndDescriptions) {
  // With an empty project path there is no folder to join, so document_path stays the bare name
  // and the description ends right after "at ".
  auto board = parse_document_identity(IpcEditorKind::pcb, pcb_spec("a.kicad_pcb", std::pair{std::string("p"), std::string("")}));
  ASSERT_TRUE(board);
  EXPECT_EQ(board->document_path, "a.kicad_pcb");
  EXPECT_EQ(describe_project_identity(*board), "PCB a.kicad_pcb in p at ");

  DocumentSpecifier sheet_as_board;
  sheet_as_board.set_type(kiapi::common::types::DOCTYPE_PCB);
  // The type says PCB but the identifier is a sheet path, so the board file name is absent.
  // Parsing gives an error, while describe_live_document returns a fixed text because it has no
  // way to fail.
  sheet_as_board.mutable_sheet_path()->add_path()->set_value("k");
  auto bad = parse_document_identity(IpcEditorKind::pcb, sheet_as_board);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "KiCad returned a malformed pcb document identity: missing or empty document identifier");
  EXPECT_EQ(describe_live_document(sheet_as_board), "malformed live document");

  DocumentSpecifier nine;
  // The type has no name to print, so the message shows the bare number 9.
  nine.set_type(static_cast<kiapi::common::types::DocumentType>(9));
  EXPECT_EQ(parse_document_identity(IpcEditorKind::schematic, nine).error().find<IpcDocumentObservationError>()->reason,
            "requested DOCTYPE_SCHEMATIC, observed 9");

  DocumentSpecifier sch;
  sch.set_type(kiapi::common::types::DOCTYPE_SCHEMATIC);
  sch.mutable_sheet_path()->add_path()->set_value("k1");
  sch.mutable_sheet_path()->add_path()->set_value("k2");
  auto s = parse_document_identity(IpcEditorKind::schematic, sch);
  ASSERT_TRUE(s);
  EXPECT_EQ(describe_project_identity(*s), "schematic sheet k1/k2 in standalone project");
  // A single empty id makes the whole sheet path malformed, even after two good ones.
  sch.mutable_sheet_path()->add_path()->set_value("");
  EXPECT_FALSE(parse_document_identity(IpcEditorKind::schematic, sch));

  IpcEditorDocument unknown;
  // Absent fields are written as null and not left out, so readers of the JSON find the same four
  // keys each time.
  EXPECT_EQ(to_json(unknown).dump(),
            R"({"editor":"pcb","project":null,"document_path":null,"sheet_instance_path":null})");
}

TEST(Identity, ResolvingOpenDocuments) {
  using K = IpcSelectionObservationError::Kind;
  KiCadStandIn standin;
  IpcClient client = client_for(standin);
  const std::string w = native_absolute("/w"), a = native_absolute("/w/a.kicad_pcb");
  IpcEditorDocument wanted{IpcEditorKind::pcb, IpcProjectIdentity{"p", w}, a, std::nullopt};
  // Only for results that hold an error of this type; the pointer from find is used unchecked.
  auto kind_of = [](const Result<DocumentSpecifier>& r) { return r.error().find<IpcSelectionObservationError>()->kind; };

  auto r = resolve_open_document(client, wanted);
  EXPECT_EQ(kind_of(r), K::WrongDocument);
  EXPECT_TRUE(r.error().find<IpcSelectionObservationError>()->candidates.empty());

  // The path is right but the document has no project. The project is tested before the path, so
  // this is WrongProject and not a match. Boards added from here on stay open, and each step
  // builds on those before it.
  standin.add_board(a);
  r = resolve_open_document(client, wanted);
  EXPECT_EQ(kind_of(r), K::WrongProject);
  EXPECT_EQ(r.error().message(), "cannot observe pcb selection for PCB " + a + " in p at " + w +
                                     ": no open document belongs to the requested project");

  standin.add_board(native_absolute("/w/A.kicad_pcb"), std::pair{std::string("p"), w});
  r = resolve_open_document(client, wanted);
  EXPECT_EQ(kind_of(r), K::WrongDocument);  // texts compare exactly

  // The bare name joined to the project folder gives exactly the wanted text. The specifier
  // returned still carries KiCad's bare name.
  standin.add_board("a.kicad_pcb", std::pair{std::string("p"), w});
  r = resolve_open_document(client, wanted);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->board_filename(), "a.kicad_pcb");

  // The absolute and the bare form now describe the same document, which makes two candidates. The
  // board without a project and the one spelled A are not among them.
  standin.add_board(a, std::pair{std::string("p"), w});
  r = resolve_open_document(client, wanted);
  EXPECT_EQ(kind_of(r), K::AmbiguousDocument);
  EXPECT_EQ(r.error().find<IpcSelectionObservationError>()->candidates.size(), 2u);
}

TEST(Identity, SheetMatchesByKiidsNotByName) {
  KiCadStandIn standin;
  standin.add_schematic({"r", "s1"}, "/Sub/");
  // The wanted sheet has the right ids but an outdated name. The ids decide, and the identity
  // returned carries KiCad's current name, /Sub/.
  IpcEditorDocument wanted{IpcEditorKind::schematic, std::nullopt, std::nullopt,
                           IpcSheetInstancePath{{"r", "s1"}, "/Renamed/"}};
  auto found = resolve_open_document_identity(client_for(standin), wanted);
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ(found->sheet_instance_path->human_readable, "/Sub/");
  // The ids must match over their full length: r alone is the parent of r/s1 and not the same
  // sheet.
  wanted.sheet_instance_path->kiids = {"r"};
  auto missing = resolve_open_document(client_for(standin), wanted);
  EXPECT_EQ(missing.error().find<IpcSelectionObservationError>()->kind,
            IpcSelectionObservationError::Kind::WrongSheetInstance);
}

// ---- document commands ----

class BoardCommands : public Binding {};

TEST_F(BoardCommands, BusyThreeTimesThenOneSave) {
  standin.add_board(board_a.string());
  IpcClient client = client_for(standin);
  ASSERT_TRUE(bind_live_board(client, board_a));
  // GetItems is the readiness read. Three busy answers and one good one make the four reads
  // counted below, and the save itself goes out once, after them.
  standin.add_fault("kiapi.common.commands.GetItems", status_fault(kiapi::common::AS_BUSY), 3);
  auto r = save_document(client);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems"), 4u);
  EXPECT_EQ(standin.count("kiapi.common.commands.SaveDocument"), 1u);
  auto sequence = standin.received();
  EXPECT_EQ(sequence.back(), "kiapi.common.commands.SaveDocument");
  EXPECT_EQ(standin.with_state([](auto& st) { return st.documents[0].saves; }), 1);
}

TEST_F(BoardCommands, ReadinessFailuresEndTheWaitAtOnce) {
  standin.add_board(board_a.string());
  IpcClient client = client_for(standin);
  ASSERT_TRUE(bind_live_board(client, board_a));
  // Busy is the answer worth waiting for; not-ready ends the wait at the first read. The outer
  // message tells which stage failed and the cause keeps KiCad's status, with no save sent.
  standin.add_fault("kiapi.common.commands.GetItems", status_fault(kiapi::common::AS_NOT_READY));
  auto r = save_document(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "board readiness could not be established");
  EXPECT_EQ(r.error().cause()->message(), "KiCad IPC error: AsNotReady (AS_NOT_READY)");
  EXPECT_EQ(standin.count("kiapi.common.commands.SaveDocument"), 0u);

  // A count of -1 keeps the fault in place until clear_faults, so the wait runs out after its 120
  // ms and hands back the last status.
  standin.add_fault("kiapi.common.commands.GetItems", status_fault(kiapi::common::AS_BUSY), -1);
  auto waited = wait_for_board_ready(client, 120ms);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().find<ApiStatusError>(), nullptr);
  // Without this the refill below would meet the busy answer and not the closed board it is meant
  // to find.
  standin.clear_faults();

  standin.with_state([](auto& st) {
    st.documents.clear();
    return 0;
  });
  r = refill_zones_request(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "board readiness could not be established");
  EXPECT_NE(binding_variant<B::StaleDocument>(r.error()), nullptr);
}

// KiCad 9 refuses a read of dimensions alone ("none of the requested types
// are valid for a Board object"); the readiness read is one it answers, so
// a save and a refill go through there too.
TEST_F(BoardCommands, KiCad9AnswersTheReadinessReadSoSaveAndRefillRun) {
  KiCadStandIn kicad9(testing::StandInProfile::kicad9);
  kicad9.add_board(board_a.string());
  IpcClient client = client_for(kicad9);
  ASSERT_TRUE(bind_live_board(client, board_a));
  auto saved = save_document(client);
  ASSERT_TRUE(saved) << saved.error().describe();
  auto refilled = refill_zones_request(client);
  ASSERT_TRUE(refilled) << refilled.error().describe();
  EXPECT_EQ(kicad9.with_state([](auto& st) { return st.documents[0].saves; }), 1);
  EXPECT_EQ(kicad9.with_state([](auto& st) { return st.documents[0].refills; }), 1);
}

TEST_F(BoardCommands, UnboundClientSavesTheOnlyBoardAndRefills) {
  standin.add_board(board_a.string());
  IpcClient client = client_for(standin);
  ASSERT_TRUE(save_document(client));
  ASSERT_TRUE(refill_zones_request(client));
  EXPECT_EQ(standin.with_state([](auto& st) { return st.documents[0].refills; }), 1);
  auto reqs = standin.requests();
  // Decodes the refill request as it was sent: the unbound client still names the one open board,
  // and it singles out no zones.
  kiapi::board::commands::RefillZones refill;
  for (const auto& q : reqs)
    if (q.type_name == "kiapi.board.commands.RefillZones") refill.ParseFromString(q.message.value());
  EXPECT_EQ(refill.zones_size(), 0);
  EXPECT_EQ(refill.board().board_filename(), board_a.filename().string());
}

TEST_F(BoardCommands, Snapshots) {
  auto spec = standin.add_board(board_a.string());
  IpcClient client = client_for(standin);
  ASSERT_TRUE(bind_live_board(client, board_a));
  auto text = snapshot_bound_board(client);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("(kicad_pcb"));

  Fault none;
  none.omit_payload = true;
  standin.add_fault("kiapi.common.commands.SaveDocumentToString", none);
  // Two failures are kept apart: a reply with no payload at all, and below, a payload whose text
  // is empty.
  EXPECT_EQ(capture_board_snapshot(client, spec).error().describe(),
            "KiCad returned no SaveDocumentToString response payload");
  standin.with_state([](auto& st) {
    st.documents[0].contents.clear();
    return 0;
  });
  EXPECT_EQ(capture_board_snapshot(client, spec).error().describe(), "KiCad returned an empty PCB snapshot");

  // The board text is still empty here, yet this call succeeds: the check for an empty snapshot
  // belongs to capture_board_snapshot.
  ASSERT_TRUE(save_document_to_string(client, std::nullopt));
  kiapi::common::commands::SaveDocumentToString sent;
  sent.ParseFromString(standin.requests().back().message.value());
  // With nullopt the document field is left out altogether instead of being sent empty, so the
  // whole message encodes to zero bytes.
  EXPECT_FALSE(sent.has_document());
  EXPECT_TRUE(standin.requests().back().message.value().empty());
}

}  // namespace
}  // namespace tolvane::ipc::test

// The shared error results of the document tools and the shared text-edit
// operations (quoting, the checked commit, top-level insertion).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/board_support.hpp"
#include "../support/refusal_answer.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core::test {
namespace {

using B = ipc::DocumentBindingError;

// Each way in which ownership can fail has to reach the client as a kind it can branch on, with
// the paths or the reason as separate fields.
TEST(DocumentErrors, SchematicOwnershipErrorsByCase) {
  using O = schematic::ProjectOwnershipError;
  struct Case {
    O error;
    json expected;
    std::string message;  // empty: the error's own text
  };
  // A NotUnique error lists the sheet's folder first and then the files that compete:
  // /p/sheet.kicad_sch gives /p. A bare sheet name has no folder part and gives `.`. The sheet
  // itself is not in the list.
  std::vector<Case> cases = {
      {O{O::InspectFailed{"/p/locked", "Permission denied"}}, {{"kind", "file_not_found"}, {"path", tolvane::test::shown_path("/p/locked")}}, ""},
      {O{O::NotUnique{"/p/sheet.kicad_sch", {"/p/a.kicad_sch", "/p/b.kicad_sch"}}},
       {{"kind", "conflict"}, {"paths", {tolvane::test::shown_path("/p"), tolvane::test::shown_path("/p/a.kicad_sch"), tolvane::test::shown_path("/p/b.kicad_sch")}}}, ""},
      {O{O::NotUnique{"sheet.kicad_sch", {}}}, {{"kind", "conflict"}, {"paths", {"."}}}, ""},
      {O{O::Stale{"/p/sheet.kicad_sch", "its uuid changed"}},
       {{"kind", "stale_target"}, {"target", tolvane::test::shown_path("/p/sheet.kicad_sch")}, {"reason", "its uuid changed"}},
       "Schematic '" + tolvane::test::shown_path("/p/sheet.kicad_sch") + "' does not match its structurally observed target state: its uuid changed."},
  };
  for (const Case& c : cases) {
    // Checked on the JSON of the finished answer and not on the C++ error, since kind and fields
    // are what a client sees.
    json e = error_json(::tolvane::test::answer_of(schematic_ownership_refusal(c.error)));
    EXPECT_EQ(e["error"], c.expected);
    EXPECT_EQ(e["message"], c.message.empty() ? c.error.message() : c.message);
  }
}

TEST(DocumentErrors, BoardTargetErrorsByCase) {
  struct Case {
    B error;
    json expected;
  };
  // No open document and a different open one share the kind `wrong_document`; the list tells them
  // apart, being empty in the first case. UnresolvedDocumentIdentities puts the path alone into
  // the fields, without its reasons. In the stale row the empty list of observed documents is what
  // prints as `[]`.
  std::vector<Case> cases = {
      {B{B::NoOpenDocuments{"/p/a.kicad_pcb"}},
       {{"kind", "wrong_document"}, {"requested", "/p/a.kicad_pcb"}, {"open_documents", json::array()}}},
      {B{B::WrongDocument{"/p/a.kicad_pcb", {"/p/b.kicad_pcb"}}},
       {{"kind", "wrong_document"}, {"requested", "/p/a.kicad_pcb"}, {"open_documents", {"/p/b.kicad_pcb"}}}},
      {B{B::AmbiguousDocument{"/p/a.kicad_pcb", {"x", "y"}}},
       {{"kind", "ambiguous_target"}, {"target", "/p/a.kicad_pcb"}, {"candidates", {"x", "y"}}}},
      {B{B::UnresolvedDocumentIdentities{"/p/a.kicad_pcb", {"why"}}},
       {{"kind", "ambiguous_open_board"}, {"path", "/p/a.kicad_pcb"}}},
      {B{B::StaleDocument{"/p/a.kicad_pcb", "/p/old.kicad_pcb", {}}},
       {{"kind", "stale_target"},
        {"target", "/p/a.kicad_pcb"},
        {"reason", "previously bound document '/p/old.kicad_pcb' is no longer uniquely open; observed []"}}},
  };
  for (const Case& c : cases) {
    json e = error_json(::tolvane::test::answer_of(board_target_refusal(c.error)));
    EXPECT_EQ(e["error"], c.expected);
    // The same closing sentence follows for every kind, so the client learns that the refusal had
    // no side effect on another board.
    EXPECT_EQ(e["message"], c.error.text() + ". Tolvane did not read or modify another board.");
  }
}

TEST(DocumentErrors, IpcOutcomeResults) {
  // The change was aborted and its removal confirmed, so the board is known to be unchanged. Even
  // so `retry_safe` is false: a client must not take `drop_confirmed` as leave to repeat the call.
  json recovered = error_json(::tolvane::test::answer_of(ipc_batch_recovered("commit dropped")));
  EXPECT_EQ(recovered["error"], json({{"kind", "ipc_batch_recovered"},
                                      {"board_state", "unchanged"},
                                      {"drop_confirmed", true},
                                      {"retry_safe", false},
                                      {"reason", "commit dropped"}}));
  EXPECT_THAT(recovered["message"].get<std::string>(), testing::StartsWith("commit dropped. The apply was aborted"));
  // Here it is not known whether the change arrived, so the state is `unknown` and the message
  // leads on to a warning against repeating it.
  json unknown = error_json(::tolvane::test::answer_of(ipc_outcome_unknown("late")));
  EXPECT_EQ(unknown["error"]["board_state"], "unknown");
  EXPECT_THAT(unknown["message"].get<std::string>(), testing::StartsWith("late. Do not repeat the mutation"));
  // The reason closes this message, after the advice, whereas in the two above it comes first.
  json uncertain = error_json(::tolvane::test::answer_of(readback_uncertain("add_wire", "/p/s.kicad_sch", "wire missing")));
  EXPECT_EQ(uncertain["error"]["operation"], "add_wire");
  EXPECT_THAT(uncertain["message"].get<std::string>(), testing::EndsWith("before retrying. wire missing"));
}

TEST(DocumentErrors, WarnsOnlyForAnUnreachableTransport) {
  std::string sink;
  // The log keeps the address of `sink`, so the capture has to be ended with a null pointer before
  // `sink` goes out of scope.
  log::capture_into_for_testing(&sink);
  // An error that carries no transport class leaves no trace. The sink is still empty afterwards,
  // so the text checked below comes from the second call.
  warn_ipc_unreachable("", Error("other failure"));
  EXPECT_TRUE(sink.empty());
  warn_ipc_unreachable("", ipc::transport_failure("Cannot connect", ipc::IpcTransportClass::no_listener));
  log::capture_into_for_testing(nullptr);
  // An empty address is written as `<unset>`, so that it does not look like a gap in the log line.
  EXPECT_THAT(sink, testing::HasSubstr("ipc_address=<unset>"));
  EXPECT_THAT(sink, testing::HasSubstr("error=KiCad IPC transport unreachable"));
}

// CRLF becomes LF and the final newline is dropped: "a\r\nb\r\n" turns into "a\nb". Empty lines
// inside the text stay, and a CR without a line feed is ordinary text.
TEST(DocumentErrors, NewlinesNormalized) {
  EXPECT_EQ(normalize_newlines("a\r\nb\r\n"), "a\nb");
  EXPECT_EQ(normalize_newlines("a\n\nb"), "a\n\nb");
  EXPECT_EQ(normalize_newlines("\n"), "");
  EXPECT_EQ(normalize_newlines("a\rb"), "a\rb");
}

TEST(SexpEdit, QuotingEscapesOnlyBackslashQuoteAndLineFeed) {
  // Tab and CR go through as raw bytes; escaping them would change text that other lines of the
  // file hold unescaped.
  EXPECT_EQ(sexp_quote_string("a\tb\rc"), "\"a\tb\rc\"");
  // Inside the outer quotes, the quote gains a backslash, the backslash is doubled, and the line
  // feed becomes a backslash and an `n`.
  EXPECT_EQ(sexp_quote_string("R\"1\\\n"), "\"R\\\"1\\\\\\n\"");
  EXPECT_EQ(sexp_quote_string(""), "\"\"");
}

TEST(SexpEdit, TopLevelInsertionFollowsTheFile) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The new item copies line ending and indentation from the file: the second row has CRLF and two
  // spaces and gets both. Where the items share the root's line there is nothing to copy, so LF
  // and a tab are used and the closing parenthesis moves to a line of its own.
  for (const Case& c : std::vector<Case>{
           {"(footprint \"X\" (layer \"F.Cu\"))", "(footprint \"X\" (layer \"F.Cu\")\n\t(new)\n)"},
           {"(footprint \"X\"\r\n  (layer \"F.Cu\")\r\n)\r\n", "(footprint \"X\"\r\n  (layer \"F.Cu\")\r\n  (new)\r\n)\r\n"},
           {"(footprint \"X\")", "(footprint \"X\"\n\t(new)\n)"}}) {
    auto tree = sexp::sexp_parse(c.text);
    ASSERT_TRUE(tree);
    // The items are located in the same text that the tree was parsed from; a tree of another text
    // would give positions that do not fit.
    auto items = locate_top_level_items(c.text, tree->root());
    ASSERT_TRUE(items);
    ItemLayout layout = match_line_endings(c.text, *items);
    // The item count as position means after the last item. In the third row, which has no child
    // list, the new item follows the name.
    EXPECT_EQ(insert_top_level_item_edit(c.text, *items, items->size(), layout, "(new)"), c.expected) << c.text;
  }
}

TEST(SexpEdit, CheckedCommitOutcomes) {
  using sexp::DocumentKind;
  BoardFolder folder;
  const std::string old_text = "(footprint \"old\")", new_text = "(footprint \"new\")";
  fs::path file = folder.board("f.kicad_mod", old_text);
  // The third argument is the text the caller read, the fourth the text to write. The write goes
  // ahead if the file still holds the former; an edit that changes nothing counts as Written too.
  EXPECT_EQ(guarded_replace_file(file, DocumentKind::footprint, old_text, old_text).kind,
            GuardedWriteOutcome::Kind::Written);
  // The file holds "old" while the caller believes it holds "stale", so somebody else's version
  // would be lost by writing. It is kept instead.
  EXPECT_EQ(guarded_replace_file(file, DocumentKind::footprint, "(footprint \"stale\")", new_text).kind,
            GuardedWriteOutcome::Kind::Conflict);
  EXPECT_EQ(read_text(file), old_text);
  EXPECT_EQ(guarded_replace_file(file, DocumentKind::footprint, old_text, new_text).kind,
            GuardedWriteOutcome::Kind::Written);
  EXPECT_EQ(read_text(file), new_text);
  // A file that has gone no longer matches what was read, so it is reported as a conflict like a
  // changed one.
  fs::remove(file);
  EXPECT_EQ(guarded_replace_file(file, DocumentKind::footprint, new_text, "(footprint \"newer\")").kind,
            GuardedWriteOutcome::Kind::Conflict);

  write_text(file, "(footprint \"other\")");
  // Makes the same guarded write but turns a conflict into a refusal that a tool can return as its
  // answer.
  auto refused = commit_guarded_write(file, DocumentKind::footprint, "(footprint \"mine\")", "(footprint \"next\")",
                                      "set_footprint_metadata");
  ASSERT_FALSE(refused);
  json e = error_json(tolvane::test::answer_of(refused.error()));
  EXPECT_EQ(e["error"], json({{"kind", "conflict"}, {"paths", {file.string()}}}));
  EXPECT_EQ(e["message"], "'" + file.string() +
                              "' changed after it was read, so it was not written and the newer file was left as it "
                              "is. Retry to edit the file as it is now.");
  EXPECT_EQ(read_text(file), "(footprint \"other\")");
  // Its own kind sets it apart from `conflict`, where the file is known not to have been written.
  // Here the client has to look at the file first.
  json unconfirmed = error_json(tolvane::test::answer_of(write_unconfirmed(file, "op", "why")));
  EXPECT_EQ(unconfirmed["error"], json({{"kind", "mutation_outcome_uncertain"},
                                        {"operation", "op"},
                                        {"path", file.string()},
                                        {"reason", "why"}}));
  EXPECT_EQ(unconfirmed["message"], "op wrote '" + file.string() +
                                        "', but could not confirm the result: why. The change may or may not be on "
                                        "disk; read the file before retrying.");

  // Another KiCad's editor lock refuses the write before the file is touched:
  // refused, not uncertain, and the file is as it was.
  fs::path board = folder.board("b.kicad_pcb", "(kicad_pcb)");
  // The lock belongs to the board by its name, `~` before and `.lck` after the board's file name,
  // and its presence is enough: the text inside names no owner.
  write_text(board.parent_path() / "~b.kicad_pcb.lck", "{}");
  // The expected text matches the file, so the comparison of contents would let this write
  // through; the lock is what stops it.
  GuardedWriteOutcome locked = guarded_replace_file(board, DocumentKind::board, "(kicad_pcb)", "(kicad_pcb (x))");
  EXPECT_EQ(locked.kind, GuardedWriteOutcome::Kind::Locked);
  EXPECT_EQ(read_text(board), "(kicad_pcb)");
  auto lock_refused = commit_guarded_write(board, DocumentKind::board, "(kicad_pcb)", "(kicad_pcb (x))", "move_component");
  ASSERT_FALSE(lock_refused);
  json l = error_json(tolvane::test::answer_of(lock_refused.error()));
  // The kind is the same as for a changed file, so the message has to tell the two apart: it names
  // the operation, the lock and the way out.
  EXPECT_EQ(l["error"], json({{"kind", "conflict"}, {"paths", {board.string()}}}));
  EXPECT_EQ(l["message"], "move_component was refused: another KiCad holds '" + board.string() +
                              "' open (its editor lock '" + (board.parent_path() / "~b.kicad_pcb.lck").string() +
                              "' is there), so nothing was written and the file is unchanged. Make the edit in that "
                              "KiCad, or save and close the file there, then retry.");
}

TEST(SexpEdit, BoardsOlderThanKicad6AreNotWritten) {
  using sexp::DocumentKind;
  BoardFolder folder;
  struct Case {
    const char* text;
    std::optional<std::string> format;  // as the refusal names it; none: written
  };
  // Every version here below 20211014 is refused, from the single-digit 4 to the development
  // build's 20200829, and 20211014 itself is written. A board without a version line is written as
  // well.
  const std::vector<Case> cases = {
      {"(kicad_pcb (version 4) (host pcbnew \"4.0.7\"))", "KiCad 4's format (version 4)"},
      {"(kicad_pcb (version 20171130) (host pcbnew \"(5.1.9)-1\"))", "KiCad 5's format (version 20171130)"},
      {"(kicad_pcb (version 20200829) (host pcbnew \"5.99\"))",
       "a KiCad 6 development build's format (version 20200829)"},
      {"(kicad_pcb (version 20211014) (generator pcbnew))", std::nullopt},
      {"(kicad_pcb)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path board = folder.board("old.kicad_pcb", c.text);
    // Inserts before the last character, the closing parenthesis, so "(kicad_pcb)" becomes
    // "(kicad_pcb (x))" and the parentheses stay balanced.
    const std::string edited = std::string(c.text).insert(std::string_view(c.text).size() - 1, " (x)");
    // The expected text is exactly what the file holds, so a refusal can be put down to the format
    // and not to a conflict.
    GuardedWriteOutcome written = guarded_replace_file(board, DocumentKind::board, c.text, edited);
    if (!c.format) {
      EXPECT_EQ(written.kind, GuardedWriteOutcome::Kind::Written) << written.reason;
      EXPECT_EQ(read_text(board), edited);
      continue;
    }
    // Failed and not Conflict, because the file is as the caller read it and reading it again
    // would not help. What is wrong stands in `reason`.
    EXPECT_EQ(written.kind, GuardedWriteOutcome::Kind::Failed);
    EXPECT_NE(written.reason.find("the board is in " + *c.format), std::string::npos) << written.reason;
    EXPECT_NE(written.reason.find("Nothing was written."), std::string::npos) << written.reason;
    EXPECT_EQ(read_text(board), c.text);
  }
}

}  // namespace
}  // namespace tolvane::core::test

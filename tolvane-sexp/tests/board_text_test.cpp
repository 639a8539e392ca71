/*
 * Checks how the texts of boards, footprints, schematics and symbol libraries become trees, and
 * that the scanners working on raw text find the same lists as the reader. The helpers build one
 * board with or without the parenthesis before filter_ratio and boil a tree or an error down to a
 * string, so two readings can be compared at a glance. Refused texts are checked by their exact
 * message. Spans are offsets, so a tree's spans are only compared against the text it was parsed
 * from or an identical copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/legacy_design.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"

using namespace tolvane::sexp;

namespace {

// A pad whose teardrop settings KiCad 9 wrote with the "(" of filter_ratio
// missing (as in its RoyalBlue54L-Feather demo); `fix` puts it back.
std::string pad(const std::string& number, bool broken) {
  // The number must be a single character, since it also completes the uuid to its 36 characters,
  // and summary prints what follows the first 32. With broken set, the parenthesis after 0.9
  // would, read plainly, close teardrops early; the next one would then close the pad, and the
  // uuid would fall to the footprint.
  return "\t\t(pad \"" + number + "\" smd roundrect (at -0.48 0) (size 0.56 0.62)\n"
         "\t\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\") (net 1 \"GND\")\n"
         "\t\t\t(teardrops (best_length_ratio 0.5) (max_length 1) (best_width_ratio 1) (max_width 2)\n"
         "\t\t\t\t(curved_edges no)" + (broken ? "" : "(") + "filter_ratio 0.9)\n"
         "\t\t\t(enabled yes) (allow_two_segments yes) (prefer_zone_connections yes)\n"
         "\t\t\t)\n"
         "\t\t\t(uuid \"00000000-0000-0000-0002-00000000000" + number + "\")\n"
         "\t\t)\n";
}

// Pads 1 and 2 belong to R1 and pad 3 to R2, all on GND. The text ends in the root's closing
// parenthesis and a newline, and later tests count on that when they insert, cut or compare at
// size() - 1, - 2 or - 3.
std::string board(bool broken) {
  return "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(net 0 \"\")\n\t(net 1 \"GND\")\n"
         "\t(footprint \"R_0402\" (layer \"F.Cu\") (at 5 5)\n\t\t(property \"Reference\" \"R1\")\n" +
         pad("1", broken) + pad("2", broken) +
         "\t)\n"
         "\t(footprint \"R_0402\" (layer \"B.Cu\") (at 7 5)\n\t\t(property \"Reference\" \"R2\")\n" +
         pad("3", broken) +
         "\t)\n"
         "\t(gr_line (start 0 0) (end 10 0) (layer \"Edge.Cuts\"))\n"
         "\t(gr_line (start 10 0) (end 10 10) (layer \"Edge.Cuts\"))\n"
         ")\n";
}

// The board's items as the loader sees them: footprints, pads per footprint,
// the pads' uuids and teardrop settings, and the outline lines.
std::string summary(SexpNode root) {
  std::string out;
  for (SexpNode fp : footprint_nodes(root)) {
    out += footprint_reference(fp).value_or("?") + ":";
    for (SexpNode p : sexp_children_named(fp, "pad")) {
      out += " " + item_uuid(p).value_or("-").substr(32);
      auto td = sexp_find_child(p, "teardrops");
      if (!td) continue;
      out += "[";
      for (SexpNode setting : *td) {
        // Only lists are printed, so a setting left behind as a bare word would be missing between
        // the brackets.
        if (setting.is_list()) out += std::string(setting.head().value_or("?")) + " ";
      }
      out += "]";
    }
    out += "; ";
  }
  out += std::to_string(sexp_children_named(root, "gr_line").size()) + " lines";
  return out;
}

// Returns the bare message of a parse error, without the offset that the full error text puts in
// front. A text that was accepted gives "read", and another kind of error gives a fixed phrase, so
// the result can be compared or streamed in either case.
std::string refusal(const tolvane::Result<SexpTree>& tree) {
  if (tree) return "read";
  const SexpError* e = tree.error().find<SexpError>();
  const auto* p = e ? e->as<SexpError::Parse>() : nullptr;
  return p ? p->message : "no Parse error";
}

// The two boards differ only in the missing parentheses, so their summaries must be equal. Without
// mending, each broken pad would end one list too soon: the first would close the footprint R1,
// pad 2 would land under the root, and pad 2's last parenthesis would close the board before R2.
TEST(BoardText, TeardropSettingsWithoutTheirParenthesisCloseWhereKicadClosesThem) {
  auto fixed = parse_board_text(board(false));
  auto broken = parse_board_text(board(true));
  ASSERT_TRUE(fixed) << refusal(fixed);
  ASSERT_TRUE(broken) << refusal(broken);
  const std::string settings =
      "[best_length_ratio max_length best_width_ratio max_width curved_edges filter_ratio enabled "
      "allow_two_segments prefer_zone_connections ]";
  const std::string expected = "R1: 0001" + settings + " 0002" + settings + "; R2: 0003" + settings + "; 2 lines";
  EXPECT_EQ(summary(fixed->root()), expected);
  EXPECT_EQ(summary(broken->root()), expected);
  // All three pads must still hang under a footprint to be indexed, so this catches one that
  // slipped out to the root.
  EXPECT_EQ(footprint_pad_nets(broken->root()).pads_by_net.at("GND").size(), 3u);

  // The mended list stands on its word and its ")": its value is there, and
  // its span is the text from the word on.
  const std::string text = board(true);
  SexpNode teardrops = *sexp_find_child(*sexp_find_child(footprint_nodes(broken->root())[0], "pad"), "teardrops");
  SexpNode ratio = *sexp_find_child(teardrops, "filter_ratio");
  // The word and its value make two elements, so the word serves as the head although no
  // parenthesis precedes it.
  EXPECT_EQ(ratio.size(), 2u);
  EXPECT_EQ(ratio.element(1)->text(), "0.9");
  EXPECT_EQ(ratio.source_text(), "filter_ratio 0.9)");
  // The builder returns the same text on every call, so the tree's offsets also hold in this copy.
  EXPECT_EQ(text.substr(ratio.span().start, 12), "filter_ratio");
}

// The shape gives each list under the root with its number of elements, head included, so a
// parenthesis matched to the wrong list changes a number. In the first case teardrops(3) is the
// head, the mended best_length_ratio and max_length.
TEST(BoardText, OnlyTeardropSettingsAreMended) {
  struct Case {
    const char* name;
    std::string text;
    std::string shape;  // the lists under the root, by head
  };
  auto heads = [](SexpNode root) {
    std::string out;
    for (SexpNode c : root) {
      if (c.is_list()) out += std::string(c.head().value_or("?")) + "(" + std::to_string(c.size()) + ") ";
    }
    return out;
  };
  // In the texts with an unknown word or a word outside teardrops, the parenthesis after (x)
  // already closes the root. The (y) then lies behind the board and does not show in the shape.
  const std::vector<Case> cases = {
      {"first setting", "(kicad_pcb (teardrops best_length_ratio 0.4) (max_length 1)) (x))", "teardrops(3) x(1) "},
      // A word KiCad's teardrop reader does not know, and a word outside
      // teardrop settings, stay atoms: their ")" closes the list around them.
      {"unknown word", "(kicad_pcb (teardrops (max_length 1) shape 2) (x)) (y))", "teardrops(4) x(1) "},
      {"outside teardrops", "(kicad_pcb (pad (size 1 1) roundrect_rratio 0.25) (x)) (y))", "pad(4) x(1) "},
      {"zone teardrop", "(kicad_pcb (zone (attr (teardrop (type padvia)))) (x))", "zone(2) x(1) "},
      {"word as head", "(kicad_pcb (teardrops) (filter_ratio 1))", "teardrops(1) filter_ratio(2) "},
  };
  for (const auto& c : cases) {
    auto tree = parse_board_text(c.text);
    ASSERT_TRUE(tree) << c.name << ": " << refusal(tree);
    EXPECT_EQ(heads(tree->root()), c.shape) << c.name;
  }
}

// Every list the reader finds that opens with "(" ends where the raw-text
// scanners end it, so an edit by span takes out the same text.
void expect_scanners_agree(std::string_view text, SexpNode node, const std::string& where) {
  // Walks the whole tree from the given node; atoms end the descent because they have no
  // parentheses to compare.
  if (!node.is_list()) return;
  const auto span = node.span();
  // A mended list starts at its word, so there is no parenthesis for the scanner to start from.
  // Its children are still compared.
  if (text[span.start] == '(') {
    auto scanned = list_span_at(text, span.start);
    // A failure leaves only this call, so the callers go on with the remaining siblings.
    ASSERT_TRUE(scanned) << where << " at " << span.start;
    EXPECT_EQ(scanned->end, span.end) << where << ": " << node.source_text();
  }
  for (SexpNode child : node) expect_scanners_agree(text, child, where);
}

TEST(BoardText, SpanScannersCloseListsWhereTheReaderDoes) {
  // The long board carries the fast scanner's blocks past several teardrop
  // settings, with and without their "(".
  std::string long_board = board(true);
  // The position size() - 2 is the root's closing parenthesis, so each of the 40 lists goes in as
  // the root's last child. Each holds one setting that lacks its parenthesis next to settings that
  // have theirs.
  for (int i = 0; i < 40; ++i) long_board.insert(long_board.size() - 2, "\t(x (y 1) (teardrops (best_length_ratio 0.5)(curved_edges no)filter_ratio 0.9) (enabled yes)))\n");
  for (const std::string& text : {board(true), board(false), long_board,
                                  std::string("(kicad_pcb (teardrops best_length_ratio 0.4) (max_length 1)) (x))"),
                                  std::string("(kicad_pcb (teardrops (max_length 1) shape 2) (x)) (y))"),
                                  std::string("(kicad_pcb (teardrops) (filter_ratio 1))")}) {
    auto tree = parse_board_text(text);
    ASSERT_TRUE(tree) << refusal(tree);
    expect_scanners_agree(text, tree->root(), text.substr(0, 40));
    std::vector<Span> children;
    for (SexpNode c : tree->root())
      if (c.is_list()) children.push_back(Span{c.span().start, c.span().end});
    // The scanner must list the root's direct children in the reader's order, leaving out atoms
    // and deeper lists.
    EXPECT_EQ(child_list_spans(text, "kicad_pcb"), children);
  }
  // The pads of the broken board: each span holds the pad's own uuid and
  // nothing of the next item.
  const std::string text = board(true);
  const std::vector<std::size_t> pads = find_list_starts(text, "pad");
  ASSERT_EQ(pads.size(), 3u);
  for (std::size_t open : pads) {
    auto pad_span = list_span_at(text, open);
    ASSERT_TRUE(pad_span);
    const std::string_view pad_text = std::string_view(text).substr(pad_span->begin, pad_span->end - pad_span->begin);
    EXPECT_NE(pad_text.find("(uuid"), std::string_view::npos);
    // Searching from 1 skips the pad's own opening, so a hit would mean that the span ran on into
    // the next pad.
    EXPECT_EQ(pad_text.find("(pad", 1), std::string_view::npos);
    // An offset 300 characters in lies behind the mended filter_ratio, so the scan for the
    // enclosing pad has to cope with the missing parenthesis. The condition falls back to the
    // pad's start if the pad is shorter than that.
    EXPECT_EQ(enclosing_list_span(text, "pad", open + 300 < pad_span->end ? open + 300 : open), pad_span);
  }
}

TEST(BoardText, TextAfterTheRootIsNotRead) {
  // The tails hold an unclosed list, stray closing parentheses, a second board and a byte-order
  // mark. None may cause a refusal, although an unclosed list inside the root or a mark at the
  // start does.
  for (std::string after : {"\n(junk (more stuff)\n", "\n)))garbage ((\n", "(kicad_pcb (footprint))", "\xEF\xBB\xBF"}) {
    auto tree = parse_board_text(board(false) + after);
    ASSERT_TRUE(tree) << refusal(tree);
    EXPECT_TRUE(tree->root().has_head("kicad_pcb"));
    // The second board in one of the tails has a footprint of its own, so a count of 3 would mean
    // that it was read too.
    EXPECT_EQ(footprint_nodes(tree->root()).size(), 2u);
    // A span ends one past its last character. The board's final newline lies outside the root,
    // hence the - 1.
    EXPECT_EQ(tree->root().span().end, board(false).size() - 1);
  }
}

TEST(BoardText, TextsKicadRefusesAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The start is judged first: a mark is refused even before a whole board. The message quotes the
  // opening parenthesis together with a bare word, but the parenthesis alone before a quoted head.
  // Cutting three characters takes off the last newline, the root's closing parenthesis and the
  // newline before it, and an open string that swallows the parentheses gets the same message.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + board(false),
       "not a board KiCad loads: the text starts with a UTF-8 byte-order mark, which KiCad refuses; remove its "
       "first three bytes (EF BB BF)"},
      {"schematic", "(kicad_sch (version 20250114))", "not a board: the text starts with '(kicad_sch', not (kicad_pcb ...)"},
      {"word first", "junk (kicad_pcb)", "not a board: the text starts with 'junk', not (kicad_pcb ...)"},
      {"close first", ")(kicad_pcb)", "not a board: the text starts with ')', not (kicad_pcb ...)"},
      {"quoted head", "(\"kicad_pcb\")", "not a board: the text starts with '(', not (kicad_pcb ...)"},
      {"empty", "", "not a board: the text is empty"},
      {"blank", " \r\n\t", "not a board: the text is empty"},
      {"cut short", board(false).substr(0, board(false).size() - 3),
       "not a whole board: the text ends inside its (kicad_pcb ...) list (a list or a quoted string is never closed)"},
      {"open string", "(kicad_pcb (generator \"pcbnew))",
       "not a whole board: the text ends inside its (kicad_pcb ...) list (a list or a quoted string is never closed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(parse_board_text(c.text)), c.message) << c.name;
  // Given the file the text came from, the refusal names it as the system
  // writes its paths ("\\p\\board.kicad_pcb" on Windows).
  const std::filesystem::path file = "/p/board.kicad_pcb";
  const std::string shown = tolvane::platform::display_path(file);
  // The path only names the file in the message; what is parsed is the text in the first argument.
  auto named = parse_board_text("(kicad_sch)", file);
  EXPECT_EQ(refusal(named), shown + " is not a board: the text starts with '(kicad_sch', not (kicad_pcb ...)");
  EXPECT_EQ(named.error().message(), "Parse error at offset 0: " + shown +
                                         " is not a board: the text starts with '(kicad_sch', not (kicad_pcb ...)");
}

// Footprint files get the same treatment as boards: settings are mended, text after the root is
// ignored and a leading mark is refused. The older head module is accepted too, though the refusal
// speaks only of footprint.
TEST(FootprintText, ReadLikeABoard) {
  auto fp = parse_footprint_text("(footprint \"R\" (layer \"F.Cu\")\n" + pad("1", true) + pad("2", true) + ")\n(x)");
  ASSERT_TRUE(fp) << refusal(fp);
  EXPECT_EQ(sexp_children_named(fp->root(), "pad").size(), 2u);
  EXPECT_TRUE(parse_footprint_text("(module R (layer F.Cu))"));
  EXPECT_EQ(refusal(parse_footprint_text("(kicad_pcb)")),
            "not a footprint: the text starts with '(kicad_pcb', not (footprint ...)");
  EXPECT_EQ(refusal(parse_footprint_text("\xEF\xBB\xBF(footprint \"R\")")),
            "not a footprint KiCad loads: the text starts with a UTF-8 byte-order mark, which KiCad refuses; remove "
            "its first three bytes (EF BB BF)");
}

// KiCad 9 and 10's schematic and symbol library loaders take and refuse the
// texts their board loader does; they mend no teardrop settings.
TEST(KicadFileText, SchematicsAndSymbolLibrariesAreReadByTheBoardsRule) {
  const std::string sch = "(kicad_sch (version 20250114) (symbol (lib_id \"R\")) (wire (pts (xy 0 0) (xy 1 0))))";
  const std::string lib = "(kicad_symbol_lib (version 20241209) (symbol \"R\" (pin passive line)))";
  // Each tail follows a complete root, so the counts of 1 below show that the first root alone was
  // read.
  for (std::string after : {"", "\n", "\n)\n", "(kicad_sch (x))", "garbage )"}) {
    auto read = parse_schematic_text(sch + after, "/p/a.kicad_sch");
    ASSERT_TRUE(read) << refusal(read);
    EXPECT_EQ(sexp_children_named(read->root(), "wire").size(), 1u) << after;
    auto library = parse_symbol_library_text(lib + after);
    ASSERT_TRUE(library) << refusal(library);
    EXPECT_EQ(sexp_children_named(library->root(), "symbol").size(), 1u) << after;
  }
  // Named as the system writes paths ("\\p\\a.kicad_sch" on Windows).
  const auto shown = [](const char* p) { return tolvane::platform::display_path(p); };
  EXPECT_EQ(refusal(parse_schematic_text("\xEF\xBB\xBF" + sch, "/p/a.kicad_sch")),
            shown("/p/a.kicad_sch") +
                " is not a schematic KiCad loads: the text starts with a UTF-8 byte-order mark, which KiCad "
                "refuses; remove its first three bytes (EF BB BF)");
  EXPECT_EQ(refusal(parse_symbol_library_text("\xEF\xBB\xBF" + lib)),
            "not a symbol library KiCad loads: the text starts with a UTF-8 byte-order mark, which KiCad refuses; "
            "remove its first three bytes (EF BB BF)");
  EXPECT_EQ(refusal(parse_schematic_text(lib)),
            "not a schematic: the text starts with '(kicad_symbol_lib', not (kicad_sch ...)");
  // Dropping the last character leaves the root open, which must be refused although each list
  // inside is complete.
  EXPECT_EQ(refusal(parse_symbol_library_text(lib.substr(0, lib.size() - 1), "/p/l.kicad_sym")),
            shown("/p/l.kicad_sym") +
                " is not a whole symbol library: the text ends inside its (kicad_symbol_lib ...) list (a "
                "list or a quoted string is never closed)");
  // A teardrop setting word stays a word outside boards.
  auto word = parse_schematic_text("(kicad_sch (teardrops (x 1) filter_ratio 0.9) (y))");
  ASSERT_TRUE(word) << refusal(word);
  // The three elements are the head, teardrops and (y). If the word were mended here, teardrops
  // would take in (y) and the root would never close.
  EXPECT_EQ(word->root().size(), 3u);

  // The reader a file gets goes by its extension.
  EXPECT_TRUE(parse_kicad_file_text(sch + "junk)", "a.kicad_sch"));
  EXPECT_TRUE(parse_kicad_file_text(lib + "junk)", "a.kicad_sym"));
  // This board has broken settings as well as a tail, so it passes only if the extension leads to
  // the reader that mends them.
  EXPECT_TRUE(parse_kicad_file_text(board(true) + "junk)", "a.kicad_pcb"));
  EXPECT_FALSE(parse_kicad_file_text("\xEF\xBB\xBF(footprint \"R\")", "a.kicad_mod"));
  // A KiCad 5 schematic, whatever its name, is refused as what it is.
  const std::string legacy = "EESchema Schematic File Version 4\nEELAYER 30 0\nEELAYER END\n$EndSCHEMATC\n";
  // The content is recognised before the extension counts, and the refusal is the one
  // legacy_schematic_refusal writes for that path.
  EXPECT_EQ(refusal(parse_kicad_file_text(legacy, "/p/a.sch")), legacy_schematic_refusal("/p/a.sch"));
  EXPECT_EQ(refusal(parse_schematic_text(legacy, "/p/b.kicad_sch")), legacy_schematic_refusal("/p/b.kicad_sch"));
  EXPECT_NE(refusal(parse_schematic_text(legacy)).find("The text is a KiCad 5 legacy schematic (.sch)"),
            std::string::npos);
  auto other = parse_kicad_file_text("(a) (b)", "notes.txt");
  ASSERT_TRUE(other);
  // Two lists side by side are kept under one outer list, so element 0 is the list (a) and not a
  // head word.
  EXPECT_TRUE(other->root().element(0)->is_list()) << "any other file keeps the general reader's wrapper";
}

TEST(BoardItemText, AnItemSpanReadsWithTheMendedSettings) {
  const std::string item = pad("1", true);
  // The builder indents the pad with tabs; cutting at the first parenthesis gives the text an
  // item's span would cover.
  auto tree = parse_board_item_text(item.substr(item.find('(')));
  ASSERT_TRUE(tree) << refusal(tree);
  EXPECT_TRUE(tree->root().has_head("pad"));
  // The uuid comes after the teardrop settings, so finding it directly on the pad shows that they
  // closed in the right place.
  EXPECT_TRUE(item_uuid(tree->root()));
}

}  // namespace

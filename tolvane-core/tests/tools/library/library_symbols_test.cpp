// Symbol inspection and deletion through the tool-call pipeline: a symbol's
// pins along `extends` and its own properties, found by library id through
// the tables; and the cut of one top-level symbol out of a library file as
// golden before/after texts, with the refusals and the guarded write's
// conflict and read-back outcomes.
#include <gtest/gtest.h>

#include "../../support/library_support.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"

using namespace library_test;
using namespace tolvane::core;
using cli_test::read_file;

namespace {

// Runs get_symbol_info and delete_symbol against small library files and compares the JSON
// answers, the refusals and the resulting bytes. The info tests put a library into the global
// table with register_global and then ask by id. The delete tests bypass the tables and pass a
// file path, then read the file again to see what was cut or left. The golden cases reuse the same
// fixture through DeleteGolden. The edit hooks live outside the fixture object, so a test that
// installs them relies on TearDown to clear them.
class LibrarySymbols : public ::testing::Test {
 protected:
  // Some hooks capture locals of the test body by reference. Left installed, they would be called
  // by a later test's write after those locals are gone.
  void TearDown() override { set_footprint_edit_test_hooks({}); }

  // Registers the file (or folder) under the nickname in the global table.
  void register_global(const std::string& nickname, const fs::path& uri) {
    // Rows accumulate and the whole table is written again on each call, so a test can register
    // several libraries. After A and then Bad, the table lists both. A nickname registered twice
    // would stand in it twice.
    table_lines_ += lib_line(nickname, uri.string());
    write_file(k_.config() / "sym-lib-table", sym_table(table_lines_));
  }
  // Sends no project_dir, so the answer depends on the context's options.project_dir, which a test
  // may set between two calls.
  json info(const std::string& lib_id) { return tools_.ok("get_symbol_info", {{"lib_id", lib_id}}); }

  // Members are constructed in the order they are declared and destroyed in reverse, so state_ is
  // there before the configuration and the tools are, and outlasts both.
  tolvane::test::IsolatedState state_;
  KicadConfig k_;
  // Rows registered so far. GoogleTest builds a new fixture object per test, so each test starts
  // with an empty table.
  std::string table_lines_;
  ::tolvane::test::ToolCall tools_{{"library"}};
};

// The complete refusal body, with the reason once bare and once behind "Tool error: ". Tests
// compare it whole, so an extra or missing field fails too.
json handler_error(const std::string& reason) {
  return json{{"error", {{"kind", "handler_error"}, {"reason", reason}}}, {"message", "Tool error: " + reason}};
}

// A pin as the answer gives it. The file's pin length and angle have no field here, so comparing
// whole pins also checks that they are left out.
json pin(const char* name, const char* number, const char* type, double x, double y) {
  return json{{"name", name}, {"number", number}, {"type", type}, {"x", x}, {"y", y}};
}

// The three numbers of `at` are x, y and angle. With the defaults, pin_text("7") is expected back
// as pin("~", "7", "passive", 0, 0).
std::string pin_text(const std::string& number, const std::string& name = "~", const std::string& at = "0 0 0") {
  return "\t\t(pin passive line\n\t\t\t(at " + at + ")\n\t\t\t(length 1.27)\n\t\t\t(name \"" + name +
         "\")\n\t\t\t(number \"" + number + "\")\n\t\t)\n";
}

// The symbols go in unchanged, so the caller supplies their indentation and a final newline;
// without that newline the root's closing parenthesis would share the last symbol's line.
std::string symbols_library_text(const std::string& symbols) {
  return "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n" + symbols + ")\n";
}

}  // namespace

// ---- get_symbol_info ----

TEST_F(LibrarySymbols, DeviceResistorThroughTheGlobalTable) {
  register_global("Device", library_fixtures() / "Device.kicad_sym");
  // The whole answer is compared here, so a renamed or added field shows up in this test; most
  // later checks look at single fields.
  EXPECT_EQ(info("Device:R"),
            (json{{"lib_id", "Device:R"},
                  {"library", "Device"},
                  {"name", "R"},
                  {"pin_count", 2},
                  {"pins", {pin("~", "1", "passive", 0, 3.81), pin("~", "2", "passive", 0, -3.81)}},
                  {"properties", {{"Reference", "R"}, {"Value", "R"}}}}));
  // A project table shadows the global one.
  fs::path project = k_.folder("proj");
  k_.file("proj/sym-lib-table",
          sym_table(lib_line("Device", "${KIPRJMOD}/Own.kicad_sym")));
  // This R has no pins and another Value, so a pin count of 0 and "own" can only come from the
  // project's file, not from the Device fixture.
  k_.file("proj/Own.kicad_sym", symbols_library_text("\t(symbol \"R\"\n\t\t(property \"Value\" \"own\")\n\t)\n"));
  json own = tools_.ok("get_symbol_info", {{"lib_id", "Device:R"}, {"project_dir", project.string()}});
  EXPECT_EQ(own["properties"], (json{{"Value", "own"}}));
  EXPECT_EQ(own["pin_count"], 0);
  // The configured project folder serves when the argument is absent.
  tools_.context().options.project_dir = project;
  // The same call gave the global library's R at the start of the test. Only the configured
  // project folder differs, so the argument and the option must lead to the same table.
  EXPECT_EQ(info("Device:R")["properties"], (json{{"Value", "own"}}));
}

TEST_F(LibrarySymbols, IdsSplitAtTheFirstColon) {
  // The symbol's own name holds a colon. "A:B:D" must give library A and symbol B:D; a split at
  // the last colon would look for a library "A:B" instead.
  fs::path a = k_.file("A.kicad_sym", symbols_library_text("\t(symbol \"B:D\"\n" + pin_text("7") + "\t)\n"));
  register_global("A", a);
  json colons = info("A:B:D");
  EXPECT_EQ(colons["library"], "A");
  EXPECT_EQ(colons["name"], "B:D");
  EXPECT_EQ(colons["pins"], json::array({pin("~", "7", "passive", 0, 0)}));

  // An id that ends in its colon passes the format check and fails at the lookup with an empty
  // name. An id with no colon at all fails the format check.
  EXPECT_EQ(tools_.refused_text("get_symbol_info", {{"lib_id", "A:"}}), "Symbol '' not found in library 'A'");
  EXPECT_EQ(tools_.refused_text("get_symbol_info", {{"lib_id", "A:R"}}), "Symbol 'R' not found in library 'A'");
  EXPECT_EQ(tools_.refused_text("get_symbol_info", {{"lib_id", "Device"}}),
            "lib_id must be in 'Library:Symbol' format (e.g. 'Device:R')");
  EXPECT_EQ(tools_.refused_text("get_symbol_info", {{"lib_id", "Nope:R"}}),
            "Library 'Nope' not found in the project or global sym-lib-table, nor as 'Nope.kicad_symdir'/"
            "'Nope.kicad_sym' in the installed KiCad symbol libraries (lib_id 'Nope:R'). Register it with "
            "register_symbol_library, or set " + kicad_variable_for_message("SYMBOL_DIR") +
                " for a non-standard install.");

  // Two lists are opened and neither is closed. Only the start of the reason is compared, because
  // the rest is the parser's own detail.
  fs::path bad = k_.file("Bad.kicad_sym", "(kicad_symbol_lib (symbol \"R\"");
  register_global("Bad", bad);
  json parse = tools_.refused("get_symbol_info", {{"lib_id", "Bad:R"}});
  EXPECT_EQ(parse["error"]["kind"], "handler_error");
  EXPECT_TRUE(parse["error"]["reason"].get<std::string>().starts_with("failed to parse .kicad_sym library 'Bad': "))
      << parse.dump();
}

TEST_F(LibrarySymbols, PinsFollowExtendsOwnPropertiesOnly) {
  // One library with a symbol per edge case. Base keeps its pins inside the unit Base_1_1 and
  // Derived has none of its own, so Derived's pins must be collected from a nested unit of another
  // symbol.
  const std::string symbols =
      "\t(symbol \"Base\"\n\t\t(property \"Reference\" \"U\")\n\t\t(property \"Footprint\" \"SOT-23\")\n"
      "\t\t(symbol \"Base_1_1\"\n" + pin_text("1", "IN", "-2.54 0 0") + pin_text("2", "OUT", "2.54 0 180") +
      "\t\t)\n\t)\n"
      "\t(symbol \"Derived\"\n\t\t(extends \"Base\")\n\t\t(property \"Value\" \"first\")\n"
      "\t\t(property \"Value\" \"D\")\n\t)\n"
      // A loop: Loop1 extends Loop2 extends Loop1; both have a pin 1.
      "\t(symbol \"Loop1\"\n\t\t(extends \"Loop2\")\n" + pin_text("1", "A") + "\t)\n"
      "\t(symbol \"Loop2\"\n\t\t(extends \"Loop1\")\n" + pin_text("1", "B") + pin_text("2", "C") + "\t)\n"
      "\t(symbol \"Orphan\"\n\t\t(extends \"Gone\")\n" + pin_text("5") + "\t)\n"
      // Pins without `at`, and two without a number: only the first of those.
      "\t(symbol \"Bare\"\n\t\t(pin input line (name \"X\"))\n\t\t(pin input line (name \"Y\"))\n"
      "\t\t(pin (number \"3\"))\n\t)\n";
  register_global("L", k_.file("L.kicad_sym", symbols_library_text(symbols)));

  // Both pins come from Base, but its Reference and Footprint do not. Of Derived's two Value
  // properties the last one wins, "D" over "first".
  json derived = info("L:Derived");
  EXPECT_EQ(derived["pins"], json::array({pin("IN", "1", "passive", -2.54, 0), pin("OUT", "2", "passive", 2.54, 0)}));
  EXPECT_EQ(derived["pin_count"], 2);
  EXPECT_EQ(derived["properties"], (json{{"Value", "D"}}));

  // Own pins come first and a number already taken is skipped: Loop1 gives 1 "A", then Loop2's 1
  // "B" is dropped and its 2 "C" added. The walk must stop on coming back to Loop1. For Orphan a
  // missing base is no error, and its own pin remains.
  EXPECT_EQ(info("L:Loop1")["pins"], json::array({pin("A", "1", "passive", 0, 0), pin("C", "2", "passive", 0, 0)}));
  EXPECT_EQ(info("L:Orphan")["pins"], json::array({pin("~", "5", "passive", 0, 0)}));
  // A missing number counts as the empty number, so Y is dropped as a duplicate of X. A missing
  // name or type becomes an empty string, and a missing position becomes 0, 0.
  EXPECT_EQ(info("L:Bare")["pins"], json::array({pin("X", "", "input", 0, 0), pin("", "3", "", 0, 0)}));
}

TEST_F(LibrarySymbols, SymdirLibraryReadsTheSymbolsOwnFile) {
  fs::path dir = k_.folder("Split.kicad_symdir");
  k_.file("Split.kicad_symdir/R.kicad_sym",
          symbols_library_text("\t(symbol \"R\"\n\t\t(extends \"Base\")\n\t\t(property \"Value\" \"R\")\n\t)\n"));
  k_.file("Split.kicad_symdir/Base.kicad_sym", symbols_library_text("\t(symbol \"Base\"\n" + pin_text("1") + "\t)\n"));
  register_global("Split", dir);
  // Base exists in a sibling file of the same folder, yet R gets no pins: `extends` is followed
  // only inside the file that holds the symbol.
  json r = info("Split:R");
  EXPECT_EQ(r["pins"], json::array());
  EXPECT_EQ(r["properties"], (json{{"Value", "R"}}));
  EXPECT_EQ(info("Split:Base")["pin_count"], 1);
  EXPECT_EQ(tools_.refused_text("get_symbol_info", {{"lib_id", "Split:C"}}),
            "Library symbol 'Split:C' not found in library 'Split'. Did you mean: Split:R? (KiCAD 10 renamed several "
            "older symbol names)");

  // A stock root offers <nickname>.kicad_sym when no table knows the name.
  fs::path stock = k_.folder("stock");
  k_.file("stock/Stock.kicad_sym", symbols_library_text("\t(symbol \"S\")\n"));
  // Set only now, after the table lookups. Stock is in no table, so finding S shows that the
  // fallback works from the nickname alone.
  k_.set("KICAD10_SYMBOL_DIR", stock);
  EXPECT_EQ(info("Stock:S")["name"], "S");
}

// ---- delete_symbol ----

struct DeleteCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::string before;
  const char* symbol;
  std::string after;
};

// KiCad 9: tabs, as the symbol editor and create_symbol write libraries.
const std::string kTabbed =
    "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n"
    "\t(symbol \"R\"\n\t\t(property \"Value\" \"R\")\n\t\t(symbol \"R_0_1\"\n\t\t\t(rectangle\n\t\t\t\t(start -1 1)\n"
    "\t\t\t\t(end 1 -1)\n\t\t\t)\n\t\t)\n\t)\n"
    "\t(symbol \"C\"\n\t\t(symbol \"C_0_1\")\n\t)\n"
    ")\n";
// KiCad 6: two spaces per level.
const std::string kSpaced =
    "(kicad_symbol_lib (version 20211014) (generator kicad_symbol_editor)\n"
    "  (symbol \"A\" (in_bom yes) (on_board yes)\n    (property \"Value\" \"A\" (id 1) (at 0 0 0))\n  )\n"
    "  (symbol \"B\" (in_bom yes)\n    (symbol \"B_0_1\" (rectangle (start 0 0) (end 1 1)))\n  )\n"
    "  (symbol \"Z\")\n"
    ")\n";
// A covers three lines. Cutting from its tab to its closing parenthesis leaves that line's CR LF
// behind, hence the empty line before B in the expected text.
const std::string kCrlf =
    "(kicad_symbol_lib\r\n\t(version 20241209)\r\n\t(symbol \"A\"\r\n\t\t(in_bom yes)\r\n\t)\r\n"
    "\t(symbol \"B\")\r\n)\r\n";

// With plain LF the cut takes the symbol's indentation and its newline too, so no empty line
// remains. The array copies the texts above during static initialization, which runs in order of
// definition, so they must stay defined before it.
const DeleteCase kDeleteCases[] = {
    {"TabbedFirst", kTabbed, "R",
     "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n"
     "\t(symbol \"C\"\n\t\t(symbol \"C_0_1\")\n\t)\n)\n"},
    {"TabbedLast", kTabbed, "C",
     "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n"
     "\t(symbol \"R\"\n\t\t(property \"Value\" \"R\")\n\t\t(symbol \"R_0_1\"\n\t\t\t(rectangle\n\t\t\t\t(start -1 1)\n"
     "\t\t\t\t(end 1 -1)\n\t\t\t)\n\t\t)\n\t)\n)\n"},
    {"SpacedMiddle", kSpaced, "B",
     "(kicad_symbol_lib (version 20211014) (generator kicad_symbol_editor)\n"
     "  (symbol \"A\" (in_bom yes) (on_board yes)\n    (property \"Value\" \"A\" (id 1) (at 0 0 0))\n  )\n"
     "  (symbol \"Z\")\n)\n"},
    // CR LF: the cut ends at the closing parenthesis; the line's CR LF stays.
    {"CrlfFirst", kCrlf, "A", "(kicad_symbol_lib\r\n\t(version 20241209)\r\n\r\n\t(symbol \"B\")\r\n)\r\n"},
    {"OnlySymbol", "(kicad_symbol_lib\n\t(version 20241209)\n\t(symbol \"Only\"\n\t\t(in_bom yes)\n\t)\n)\n", "Only",
     "(kicad_symbol_lib\n\t(version 20241209)\n)\n"},
    // A parenthesis inside a quoted value (and an escaped quote) is no list.
    {"UnbalancedParenthesisInAValue",
     "(kicad_symbol_lib\n  (symbol \"P\"\n    (property \"Description\" \"opens ( and \\\"quotes\\\" (\")\n  )\n"
     "  (symbol \"Q\")\n)\n",
     "P", "(kicad_symbol_lib\n  (symbol \"Q\")\n)\n"},
    // A unit named like a top-level symbol: the top-level one goes, the unit stays.
    {"TopLevelNotTheUnit",
     "(kicad_symbol_lib\n\t(symbol \"R\"\n\t\t(symbol \"U_0_1\")\n\t)\n\t(symbol \"U_0_1\")\n)\n", "U_0_1",
     "(kicad_symbol_lib\n\t(symbol \"R\"\n\t\t(symbol \"U_0_1\")\n\t)\n)\n"},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from LibrarySymbols.
class DeleteGolden : public LibrarySymbols, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteGolden, CutsExactlyTheSymbol) {
  const DeleteCase& c = GetParam();
  fs::path p = k_.file("lib.kicad_sym", c.before);
  // The answer has no deleted_derived field when nothing else went with the symbol.
  EXPECT_EQ(tools_.ok("delete_symbol", {{"library_path", p.string()}, {"symbol_name", c.symbol}}),
            (json{{"deleted", c.symbol}, {"success", true}}));
  EXPECT_EQ(read_file(p), c.after);
}

INSTANTIATE_TEST_SUITE_P(Symbols, DeleteGolden, ::testing::ValuesIn(kDeleteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LibrarySymbols, DeleteRefusalsLeaveTheFileAlone) {
  fs::path p = k_.file("lib.kicad_sym", kTabbed);
  // A unit sub-symbol is no symbol of the library.
  EXPECT_EQ(tools_.refused("delete_symbol", {{"library_path", p.string()}, {"symbol_name", "R_0_1"}}),
            handler_error("Symbol 'R_0_1' not found in library"));
  // Names match by exact case: the library holds R, not r.
  EXPECT_EQ(tools_.refused("delete_symbol", {{"library_path", p.string()}, {"symbol_name", "r"}}),
            handler_error("Symbol 'r' not found in library"));
  EXPECT_EQ(read_file(p), kTabbed);

  auto invalid = [](const fs::path& path, const std::string& problem) {
    const std::string reason = "'" + path.string() + "' " + problem;
    return json{{"error", {{"kind", "invalid_argument"}, {"field", "library_path"}, {"reason", reason}}},
                {"message", "Argument 'library_path' is invalid: " + reason}};
  };
  // Well formed, with the right extension and an R directly under the root, so only the check of
  // the root's name can refuse it.
  const std::string footprint = "(footprint \"R\"\n\t(symbol \"R\")\n)\n";
  fs::path fp = k_.file("fp.kicad_sym", footprint);
  EXPECT_EQ(tools_.refused("delete_symbol", {{"library_path", fp.string()}, {"symbol_name", "R"}}),
            invalid(fp, "is not a symbol library (no kicad_symbol_lib root)"));
  EXPECT_EQ(read_file(fp), footprint);

  // An unclosed symbol has no end: the whole file is refused.
  const std::string unclosed = "(kicad_symbol_lib\n\t(symbol \"R\"\n\t\t(symbol \"R_0_1\")\n";
  // The unit is closed, but R and the root are not. Here a parse failure is an invalid argument,
  // since the caller named the file; get_symbol_info reports one in a registered library as a
  // handler_error.
  fs::path open = k_.file("open.kicad_sym", unclosed);
  json parse = tools_.refused("delete_symbol", {{"library_path", open.string()}, {"symbol_name", "R"}});
  EXPECT_EQ(parse["error"]["kind"], "invalid_argument");
  EXPECT_TRUE(parse["error"]["reason"].get<std::string>().starts_with("'" + open.string() +
                                                                      "' does not parse as a symbol library: "))
      << parse.dump();
  EXPECT_EQ(read_file(open), unclosed);

  fs::path missing = k_.root() / "missing.kicad_sym";
  json gone = tools_.refused("delete_symbol", {{"library_path", missing.string()}, {"symbol_name", "R"}});
  EXPECT_EQ(gone["error"]["kind"], "handler_error");
  EXPECT_TRUE(gone["error"]["reason"].get<std::string>().starts_with("Cannot read '" + missing.string() + "': "))
      << gone.dump();
  // A refused deletion must not create the file it could not read.
  EXPECT_FALSE(fs::exists(missing));
}

// KiCad refuses a whole library in which a symbol extends a missing one.
TEST_F(LibrarySymbols, DeletingABaseSymbolIsRefusedUnlessItsDerivedGoWithIt) {
  // Other stands between Child and Grandchild, so the dependents are not one contiguous block.
  const std::string family =
      "(kicad_symbol_lib\n\t(version 20241209)\n"
      "\t(symbol \"Base\"\n\t\t(in_bom yes)\n\t)\n"
      "\t(symbol \"Child\"\n\t\t(extends \"Base\")\n\t)\n"
      "\t(symbol \"Other\")\n"
      "\t(symbol \"Grandchild\"\n\t\t(extends \"Child\")\n\t)\n"
      ")\n";
  fs::path p = k_.file("lib.kicad_sym", family);
  // Dependents are collected through the whole chain: Grandchild extends only Child, yet it blocks
  // the deletion of Base too.
  json refused = tools_.refused("delete_symbol", {{"library_path", p.string()}, {"symbol_name", "Base"}});
  EXPECT_EQ(refused["error"],
            (json{{"kind", "plan_blocked"}, {"operation", "delete_symbol"}, {"reasons", {"Child", "Grandchild"}}}));
  EXPECT_EQ(refused["message"],
            "Symbol 'Base' is the base of Child, Grandchild (extends); KiCad does not load a library whose symbol "
            "extends one that is not there. Delete those first, or pass with_derived: true to delete them with it.");
  EXPECT_EQ(read_file(p), family);

  // A derived symbol alone goes as any other.
  EXPECT_EQ(tools_.ok("delete_symbol", {{"library_path", p.string()}, {"symbol_name", "Grandchild"}}),
            (json{{"deleted", "Grandchild"}, {"success", true}}));
  // Grandchild is already gone from the call before, so only Child is listed as deleted along with
  // Base.
  EXPECT_EQ(tools_.ok("delete_symbol", {{"library_path", p.string()}, {"symbol_name", "Base"}, {"with_derived", true}}),
            (json{{"deleted", "Base"}, {"deleted_derived", {"Child"}}, {"success", true}}));
  EXPECT_EQ(read_file(p), "(kicad_symbol_lib\n\t(version 20241209)\n\t(symbol \"Other\")\n)\n");
}

TEST_F(LibrarySymbols, DeleteNeverLosesAnotherWritersChange) {
  fs::path p = k_.file("lib.kicad_sym", kTabbed);
  // Another writer saves the library between the read and the commit.
  const std::string newer = kTabbed + "\n";
  // The first hook runs before the commit, the second after the write. The other writer adds just
  // a newline, so even a change that touches no symbol counts as a conflict.
  set_footprint_edit_test_hooks({[&](const fs::path& target) { write_file(target, newer); }, nullptr});
  const std::string message = "'" + p.string() +
                              "' changed after it was read, so it was not written and the newer file was left as it "
                              "is. Retry to edit the file as it is now.";
  EXPECT_EQ(tools_.refused("delete_symbol", {{"library_path", p.string()}, {"symbol_name", "R"}}),
            (json{{"error", {{"kind", "conflict"}, {"paths", {p.string()}}}}, {"message", message}}));
  EXPECT_EQ(read_file(p), newer);
}

TEST_F(LibrarySymbols, DeleteReadBackOutcomes) {
  fs::path p = k_.file("lib.kicad_sym", kTabbed);
  auto uncertain = [&](const std::string& reason) {
    return json{{"error",
                 {{"kind", "mutation_outcome_uncertain"},
                  {"operation", "delete_symbol"},
                  {"path", p.string()},
                  {"reason", reason}}},
                {"message", "delete_symbol wrote '" + p.string() + "', but could not confirm the result: " + reason +
                                ". The change may or may not be on disk; read the file before retrying."}};
  };
  // A returned text stands for a failed read-back. The deletion has been written by then, so the
  // answer must be uncertain, not a plain failure.
  set_footprint_edit_test_hooks({nullptr, [](const fs::path&) { return std::optional<std::string>("IO error: gone"); }});
  EXPECT_EQ(tools_.refused("delete_symbol", {{"library_path", p.string()}, {"symbol_name", "R"}}),
            uncertain("the library could not be read back: IO error: gone"));

  // Another writer puts the symbol back between the write and the read-back.
  write_file(p, kTabbed);
  std::string replacement = kTabbed;
  // An empty optional lets the real read-back go on. The hook holds replacement by reference, so
  // assigning to it later changes what the installed hook writes.
  set_footprint_edit_test_hooks({nullptr, [&](const fs::path& target) {
                                   write_file(target, replacement);
                                   return std::optional<std::string>();
                                 }});
  EXPECT_EQ(tools_.refused("delete_symbol", {{"library_path", p.string()}, {"symbol_name", "R"}}),
            uncertain("the library read back still holds a symbol named \"R\""));
  // The previous call's hook left kTabbed on disk, so C is there to delete. The new text holds no
  // C, so a check for the symbol alone would pass; the root check has to catch it.
  replacement = "(footprint \"R\")\n";
  EXPECT_EQ(tools_.refused("delete_symbol", {{"library_path", p.string()}, {"symbol_name", "C"}}),
            uncertain("the library read back is not a symbol library"));
}

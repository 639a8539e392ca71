// Footprint resolution and the symbol library resolver: project tables
// before global ones before KiCad's own libraries, and the exact failure
// texts the board tools pass on.
#include <gtest/gtest.h>

#include <thread>

#include "../support/library_support.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core_testing/installed_kicad.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_core/kicad/library/footprint_resolution.hpp"
#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "tolvane_core/kicad/library/symbol_text.hpp"

using namespace library_test;
using namespace tolvane::core;
using tolvane::core::json;

namespace {

// An unexpected success is returned as "resolved to ...", so the failed comparison shows which
// file was picked.
std::string resolve_error(std::string_view footprint, const std::optional<fs::path>& project) {
  auto r = resolve_footprint_file(footprint, project);
  return r ? "resolved to " + r->string() : r.error().message();
}

// Writes the paths as the resolver's message lists them, separated by a comma and a space.
std::string joined(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + tolvane::test::shown_path(p);
  return out;
}

}  // namespace

TEST(IsLibraryId, DriveLettersAndSeparatorsMakePaths) {
  struct Case {
    const char* text;
    bool id;
  };
  // One letter before the colon is taken as a drive, whatever its case, while a digit, an
  // underscore or nothing there still makes an id. A slash or backslash on either side of the
  // colon makes the text a path, and text without a colon is no id.
  for (const Case& c : std::vector<Case>{{"Resistor_SMD:R_0402", true},
                                         {"1:R", true},
                                         {"Lib:Sub:Part", true},
                                         {":R", true},
                                         {"_:R", true},
                                         {"R_0402.kicad_mod", false},
                                         {"E:R_0402", false},
                                         {"z:R_0402", false},
                                         {"D:\\x.kicad_mod", false},
                                         {"libs/Lib:R", false},
                                         {"Lib:R\\x", false},
                                         {"", false}})
    EXPECT_EQ(is_library_id(c.text), c.id) << c.text;
}

TEST(ResolveFootprintFile, PathArguments) {
  KicadConfig k;
  fs::path file = k.file("fp/R.kicad_mod", "(footprint \"R\")");
  // A folder that carries the footprint extension must be refused with the same text as a file
  // that does not exist.
  k.folder("fp/Dir.kicad_mod");
  EXPECT_EQ(resolve_footprint_file(file.string(), std::nullopt).value(), file);
  // Both arguments are absolute paths and contain separators, so they are taken as paths and never
  // looked up in a table. The message repeats the argument as it was given.
  for (std::string arg : {(k / "fp/Dir.kicad_mod").string(), (k / "fp/Missing.kicad_mod").string()})
    EXPECT_EQ(resolve_error(arg, std::nullopt),
              "Footprint file not found: " + arg +
                  ". Pass either a path to a .kicad_mod file or a Library:Footprint id (e.g. 'Resistor_SMD:R_0402').");
}

TEST(ResolveFootprintFile, ProjectLibraryShadowsGlobalOne) {
  KicadConfig k;
  fs::path project = k.folder("proj");
  fs::path project_lib = k.folder("proj/Res.pretty");
  fs::path global_lib = k.folder("global/Res.pretty");
  // "Both" exists in the two libraries and shows which one wins; "GlobalOnly" exists only in the
  // global one and shows whether the search falls through to it.
  k.file("proj/Res.pretty/Both.kicad_mod");
  k.file("global/Res.pretty/Both.kicad_mod");
  k.file("global/Res.pretty/GlobalOnly.kicad_mod");
  k.folder("proj/Res.pretty/Folder.kicad_mod");
  // Both tables use the nickname "Res". The project's URI can only be expanded from the project
  // folder passed to the resolver.
  k.file("proj/fp-lib-table", fp_table(lib_line("Res", "${KIPRJMOD}/Res.pretty")));
  k.file("config/kicad/10.0/fp-lib-table", fp_table(lib_line("Res", global_lib.string())));

  EXPECT_EQ(resolve_footprint_file("Res:Both", project).value(), project_lib / "Both.kicad_mod");
  // Once the project table has the nickname, its library alone is searched: the file in the global
  // library of the same name is not used, and the message names the project's path.
  EXPECT_EQ(resolve_error("Res:GlobalOnly", project),
            "Footprint 'GlobalOnly' not found in library 'Res' (looked for " + tolvane::test::shown_path(project_lib / "GlobalOnly.kicad_mod") +
                ")");
  EXPECT_EQ(resolve_error("Res:Folder", project),
            "Footprint 'Folder' not found in library 'Res' (looked for " + tolvane::test::shown_path(project_lib / "Folder.kicad_mod") + ")")
      << "a folder with the footprint's name is no footprint";
  // Without the project the global table answers.
  EXPECT_EQ(resolve_footprint_file("Res:GlobalOnly", std::nullopt).value(), global_lib / "GlobalOnly.kicad_mod");
}

TEST(ResolveFootprintFile, UnresolvableUriIsReportedEvenWhenAStockRootHasTheLibrary) {
  KicadConfig k;
  fs::path project = k.folder("proj");
  fs::path stock = k.folder("stock");
  // This file and the next are decoys: one lies in a stock folder with the same last part as the
  // project's URI, the other is what the second "Mis" entry points to. Neither may be picked.
  k.file("stock/missing.pretty/F.kicad_mod");
  k.file("stock/M.pretty/F.kicad_mod");
  k.set("KICAD10_FOOTPRINT_DIR", stock);
  // proj/missing.pretty is never created, so the first "Mis" entry does not resolve, while the
  // second one would.
  k.file("proj/fp-lib-table", fp_table(lib_line("Mis", "${KIPRJMOD}/missing.pretty") + lib_line("Mis", tolvane::platform::path_bytes(stock / "M.pretty"))));
  EXPECT_EQ(resolve_error("Mis:F", project), "Library 'Mis' has an unresolvable URI '${KIPRJMOD}/missing.pretty'")
      << "the first entry of the nickname alone decides";
}

TEST(ResolveFootprintFile, LibrariesInNoTableAreLookedForUnderTheStockRoots) {
  KicadConfig k;
  fs::path first = k.folder("stock10");
  fs::path second = k.folder("stock9");
  // Only the second root holds the library, so the search has to go on after the empty first root.
  k.file("stock9/Resistor_SMD.pretty/R_0402.kicad_mod");
  k.file("stock9/Lib.pretty/Sub:Part.kicad_mod");
  k.set("KICAD10_FOOTPRINT_DIR", first);
  k.set("KICAD9_FOOTPRINT_DIR", second);
  EXPECT_EQ(resolve_footprint_file("Resistor_SMD:R_0402", std::nullopt).value(),
            second / "Resistor_SMD.pretty/R_0402.kicad_mod");
  // The id is split at its first colon: "Lib:Sub:Part" gives the library "Lib" and the file
  // "Sub:Part.kicad_mod".
  EXPECT_EQ(resolve_footprint_file("Lib:Sub:Part", std::nullopt).value(), second / "Lib.pretty/Sub:Part.kicad_mod")
      << "further colons stay in the footprint name";
}

TEST(ResolveFootprintFile, UnknownLibraryNamesTwelveNicknamesAndTheCandidates) {
  KicadConfig k;
  std::string lines;
  // Fourteen global and six project nicknames make the 20 in the message. Its examples stop at
  // twelve with the project's first, which leaves room for G1 to G6 only.
  for (int i = 1; i <= 14; ++i) lines += lib_line("G" + std::to_string(i), "/g" + std::to_string(i) + ".pretty");
  k.file("config/kicad/10.0/fp-lib-table", fp_table(lines));
  std::string project_lines;
  for (int i = 1; i <= 6; ++i) project_lines += lib_line("P" + std::to_string(i), "${KIPRJMOD}/p.pretty");
  fs::path project = k.folder("proj");
  k.file("proj/fp-lib-table", fp_table(project_lines));
  fs::path stock = k.folder("stock");
  k.set("KICAD10_FOOTPRINT_DIR", stock);

  // A machine with KiCad installed may add roots after the one set above, so the expected
  // candidates are built from the list the library itself reports.
  auto roots = tolvane::core::kicad_library_dir_vars("footprints");
  ASSERT_FALSE(roots.empty());
  // The folder from the variable must come before whatever else the machine offers.
  ASSERT_EQ(roots.front(), stock);
  std::vector<fs::path> candidates;
  for (const auto& r : roots) candidates.push_back(r / "Nope.pretty/F.kicad_mod");
  EXPECT_EQ(resolve_error("Nope:F", project),
            "Library 'Nope' not found in the project or global fp-lib-table (20 libraries known, e.g. P1, P2, P3, P4, P5, "
            "P6, G1, G2, G3, G4, G5, G6); also looked for " +
                joined(candidates));
}

TEST(ResolveFootprintFile, NoTablesAndNoLibraryFolders) {
  KicadConfig k;
  // Installed libraries would add candidate paths to the message, so this wording can only be
  // tested on a machine without them.
  if (!tolvane::core::kicad_library_dir_vars("footprints").empty())
    GTEST_SKIP() << "this machine has KiCad footprint libraries installed";
  // With no libraries known the list of examples is left out, and with no roots the candidate
  // paths give way to the hint about the variable.
  EXPECT_EQ(resolve_error("Nope:F", std::nullopt),
            "Library 'Nope' not found in the project or global fp-lib-table (0 libraries known); no KiCad library "
            "directories were found — set " +
                tolvane::core::kicad_variable_for_message("FOOTPRINT_DIR") + " for a non-standard install");
}

TEST(GlobalFootprintLibraryNickname, MatchesCanonicalOrWrittenPaths) {
  KicadConfig k;
  fs::path lib = k.folder("libs/Mine.pretty");
  fs::path gone = k / "libs/Gone.pretty";
  // A second path to the same folder, used below to show that paths are compared after links are
  // followed.
  fs::create_directory_symlink(lib, k / "link.pretty");
  // Put in a project folder to show that it has no effect: the function takes only the library's
  // path and is told of no project.
  k.file("proj/fp-lib-table", fp_table(lib_line("ProjectOnly", (k / "libs/Project.pretty").string())));
  k.folder("libs/Project.pretty");
  // "Gone" points to a folder that is never created and is written with a trailing slash. "Mine"
  // and "Again" name the same folder, so the order of the entries decides between them.
  k.file("config/kicad/10.0/fp-lib-table",
         fp_table(lib_line("Gone", gone.string() + "/") + lib_line("Mine", lib.string()) + lib_line("Again", lib.string())));

  // Two entries match this folder, and the first in the table gives the nickname.
  EXPECT_EQ(global_footprint_library_nickname(lib), "Mine");
  EXPECT_EQ(global_footprint_library_nickname(k / "libs/sub/../Mine.pretty"), std::nullopt)
      << "the folder 'sub' does not exist, so the given text is compared as written";
  // Now every part of the path exists, so "sub/.." can be resolved and the same argument as before
  // finds the library.
  k.folder("libs/sub");
  EXPECT_EQ(global_footprint_library_nickname(k / "libs/sub/../Mine.pretty"), "Mine");
  EXPECT_EQ(global_footprint_library_nickname(k / "link.pretty"), "Mine") << "links are resolved";
  EXPECT_EQ(global_footprint_library_nickname(gone), "Gone") << "a trailing separator does not matter";
  EXPECT_EQ(global_footprint_library_nickname(k / "libs/GONE.pretty"), std::nullopt) << "letter case does";
  EXPECT_EQ(global_footprint_library_nickname(k / "libs/Project.pretty"), std::nullopt) << "the project table is not read";
}

TEST(KnownNicknames, StringsInOrderUpToTheLimit) {
  // An entry whose nickname is a number and one without a nickname are passed over, but an empty
  // string is still a string and is kept.
  std::vector<LibTableEntry> entries{json{{"nickname", "A"}}, json{{"nickname", 5}}, json{{"uri", "x"}},
                                     json{{"nickname", ""}}, json{{"nickname", "B"}}};
  EXPECT_EQ(known_nicknames(entries, 12), (std::vector<std::string>{"A", "", "B"}));
  // The limit counts the nicknames kept, not the entries read: the second one comes from the
  // fourth entry.
  EXPECT_EQ(known_nicknames(entries, 2), (std::vector<std::string>{"A", ""}));
  EXPECT_TRUE(known_nicknames(entries, 0).empty());
}

TEST(SymbolLibraryResolver, CandidatesInOrderOfPreference) {
  KicadConfig k;
  fs::path project = k.folder("proj");
  fs::path stock = k.folder("stock/symbols");
  k.set("KICAD10_SYMBOL_DIR", stock);
  // The project's and the global library both exist, so both entries below resolve and only their
  // order is in question.
  k.file("proj/Device.kicad_sym");
  k.file("global/Device.kicad_sym");
  // The second "Device" entry points to a file that is not there and gives no candidate; "Other"
  // points to the right file but under another nickname.
  k.file("proj/sym-lib-table", sym_table(lib_line("Device", "${KIPRJMOD}/Device.kicad_sym") +
                                         lib_line("Device", "${KIPRJMOD}/unresolved.kicad_sym") +
                                         lib_line("Other", "${KIPRJMOD}/Device.kicad_sym")));
  k.file("config/kicad/10.0/sym-lib-table", sym_table(lib_line("Device", (k / "global/Device.kicad_sym").string())));

  SymbolLibraryResolver resolver(project);
  // The project table comes first, then the global one, then the stock folder, where the unpacked
  // .kicad_symdir form precedes the single file. The stock paths are listed although neither
  // exists.
  EXPECT_EQ(resolver.symbol_library_candidate_paths("Device"),
            (std::vector<fs::path>{project / "Device.kicad_sym", k / "global/Device.kicad_sym",
                                   stock / "Device.kicad_symdir", stock / "Device.kicad_sym"}));
  // A nickname in no table still gets the stock candidates, so a caller can try them.
  EXPECT_EQ(resolver.symbol_library_candidate_paths("Nowhere"),
            (std::vector<fs::path>{stock / "Nowhere.kicad_symdir", stock / "Nowhere.kicad_sym"}));
  EXPECT_EQ(SymbolLibraryResolver().symbol_library_candidate_paths("Device"),
            (std::vector<fs::path>{k / "global/Device.kicad_sym", stock / "Device.kicad_symdir",
                                   stock / "Device.kicad_sym"}))
      << "without a table folder only the global table is read";

  // The chosen KiCad's own symbols come after the variable's folder.
  fs::path installed = k.folder("kicad/share/kicad/symbols");
  // The chosen KiCad is state shared by the whole process. It affects the resolvers made below
  // without being passed to them, and must be put back afterwards.
  tolvane::core::ChosenKicad chosen;
  chosen.program = k / "kicad/bin/kicad-cli";
  chosen.install_root = k / "kicad";
  // The stock root is the share/kicad folder; the resolver looks in "symbols" beneath it.
  chosen.stock_roots = {k / "kicad/share/kicad"};
  tolvane::core::set_chosen_kicad_for_testing(chosen);
  EXPECT_EQ(SymbolLibraryResolver().symbol_library_candidate_paths("Nowhere"),
            (std::vector<fs::path>{stock / "Nowhere.kicad_symdir", stock / "Nowhere.kicad_sym",
                                   installed / "Nowhere.kicad_symdir", installed / "Nowhere.kicad_sym"}));
  // An installation that is not the chosen KiCad's holds none of its libraries.
  tolvane::core::set_chosen_kicad_for_testing(tolvane::core::ChosenKicad{});
  tolvane::test::InstalledKicad kicad({k / "kicad"});
  // The same folder is now merely installed and not chosen, so its two candidates disappear and
  // those of the variable remain.
  EXPECT_EQ(SymbolLibraryResolver().symbol_library_candidate_paths("Nowhere"),
            (std::vector<fs::path>{stock / "Nowhere.kicad_symdir", stock / "Nowhere.kicad_sym"}));
}

// The KiCad in use whose own symbol libraries are out of reach (a wrapper
// for a KiCad elsewhere): a library that is not found may well be one of its
// own, and the refusal says what to set rather than taking another KiCad's.
TEST(SymbolLibraryResolver, ALibraryNotFoundBesideAKicadWithoutItsLibrariesNamesWhatToSet) {
  KicadConfig k;
  // No stock roots are set, which is what marks this KiCad as one whose own libraries cannot be
  // found.
  tolvane::core::ChosenKicad wrapper;
  wrapper.program = k / "wrapper/kicad-cli";
  // The major version matches the number in the KICAD10_SYMBOL_DIR variable that the refusal is
  // expected to name, and the version text is shown as written.
  wrapper.major = 10;
  wrapper.version_text = "10.0.7";
  tolvane::core::set_chosen_kicad_for_testing(wrapper);
  const auto issue = tolvane::core::library_symbol_missing_issue("Device:R", SymbolLibraryResolver().callback());
  // A fatal check, because the lines below index the first item.
  ASSERT_EQ(issue.size(), 1u);
  EXPECT_TRUE(issue[0].starts_with("Library 'Device' not found in the project or global sym-lib-table (lib_id "
                                   "'Device:R'). The symbol libraries of the KiCad in use (" +
                                   tolvane::platform::display_path(k / "wrapper/kicad-cli") + ", KiCad 10.0.7) were not found"))
      << issue[0];
  EXPECT_NE(issue[0].find("or set KICAD10_SYMBOL_DIR."), std::string::npos) << issue[0];
  // Its variable set: its libraries are found there, and a library missing
  // from them is refused as before.
  k.set("KICAD10_SYMBOL_DIR", k.folder("symbols"));
  // The folder just set is empty, so the library is still missing. Only the explanation changes:
  // the hint about the KiCad in use gives way to the places that were tried.
  const auto plain = tolvane::core::library_symbol_missing_issue("Device:R", SymbolLibraryResolver().callback());
  EXPECT_TRUE(plain.at(0).starts_with("Library 'Device' not found in the project or global sym-lib-table, nor as"))
      << plain.at(0);
  // A placement refuses with that one problem as its whole text.
  const tolvane::Error refusal = tolvane::core::library_symbol_refusal("Device:R", SymbolLibraryResolver().callback());
  const tolvane::core::Refusal* carried = tolvane::core::refusal_of(refusal);
  // Stops the test here if the error carries no refusal, since the lines below dereference the
  // pointer.
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->form, tolvane::core::Refusal::Form::Text);
  EXPECT_EQ(carried->message, plain.at(0));
  // A refusal of the Text form must reach the caller word for word, marked as an error and with
  // nothing wrapped around the message.
  const tolvane::core::CallToolResult answer = tolvane::core::refusal_answer(*carried);
  EXPECT_TRUE(answer.is_error);
  ASSERT_NE(answer.first_text(), nullptr);
  EXPECT_EQ(*answer.first_text(), plain.at(0));
  // Clears the wrapper again so that tests run later in the same process do not see it.
  tolvane::core::set_chosen_kicad_for_testing(tolvane::core::ChosenKicad{});
}

TEST(SymbolLibraryResolver, TablesAreReadOncePerResolverAcrossThreads) {
  KicadConfig k;
  // Has to exist before the first table is read: the captured warnings serve as the count of
  // reads.
  cli_test::LogCapture log;
  fs::path project = k.folder("proj");
  k.file("proj/Device.kicad_sym");
  // Every read of this table logs one warning for its unreadable nested table.
  k.file("proj/sym-lib-table", sym_table(lib_line("Device", "${KIPRJMOD}/Device.kicad_sym") +
                                         lib_line("Team", "${KIPRJMOD}/none/sym-lib-table", "Table")));
  SymbolLibraryResolver resolver(project);
  // Taken before any lookup, so the tables are still unread when the resolver and its callback are
  // first used. Both must share one loaded copy.
  auto callback = resolver.callback();
  std::vector<fs::path> a, b;
  // The two threads compete for the first read, one through the resolver and one through the
  // callback. Each writes only its own vector, and these are compared after both threads are
  // joined.
  std::thread t1([&] { a = resolver.symbol_library_candidate_paths("Device"); });
  std::thread t2([&] { b = callback("Device"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.front(), project / "Device.kicad_sym");
  // One warning means one read. If each thread loaded the tables for itself, there would be two.
  EXPECT_EQ(log.lines_with("nested lib-table").size(), 1u) << log.sink;

  // A table changed after the first use is not seen by the same resolver, only by a new one.
  k.file("proj/sym-lib-table", sym_table(lib_line("Device", "/elsewhere/Device.kicad_sym")));
  // The first path still comes from the table as it was before the rewrite above.
  EXPECT_EQ(resolver.symbol_library_candidate_paths("Device").front(), project / "Device.kicad_sym");
  EXPECT_EQ(SymbolLibraryResolver(project).symbol_library_candidate_paths("Device").front(),
            fs::path("/elsewhere/Device.kicad_sym"));
  // The rewritten table has no nested entry, so the new resolver adds no warning, and the old
  // resolver has not read anything again.
  EXPECT_EQ(log.lines_with("nested lib-table").size(), 1u);
}

TEST(SymbolLibraryResolver, TheSchematicModelFindsSymbolsThroughIt) {
  KicadConfig k;
  tolvane::test::IsolatedState state;
  fs::path project = k.folder("proj");
  fs::copy(library_fixtures() / "Device.kicad_sym", project / "Device.kicad_sym");
  k.file("proj/sym-lib-table", sym_table(lib_line("Device", "${KIPRJMOD}/Device.kicad_sym")));
  // Declared outside the block below so that it is still there when the resolver is destroyed.
  tolvane::schematic::SymbolLibraryResolver callback;
  {
    // Destroyed at the end of this block. The callback must therefore own or share the loaded
    // tables and not point back into the resolver.
    SymbolLibraryResolver resolver(project);
    callback = resolver.callback();
  }
  // The callback outlives the resolver it came from.
  auto text = tolvane::schematic::load_library_symbol_text(callback, "Device:R");
  ASSERT_TRUE(text);
  // The library file calls the symbol "R"; the loaded text carries the full id with the library's
  // nickname in front.
  EXPECT_TRUE(text->starts_with("(symbol \"Device:R\"")) << *text;
  EXPECT_FALSE(tolvane::schematic::load_library_symbol_text(callback, "Device:Missing"));
}

TEST(ProjectLibTableDir, ChoosesTheTableFolder) {
  KicadConfig k;
  tolvane::test::IsolatedState state;
  // Writes a minimal schematic and returns its path. With a sheet_file it also holds one sheet
  // symbol naming that file, which is how a parent schematic claims a child.
  auto sch = [&](const fs::path& rel, const std::string& uuid, const std::string& sheet_file = "") {
    // The outermost list stays open here, so that the sheet can be added inside it before the
    // closing bracket is appended on writing.
    std::string t = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid \"" + uuid + "\")\n";
    if (!sheet_file.empty())
      t += "\t(sheet (at 0 0) (size 10 10) (uuid \"s-" + uuid + "\") (property \"Sheetname\" \"Sub\") "
           "(property \"Sheetfile\" \"" + sheet_file + "\"))\n";
    return k.file(rel, t + ")\n");
  };
  // The resolver as a call that holds no tree of the schematic asks for it.
  auto resolver_of = [](const fs::path& schematic) {
    // Starts empty on each call, so every schematic is read from disk as it stands at that moment.
    // This matters below, where files are added between two calls for the same child.
    tolvane::schematic::ParsedSchematicFiles held;
    return project_lib_table_dir(schematic, std::nullopt, held);
  };
  // Only an fp-lib-table beside the schematic still makes its folder the table folder.
  fs::path with_fp = sch("a/sheet.kicad_sch", "a");
  // The table has no entries and the folder has no project file; the table's presence alone is
  // enough.
  k.file("a/fp-lib-table", fp_table(""));
  auto r = resolver_of(with_fp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->table_folder_for_testing(), k / "a");

  // A sheet in a subfolder of its project gets the project's folder.
  k.file("p/board.kicad_pro", "{}");
  // The root schematic beside board.kicad_pro names the child, which ties a sheet in a subfolder
  // to the project above it.
  sch("p/board.kicad_sch", "root", "sub/child.kicad_sch");
  fs::path child = sch("p/sub/child.kicad_sch", "child");
  r = resolver_of(child);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->table_folder_for_testing(), k / "p");

  // A schematic of no project gets its own folder; a bare file name none.
  fs::path alone = sch("q/alone.kicad_sch", "alone");
  r = resolver_of(alone);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->table_folder_for_testing(), k / "q");
  // A name without a folder part is no error: a resolver comes back, but with no table folder, so
  // it reads the global table alone.
  r = resolver_of("alone.kicad_sch");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->table_folder_for_testing(), std::nullopt);

  // Two projects claiming the sheet: the ownership error comes back unchanged.
  k.file("p/sub/other.kicad_pro", "{}");
  // A second project, in the child's own folder, now names the child as well, so neither project
  // is its only owner.
  sch("p/sub/other.kicad_sch", "other", "child.kicad_sch");
  r = resolver_of(child);
  // The nearer project is not preferred: an ambiguous owner is a failure, not a guess.
  ASSERT_FALSE(r);
  // Checks the type of the error and not its text. as<>() gives null for any other kind, so this
  // fails if the error is replaced by a general one on the way.
  EXPECT_NE(r.error().as<tolvane::schematic::ProjectOwnershipError::NotUnique>(), nullptr) << r.error().message();
}

// Debian's kicad-footprints and kicad-symbols packages, when installed, hold
// KiCad's real tables and libraries (TOLVANE_TEST_KICAD_SHARE names another
// copy of share/kicad).
TEST(InstalledKicadLibraries, RealTablesAndLibrariesWhenPresent) {
  // The variable replaces the default folder entirely; the two are not searched one after the
  // other.
  const char* other = std::getenv("TOLVANE_TEST_KICAD_SHARE");
  const fs::path share = other ? fs::path(other) : fs::path("/usr/share/kicad");
  const fs::path footprint = share / "footprints/Resistor_SMD.pretty/R_0402_1005Metric.kicad_mod";
  const fs::path symbols = share / "symbols/Device.kicad_sym";
  // The overloads of exists() that take an error code do not throw when a path cannot be examined,
  // so such a path simply counts as absent.
  std::error_code ec;
  // Skips only when both packages are missing. With one of them installed, the matching half below
  // still runs, since each half tests for its own file.
  if (!fs::exists(footprint, ec) && !fs::exists(symbols, ec)) GTEST_SKIP() << "KiCad's libraries are not installed";
  KicadConfig k;
  k.set("KICAD10_FOOTPRINT_DIR", share / "footprints");
  k.set("KICAD10_SYMBOL_DIR", share / "symbols");
  if (fs::exists(footprint, ec)) {
    // No table has been written yet, so this lookup goes through the folder set in the variable.
    EXPECT_EQ(resolve_footprint_file("Resistor_SMD:R_0402_1005Metric", std::nullopt).value(), footprint);
    if (fs::exists(share / "template/fp-lib-table", ec)) {
      // The stock table names its libraries by an older KiCad's variable; the suffix finds them all the same.
      fs::copy(share / "template/fp-lib-table", k.config() / "fp-lib-table");
      auto entries = parse_lib_table_file(k.config() / "fp-lib-table");
      ASSERT_TRUE(entries) << entries.error().message();
      EXPECT_GT(entries->size(), 50u);
      std::size_t with_path = 0;
      // contains() gives a bool, which adds 1 for each entry that was given a "path".
      for (const auto& e : *entries) with_path += e.contains("path");
      EXPECT_GT(with_path, 50u);
      // The same file as before the table was copied in, so reading the stock table must not
      // change the answer.
      EXPECT_EQ(resolve_footprint_file("Resistor_SMD:R_0402_1005Metric", std::nullopt).value(), footprint);
    }
  }
  if (fs::exists(symbols, ec)) {
    auto candidates = SymbolLibraryResolver().symbol_library_candidate_paths("Device");
    // Searched for anywhere in the list, because the .kicad_symdir candidate of the same folder
    // comes before the single file.
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), symbols), candidates.end());
    auto names = library_symbol_names(cli_test::read_file(symbols));
    ASSERT_TRUE(names) << names.error().message();
    // binary_search needs a sorted list, so this also leans on the names being returned in byte
    // order.
    EXPECT_TRUE(std::binary_search(names->begin(), names->end(), "R"));
    auto text = tolvane::schematic::load_library_symbol_text(SymbolLibraryResolver().callback(), "Device:R");
    ASSERT_TRUE(text);
    // Only the first 80 bytes are printed on failure, as the text of a real symbol can be long.
    EXPECT_TRUE(text->starts_with("(symbol \"Device:R\"")) << text->substr(0, 80);
  }
}

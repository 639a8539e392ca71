/*
 * Runs a substitute kicad-cli, the program that standin() names, and checks what the wrapper makes
 * of it: which program it picks, how it decodes and logs the two streams, and how exit codes,
 * timeouts and unusable settings become errors. A Scenario sets what the substitute prints, how
 * long it waits and how it exits, and must be alive during the run. PATH, the current folder and
 * the remembered versions belong to the whole process, so changing them reaches beyond the test
 * that does it. The last test refuses designs too new for the program before an export starts.
 */
#include <algorithm>
#include <array>
#include <optional>

#include "../support/cli_support.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_core_testing/installed_kicad.hpp"

using namespace cli_test;
using namespace tolvane::core::cli;
using namespace std::chrono_literals;

namespace {
// The simplest run there is: `--version` needs no design file, so it suits the tests of finding
// the program and decoding its output.
KicadCliInvocation version_run(std::string program) {
  return {std::move(program), {"--version"}, kKicadCliTimeout};
}
// kicad-cli loads the board before any board export.
std::string board_in(const fs::path& dir) {
  const fs::path board = dir / "b.kicad_pcb";
  // copy_file does not overwrite and throws when the target exists, so call this once per folder.
  fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "pcb_export/board.kicad_pcb", board);
  return board.string();
}
}  // namespace

TEST(KicadCliRunner, SuccessReturnsBothStreamsAndLogsStderrByLevel) {
  // The level follows a case-sensitive search within the line: `Error`, and the `error` inside
  // `terror`, give the warning form, while `ERROR` and the empty line go to debug.
  Scenario s({{"stdout", "done\n"},
              {"stderr", "Error: zone fill skipped\r\n\r\nterror of the night\nERROR in capitals\n"}});
  LogCapture log;
  const std::string board = board_in(s.dir.path());
  auto out = run_kicad_cli_output({standin(), {"pcb", "export", "step", "--output", (s.dir / "b.step").string(), board}, kKicadCliTimeout});
  ASSERT_TRUE(out) << out.error().describe();
  EXPECT_EQ(out->stdout_text, "done\n");
  EXPECT_NE(out->stderr_text.find("zone fill skipped"), std::string::npos);
  // Four lines: CR removed, the empty line kept, no empty line after the final newline.
  EXPECT_EQ(log.lines_with("WARN tolvane_core::tools::cli: [BETA] kicad-cli: Error: zone fill skipped").size(), 1u);
  EXPECT_EQ(log.lines_with("[BETA] kicad-cli: terror of the night").size(), 1u);
  EXPECT_EQ(log.lines_with("DEBUG tolvane_core::tools::cli: [BETA] kicad-cli stderr: ERROR in capitals").size(), 1u);
  auto debug_lines = log.lines_with("[BETA] kicad-cli stderr:");
  EXPECT_EQ(debug_lines.size(), 2u);  // the empty line and the capitals
  // The sink holds the whole log, so this covers the CR of the empty line as well as that of the
  // first.
  EXPECT_EQ(log.sink.find('\r'), std::string::npos);
  EXPECT_EQ(log.lines_with("INFO tolvane_core::tools::cli: [BETA] kicad-cli " + standin() + " pcb export step").size(), 1u);

  // The short form of the same run, which gives back stdout alone.
  auto text = run_kicad_cli({standin(), {"pcb", "export", "step", "--output", (s.dir / "b.step").string(), board}, kKicadCliTimeout});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "done\n");
}

TEST(KicadCliRunner, NonZeroExitCarriesTheDiagnosticOfBothStreams) {
  struct Case { json scenario; std::string message; };
  // Each stream is trimmed at both ends and gets a heading if something remains, stdout first. "
  // partial\n" becomes "partial", while " \n" trims to nothing, so the last row reads as if the
  // program had been silent.
  std::vector<Case> cases{
      {{{"exit_code", 3}, {"stdout", "  partial\n"}, {"stderr", "\nFailed to load board\n\n"}},
       "kicad-cli exited with 3:\nstdout:\npartial\nstderr:\nFailed to load board"},
      {{{"exit_code", 3}, {"stderr", "Failed to load board"}}, "kicad-cli exited with 3:\nstderr:\nFailed to load board"},
      {{{"exit_code", 3}, {"stdout", "only out\n"}}, "kicad-cli exited with 3:\nstdout:\nonly out"},
      {{{"exit_code", 3}}, "kicad-cli exited with 3:\nno diagnostic output"},
      {{{"exit_code", 255}, {"stderr", " \n"}}, "kicad-cli exited with 255:\nno diagnostic output"},
  };
  // Taken by copy, because the body adds a key to the scenario.
  for (auto c : cases) {
    c.scenario["output"] = "missing";
    Scenario s(c.scenario);
    auto out = run_kicad_cli({standin(), {"pcb", "export", "stl", "--output", "b.stl", board_in(s.dir.path())}, kKicadCliTimeout});
    ASSERT_FALSE(out) << c.scenario.dump();
    EXPECT_EQ(out.error().message(), c.message) << c.scenario.dump();
    // The failure also travels as a typed value, so callers can branch on `kind` without reading
    // the message.
    ASSERT_NE(out.error().find<KicadCliFailure>(), nullptr);
    EXPECT_EQ(out.error().find<KicadCliFailure>()->kind, KicadCliFailure::Kind::exit_code);
  }
}

TEST(KicadCliRunner, TimeOutStopsTheRunWithItsText) {
  // The program would wait 20 seconds against a limit of 300 ms, so the run has to be cut off
  // rather than waited out.
  Scenario s(json::object({{"delay_ms", 20000}}));
  auto out = run_kicad_cli({standin(), {"--version"}, 300ms});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "kicad-cli timed out after 0.3s");
  EXPECT_EQ(out.error().find<KicadCliFailure>()->kind, KicadCliFailure::Kind::timed_out);
  // Limits are shown in seconds, with a fraction where one is needed: 300 ms is 0.3s, the default
  // is 600s.
  EXPECT_EQ(format_timeout(kKicadCliTimeout), "600s");
}

TEST(KicadCliRunner, ProgramResolution) {
  TempFolder bin;
  const std::string cli_name = tolvane::platform::program_file_name("kicad-cli");
  fs::copy_file(standin(), bin / cli_name);
  // PATH is narrowed to this one folder, so the copy in it is the one that a search of PATH can
  // find.
  EnvGuard path("PATH", bin.path().c_str());
  Scenario s(json::object({{"version", "9.0.3"}}));
  LogCapture log;

  // Blanks around a bare name are trimmed; the located path is started and logged.
  auto out = run_kicad_cli(version_run("  kicad-cli \t"));
  ASSERT_TRUE(out) << out.error().describe();
  EXPECT_EQ(*out, "9.0.3\n");
  EXPECT_EQ(log.lines_with("kicad-cli resolved to " + (bin / cli_name).string()).size(), 1u);
  // The command line is logged with the name as configured, blanks included, while the resolution
  // event gives the located path. Together they show what was asked for and what was started.
  EXPECT_EQ(log.lines_with("[BETA] kicad-cli   kicad-cli \t --version").size(), 1u);

  // An absolute path is started as it is, without a resolution event.
  log.sink.clear();
  ASSERT_TRUE(run_kicad_cli(version_run(standin())));
  EXPECT_TRUE(log.lines_with("resolved to").empty());

  // Each refusal names the kicad_cli setting and where the program was
  // looked for.
  const std::string set = "Set kicad_cli in tolvane's configuration to the kicad-cli of an installed KiCad.";
  const std::string named = ", which the kicad_cli setting names: ";
  struct Refused {
    std::string program;
    std::string message;  // what follows "Failed to spawn kicad-cli: "
    // Looked for within the message of the direct cause, not compared as a whole.
    std::string cause_part;
  };
  // Blanks are trimmed before the name is judged, so "" and "   " get one refusal. The two
  // relative paths, with and without a leading dot, share another.
  std::vector<Refused> refused{
           {"", "the kicad_cli setting names no program: " + set, "no kicad-cli program"},
           {"   ", "the kicad_cli setting names no program: " + set, "no kicad-cli program"},
           {"./kicad-cli",
            "./kicad-cli" + named +
                "a relative path is not run, because it would depend on the working folder; set kicad_cli to an "
                "absolute path",
            "relative"},
           {"tools/kicad-cli",
            "tools/kicad-cli" + named +
                "a relative path is not run, because it would depend on the working folder; set kicad_cli to an "
                "absolute path",
            "relative"}};
#ifndef _WIN32
  // An absolute path where nothing is (on Windows a path without a drive is
  // relative, and refused as the rows above are).
  refused.push_back({"/nonexistent/kicad-cli",
                     "/nonexistent/kicad-cli" + named +
                         "no file is at /nonexistent/kicad-cli, the one place a configured path is looked for. " + set,
                     "No such file"});
#endif
  for (const Refused& r : refused) {
    auto failed = run_kicad_cli(version_run(r.program));
    ASSERT_FALSE(failed) << r.program;
    EXPECT_EQ(failed.error().message(), "Failed to spawn kicad-cli: " + r.message);
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_NE(failed.error().cause()->message().find(r.cause_part), std::string::npos) << failed.error().describe();
  }
  // A bare name is looked for on PATH and in the installation folders.
  {
    // With no installation folder and a PATH that leads nowhere, both searches come up empty. The
    // two settings hold for this block alone.
    tolvane::test::InstalledKicad none({});
    tolvane::test::ScopedEnv path("PATH", "/nowhere/bin");
    auto failed = run_kicad_cli(version_run("kicad-cli-missing"));
    ASSERT_FALSE(failed);
    // The message repeats the PATH that was searched, so the user can see which value was in
    // effect.
    EXPECT_EQ(failed.error().message(),
              "Failed to spawn kicad-cli: kicad-cli-missing" + named +
                  "it was looked for on PATH (/nowhere/bin) and in the KiCad installation folders (none found) and "
                  "found in neither. " + set);
  }

  // A bare name that is not on PATH falls back to the installed kicad-cli.
  TempFolder install;
  fs::create_directories(install / "bin");
  // The fallback looks under `bin` for the program's standard file name, not for the name in the
  // setting, so the request for `kicad-cli-missing` below still succeeds.
  fs::copy_file(standin(), install / "bin" / cli_name);
  tolvane::test::InstalledKicad kicad({install.path()});
  log.sink.clear();
  // PATH again leads to a folder holding a kicad-cli, yet the one from the installation is
  // started, because PATH is searched for the configured name.
  ASSERT_TRUE(run_kicad_cli(version_run("kicad-cli-missing")));
  EXPECT_EQ(log.lines_with("kicad-cli resolved to " + (install / "bin" / cli_name).string()).size(), 1u);
}

TEST(KicadCliRunner, BareNameNeverRunsAPlantedProgramInTheWorkingFolder) {
  TempFolder project;
  // The planted copy has the very file name a search looks for, so a search that reached this
  // folder would hit it.
  fs::copy_file(standin(), project / tolvane::platform::program_file_name("kicad-cli"));
  TempFolder empty_bin;
  // An entry `.` means the working folder, which makes PATH itself a second route to the planted
  // copy. The other entry is an empty folder.
  EnvGuard path("PATH", (std::string(".") + tolvane::test::kPathListSeparator + empty_bin.path().string()).c_str());
  auto old = fs::current_path();
  fs::current_path(project.path());
  auto resolved = resolve_kicad_cli_program("kicad-cli");
  // Put back before the checks and before the project folder is deleted, as the current folder is
  // shared by the process.
  fs::current_path(old);
  // Finding nothing is as good a result: whether a KiCad is installed depends on the machine that
  // runs the test.
  if (resolved) {
    // Only an installed kicad-cli may be found, never the planted one.
    EXPECT_TRUE(resolved->is_absolute());
    EXPECT_NE(resolved->parent_path(), project.path());
  }
}

TEST(KicadCliRunner, OutputIsDecodedWithReplacementCharacters) {
  // The byte 0xff cannot begin a character and gives one replacement. The bytes e2 82 begin a
  // three-byte character that the newline cuts short, and they give one replacement together.
  Scenario s({{"version", "v"}, {"stdout_bytes", {0xff, 'a', 0xe2, 0x82, '\n'}}});
  auto out = run_kicad_cli(version_run(standin()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "v\n\xEF\xBF\xBD" "a\xEF\xBF\xBD\n");
}

TEST(KicadCliRunner, LossyDecodingAndLineSplitting) {
  struct Case { std::string in, out; };
  // A sequence that is valid so far but cut short yields one replacement for all its bytes, as F0
  // 9F 98 does. An impossible one yields one for each byte: E0 80 would be an overlong form and ED
  // A0 a surrogate, so the first byte fails alone and the two stray continuation bytes follow,
  // three in all.
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"\xC3\xA9", "\xC3\xA9"},
                                         {"\xC3", "\xEF\xBF\xBD"},
                                         {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                                         {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                                         {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
                                         {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}})
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
  EXPECT_EQ(split_stderr_lines("a\r\n\r\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  // One CR per line ending is removed, so the first of the two stays in the text.
  EXPECT_EQ(split_stderr_lines("a\r\r\nb"), (std::vector<std::string>{"a\r", "b"}));
  // Empty text is no lines at all, not one empty line.
  EXPECT_TRUE(split_stderr_lines("").empty());
}

TEST(KicadCliVersion, ParsedFromTheFirstLineOfItsOutput) {
  struct Case { std::string out; std::optional<std::array<int, 3>> parts; };
  // Blank space around the text, leading empty lines included, is trimmed first. Major and minor
  // are required, and a missing patch counts as 0, so "9.1" is 9.1.0 while "9" is no version. A
  // suffix may follow after `+` or `-` and is ignored; after a blank it spoils the match.
  for (const auto& c : std::vector<Case>{{"9.0.8\n", std::array{9, 0, 8}},
                                         {"\n  10.0.7 \r\n", std::array{10, 0, 7}},
                                         {"9.0.8+1\n", std::array{9, 0, 8}},
                                         {"8.0.9-rc1", std::array{8, 0, 9}},
                                         {"9.1", std::array{9, 1, 0}},
                                         {"", std::nullopt},
                                         {"v", std::nullopt},
                                         {"9", std::nullopt},
                                         {"9.0.8 beta", std::nullopt},
                                         {"Application: kicad-cli", std::nullopt}}) {
    auto v = parse_kicad_cli_version(c.out);
    ASSERT_EQ(v.has_value(), c.parts.has_value()) << c.out;
    if (!v) continue;
    EXPECT_EQ((std::array{v->major, v->minor, v->patch}), *c.parts) << c.out;
  }
  auto v9 = parse_kicad_cli_version("9.0.8");
  EXPECT_TRUE(v9->at_least(9));
  EXPECT_FALSE(v9->at_least(10));
  // Major decides first, then minor: 9.0.8 falls short of 9.1, but 10.0.7 passes because its major
  // is higher, although its minor is lower.
  EXPECT_FALSE(v9->at_least(9, 1));
  EXPECT_TRUE(parse_kicad_cli_version("10.0.7")->at_least(9, 1));
  EXPECT_EQ(kicad_cli_name(v9), "kicad-cli 9.0.8");
  // Without a version the bare program name is used, so messages still read well.
  EXPECT_EQ(kicad_cli_name(std::nullopt), "kicad-cli");
}

TEST(KicadCliVersion, ReadOncePerProcess) {
  Scenario s({{"version", "9.0.3"}, {"exit_code", 3}, {"output", "missing"}, {"stderr", "Failed to load board"}});
  auto first = installed_kicad_cli_version(standin());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "9.0.3");
  EXPECT_EQ(first->program, fs::path(standin()));
  // Another answer of the same program is not asked for: the first one stays.
  write_file(s.dir / "scenario.json", json{{"version", "10.0.7"}}.dump());
  EXPECT_EQ(installed_kicad_cli_version(standin())->text, "9.0.3");
  // Back to a failing run. Its message must be the plain diagnostic, although the version is known
  // by now.
  write_file(s.dir / "scenario.json",
             json{{"version", "9.0.3"}, {"exit_code", 3}, {"output", "missing"}, {"stderr", "Failed to load board"}}.dump());
  auto failed = run_kicad_cli({standin(), {"pcb", "export", "stl", "--output", "b.stl", board_in(s.dir.path())}, kKicadCliTimeout});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "kicad-cli exited with 3:\nstderr:\nFailed to load board");
  // Dropping the remembered answers makes the next call ask the program again, which is how 10.0.7
  // comes through below.
  forget_kicad_cli_versions_for_testing();
  write_file(s.dir / "scenario.json", json{{"version", "10.0.7"}}.dump());
  EXPECT_EQ(installed_kicad_cli_version(standin())->text, "10.0.7");
}

TEST(KicadCliVersion, NoneWithoutAKicadCli) {
  // No name, a blank one, a relative path and an absolute path with nothing there: none yields a
  // program to ask, and the result is simply empty.
  for (const std::string program : {"", "  ", "./kicad-cli", "/nonexistent/kicad-cli"})
    EXPECT_FALSE(installed_kicad_cli_version(program)) << program;
  // A program that runs but prints no version has none either.
  Scenario s(json{{"version", "not a version"}});
  EXPECT_FALSE(installed_kicad_cli_version(standin()));
}

// A design of a newer format than the kicad-cli's own is refused before the
// run, naming both; KiCad would answer only "Failed to load board".
TEST(KicadCliRunner, ADesignNewerThanTheKicadCliIsRefusedNamingBoth) {
  struct Case {
    std::string cli_version;
    std::string file;
    std::string version_line;
    // Text the message has to contain, with `{}` for the design's path; none means that the export
    // runs.
    std::optional<std::string> refusal;
  };
  // What counts is the format of the program's own major version, and the limit is inclusive:
  // 9.0.8 reads 20241229 and refuses 20250324, while 8.0.9 already refuses 20241229. Numbers
  // between two releases are reported as a development build of the later one.
  const std::vector<Case> cases = {
      {"9.0.8", "b.kicad_pcb", "(version 20260206)",
       "The board " + std::string("{}") + " is in KiCad 10's format (version 20260206), newer than kicad-cli 9.0.8 "
       "reads: KiCad 9 loads boards of KiCad 9's format (version 20241229) and older. Set `kicad_cli` to the "
       "kicad-cli of KiCad 10 or later; kicad-cli was not run."},
      {"9.0.8", "b.kicad_pcb", "(version 20250324)", "the format of a KiCad 10 development build (version 20250324)"},
      {"9.0.8", "s.kicad_sch", "(version 20260101)", "The schematic {} is in the format of a KiCad 10 development"},
      {"9.0.8", "b.kicad_pcb", "(version 20241229)", std::nullopt},
      {"10.0.7", "b.kicad_pcb", "(version 20260206)", std::nullopt},
      {"8.0.9", "b.kicad_pcb", "(version 20241229)", "newer than kicad-cli 8.0.9 reads"},
  };
  for (const Case& c : cases) {
    Scenario s({{"version", c.cli_version}, {"output", "missing"}});
    const fs::path design = s.dir / c.file;
    const std::string root = c.file.ends_with(".kicad_pcb") ? "kicad_pcb" : "kicad_sch";
    // Root, version and generator are all the design has, which is enough to judge its format.
    write_file(design, "(" + root + "\n\t" + c.version_line + "\n\t(generator \"x\")\n)\n");
    auto out = run_kicad_cli_output({standin(), {c.file.ends_with(".kicad_pcb") ? "pcb" : "sch", "export", "svg",
                                                 "--output", (s.dir / "out.svg").string(), design.string()},
                                     kKicadCliTimeout});
    // The program may be started to ask for its version before a refusal. That run has a single
    // argument, so one with more than one argument counts as an export.
    const bool ran = !s.runs().empty() &&
                     std::any_of(s.runs().begin(), s.runs().end(), [](const auto& r) { return r.size() > 1; });
    if (!c.refusal) {
      EXPECT_TRUE(out) << c.cli_version << " " << c.version_line << ": " << out.error().describe();
      continue;
    }
    ASSERT_FALSE(out) << c.cli_version << " " << c.version_line;
    std::string want = *c.refusal;
    // The temporary folder is not known when the table is written, so the path is filled in here,
    // in the display form that messages use. Rows without `{}` are searched for as they stand.
    if (auto at = want.find("{}"); at != std::string::npos)
      want.replace(at, 2, tolvane::platform::display_path(design));
    EXPECT_NE(out.error().message().find(want), std::string::npos) << out.error().message() << "\nwanted: " << want;
    EXPECT_FALSE(ran) << c.version_line;
  }
}

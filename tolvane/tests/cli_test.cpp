// The command line: which road an argument list takes, the help texts, the
// client option, the error report, and the program's roads and exit statuses.
#include <gtest/gtest.h>

#include "cli.hpp"
#include "test_support.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_core/tool/version.hpp"
#include "tolvane_platform/process.hpp"

namespace tolvane {
namespace {

using Kind = ArgAction::Kind;

// One row for classify_args: an argument list and what it must yield. The loop compares topic only
// in Help rows and command only in Command rows, so their defaults mean "not looked at" elsewhere.
// A Help row with topic nullopt does state something: no topic may be chosen.
struct ClassifyCase {
  std::vector<std::string> args;  // after the program path
  Kind kind;
  std::optional<std::string> topic = std::nullopt;
  std::string command = {};
};

// Puts each argument in its own brackets for failure messages, so that empty arguments and blanks
// inside one stay visible: {"--client", ""} gives "[--client][]", and an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

TEST(ClassifyArgs, Table) {
  // The rows fix a precedence. A help flag wins in any place, even after -V or where --client
  // expects its value, and a command in first place becomes the topic. A version flag or a command
  // counts only as the first argument: in "--client claude --version" the flag is left to the
  // server road, where parse_client_option refuses it. Names are matched exactly, so INIT and
  // init=1 are no commands.
  const std::vector<ClassifyCase> cases = {
      {{}, Kind::Serve},
      {{"init", "--help"}, Kind::Help, "init"},
      {{"transaction", "recover", "--help"}, Kind::Help, "transaction"},
      {{"--client", "--help"}, Kind::Help, std::nullopt},
      {{"--config", "x.toml", "-h"}, Kind::Help, std::nullopt},
      {{"-V", "--help"}, Kind::Help, std::nullopt},
      {{"help"}, Kind::Help, std::nullopt},
      {{"help", "init"}, Kind::Help, "init"},
      {{"help", "init", "extra"}, Kind::Help, "init"},
      {{"help", "nonsense"}, Kind::Help, "nonsense"},
      {{"-V"}, Kind::Version},
      {{"--version", "extra"}, Kind::Version},
      {{"--client", "claude", "--version"}, Kind::Serve},
      {{"INIT"}, Kind::Serve},
      {{"init"}, Kind::Command, std::nullopt, "init"},
      {{"init", "extra"}, Kind::Command, std::nullopt, "init"},
      {{"uninstall"}, Kind::Command, std::nullopt, "uninstall"},
      {{"status"}, Kind::Command, std::nullopt, "status"},
      {{"hook"}, Kind::Command, std::nullopt, "hook"},
      {{"skill", "x"}, Kind::Command, std::nullopt, "skill"},
      {{"transaction", "status", "/p"}, Kind::Command, std::nullopt, "transaction"},
      {{"--config", "init"}, Kind::Serve},
      {{"--client", "codex", "--config", "c.toml"}, Kind::Serve},
      {{"init=1"}, Kind::Serve},
  };
  for (const auto& c : cases) {
    // classify_args takes the whole argument vector with the program path in front, whereas
    // parse_client_option further down gets only what follows it. The rows leave the path out, so
    // it is added here.
    std::vector<std::string> args = {"/usr/bin/tolvane"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ArgAction a = classify_args(args);
    EXPECT_EQ(a.kind, c.kind) << joined(c.args);
    if (c.kind == Kind::Help) {
      EXPECT_EQ(a.topic, c.topic) << joined(c.args);
    }
    if (c.kind == Kind::Command) {
      EXPECT_EQ(a.command, c.command) << joined(c.args);
    }
  }
  // The program path itself is never a command.
  EXPECT_EQ(classify_args({"init"}).kind, Kind::Serve);
  // A vector without even a program path must be accepted as well and counts as a plain start.
  EXPECT_EQ(classify_args({}).kind, Kind::Serve);
}

// Shared tail of the general text and of the init, uninstall and status texts, whose commands take
// --client. Its leading newline makes the blank line above CLIENTS:, so the text in front of it
// has to end in a newline of its own.
const char* const kClients =
    "\n"
    "CLIENTS:\n"
    "  claude (default)         Skills, agents, and hooks under ~/.claude\n"
    "  codex                    Skills under ~/.agents/skills\n";

TEST(UsageText, GeneralText) {
  // The version comes from core::kTolvaneVersion, so a new number needs no change here. The rest
  // is compared to the last character, so any edit to the help text has to be repeated in this
  // string.
  const std::string general = std::string("Tolvane v") + core::kTolvaneVersion +
                              std::string(
                                  "\n"
                                  "MCP server for KiCad EDA with embedded guidance.\n"
                                  "\n"
                                  "USAGE:\n"
                                  "  tolvane                  Start MCP server (pipe) or install (TTY)\n"
                                  "  tolvane [--client <client>] [--config <path>]\n"
                                  "  tolvane init [--client <client>]\n"
                                  "  tolvane uninstall [--client <client>]\n"
                                  "  tolvane status [--client <client>]\n"
                                  "  tolvane skill <name>     Print skill content (for hooks)\n"
                                  "  tolvane hook <name>      Print structured Claude hook JSON\n"
                                  "  tolvane transaction status <project-dir>\n"
                                  "  tolvane transaction recover <project-dir>\n"
                                  "  tolvane transaction abandon <project-dir> <id> --force\n"
                                  "  tolvane --version        Print version\n"
                                  "  tolvane --help           This message\n") +
                              kClients;
  EXPECT_EQ(usage_text(std::nullopt), general);
  // classify_args passes an unknown help topic on unchecked, as its row for "help nonsense" shows,
  // so the fallback to the general text has to happen in usage_text. Case matters here too: INIT
  // does not find the init text.
  EXPECT_EQ(usage_text(std::string("nonsense")), general);
  EXPECT_EQ(usage_text(std::string("INIT")), general);
}

TEST(UsageText, CommandTexts) {
  // The hook, skill and transaction texts end without the client section, since their usage lines
  // offer no --client.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"init", std::string("tolvane init [--client <claude|codex>]\n\n"
                           "Install Tolvane's skills and agents for an AI client.\n"
                           "Writes to that client's configuration directory.\n") + kClients},
      {"uninstall", std::string("tolvane uninstall [--client <claude|codex>]\n\n"
                                "Remove the skills and agents Tolvane installed for a client.\n"
                                "Only Tolvane's own named assets are removed.\n") + kClients},
      {"status", std::string("tolvane status [--client <claude|codex>]\n\n"
                             "Report what is installed for a client. Writes nothing.\n") + kClients},
      {"hook", "tolvane hook <name>\n\nPrint one structured Claude hook response as JSON. Writes nothing.\n"},
      {"skill", "tolvane skill <name>\n\nPrint bundled guidance as human-readable text. Writes nothing.\n"},
      {"transaction",
       "tolvane transaction status <project-dir>\n"
       "tolvane transaction recover <project-dir>\n"
       "tolvane transaction abandon <project-dir> <transaction-id> --force\n\n"
       "Inspect and resolve write-ahead journals left by multi-file\n"
       "schematic changes. 'status' writes nothing.\n"},
  };
  for (const auto& [topic, text] : cases) EXPECT_EQ(usage_text(topic), text) << topic;
}

// Finds where the description begins in each line that has one. Columns count from 0, so the
// twenty-eighth character is index 27: in the claude line, 2 blanks of indent, 16 characters of
// "claude (default)" and 9 blanks add up to 27.
TEST(UsageText, DescriptionsStartAtTheTwentyEighthCharacter) {
  for (const std::optional<std::string>& topic : {std::optional<std::string>(), std::optional<std::string>("init")}) {
    std::string text = usage_text(topic);
    std::size_t start = 0;
    // The walk relies on the text ending in a newline: after the last line, end + 1 equals
    // text.size() and the loop stops.
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end + 1;
      // Lines with a description column have a run of two or more blanks after the command.
      auto gap = line.find("  ", 2);
      // The search for the gap begins at index 2 so that the indent itself is not taken for it. A
      // usage line with single blanks only, such as the one for init, yields npos and is passed
      // over.
      if (line.starts_with("  ") && gap != std::string::npos) {
        auto col = line.find_first_not_of(' ', gap);
        EXPECT_EQ(col, 27u) << line;
      }
    }
  }
}

// One row for parse_client_option. further names the one option besides --client that the caller
// allows, or nullopt for none. A row without a client must fail, and error is then the exact
// message; in the other rows error is not read.
struct ClientCase {
  std::vector<std::string> args;
  std::optional<std::string> further;
  std::optional<Client> client;
  std::string error = {};
};

TEST(ParseClientOption, Table) {
  const std::optional<std::string> config = std::string("--config");
  // What the rows pin down: no --client means Claude, and the client's name is matched without
  // regard to case, though an error quotes it as typed. A second --client is refused even with the
  // same value, while the further option may repeat and may even lack its value. When further is
  // nullopt, --config is as unknown as any other word.
  const std::vector<ClientCase> cases = {
      {{}, std::nullopt, Client::Claude},
      {{"--client", "codex"}, std::nullopt, Client::Codex},
      {{"--client", "CODEX"}, config, Client::Codex},
      {{"--client", "Claude"}, std::nullopt, Client::Claude},
      {{"--client", "codex", "--config", "c.toml"}, config, Client::Codex},
      {{"--config", "c.toml", "--config", "d.toml"}, config, Client::Claude},
      {{"--config"}, config, Client::Claude},
      {{"--client", "claude", "--client", "claude"}, std::nullopt, std::nullopt, "--client may only be specified once"},
      {{"--client"}, std::nullopt, std::nullopt, "--client requires 'claude' or 'codex'"},
      {{"--client", ""}, std::nullopt, std::nullopt, "unsupported client ''; expected 'claude' or 'codex'"},
      {{"--client", "Gemini"}, std::nullopt, std::nullopt, "unsupported client 'Gemini'; expected 'claude' or 'codex'"},
      {{"--client", "claude", "--version"}, config, std::nullopt,
       "unrecognised argument '--version'; run 'tolvane --help' for usage"},
      {{"INIT"}, config, std::nullopt, "unrecognised argument 'INIT'; run 'tolvane --help' for usage"},
      {{"extra"}, std::nullopt, std::nullopt, "unrecognised argument 'extra'; run 'tolvane --help' for usage"},
      {{"--config", "c.toml"}, std::nullopt, std::nullopt,
       "unrecognised argument '--config'; run 'tolvane --help' for usage"},
      // The value after --config is never examined, even when it looks like an option.
      {{"--config", "--client", "bogus"}, config, std::nullopt,
       "unrecognised argument 'bogus'; run 'tolvane --help' for usage"},
  };
  for (const auto& c : cases) {
    auto r = parse_client_option(c.args, c.further);
    if (c.client) {
      // ASSERT leaves the test at once, which the next line needs: *r may be read only when a
      // value is there. The streamed text is evaluated only on failure, when r does hold an error.
      ASSERT_TRUE(r.has_value()) << joined(c.args) << ": " << r.error().message();
      EXPECT_EQ(*r, *c.client) << joined(c.args);
    } else {
      ASSERT_FALSE(r.has_value()) << joined(c.args);
      EXPECT_EQ(r.error().message(), c.error) << joined(c.args);
    }
  }
}

TEST(ErrorReport, CausesBlock) {
  EXPECT_EQ(error_report(Error("boom")), "Error: boom\n");
  // A single cause is printed without a number, and each of its lines is indented by four blanks.
  EXPECT_EQ(error_report(Error("outer").caused_by(Error("inner\nsecond line"))),
            "Error: outer\n\nCaused by:\n    inner\n    second line\n");
  // The chain is built from the inside out: c causes b, b causes a, a causes top. The report lists
  // it from the outside in, numbered from 0 because there is more than one cause. The second line
  // of b gets seven blanks, which puts it under the text after "    1: ".
  Error three = Error("top").caused_by(Error("a").caused_by(Error("b\nb2").caused_by(Error("c"))));
  EXPECT_EQ(error_report(three),
            "Error: top\n"
            "\n"
            "Caused by:\n"
            "    0: a\n"
            "    1: b\n"
            "       b2\n"
            "    2: c\n");
}

}  // namespace
}  // namespace tolvane

// ---- the program itself ----

namespace tolvane {
namespace {

// One run of the real program. out_starts_with is a prefix, except that an empty one demands empty
// output. err is the whole of standard error, but it is compared only when status is not 0.
struct ProgramCase {
  std::vector<std::string> args;
  int status;
  std::string out_starts_with;
  std::string err;
};

TEST(Program, RoadsAndExitStatuses) {
  // Serves as working folder and holds the state folder, so that no configuration file from the
  // machine's own folders is picked up there. It must outlive all the runs.
  test::TempDir dir;
  const std::string version = core::kTolvaneVersion;
  const std::string general_first = "Tolvane v" + version + "\n";
  const std::vector<ProgramCase> cases = {
      {{"--version"}, 0, "tolvane " + version + "\n", ""},
      {{"-V", "--client"}, 0, "tolvane " + version + "\n", ""},
      {{"init", "--help"}, 0, "tolvane init [--client <claude|codex>]\n", ""},
      {{"transaction", "recover", "--help"}, 0, "tolvane transaction status <project-dir>\n", ""},
      {{"--client", "--help"}, 0, general_first, ""},
      {{"help", "nonsense"}, 0, general_first, ""},
      {{"INIT"}, 1, "", "Error: unrecognised argument 'INIT'; run 'tolvane --help' for usage\n"},
      {{"--client", "claude", "--version"}, 1, "", "Error: unrecognised argument '--version'; run 'tolvane --help' for usage\n"},
      {{"--client", "claude", "--client", "claude"}, 1, "", "Error: --client may only be specified once\n"},
      {{"--client"}, 1, "", "Error: --client requires 'claude' or 'codex'\n"},
      {{"init", "extra"}, 1, "", "Error: unrecognised argument 'extra'; run 'tolvane --help' for usage\n"},
      {{"--config", "missing.toml"}, 1, "",
       "Error: could not load the configuration file " + (dir.path() / "missing.toml").string() +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      // Standard input is the null device here: the server reads its end at once.
      {{"--client", "CODEX", "--config"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    platform::ProcessSpec spec;
    // Runs the built executable, so these rows cover the path from the argument list through
    // classify_args and parse_client_option to the exit status and both output streams.
    spec.program = std::filesystem::path(TOLVANE_BIN_DIR) / tolvane::platform::program_file_name("tolvane");
    spec.args = c.args;
    // The row with missing.toml depends on this: the program reports the relative name as a full
    // path, and the expected message is built from the same dir.path().
    spec.working_dir = dir.path();
    // Standard error is compared in full, so log lines must stay out of it; hence TOLVANE_LOG is
    // off. The empty KICAD_API_SOCKET hides one set in the developer's own environment.
    spec.extra_env = {{"APPDATA", (dir.path() / "appdata").string()}, {"NO_COLOR", "1"}, {"KICAD_API_SOCKET", ""},
                      {"TOLVANE_LOG", "off"}};
    spec.timeout = std::chrono::milliseconds(20000);
    auto r = platform::run_process(spec);
    // Only a run that could not be carried out is an error here. A program that ends with status 1
    // still gives a result, whose exit_code the next check compares.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exit_code, c.status) << joined(c.args) << "\n" << r->stderr_text;
    EXPECT_TRUE(r->stdout_text.starts_with(c.out_starts_with)) << joined(c.args) << "\n" << r->stdout_text;
    // Every string starts with the empty string, so the prefix check above proves nothing for
    // these rows and emptiness is checked separately.
    if (c.out_starts_with.empty()) {
      EXPECT_EQ(r->stdout_text, "") << joined(c.args);
    }
    if (c.status != 0) {
      EXPECT_EQ(r->stderr_text, c.err) << joined(c.args);
    }
  }
}

// A log captured by a client or a file gets no colour codes even when
// NO_COLOR leaves colour on: they are for a terminal only.
TEST(Program, LogToAPipeIsWithoutColourCodes) {
  test::TempDir dir;
  platform::ProcessSpec spec;
  spec.program = std::filesystem::path(TOLVANE_BIN_DIR) / tolvane::platform::program_file_name("tolvane");
  spec.working_dir = dir.path();
  // NO_COLOR is set but empty, which leaves colour on, and the debug level makes sure that there
  // is something to log. Without arguments the program takes the server road and is expected to
  // end with status 0.
  spec.extra_env = {{"APPDATA", (dir.path() / "appdata").string()}, {"NO_COLOR", ""}, {"KICAD_API_SOCKET", ""},
                    {"TOLVANE_LOG", "debug"}};
  spec.timeout = std::chrono::milliseconds(20000);
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  // Has to hold for the next check to mean anything: an empty log would be free of escape
  // characters too. 0x1b is the escape character that begins a terminal colour code.
  EXPECT_NE(r->stderr_text.find(" INFO tolvane"), std::string::npos) << r->stderr_text;
  EXPECT_EQ(r->stderr_text.find('\x1b'), std::string::npos) << r->stderr_text;
}

}  // namespace
}  // namespace tolvane

// The installation report against stand-in programs written by the test: a
// serving executable that prints a chosen version line, and a kicad-cli.
#include <gtest/gtest.h>

#include <fstream>

#include "startup.hpp"
#include "tolvane_core/router/runtime_info.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core_testing/installed_kicad.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_testing/support.hpp"

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::core;

namespace {

using test::TempDir;

// A stand-in program: a shell script here; on Windows a batch file (the
// name with ".cmd"), which CreateProcess runs through cmd.exe.
fs::path write_script(const fs::path& path, const std::string& sh_body, const std::string& cmd_body) {
  fs::create_directories(path.parent_path());
#ifdef _WIN32
  fs::path program = path;
  program += ".cmd";
  std::ofstream(program, std::ios::binary) << "@echo off\r\n" << cmd_body << "\r\n";
  (void)sh_body;
  return program;
#else
  (void)cmd_body;
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << sh_body << "\n";
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
#endif
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

ReportSeams seams_with(std::optional<fs::path> exe, std::optional<fs::path> cli,
                       std::optional<StockLibraries> stock = std::nullopt, bool replaced = false,
                       std::optional<std::string> stock_note = std::nullopt) {
  ReportSeams s = default_report_seams();
  s.executable_path = [exe] { return exe; };
  s.executable_replaced = [replaced] { return replaced; };
  s.locate_kicad_cli = [cli](const std::string&) { return cli; };
  s.stock_libraries = [stock] { return stock; };
  s.stock_libraries_note = [stock_note] { return stock_note; };
  return s;
}

// A context as start-up leaves it before the provenance is stored.
std::unique_ptr<ServerContext> context() { return std::make_unique<ServerContext>(); }

}  // namespace

TEST(VersionText, StrictVersionsAndComparison) {
  struct Case {
    const char* text;
    bool parses;
    VersionOrder against_running;
  };
  const std::vector<Case> cases = {
      {"0.15.0", true, VersionOrder::Greater},   {"v0.14.1", true, VersionOrder::Equal},
      {"0.14.0", true, VersionOrder::Less},      {"00.014.001", true, VersionOrder::Equal},
      {"0.15.0-rc1", false, VersionOrder::Unknown}, {"0.15.0+build", false, VersionOrder::Unknown},
      {"0.14", false, VersionOrder::Unknown},    {"0.14.1.2", false, VersionOrder::Unknown},
      {"V0.14.1", false, VersionOrder::Unknown}, {"vv0.14.1", false, VersionOrder::Unknown},
      {"0..1", false, VersionOrder::Unknown},    {"0.14.x", false, VersionOrder::Unknown},
      {"1.0.18446744073709551616", false, VersionOrder::Unknown},
      {"1.0.18446744073709551615", true, VersionOrder::Greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict_version(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(compare_versions(c.text, "0.14.1"), c.against_running) << c.text;
  }
}

TEST(VersionText, VersionLinesOfTheProgramAndOfKicadCli) {
  EXPECT_EQ(parse_version_output("tolvane 0.14.1"), "0.14.1");
  EXPECT_EQ(parse_version_output("tolvane   0.15.0-rc1  "), "0.15.0-rc1");
  EXPECT_EQ(parse_version_output("Tolvane 0.14.1"), std::nullopt);
  EXPECT_EQ(parse_version_output("tolvane 0.14.1 beta"), std::nullopt);
  EXPECT_EQ(parse_version_output("tolvane "), std::nullopt);
  EXPECT_EQ(parse_version_output("tolvane0.14.1"), std::nullopt);

  EXPECT_EQ(sanitize_short_text("9.0.1\tbuild"), "9.0.1build");
  EXPECT_EQ(sanitize_short_text("\x01\x7f"), std::nullopt);
  EXPECT_EQ(sanitize_short_text(std::string(300, 'k'))->size(), 200u);
  // Dropped characters do not count towards the 200.
  std::string with_tabs = "\t" + std::string(250, 'a');
  EXPECT_EQ(*sanitize_short_text(with_tabs), std::string(200, 'a'));
  // A C1 control character (U+0085) is dropped as well; other letters stay whole.
  EXPECT_EQ(sanitize_short_text("\xc2\x85\xc3\xa9"), "\xc3\xa9");
}

TEST(VersionText, RestartGuidanceAndEndpointRedaction) {
  auto g = build_restart_guidance("kicad_pcm", true);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_TRUE(g[0].starts_with("A newer binary is proven"));
  EXPECT_TRUE(g[2].starts_with("KiCad PCM install detected"));
  EXPECT_EQ(build_restart_guidance("unknown", std::nullopt).size(), 2u);
  EXPECT_EQ(build_restart_guidance("unknown", false).size(), 2u);

  EXPECT_EQ(redact_endpoint_text("ipc:///tmp/kicad/api.sock"), "ipc:///tmp/kicad/api.sock");
  EXPECT_EQ(redact_endpoint_text("tcp://user:secret@host:1?token=x"),
            "tcp://[redacted]@host:1 [query/fragment redacted]");
  EXPECT_EQ(redact_endpoint_text("ipc://a#frag?q"), "ipc://a [query/fragment redacted]");
  EXPECT_EQ(redact_endpoint_text("user@host"), "user@host");
}

TEST(VersionProbeTest, StatusesOfTheProbe) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    const char* cmd_script;  // none: the case checks what only Linux shows
    VersionParser parser;
    std::string status;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"newer", "echo 'tolvane 0.15.0'", "echo tolvane 0.15.0", parse_version_output, "ok", "0.15.0"},
      {"crlf_and_blank_lines", "printf '\\n  \\r\\ntolvane 0.14.1\\r\\n'", "echo.\r\necho.  \r\necho tolvane 0.14.1",
       parse_version_output, "ok", "0.14.1"},
      {"exit_two", "echo 'tolvane 0.14.1'; exit 2", "echo tolvane 0.14.1\r\nexit /b 2", parse_version_output,
       "nonzero_exit", std::nullopt},
      {"capital", "echo 'Tolvane 0.14.1'", "echo Tolvane 0.14.1", parse_version_output, "unrecognized_output",
       std::nullopt},
      {"silent", "true", "rem", parse_version_output, "unrecognized_output", std::nullopt},
      {"stderr_only", "echo 'KiCad 9.0.1' >&2", ">&2 echo KiCad 9.0.1", sanitize_short_text, "ok", "KiCad 9.0.1"},
      {"stdout_first", "echo 'from stderr' >&2; echo 'from stdout'", ">&2 echo from stderr\r\necho from stdout",
       sanitize_short_text, "ok", "from stdout"},
      // The probe must not hand the server's own input (the MCP stream) to
      // the child (seen through /proc).
      {"null_stdin", "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo 'tolvane 0.14.1' || echo 'tolvane inherited'",
       nullptr, parse_version_output, "ok", "0.14.1"},
      {"argument", "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo 'tolvane 0.14.1'",
       "if \"%~1\"==\"--version\" if \"%~2\"==\"\" echo tolvane 0.14.1", parse_version_output, "ok", "0.14.1"},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.cmd_script == nullptr) continue;
#endif
    auto program = write_script(dir.path() / c.name, c.script, c.cmd_script ? c.cmd_script : "");
    auto probe = probe_version(program, c.parser);
    EXPECT_EQ(probe.status, c.status) << c.name;
    EXPECT_EQ(probe.version, c.version) << c.name;
  }
  EXPECT_EQ(probe_version(dir.path() / "missing", sanitize_short_text).status, "launch_failed");
}

TEST(InstallationReport, NewerBinaryOnDiskAndStandInKicadCli) {
  TempDir dir;
  auto exe = write_script(dir.path() / "bin" / "tolvane", "echo 'tolvane 0.15.0'", "echo tolvane 0.15.0");
  auto cli = write_script(dir.path() / "kicad" / "kicad-cli", "echo '9.0.2' >&2", ">&2 echo 9.0.2");
  auto ctx = context();
  ctx->options.ipc_address = "  ipc:///tmp/kicad/api.sock?x=1 ";
  json r = installation_report(*ctx, seams_with(exe, cli, StockLibraries{dir.path() / "kicad" / "share", true}));

  EXPECT_EQ(r["build"]["version"], "0.14.1");
  // The commit the build was made from, never a placeholder.
  const std::string commit = r["build"]["commit"].get<std::string>();
  if (commit != "unknown") {
    EXPECT_EQ(commit.size(), 40u) << commit;
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
    EXPECT_NE(commit, std::string(40, '0'));
  }
#ifdef _WIN32
  EXPECT_EQ(r["build"]["target_os"], "windows");
#else
  EXPECT_EQ(r["build"]["target_os"], "linux");
#endif
  EXPECT_EQ(r["runtime"]["executable_path"], exe.string());
  const json& disk = r["installation"]["binary_on_disk"];
  EXPECT_EQ(disk["probe_status"], "ok");
  EXPECT_EQ(disk["version"], "0.15.0");
  EXPECT_EQ(disk["newer_than_running"], true);
  EXPECT_EQ(r["installation"]["source"], "unknown");
  EXPECT_EQ(r["installation"]["manifest_path"], nullptr);
  EXPECT_EQ(r["kicad"], (json{{"cli_path", cli.string()},
                              {"probe_status", "ok"},
                              {"stock_libraries",
                               {{"folder", (dir.path() / "kicad" / "share").string()}, {"source", "kicad_share_dir"}}},
                              {"version", "9.0.2"}}));
  EXPECT_EQ(disk["replaced_since_start"], false);
  EXPECT_EQ(r["ipc"], (json{{"configured", true},
                            {"endpoint", "ipc:///tmp/kicad/api.sock [query/fragment redacted]"},
                            {"source", "resolved_server_config"}}));
  EXPECT_EQ(r["configuration"], (json{{"search_policy", "first_existing_no_merge"},
                                      {"selected_path", nullptr},
                                      {"skipped_existing_paths", json::array()},
                                      {"source", "unavailable"}}));
  EXPECT_EQ(r["guidance"]["probe_status"], "not_available");
  ASSERT_FALSE(r["restart_guidance"].empty());
  EXPECT_TRUE(r["restart_guidance"][0].get<std::string>().starts_with("A newer binary is proven"));
  // The keys of every object come out sorted.
  std::string text = r.dump();
  EXPECT_LT(text.find("\"build\""), text.find("\"configuration\""));
  EXPECT_LT(text.find("\"runtime\""), std::string::npos);
}

TEST(InstallationReport, VersionsThatAreNotNewer) {
  TempDir dir;
  struct Case {
    std::string line;
    json newer;
  };
  const std::vector<Case> cases = {{"tolvane v0.14.1", false},
                                   {"tolvane 0.15.0-rc1", nullptr},
                                   {"tolvane 0.14", nullptr},
                                   {"tolvane 0.13.9", false}};
  int n = 0;
  for (const auto& c : cases) {
    auto exe = write_script(dir.path() / ("exe" + std::to_string(n++)), "echo '" + c.line + "'", "echo " + c.line);
    json r = installation_report(*context(), seams_with(exe, std::nullopt));
    EXPECT_EQ(r["installation"]["binary_on_disk"]["newer_than_running"], c.newer) << c.line;
    EXPECT_EQ(r["installation"]["binary_on_disk"]["probe_status"], "ok") << c.line;
    EXPECT_EQ(r["restart_guidance"].size(), 2u) << c.line;
  }
}

// A binary written over the executable since the process started is a
// later build even where it prints the same version, unless it prints an
// older one; the stock libraries of an installation are said to be its own.
TEST(InstallationReport, AReplacedBinaryIsANewerOneOnDisk) {
  TempDir dir;
  struct Case {
    std::string line;
    json newer;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"tolvane 0.14.1", true}, {"tolvane 0.15.0", true}, {"tolvane 0.13.9", false}}) {
    auto exe = write_script(dir.path() / ("exe" + std::to_string(n++)), "echo '" + c.line + "'", "echo " + c.line);
    json r = installation_report(*context(), seams_with(exe, std::nullopt, StockLibraries{dir.path(), false}, true));
    const json& disk = r["installation"]["binary_on_disk"];
    EXPECT_EQ(disk["replaced_since_start"], true) << c.line;
    EXPECT_EQ(disk["newer_than_running"], c.newer) << c.line;
    EXPECT_EQ(r["runtime"]["executable_path"], exe.string());
    EXPECT_EQ(r["kicad"]["stock_libraries"]["source"], "installation");
    const bool told = r["restart_guidance"][0].get<std::string>().starts_with("A newer binary is on disk");
    EXPECT_EQ(told, c.newer == true) << r["restart_guidance"].dump();
  }
}

TEST(InstallationReport, NothingKnown) {
  auto ctx = context();
  ctx->options.ipc_address = "   ";
  json r = installation_report(*ctx, seams_with(std::nullopt, std::nullopt));
  EXPECT_EQ(r["runtime"]["executable_path"], nullptr);
  EXPECT_EQ(r["installation"]["binary_on_disk"],
            (json{{"newer_than_running", nullptr},
                  {"probe_status", "executable_path_unavailable"},
                  {"replaced_since_start", false},
                  {"version", nullptr}}));
  EXPECT_TRUE(r["installation"]["evidence"].get<std::string>().starts_with("The serving executable path could not"));
  EXPECT_EQ(r["kicad"]["cli_path"], nullptr);
  EXPECT_EQ(r["kicad"]["probe_status"], "not_found");
  EXPECT_EQ(r["kicad"]["version"], nullptr);
  EXPECT_EQ(r["kicad"]["stock_libraries"]["folder"], nullptr);
  EXPECT_EQ(r["kicad"]["stock_libraries"]["source"], "not_found");
  EXPECT_NE(r["kicad"]["stock_libraries"]["note"].get<std::string>().find("kicad_share_dir"), std::string::npos);
  // What the library tools say of the stock libraries, where they say
  // anything (a share folder of another release named), is said here too.
  const std::string said = "The symbol libraries of the KiCad in use were not found: another release's.";
  json named = installation_report(*ctx, seams_with(std::nullopt, std::nullopt, std::nullopt, false, said));
  EXPECT_EQ(named["kicad"]["stock_libraries"]["note"], said);
  EXPECT_EQ(r["ipc"]["configured"], false);
  EXPECT_EQ(r["ipc"]["endpoint"], nullptr);
}

TEST(InstallationReport, PluginManifestDecidesTheInstallSource) {
  TempDir dir;
  auto exe = write_script(dir.path() / "plugin" / "bin" / "tolvane", "echo 'tolvane 0.14.1'", "echo tolvane 0.14.1");
  fs::path manifest = dir.path() / "plugin" / "plugin.json";
  struct Case {
    std::string text;
    std::string source;
  };
  std::string id = kPluginIdentifier;
  std::string upper = tolvane::text::ascii_upper(id);
  const std::vector<Case> cases = {
      {R"({"identifier":")" + id + R"(","runtime":{"type":"exec"},"name":"x"})", "kicad_pcm"},
      {R"({"identifier":")" + upper + R"(","runtime":{"type":"exec"}})", "unknown"},
      {R"({"identifier":")" + id + R"(","runtime":{"type":"python"}})", "unknown"},
      {R"({"identifier":")" + id + R"(","runtime":"exec"})", "unknown"},
      {R"({"identifier":")" + id + R"(","runtime":{"type":"exec"}} trailing)", "unknown"},
      {"\xff\xfe", "unknown"},
  };
  for (const auto& c : cases) {
    write_file(manifest, c.text);
    InstallSource s = infer_install_source(exe);
    EXPECT_EQ(s.source, c.source) << c.text;
    EXPECT_EQ(s.manifest_path.has_value(), c.source == "kicad_pcm") << c.text;
    auto guidance = build_restart_guidance(s.source, std::nullopt);
    EXPECT_EQ(guidance.size(), c.source == "kicad_pcm" ? 3u : 2u) << c.text;
  }
  fs::remove(manifest);
  EXPECT_EQ(infer_install_source(exe).source, "unknown");
  // Directly in the root folder: no parent folder to look in, nothing read.
  EXPECT_EQ(infer_install_source(test::native_absolute("/tolvane")).source, "unknown");
}

TEST(InstallationReport, ProvenanceAndGuidanceProbe) {
  struct Probe : GuidanceProbe {
    json guidance_report() override { return json{{"probe_status", "in_sync"}}; }
    std::optional<std::string> take_guidance_notice() override { return std::nullopt; }
  };
  auto ctx = context();
  ctx->provenance.source = ConfigSource::SearchPath;
  ctx->provenance.selected_path = "/work/tolvane.toml";
  ctx->provenance.skipped_existing_paths = {"/a/settings.json", "/b/config.toml"};
  ctx->guidance = std::make_shared<Probe>();
  json r = installation_report(*ctx, seams_with(std::nullopt, std::nullopt));
  EXPECT_EQ(r["configuration"]["source"], "search_path");
  EXPECT_EQ(r["configuration"]["selected_path"], "/work/tolvane.toml");
  EXPECT_EQ(r["configuration"]["skipped_existing_paths"], (json{"/a/settings.json", "/b/config.toml"}));
  EXPECT_EQ(r["guidance"], (json{{"probe_status", "in_sync"}}));
}

TEST(InstallationReport, DefaultKicadCliLocation) {
  TempDir dir;
  auto cli = write_script(dir.path() / "my-kicad-cli", "echo 9", "echo 9");
  auto locate = default_report_seams().locate_kicad_cli;
  EXPECT_EQ(locate("  " + cli.string() + "\n"), cli);
  EXPECT_EQ(locate(""), std::nullopt);
  EXPECT_EQ(locate((dir.path() / "absent").string()), std::nullopt);
  EXPECT_EQ(locate("sh"), platform::find_program_on_path("sh"));

  // Nothing configured: the installed kicad-cli.
  // Found, not run: a file of the platform's program name in the install's bin folder.
  const fs::path installed = dir.path() / "kicad" / "bin" / platform::program_file_name("kicad-cli");
  write_file(installed, "");
  test::InstalledKicad kicad({dir.path() / "kicad"});
  EXPECT_EQ(locate(""), installed);
  EXPECT_EQ(locate("  " + cli.string() + "\n"), cli) << "a configured program comes first";
}

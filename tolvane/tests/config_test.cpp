// The configuration file: reading TOML and JSON, the search list and its
// provenance, and where the KiCad IPC address comes from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "config.hpp"
#include "test_support.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Replaces the file if it exists, so a test may reuse one name for many texts. Binary mode keeps
// newlines and odd bytes as given, on Windows too. The stream is a temporary, so it is flushed and
// closed at the end of the statement, before a reader opens the file.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A detector that finds nothing. Tests pass it to load_config so that a KiCad running on the
// developer's machine cannot change the resulting address.
SocketDetector no_socket() {
  return [] { return std::optional<std::string>{}; };
}

// Runs each test in a fresh working folder with its own state folder and no
// KiCad socket in the environment.
class ConfigTest : public ::testing::Test {
 protected:
  // APPDATA points into the temporary folder, so the state folder candidate is the test's own. The
  // nullopt for KICAD_API_SOCKET stands for an unset variable, unlike an empty string.
  ConfigTest()
      : appdata_("APPDATA", (dir_.path() / "appdata").string()),
        socket_("KICAD_API_SOCKET", std::nullopt),
        no_color_("NO_COLOR", std::string("1")) {}

  // The first two candidates of the search list are relative names, so the working folder decides
  // what load_config finds. work() has to be created before the switch, since current_path throws
  // for a folder that does not exist.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::create_directories(work());
    fs::current_path(work());
  }
  // Runs before the fixture and its dir_ are destroyed, so the process has left the temporary
  // folder by the time it goes away. It also undoes a test's own change of folder.
  void TearDown() override { fs::current_path(old_cwd_); }

  // The system reports the working folder with symbolic links resolved, so expected paths have to
  // be resolved as well, for instance where the temporary folder itself is reached through a link.
  // canonical needs an existing path; it is therefore applied to dir_ alone, and the names after
  // it need not exist yet.
  fs::path work() const { return fs::canonical(dir_.path()) / "work"; }
  fs::path appdata_config() const { return fs::canonical(dir_.path()) / "appdata" / "tolvane" / "config.toml"; }

  Result<Config> read(const std::string& name, const std::string& text) {
    write_file(work() / name, text);
    return read_config_file(work() / name);
  }
  // For texts that must be refused. ASSERT cannot be used in a function that returns a value, so
  // an unexpected success is recorded with EXPECT and an empty string returned, without touching
  // r.error().
  std::string read_error(const std::string& name, const std::string& text) {
    auto r = read(name, text);
    EXPECT_FALSE(r.has_value()) << name << ": " << text;
    return r ? std::string() : r.error().message();
  }

  // Declared before the variables because the constructor builds the value of appdata_ from
  // dir_.path(), and members are initialised in the order of declaration. Destruction runs the
  // other way, so the folder outlives the variables that refer to it.
  test::TempDir dir_;
  test::ScopedEnv appdata_, socket_, no_color_;
  fs::path old_cwd_;
};

// An absolute kicad-cli path as the platform writes one: on Windows a path
// from the root without a drive ("\opt\...") still depends on the working
// folder's drive.
#ifdef _WIN32
constexpr const char* kAbsoluteCli = "C:/Program Files/KiCad/9.0/bin/kicad-cli.exe";
constexpr const char* kAbsoluteShare = "D:/kicad10/share/kicad";
#else
constexpr const char* kAbsoluteCli = "/opt/kicad/bin/kicad-cli";
constexpr const char* kAbsoluteShare = "/srv/kicad10/usr/share/kicad";
#endif

TEST_F(ConfigTest, TomlKeysAndTypes) {
  // The raw string begins with a newline, which ends the kicad_share_dir line put together in
  // front of it. The file also holds a foreign key and a [section] whose kicad_cli is a number:
  // keys inside a table are not the configuration's, so the 5 neither replaces the path nor causes
  // a type error.
  auto c = read("c.toml", "kicad_cli = \"" + std::string(kAbsoluteCli) + "\"\nkicad_share_dir = \"" +
                              std::string(kAbsoluteShare) + "\"" + R"(
kicad_binary = "kicad-nightly"
project_dir = "rel/proj"
ipc_address = "ipc:///tmp/kicad/api.sock"
transport = "both"
http_address = "0.0.0.0:9000"
jlcpcb_db_path = "/data/jlc.db"
log_level = "debug"
auto_load_toolsets = true
eager_toolsets = true
other_program = { colour = "red" }
[section]
kicad_cli = 5
)");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->kicad_cli, kAbsoluteCli);
  EXPECT_EQ(c->kicad_binary, "kicad-nightly");
  EXPECT_EQ(c->project_dir, fs::path("rel/proj"));
  EXPECT_EQ(c->ipc_address, "ipc:///tmp/kicad/api.sock");
  EXPECT_EQ(c->transport, TransportMode::Both);
  EXPECT_EQ(c->http_address, "0.0.0.0:9000");
  EXPECT_EQ(c->jlcpcb_db_path, fs::path("/data/jlc.db"));
  EXPECT_EQ(c->log_level, "debug");
  EXPECT_TRUE(c->auto_load_toolsets);
  EXPECT_TRUE(c->eager_toolsets);
  EXPECT_EQ(c->kicad_share_dir, fs::path(kAbsoluteShare));
}

TEST_F(ConfigTest, EmptyFilesGiveDefaults) {
  // An empty TOML file is a valid document, while JSON needs at least an empty object. The last
  // text has only foreign, nested content and must likewise leave the defaults alone. Other tests
  // lean on the values checked here when they show that a file was not merged.
  for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"empty.toml", ""}, {"empty.json", "{}"}, {"spaces.json", " \n{ }\n "}, {"other.json", R"({"theme":{"a":[1,{"b":null}]}})"}}) {
    auto c = read(name, text);
    ASSERT_TRUE(c.has_value()) << name << ": " << c.error().message();
    EXPECT_EQ(c->kicad_cli, "kicad-cli");
    EXPECT_EQ(c->kicad_binary, "kicad");
    EXPECT_EQ(c->project_dir, std::nullopt);
    EXPECT_EQ(c->ipc_address, "");
    EXPECT_EQ(c->transport, TransportMode::Stdio);
    EXPECT_EQ(c->http_address, "127.0.0.1:3000");
    EXPECT_EQ(c->jlcpcb_db_path, std::nullopt);
    EXPECT_EQ(c->log_level, "info");
    EXPECT_FALSE(c->auto_load_toolsets);
    EXPECT_FALSE(c->eager_toolsets);
  }
}

TEST_F(ConfigTest, JsonKeysPositionalFormAndNulls) {
  // A null for an optional path means the same as leaving the key out, and an unknown key may hold
  // any kind of value.
  auto c = read("c.json", R"({"kicad_cli":"k","project_dir":null,"jlcpcb_db_path":"j.db","transport":"http",
                             "eager_toolsets":false,"auto_load_toolsets":true,"unknown":[1,2]})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->kicad_cli, "k");
  EXPECT_EQ(c->project_dir, std::nullopt);
  EXPECT_EQ(c->jlcpcb_db_path, fs::path("j.db"));
  EXPECT_EQ(c->transport, TransportMode::Http);
  EXPECT_TRUE(c->auto_load_toolsets);

  auto positional = read("p.json", R"(["cli","bin","/proj","ipc://x","both"])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message();
  EXPECT_EQ(positional->kicad_cli, "cli");
  EXPECT_EQ(positional->kicad_binary, "bin");
  EXPECT_EQ(positional->project_dir, fs::path("/proj"));
  EXPECT_EQ(positional->ipc_address, "ipc://x");
  EXPECT_EQ(positional->transport, TransportMode::Both);
  EXPECT_EQ(positional->http_address, "127.0.0.1:3000");

  // Ten items, of which the eighth is log_level and the tenth eager_toolsets. The optional paths
  // in third and seventh place still need an entry, here null, to keep the later items in
  // position.
  auto full = read("f.json", R"(["a","b",null,"","stdio","h:1",null,"warn",true,true])");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->log_level, "warn");
  EXPECT_TRUE(full->eager_toolsets);
}

// The two names are one setting. Giving both is a duplicate even though the spelling differs, and
// the message names ipc_address whichever comes first: it leads in the TOML text and follows in
// the JSON one.
TEST_F(ConfigTest, IpcSocketPathIsIpcAddress) {
  EXPECT_EQ(read("a.toml", "ipc_socket_path = \"ipc://a\"\n")->ipc_address, "ipc://a");
  EXPECT_EQ(read("a.json", R"({"ipc_socket_path":"ipc://a"})")->ipc_address, "ipc://a");
  EXPECT_TRUE(read_error("b.toml", "ipc_address = \"x\"\nipc_socket_path = \"y\"\n").starts_with("duplicate field `ipc_address`"));
  EXPECT_TRUE(read_error("b.json", R"({"ipc_socket_path":"y","ipc_address":"x"})").starts_with("duplicate field `ipc_address`"));
}

TEST_F(ConfigTest, JsonErrors) {
  // An empty starts_with accepts any message, since every string starts with it. Such rows demand
  // only that the text is refused and leave the wording open.
  struct Case {
    const char* text;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {R"({"kicad_cli":"a","kicad_cli":"b"})", "duplicate field `kicad_cli`"},
      {R"({"log_level":"a","x":1,"log_level":"b"})", "duplicate field `log_level`"},
      {R"("just text")", "invalid type: string \"just text\", expected struct Config"},
      {"5", "invalid type: integer `5`, expected struct Config"},
      {"null", "invalid type: null, expected struct Config"},
      {R"(["a","b",null,"","stdio","h",null,"info",false,false,null,"extra"])", "invalid length 12"},
      {R"({"kicad_share_dir":"share/kicad"})", "invalid value: the relative kicad_share_dir path \"share/kicad\" is refused"},
      {R"({"kicad_cli":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kicad_cli":"bin/kicad-cli"})",
       "invalid value: the relative kicad_cli path \"bin/kicad-cli\" is refused, since it would depend on the "
       "working folder; give an absolute path or a bare program name at line 1 column 13"},
      {R"({"kicad_cli":"./kicad-cli"})", "invalid value: the relative kicad_cli path \"./kicad-cli\""},
      {R"({"kicad_cli":".."})", "invalid value: the relative kicad_cli path \"..\""},
      {R"({"kicad_binary":"bin/kicad"})",
       "invalid value: the relative kicad_binary path \"bin/kicad\" is refused, since it would depend on the "
       "working folder; give an absolute path or a bare program name"},
      {R"({"kicad_binary":"./kicad"})", "invalid value: the relative kicad_binary path \"./kicad\""},
#ifdef _WIN32
      // From the root of whichever drive the working folder is on, or in
      // the working folder of a drive.
      {R"({"kicad_cli":"\\KiCad\\bin\\kicad-cli.exe"})",
       "invalid value: the relative kicad_cli path \"\\KiCad\\bin\\kicad-cli.exe\""},
      {R"({"kicad_cli":"C:kicad-cli.exe"})", "invalid value: the relative kicad_cli path \"C:kicad-cli.exe\""},
#endif
      {R"({"project_dir":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"eager_toolsets":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"transport":"Stdio"})", "unknown variant `Stdio`, expected one of `stdio`, `http`, `both`"},
      {R"({"transport":"HTTP"})", "unknown variant `HTTP`, expected one of `stdio`, `http`, `both`"},
      {R"([5])", "invalid type: integer `5`, expected a string"},
      {R"({"kicad_cli":"a"} x)", ""},
      {R"({"kicad_cli":)", ""},
      // Beyond the double range: refused, never an abort.
      {R"({"kicad_cli":"a","x":1e400})", ""},
      {R"({"x":[-1e999]})", ""},
      {R"([1e400])", ""},
  };
  for (const auto& c : cases) {
    std::string message = read_error("e.json", c.text);
    EXPECT_TRUE(message.starts_with(c.starts_with)) << c.text << " gave: " << message;
    // The reader's messages leave the file out because load_config puts its path in an outer error
    // and keeps this one as the cause.
    EXPECT_EQ(message.find("e.json"), std::string::npos) << message;
  }
  EXPECT_NE(read_error("d.json", "{\n  \"kicad_cli\": \"a\",\n  \"kicad_cli\": \"b\"\n}").find(" at line 3 column "),
            std::string::npos);
  // Repeated members of objects nested in other members are not the configuration's keys.
  EXPECT_TRUE(read("n.json", R"({"other":{"kicad_cli":1,"kicad_cli":2},"x":1,"x":2})").has_value());
}

TEST_F(ConfigTest, TomlErrors) {
  // Most checks here look for a fragment anywhere in the message, so the text that surrounds it is
  // left open.
  EXPECT_NE(read_error("t.toml", "kicad_cli = 5\n").find("invalid type: integer `5`, expected a string"),
            std::string::npos);
  EXPECT_NE(read_error("t.toml", "transport = \"HTTP\"\n").find("unknown variant `HTTP`, expected one of `stdio`, `http`, `both`"),
            std::string::npos);
  EXPECT_NE(read_error("t.toml", "eager_toolsets = \"yes\"\n").find("expected a boolean"), std::string::npos);
  std::string dup = read_error("t.toml", "log_level = \"a\"\nlog_level = \"b\"\n");
  EXPECT_NE(dup.find("line 2"), std::string::npos) << dup;
  EXPECT_NE(read_error("t.toml", "kicad_cli = [\"a\"]\n").find("expected a string"), std::string::npos);
  std::string syntax = read_error("t.toml", "kicad_cli = \n");
  EXPECT_NE(syntax.find(" at line 1 column "), std::string::npos) << syntax;
}

TEST_F(ConfigTest, BlankJlcpcbPathCountsAsNone) {
  EXPECT_EQ(read("j.toml", "jlcpcb_db_path = \"  \"\n")->jlcpcb_db_path, std::nullopt);
  EXPECT_EQ(read("j.json", R"({"jlcpcb_db_path":""})")->jlcpcb_db_path, std::nullopt);
  // Blanks decide only whether a path counts as given. One with other characters in it keeps its
  // blanks: " a.db " is not trimmed.
  EXPECT_EQ(read("k.json", R"({"jlcpcb_db_path":" a.db "})")->jlcpcb_db_path, fs::path(" a.db "));
}

TEST_F(ConfigTest, ExtensionDecidesTheReader) {
  // Upper-case JSON and no extension read as TOML.
  auto upper = read("c.JSON", "kicad_cli = \"from-toml\"\n");
  ASSERT_TRUE(upper.has_value()) << upper.error().message();
  EXPECT_EQ(upper->kicad_cli, "from-toml");
  // Valid JSON in a file that is read as TOML has to fail, which shows that the reader is chosen
  // by the name and not by the content. The comparison of the extension is case-sensitive.
  EXPECT_FALSE(read("d.JSON", R"({"kicad_cli":"x"})").has_value());
  EXPECT_EQ(read("noext", "kicad_cli = \"t\"\n")->kicad_cli, "t");
}

TEST_F(ConfigTest, UnreadableFiles) {
  fs::create_directories(work() / "folder.toml");
  EXPECT_EQ(read_config_file(work() / "folder.toml").error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(read_config_file(work() / "missing.toml").error().message(), "No such file or directory (os error 2)");
  // The byte 0xff occurs nowhere in valid UTF-8. The quotes around it are correct TOML, so the
  // encoding is the only thing to refuse.
  EXPECT_EQ(read_error("bad.toml", "kicad_cli = \"\xff\"\n"), "stream did not contain valid UTF-8");
}

TEST_F(ConfigTest, NoFileAnywhereGivesDefaults) {
  // The work folder is empty and the state folder was never created. The list also covers
  // settings.json beside the test executable and one folder above, so the test needs both places
  // to be without one.
  auto loaded = load_config(std::nullopt, no_socket());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->provenance.source, core::ConfigSource::Defaults);
  EXPECT_EQ(loaded->provenance.selected_path, std::nullopt);
  EXPECT_TRUE(loaded->provenance.skipped_existing_paths.empty());
  EXPECT_EQ(loaded->config.http_address, "127.0.0.1:3000");
  EXPECT_EQ(loaded->ipc_source, IpcAddressSource::None);
  EXPECT_EQ(provenance_line(loaded->provenance), "configuration: defaults (no configuration file was loaded)");
}

TEST_F(ConfigTest, CandidatesInOrder) {
  auto c = config_candidates();
  // These checks guard the indexing below them: three entries are enough for the relative names,
  // and five are required before the folders derived from the executable and the state folder are
  // compared.
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c[0], fs::path("tolvane.toml"));
  EXPECT_EQ(c[1], fs::path("settings.json"));
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[2], exe->parent_path() / "settings.json");
  EXPECT_EQ(c[3], exe->parent_path().parent_path() / "settings.json");
  EXPECT_EQ(c[4], appdata_config());
}

TEST_F(ConfigTest, FirstExistingCandidateWinsAndLaterOnesAreCounted) {
  // This file sets nothing the configuration knows, yet it wins because it exists and stands
  // earlier in the list. The kicad_cli of the state folder's file is therefore not used, and the
  // file is only listed as skipped.
  write_file(work() / "settings.json", R"({"theme":"dark"})");
  write_file(appdata_config(), "kicad_cli = \"from-appdata\"\n");
  auto loaded = load_config(std::nullopt, no_socket());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->config.kicad_cli, "kicad-cli");
  EXPECT_EQ(loaded->provenance.source, core::ConfigSource::SearchPath);
  EXPECT_EQ(loaded->provenance.selected_path, work() / "settings.json");
  EXPECT_EQ(loaded->provenance.skipped_existing_paths, std::vector<fs::path>{appdata_config()});
  EXPECT_EQ(provenance_line(loaded->provenance),
            "configuration: search_path from " + (work() / "settings.json").string() +
                " (1 later candidate(s) exist and were not merged)");

  // Now three candidates exist. tolvane.toml stands first and is used alone, so the count of
  // skipped files is 2, and kicad_cli stays at its default although settings.json sets it.
  write_file(work() / "tolvane.toml", "log_level = \"debug\"\n");
  write_file(work() / "settings.json", R"({"kicad_cli":"from-json"})");
  loaded = load_config(std::nullopt, no_socket());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.log_level, "debug");
  EXPECT_EQ(loaded->config.kicad_cli, "kicad-cli");  // not merged
  EXPECT_EQ(loaded->provenance.selected_path, work() / "tolvane.toml");
  EXPECT_EQ(loaded->provenance.skipped_existing_paths.size(), 2u);
}

TEST_F(ConfigTest, StateFolderCandidateAlone) {
  write_file(appdata_config(), "kicad_cli = \"from-appdata\"\n");
  auto loaded = load_config(std::nullopt, no_socket());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.kicad_cli, "from-appdata");
  EXPECT_EQ(loaded->provenance.selected_path, appdata_config());
  EXPECT_EQ(provenance_line(loaded->provenance),
            "configuration: search_path from " + appdata_config().string() +
                " (0 later candidate(s) exist and were not merged)");
}

TEST_F(ConfigTest, WithoutAppdataTheStateFolderIsUnderTheConfigHome) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows takes the roaming application-data folder from the shell, not XDG_CONFIG_HOME";
#endif
  // Hides the fixture's APPDATA for the rest of this test. As a local it is destroyed before the
  // fixture's own variable, so the two nest properly.
  test::ScopedEnv appdata("APPDATA", std::nullopt);
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir_.path() / "xdg").string());
  write_file(dir_.path() / "xdg" / "tolvane" / "config.toml", "log_level = \"warn\"\n");
  write_file(work() / "tolvane" / "config.toml", "log_level = \"error\"\n");  // never relative
  EXPECT_EQ(config_candidates().back(), dir_.path() / "xdg" / "tolvane" / "config.toml");
  auto loaded = load_config(std::nullopt, no_socket());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.log_level, "warn");
}

TEST_F(ConfigTest, SelectedCandidateThatFailsEndsLoading) {
  // A folder by that name exists, so it is selected, and reading it then fails. The valid
  // settings.json after it must not step in: falling back would hide a broken file from the user.
  fs::create_directories(work() / "tolvane.toml");
  write_file(work() / "settings.json", "{}");
  auto folder = load_config(std::nullopt, no_socket());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "could not load the configuration file " + (work() / "tolvane.toml").string());
  ASSERT_NE(folder.error().cause(), nullptr);
  EXPECT_EQ(folder.error().cause()->message(), "Is a directory (os error 21)");

  // The folder is empty, so remove can delete it and settings.json becomes the first candidate.
  // Now the malformed text must end loading, although the valid, empty file in the state folder
  // comes later.
  fs::remove(work() / "tolvane.toml");
  write_file(work() / "settings.json", "{not json");
  write_file(appdata_config(), "");
  EXPECT_FALSE(load_config(std::nullopt, no_socket()).has_value());
}

TEST_F(ConfigTest, ExplicitPathSkipsTheSearch) {
  write_file(work() / "tolvane.toml", "log_level = \"debug\"\n");
  write_file(work() / "sub" / "mine.toml", "log_level = \"trace\"\n");
  // The relative path with its detour comes back absolute and without the "..". The tolvane.toml
  // in the work folder is neither read nor listed as skipped, because the search does not take
  // place.
  auto loaded = load_config(fs::path("sub/../sub/mine.toml"), no_socket());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->config.log_level, "trace");
  EXPECT_EQ(loaded->provenance.source, core::ConfigSource::ExplicitPath);
  EXPECT_EQ(loaded->provenance.selected_path, work() / "sub" / "mine.toml");
  EXPECT_TRUE(loaded->provenance.skipped_existing_paths.empty());
  EXPECT_EQ(provenance_line(loaded->provenance),
            "configuration: explicit_path from " + (work() / "sub" / "mine.toml").string() +
                " (search list not consulted)");

  // A missing file is an error when it was named outright, while an empty search list just gives
  // the defaults.
  auto missing = load_config(fs::path("nope.toml"), no_socket());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "could not load the configuration file " + (work() / "nope.toml").string());
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");
}

// A key that is none of the configuration's is ignored (its defaults hold) and
// named at start-up with the file and the known key nearest to it.
TEST_F(ConfigTest, UnknownKeysAreNamedWithTheNearestKnownOne) {
  // keys and nearest run in parallel: nearest[i] is the suggestion for keys[i]. Both are empty for
  // a file with known keys only, and then no line may be produced.
  struct Case {
    std::string file, text;
    std::vector<std::string> keys, nearest;
  };
  // A table counts as one unknown key under its own name, so mcp is reported and the transport
  // inside it is not. The repeated kicadcli is listed once, and ipc_socket_path counts as known
  // although it is a second name.
  const std::vector<Case> cases = {
      {"tolvane.toml", "trasnport = \"http\"\n", {"trasnport"}, {"transport"}},
      {"b.toml", "log_lvel = \"debug\"\nkicad_cli = \"k\"\n[mcp]\ntransport = \"http\"\n", {"log_lvel", "mcp"},
       {"log_level", "kicad_cli"}},
      {"c.json", R"({"kicadcli": "x", "transport": "stdio", "eager-toolsets": true, "kicadcli": "y"})",
       {"kicadcli", "eager-toolsets"}, {"kicad_cli", "eager_toolsets"}},
      {"d.toml", "ipc_socket_path = \"ipc://x\"\nhttp_address = \"127.0.0.1:1\"\n", {}, {}},
  };
  for (const auto& c : cases) {
    write_file(work() / c.file, c.text);
    auto loaded = load_config(work() / c.file, no_socket());
    ASSERT_TRUE(loaded.has_value()) << c.file << ": " << loaded.error().describe();
    // Holds for each row: a misspelt trasnport = "http" and a transport inside [mcp] both leave
    // the mode at Stdio.
    EXPECT_EQ(loaded->config.transport, TransportMode::Stdio) << c.file;
    EXPECT_EQ(loaded->config.unknown_keys, c.keys) << c.file;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.keys.size(); ++i)
      expected.push_back("unknown configuration key `" + c.keys[i] + "` in " + (work() / c.file).string() +
                         " is ignored; the nearest known key is `" + c.nearest[i] + "`");
    EXPECT_EQ(unknown_key_lines(loaded->config, work() / c.file), expected) << c.file;
  }
}

// A log_level of no valid directive keeps the default level, warnings
// included, and is named at start-up; one valid directive is enough.
TEST_F(ConfigTest, ALogLevelWithoutAValidDirectiveKeepsTheDefaultAndIsNamed) {
  // Never written to disk: only the path is needed, as the place that the log line names.
  const fs::path file = work() / "tolvane.toml";
  // Directives are separated by commas, and "also=wrong" has the form target=level with a level
  // that does not exist. Blanks alone hold no directive either, and the line quotes the text
  // exactly as configured.
  for (const char* level : {"bogus", "bogus,also=wrong", "  "}) {
    Config c;
    c.log_level = level;
    const log::Filter filter = log_filter_of(c);
    EXPECT_EQ(filter.level_for("tolvane"), log::Level::Info) << level;
    EXPECT_EQ(log_level_line(c, file), "configuration key `log_level` in " + file.string() +
                                           " holds no valid directive (\"" + level +
                                           "\"); the default level `info` is kept")
        << level;
  }
  // The valid part takes effect and the invalid part beside it goes unnamed: the level is Warn,
  // and there is no line to log.
  Config some;
  some.log_level = "bogus,warn";
  EXPECT_EQ(log_filter_of(some).level_for("tolvane"), log::Level::Warn);
  EXPECT_EQ(log_level_line(some, file), std::nullopt);
}

TEST_F(ConfigTest, ExecutableFolderReachedTwiceIsCountedTwice) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  const fs::path exe_dir = exe->parent_path();
  const fs::path file = exe_dir / "settings.json";
  // The test is about to create and then delete this file in the build folder, so it must not
  // touch one that is already there.
  if (fs::exists(file)) GTEST_SKIP() << file << " exists already";
  write_file(file, R"({"log_level":"warn"})");
  // Deletes the file on every way out of the test, a failed ASSERT included. Left behind, it would
  // be found by later searches, since the executable's folder is on the list for every test.
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove{file};
  // With the working folder set to the executable's, the relative settings.json and the one beside
  // the executable are the same file. The first is selected and the second counts as a later
  // candidate that exists; there is no check for duplicates. TearDown restores the old folder.
  fs::current_path(exe_dir);
  auto loaded = load_config(std::nullopt, no_socket());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->config.log_level, "warn");
  EXPECT_EQ(loaded->provenance.selected_path, fs::canonical(file));
  // At least one, not exactly one: the folder above the executable may have a settings.json of its
  // own. The same file must still come first, since that folder follows in the list.
  ASSERT_GE(loaded->provenance.skipped_existing_paths.size(), 1u);
  EXPECT_EQ(loaded->provenance.skipped_existing_paths[0], fs::canonical(file));
}

TEST_F(ConfigTest, IpcAddressPrecedence) {
  // env and detected are nullopt when the variable is unset or nothing is detected. address is
  // what config.ipc_address must hold after the call, since resolve_ipc_socket writes its finding
  // there.
  struct Case {
    std::string configured;
    std::optional<std::string> env;
    std::optional<std::string> detected;
    IpcAddressSource source;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"ipc://cfg", std::string("ipc://env"), std::string("ipc://det"), IpcAddressSource::Config, "ipc://cfg"},
      {"   ", std::string("ipc://env"), std::nullopt, IpcAddressSource::Config, "   "},
      {"", std::string("  ipc://env \n"), std::string("ipc://det"), IpcAddressSource::Environment, "ipc://env"},
      {"", std::string("   "), std::string("ipc://det"), IpcAddressSource::AutoDetection, "ipc://det"},
      {"", std::string(""), std::string("ipc://det"), IpcAddressSource::AutoDetection, "ipc://det"},
      {"", std::nullopt, std::nullopt, IpcAddressSource::None, ""},
  };
  for (const auto& c : cases) {
    // Created anew for each row and gone at the end of the pass, so no row sees the variable of
    // the one before.
    test::ScopedEnv env("KICAD_API_SOCKET", c.env);
    Config config;
    config.ipc_address = c.configured;
    auto source = resolve_ipc_socket(config, [&] { return c.detected; });
    EXPECT_EQ(source, c.source) << c.configured << "|" << c.env.value_or("<unset>");
    EXPECT_EQ(config.ipc_address, c.address) << c.configured << "|" << c.env.value_or("<unset>");
  }
  // Loading resolves the address after reading the file.
  test::ScopedEnv env("KICAD_API_SOCKET", std::string(" ipc://env "));
  write_file(work() / "tolvane.toml", "ipc_socket_path = \"ipc://file\"\n");
  auto from_file = load_config(std::nullopt, no_socket());
  EXPECT_EQ(from_file->ipc_source, IpcAddressSource::Config);
  EXPECT_EQ(from_file->config.ipc_address, "ipc://file");
  fs::remove(work() / "tolvane.toml");
  auto from_env = load_config(std::nullopt, no_socket());
  EXPECT_EQ(from_env->ipc_source, IpcAddressSource::Environment);
  EXPECT_EQ(from_env->config.ipc_address, "ipc://env");
}

TEST(IpcLogLine, NamesTheSourceOrWarns) {
  std::string captured;
  // From here on log lines go into the local string. The capture has to be ended with nullptr
  // before that string goes out of scope, or the log would keep a pointer to a dead object.
  log::capture_into_for_testing(&captured);
  log_ipc_socket_resolution(IpcAddressSource::Environment, "ipc:///tmp/kicad/api.sock", {});
  log_ipc_socket_resolution(IpcAddressSource::None, "", {"/tmp/kicad/api.sock", "/run/kicad/api.sock"});
  log::capture_into_for_testing(nullptr);
  EXPECT_NE(captured.find(" INFO tolvane::config: KiCad IPC address from KICAD_API_SOCKET: ipc:///tmp/kicad/api.sock\n"),
            std::string::npos)
      << captured;
  // The places searched are joined with a comma and a blank, in the order given. The expected text
  // stops at "Until KiCad starts", so the advice after it may be reworded freely.
  EXPECT_NE(captured.find(" WARN tolvane::config: No KiCad IPC socket found (no KICAD_API_SOCKET, none detected at "
                          "/tmp/kicad/api.sock, /run/kicad/api.sock). Until KiCad starts"),
            std::string::npos)
      << captured;
}

}  // namespace
}  // namespace tolvane

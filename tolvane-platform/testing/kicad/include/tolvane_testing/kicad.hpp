// The real-KiCad test kit: the KiCad installations of this machine as the
// judge of what tolvane writes and does. A case finds the KiCad it runs
// against (`find`), copies one of KiCad's own demo projects into a folder of
// its own, runs the tool under test, and checks the outcome with KiCad's own
// programs: its netlist, its ERC and DRC reports, its loaders, and what its
// PCB editor holds.
//
// Every case takes the KiCad to use as a value, so a case written for KiCad 9
// also runs on KiCad 10. KiCad 9 is the host's (Debian's bookworm-backports
// packages); KiCad 10 runs inside a Debian sid chroot whose programs the kit
// reaches through small wrapper scripts, with the temporary folder bind-mounted
// at the same path inside, so a path means the same on both sides.
//
// Nothing here is tolvane's own code: the expectations come from KiCad.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::test::kicad {

namespace fs = std::filesystem;
using json = nlohmann::json;

enum class Version { kicad9, kicad10 };

// "KiCad 9", "KiCad 10".
std::string name_of(Version version);
// A short name for test parameters: "kicad9", "kicad10".
std::string tag_of(Version version);
// Every version the suite judges by, oldest first.
const std::vector<Version>& all_versions();

// One installed KiCad, as a test uses it.
struct Kicad {
  Version version = Version::kicad9;
  int major = 9;
  std::string version_text;  // as `kicad-cli version` prints it: "9.0.8"
  fs::path cli;              // kicad-cli (a wrapper for the chroot's)
  fs::path python;           // a python3 that imports KiCad's `pcbnew` module
  fs::path pcbnew;           // the PCB editor
  fs::path project_manager;  // the project manager (`kicad`)
  fs::path share;            // KiCad's shared data as seen from here (demos/, template/, symbols/, footprints/)
  // For KiCad in a chroot: its root; empty for the host's KiCad.
  fs::path chroot;

  fs::path demos() const { return share / "demos"; }
  fs::path templates() const { return share / "template"; }
  fs::path symbols() const { return share / "symbols"; }
  fs::path footprints() const { return share / "footprints"; }
  // The variables KiCad's programs set for their libraries:
  // KICAD9_SYMBOL_DIR, KICAD9_FOOTPRINT_DIR, KICAD9_TEMPLATE_DIR, ...
  std::map<std::string, std::string> library_env() const;
};

// The KiCad of that version on this machine, looked up once per process;
// null when it is not there.
const Kicad* find(Version version);
// One line saying why `find` gave null, for the skip message.
std::string why_missing(Version version);

// Skips the current test with one line when that KiCad is not installed, else
// binds `var` (a `const Kicad&`) to it.
#define TOLVANE_KICAD_OR_SKIP(var, version)                                      \
  const ::tolvane::test::kicad::Kicad* var##_found = ::tolvane::test::kicad::find(version); \
  if (var##_found == nullptr) GTEST_SKIP() << ::tolvane::test::kicad::why_missing(version); \
  const ::tolvane::test::kicad::Kicad& var = *var##_found

// For value-parametrised suites over both versions:
//   INSTANTIATE_TEST_SUITE_P(Versions, MyCase, TOLVANE_KICAD_VERSIONS);
#define TOLVANE_KICAD_VERSIONS                                                   \
  ::testing::ValuesIn(::tolvane::test::kicad::all_versions()),                   \
      [](const ::testing::TestParamInfo<::tolvane::test::kicad::Version>& info) { \
        return ::tolvane::test::kicad::tag_of(info.param);                       \
      }

// ---- running KiCad's programs ----

struct Run {
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string command;  // the command line, for failure messages
  bool ok() const { return exit_code == 0 && !timed_out; }
  // "<command> exited N: <stderr>" for a failure message.
  std::string describe() const;
};

// kicad-cli with these arguments (in `cwd` when given).
Run run_cli(const Kicad& kicad, const std::vector<std::string>& args,
            const std::optional<fs::path>& cwd = std::nullopt,
            std::chrono::seconds limit = std::chrono::seconds(300));

// A Python script run by the python that has KiCad's `pcbnew` module; the
// arguments arrive in sys.argv[1:].
Run run_python(const Kicad& kicad, const std::string& script, const std::vector<std::string>& args = {},
               std::chrono::seconds limit = std::chrono::seconds(300));

// ---- KiCad's outputs, made once per set of inputs ----

// What kicad-cli made of `input` (a file of a project folder): the run, and
// the text of the file it wrote where it wrote one. `args` are the command's
// words before its output file (`-o`) and the input, which are added.
//
// Where the variable TOLVANE_KICAD_OUTPUT_CACHE names a folder (ctest gives
// every real-KiCad program of one run the same one, emptied as the run
// starts), a run that succeeded is kept there under a digest of everything
// that decides it: this KiCad's version and programs, the arguments, KiCad's
// environment and settings, and the name and content of every file of the
// input's folder. The same command on identical files, in whatever copy of the
// folder, is then answered with KiCad's own output of the first run (the
// folder's path in it made this copy's); a folder whose sheets reach outside
// it, or one too large to read each time, is always run.
struct CliOutput {
  Run run;
  std::optional<std::string> text;
  bool cached = false;  // answered from an earlier run on identical files
};
CliOutput cli_output(const Kicad& kicad, const std::vector<std::string>& args, const fs::path& input);

// ---- KiCad's demo projects ----

// Copies the demo `name` (a folder of KiCad's demos, such as "pic_programmer",
// "video" or "complex_hierarchy") into `into`/`name` and gives that folder.
fs::path copy_demo(const Kicad& kicad, std::string_view name, const fs::path& into);
// Every demo with a project file and its root schematic, in name order.
std::vector<std::string> demo_projects(const Kicad& kicad);
// Every demo at any depth (the simulation demos among them, as
// "simulation/ibis"), named by its folder below the demos, in name order.
std::vector<std::string> every_demo_project(const Kicad& kicad);
// The root schematic and the board of a project folder: the .kicad_sch and
// .kicad_pcb named after its (first) .kicad_pro; none when missing.
std::optional<fs::path> root_schematic(const fs::path& project_folder);
std::optional<fs::path> board_file(const fs::path& project_folder);
// Every .kicad_sch in a folder and its subfolders, sorted.
std::vector<fs::path> schematic_files(const fs::path& folder);

// Rewrites every schematic and board of a copied project in the newest format
// that KiCad knows (`kicad-cli sch upgrade` on each sheet file — KiCad
// upgrades only the file it is given — and `pcb upgrade --force`), as a user
// who opened and saved it in that KiCad would have it. KiCad 10 only: KiCad
// 9's kicad-cli has no upgrade commands.
std::expected<void, std::string> upgrade_project(const Kicad& kicad, const fs::path& project_folder);

// ---- what a schematic means: KiCad's netlist ----

struct NetlistNode {
  std::string ref;
  std::string pin;
  std::string pin_function;
  std::string pin_type;
};
struct NetlistNet {
  std::string code;
  std::string name;  // as KiCad names it: "/VPP", "GND", "Net-(D1-K)", "unconnected-(U1-NC-Pad8)"
  std::vector<NetlistNode> nodes;
};
struct NetlistComponent {
  std::string ref;
  std::string value;
  std::string footprint;
  std::string lib;     // libsource lib
  std::string part;    // libsource part
  std::string sheet_path;  // sheetpath names, "/" for the root
  std::string sheet_tstamps;  // sheetpath tstamps: the sheet UUIDs, "/" for the root
  std::vector<std::string> tstamps;  // the UUIDs of the placed symbols (one per unit)
  std::map<std::string, std::string> fields;
};
// One sheet instance of the design.
struct NetlistSheet {
  std::string name;     // "/" for the root, "/amp/" below it
  std::string tstamps;  // the sheet UUIDs along the path, "/" for the root
  std::string source;   // its file, as KiCad names it: relative to the root schematic's folder
};
struct Netlist {
  std::vector<NetlistSheet> sheets;
  std::vector<NetlistComponent> components;
  std::vector<NetlistNet> nets;
  // "REF.PIN" -> net name, for every pin KiCad lists on a net.
  std::map<std::string, std::string> pin_net() const;
  const NetlistComponent* component(std::string_view ref) const;
};

// KiCad's XML netlist (`kicad-cli sch export netlist --format kicadxml`) of a
// schematic; the error holds what kicad-cli said.
std::expected<Netlist, std::string> netlist(const Kicad& kicad, const fs::path& schematic);
std::expected<Netlist, std::string> parse_netlist_xml(std::string_view xml);
// The same from KiCad's own netlist format (`--format kicadsexpr`), which
// spells every name as KiCad's tools and boards go by it: escapes kept
// ("/EN{slash}UV"), where the XML netlist undoes them ("/EN/UV").
std::expected<Netlist, std::string> kicadsexpr_netlist(const Kicad& kicad, const fs::path& schematic);
std::expected<Netlist, std::string> parse_kicadsexpr_netlist(std::string_view text);
// The text of KiCad's netlist of a schematic in `format` ("kicadxml",
// "kicadsexpr", ...); the error holds what kicad-cli said.
std::expected<std::string, std::string> netlist_text(const Kicad& kicad, const fs::path& schematic,
                                                     std::string_view format);

// ---- whether KiCad loads a file ----

// None when KiCad loads the file, else what KiCad said. By extension:
// .kicad_sch (its netlist export), .kicad_sym (`sym export svg`), .kicad_mod
// (`fp export svg` of its .pretty folder, that footprint only), .kicad_pcb
// (`pcbnew.LoadBoard`), .kicad_pro (the project's root schematic and board,
// where there are), .kicad_dru (`pcb drc` of an empty board beside it);
// sym-lib-table and fp-lib-table by name (the project table of an empty
// project whose schematic KiCad loads). A schematic whose project's library
// table KiCad cannot read counts as not loaded.
std::optional<std::string> load_problem(const Kicad& kicad, const fs::path& file);

// ---- KiCad's reports ----

// `kicad-cli sch erc --format json` and `kicad-cli pcb drc --format json`
// reports (extra arguments are passed before the file), made through
// cli_output: a report of identical files is KiCad's of the first run.
std::expected<json, std::string> erc_report(const Kicad& kicad, const fs::path& schematic,
                                            const std::vector<std::string>& extra = {});
std::expected<json, std::string> drc_report(const Kicad& kicad, const fs::path& board,
                                            const std::vector<std::string>& extra = {});
// The number of violations (all sheets) of such a report, by severity.
std::map<std::string, int> report_counts(const json& report);
// The number of an ERC report's violations of one type ("lib_symbol_issues"),
// over every sheet.
int erc_violations_of(const json& report, std::string_view type);

// ---- a saved board as KiCad's loader reads it ----

struct BoardFootprint {
  std::string ref;
  std::string value;
  std::string fpid;      // "Lib:Name"
  std::string layer;     // "F.Cu" or "B.Cu"
  double x_mm = 0;
  double y_mm = 0;
  double angle_deg = 0;  // as KiCad holds it, in (-180, 180]
  std::string uuid;
};
std::expected<std::vector<BoardFootprint>, std::string> board_footprints(const Kicad& kicad, const fs::path& board);
// Runs `body` (Python, indented with no leading spaces) with `board` bound to
// pcbnew.LoadBoard(path) and `out` to a dict it fills; gives `out` as JSON.
std::expected<json, std::string> board_query(const Kicad& kicad, const fs::path& board, std::string_view body);

// ---- the PCB editor with its IPC API on ----

// One PCB editor under a display of its own, with a private HOME (settings
// that switch the API server on and keep first-run dialogs away) and a
// private TMPDIR, in which KiCad opens its socket at kicad/api.sock. Start one
// per group of tests (SetUpTestSuite), not one per test; the destructor ends
// the editor and the display by their process ids.
class LiveEditor {
 public:
  // Asked with the API address until it gives true (the board is open and
  // answers); the kit knows no protocol itself. Null: the socket alone.
  using ReadyProbe = bool (*)(const std::string& address, const fs::path& board);

  struct Options {
    // The PCB editor on a board, or the project manager alone on a project
    // file (it serves the API too, but holds no board).
    enum class Program { pcb_editor, project_manager };
    Program program = Program::pcb_editor;
    // A second KiCad beside this one: same HOME and TMPDIR, so it finds the
    // first one's api.sock taken and listens on api-<pid>.sock instead.
    const LiveEditor* beside = nullptr;
    // An X display already running (":99"), used as it is; empty: an Xvfb
    // of its own is started, and ended with the editor.
    std::string display;
  };

  // How long a start may take: KiCad's editor opens a demo board in seconds
  // on an idle machine, and in minutes on one short of memory.
  static constexpr std::chrono::seconds start_limit{300};

  // Starts the editor on `board` and waits (at most `limit`) until `ready`
  // says the board is open. The error holds why, with the end of KiCad's log.
  static std::expected<std::unique_ptr<LiveEditor>, std::string> start(const Kicad& kicad, const fs::path& board,
                                                                       ReadyProbe ready,
                                                                       std::chrono::seconds limit = start_limit);
  static std::expected<std::unique_ptr<LiveEditor>, std::string> start(const Kicad& kicad, const fs::path& file,
                                                                       ReadyProbe ready, std::chrono::seconds limit,
                                                                       const Options& options);
  ~LiveEditor();
  LiveEditor(const LiveEditor&) = delete;
  LiveEditor& operator=(const LiveEditor&) = delete;

  // "ipc:///…/kicad/api.sock" ("…/api-<pid>.sock" for a second KiCad).
  std::string address() const;
  fs::path socket_path() const;
  // The TMPDIR the editor runs with; a server under test pointed at it (as
  // TMPDIR) finds this editor the way it finds a user's.
  fs::path tmpdir() const { return tmpdir_; }
  fs::path home() const { return home_; }
  const fs::path& board() const { return board_; }
  long pid() const { return editor_pid_; }
  bool running() const;
  // The end of the editor's standard error, for failure messages.
  std::string log_tail(std::size_t bytes = 4000) const;

 private:
  LiveEditor() = default;
  fs::path root_, home_, tmpdir_, board_, log_, socket_;
  long display_pid_ = 0;
  long editor_pid_ = 0;
  int display_ = -1;
};

// The editor the suites of one test program share: one per KiCad version and
// demo, on a copy of that demo, started by the first case that asks for it
// (so suites over both versions start each KiCad once, and only where they
// run), and ended with the program. Cases that edit it leave what they made
// apart from the others' (places of their own, footprints of their own).
struct SuiteEditor {
  fs::path board;                      // the copy's board
  std::unique_ptr<LiveEditor> editor;  // null when it did not start
  std::string why;                     // then: why
};
SuiteEditor& suite_editor(const Kicad& kicad, std::string_view demo, LiveEditor::ReadyProbe ready);

// A private HOME for KiCad's programs of that version: settings with the API
// server on, no first-run prompts, an empty global footprint library table
// and a copy of KiCad's template symbol table. Made inside `home`.
void prepare_home(const Kicad& kicad, const fs::path& home);

}  // namespace tolvane::test::kicad

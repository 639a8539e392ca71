// Published projects as users bring them, judged by KiCad 9 and 10: every
// root schematic of the corpora of real projects (KiCad 5 to 9 formats, kept
// beside the repository as ../shared/corpus/real-projects.tar.xz and
// real-projects-2.tar.xz, unpacked at test time, never copied in), one test
// per root and KiCad:
//
// - pins: every pin of every part of every use of every sheet, as KiCad's own
//   netlist names its net, through get_component_nets and get_pin_net_name,
//   and every net through get_net_connections on the sheets its pins are on;
// - graph: the design graph's nets (query_nets) against the same netlist;
// - edits: one round on a copy (a value, a move to a place of its own, two
//   steps and back, two parts added and annotated, two free pins wired, a
//   label, a wire deleted, a rotation), judged by KiCad's netlist of the copy;
// - board: the counts, a move and a zone, judged by pcbnew;
// - legacy: a KiCad 5 `.sch` root, from which KiCad 9's kicad-cli exports no
//   parts, is judged by the tools' refusal naming the format.
//
// Each root prints its agreement. A difference fails the test unless
// corpus_known_differences.txt (beside this file) lists it with KiCad's
// reason; a listed difference that no longer occurs is printed, so that the
// list shrinks as the families are mended (TOLVANE_CORPUS_DIFFERENCES_TO
// names a file that gets every unlisted one as a row). Where the corpus is
// absent (a user's clone) every case skips with one line saying so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kicad_tools_support.hpp"
#include "tolvane_core/schematic/part_nets.hpp"
#include "tolvane_platform/process.hpp"

namespace corpus_check {

using kicad_tools::json;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

// ---- the corpus ----

struct CorpusRoot {
  const char* id;         // the test's name for the root
  const char* schematic;  // below the corpus's folder
  const char* board;      // below the corpus's folder; empty where the corpus has none
  bool legacy;            // a KiCad 4/5 `.sch`
  // The corpus: its archive's name without ".tar.xz", the folder it unpacks to.
  const char* corpus = "real-projects";
};

// Every root schematic of each corpus (their READMEs list them), with the
// board of its project where the corpus holds one.
const CorpusRoot kRoots[] = {
    {"ulx3s", "ulx3s/ulx3s.sch", "", true},
    {"orangecrab", "orangecrab/hardware/orangecrab_r0.2/OrangeCrab.sch",
     "orangecrab/hardware/orangecrab_r0.2/OrangeCrab.kicad_pcb", true},
    {"mppt_2420_hc", "mppt-2420-hc/kicad/mppt-2420-hc.sch", "mppt-2420-hc/kicad/mppt-2420-hc.kicad_pcb", true},
    {"buspirate_rev10a_legacy", "buspirate/bus_pirate_pcb/5-REV10A/REV10a.sch", "", true},
    {"butterstick", "butterstick/hardware/ButterStick_r1.0/ButterStick.kicad_sch", "", false},
    {"bms_control_16s", "bms-16s100-sc/kicad/bms-control-16s.kicad_sch", "bms-16s100-sc/kicad/bms-control-16s.kicad_pcb",
     false},
    {"bms_power_100a", "bms-16s100-sc/kicad/bms-power-100a.kicad_sch", "bms-16s100-sc/kicad/bms-power-100a.kicad_pcb",
     false},
    {"piantor_left", "piantor/pcb/left/keyboard_pcb.kicad_sch", "piantor/pcb/left/keyboard_pcb.kicad_pcb", false},
    {"piantor_right", "piantor/pcb/right/keyboard_pcb.kicad_sch", "piantor/pcb/right/keyboard_pcb.kicad_pcb", false},
    {"open_book", "open-book/OSO-BOOK-C1/OSO-BOOK-C1.kicad_sch", "open-book/OSO-BOOK-C1/OSO-BOOK-C1.kicad_pcb", false},
    {"castor_pollux_k6", "castor-pollux-k6/hardware/mainboard/mainboard.kicad_sch", "", false},
    {"castor_pollux", "castor-pollux/hardware/mainboard/mainboard.kicad_sch", "", false},
    {"castor_pollux_expander", "castor-pollux/hardware/expander/expander.kicad_sch",
     "castor-pollux/hardware/expander/expander.kicad_pcb", false},
    {"lpddr4_test_board", "lpddr4-test-board/lpddr4-test-board.kicad_sch", "", false},
    {"buspirate_rev10a", "buspirate/bus_pirate_pcb/5-REV10A/REV10a.kicad_sch",
     "buspirate/bus_pirate_pcb/5-REV10A/REV10a.kicad_pcb", false},
    {"buspirate_rev2b", "buspirate/bus_pirate_pcb/6-REV2B/6-REV2b.kicad_sch",
     "buspirate/bus_pirate_pcb/6-REV2B/6-REV2b.kicad_pcb", false},
    {"lily58_lite_rev3", "lily58/Lite_Rev3/Lily58_Lite_Rev3.kicad_sch", "lily58/Lite_Rev3/Lily58_Lite_Rev3.kicad_pcb",
     false},
    {"lily58_pro_v2", "lily58/Pro_V2/Pro_V2.kicad_sch", "", false},
    {"lakritz", "lakritz/pcb/v0/lakritz.kicad_sch", "lakritz/pcb/v0/lakritz.kicad_pcb", false},
    {"tildagon_base", "tildagon/tildagon-base/tildagon-base.kicad_sch", "", false},
    {"tildagon_top", "tildagon/tildagon-base/tildagon-top.kicad_sch", "", false},
    {"thunderscope", "thunderscope/Hardware/Thunderscope_Rev5.3/Thunderscope_Rev5.3.kicad_sch", "", false,
     "real-projects-2"},
    {"thunderscope_interposer", "thunderscope/Hardware/Interposer_Board_IOCrest/Interposer_Board_IOCrest.kicad_sch",
     "thunderscope/Hardware/Interposer_Board_IOCrest/Interposer_Board_IOCrest.kicad_pcb", false, "real-projects-2"},
    {"thunderscope_endcap", "thunderscope/Hardware/TS_Front_Endcap/TS_Front_Endcap.kicad_sch",
     "thunderscope/Hardware/TS_Front_Endcap/TS_Front_Endcap.kicad_pcb", false, "real-projects-2"},
    {"bitaxe_gamma", "bitaxe-gamma/bitaxeGamma.kicad_sch", "bitaxe-gamma/bitaxeGamma.kicad_pcb", false,
     "real-projects-2"},
    {"librevna", "librevna/Hardware/Kicad/VNA.kicad_sch", "", false, "real-projects-2"},
    {"upduino_v3", "upduino-v3/Board/v3.01/UPduino_v3.01.kicad_sch", "upduino-v3/Board/v3.01/UPduino_v3.01.kicad_pcb",
     false, "real-projects-2"},
    {"neotron_pico", "neotron-pico/Kicad/neotron-pico.kicad_sch", "", false, "real-projects-2"},
    {"bitaxe_ultra", "bitaxe-ultra/bitaxeUltra.kicad_sch", "bitaxe-ultra/bitaxeUltra.kicad_pcb", false,
     "real-projects-2"},
    {"librecal", "librecal/Hardware/LibreCAL/LibreCAL.kicad_sch", "librecal/Hardware/LibreCAL/LibreCAL.kicad_pcb", false,
     "real-projects-2"},
    {"pico_ice_rev2", "pico-ice/Board/Rev2/pico-ice.kicad_sch", "pico-ice/Board/Rev2/pico-ice.kicad_pcb", false,
     "real-projects-2"},
    {"pico_ice_rev3", "pico-ice/Board/Rev3/pico-ice.kicad_sch", "pico-ice/Board/Rev3/pico-ice.kicad_pcb", false,
     "real-projects-2"},
    {"nrfmicro", "nrfmicro/hardware/nrfmicro.kicad_sch", "nrfmicro/hardware/nrfmicro.kicad_pcb", false,
     "real-projects-2"},
    {"hs_probe", "hs-probe/hs-probe.sch", "hs-probe/hs-probe.kicad_pcb", true, "real-projects-2"},
};

// The archive of a corpus: TOLVANE_CORPUS (an archive, or the folder holding
// the archives), else the shared folder beside the repository.
fs::path corpus_archive(std::string_view corpus) {
  fs::path at = fs::path(TOLVANE_CORPUS_DIR);
  if (const char* set = std::getenv("TOLVANE_CORPUS"); set != nullptr && *set != '\0') at = set;
  if (fs::is_directory(at) || at.extension() != ".xz") at /= std::string(corpus) + ".tar.xz";
  return at;
}

struct Unpacked {
  std::unique_ptr<tolvane::test::TempDir> dir;
  fs::path projects;  // the folder the corpus unpacked to: .../real-projects
  std::string why;    // why there is none
};

// Each corpus unpacked once per test program, into a folder of its own that
// goes with the program; every case reads it there and copies only what it
// edits.
const Unpacked& unpacked(const std::string& corpus) {
  static std::map<std::string, Unpacked> kept;
  auto [at, fresh] = kept.try_emplace(corpus);
  Unpacked& u = at->second;
  if (!fresh) return u;
  const fs::path archive = corpus_archive(corpus);
  if (!fs::is_regular_file(archive)) {
    u.why = "the corpus of real projects is not at " + archive.string() +
            " (TOLVANE_CORPUS names another): real-project checks skipped";
    return u;
  }
  fs::path tar;
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
    if (fs::exists(candidate)) tar = candidate;
  if (tar.empty()) {
    u.why = "no tar to unpack " + archive.string() + ": real-project checks skipped";
    return u;
  }
  u.dir = std::make_unique<tolvane::test::TempDir>();
  tolvane::platform::ProcessSpec spec;
  spec.program = tar;
  spec.args = {"-xJf", archive.string(), "-C", u.dir->path().string()};
  spec.timeout = std::chrono::minutes(5);
  auto run = tolvane::platform::run_process(spec);
  if (!run || run->exit_code != 0) {
    u.why = "tar could not unpack " + archive.string() + (run ? ": " + run->stderr_text : std::string());
    u.dir.reset();
    return u;
  }
  u.projects = u.dir->path() / corpus;
  return u;
}

// ---- the known differences ----

// One row of corpus_known_differences.txt:
//   root | version | check | item | KiCad's reason
// `version` is kicad9, kicad10 or *; `item` may hold * for any text.
struct KnownDifference {
  std::string root, version, check, item, reason;
  int line = 0;
};

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

const std::vector<KnownDifference>& known_differences() {
  static const std::vector<KnownDifference> rows = [] {
    std::vector<KnownDifference> out;
    std::ifstream in(TOLVANE_CORPUS_KNOWN_DIFFERENCES);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      line = trimmed(line);
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> cells;
      std::stringstream split(line);
      for (std::string cell; std::getline(split, cell, '|');) cells.push_back(trimmed(cell));
      if (cells.size() < 5 || cells[4].empty()) {
        ADD_FAILURE() << TOLVANE_CORPUS_KNOWN_DIFFERENCES << ":" << number
                      << ": a row is root | version | check | item | KiCad's reason";
        continue;
      }
      out.push_back({cells[0], cells[1], cells[2], cells[3], cells[4], number});
    }
    return out;
  }();
  return rows;
}

// `*` in the pattern stands for any text. A row's item is matched against
// the item and against "<item>: <what each side says>".
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, from = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      from = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++from;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// What one root's checks found, and its figures.
class Findings {
 public:
  Findings(std::string root, kit::Version version) : root_(std::move(root)), version_(kit::tag_of(version)) {
    for (const KnownDifference& row : known_differences())
      if (row.root == root_ && (row.version == "*" || row.version == version_)) rows_.push_back({&row, 0});
  }

  // A difference from KiCad: `item` names what differs (a pin, a net, an
  // edit), `detail` what each side says.
  void differ(const std::string& check, const std::string& item, const std::string& detail) {
    for (auto& [row, hits] : rows_)
      if (row->check == check && (glob_match(row->item, item) || glob_match(row->item, item + ": " + detail))) {
        ++hits;
        ++known_;
        return;
      }
    unknown_.push_back(check + " | " + item + " | " + detail);
  }

  std::size_t known() const { return known_; }

  // Fails on every difference no row lists; prints the rows that matched
  // nothing.
  void report() const {
    for (const auto& [row, hits] : rows_)
      if (hits == 0)
        std::printf("  no longer differs (remove line %d of corpus_known_differences.txt): %s | %s | %s | %s\n",
                    row->line, row->root.c_str(), row->version.c_str(), row->check.c_str(), row->item.c_str());
    // Every one, as a row to judge and give KiCad's reason to, where asked.
    if (const char* rows = std::getenv("TOLVANE_CORPUS_DIFFERENCES_TO"); rows != nullptr && *rows != '\0') {
      std::ofstream out(rows, std::ios::app);
      for (const std::string& d : unknown_) out << root_ << " | " << version_ << " | " << d << "\n";
    }
    std::string shown;
    for (std::size_t i = 0; i < unknown_.size() && i < 80; ++i) shown += "  " + root_ + " | " + version_ + " | " + unknown_[i] + "\n";
    EXPECT_TRUE(unknown_.empty()) << unknown_.size() << " differences from KiCad that corpus_known_differences.txt "
                                  << "does not list:\n"
                                  << shown;
  }

 private:
  std::string root_, version_;
  std::vector<std::pair<const KnownDifference*, int>> rows_;
  std::vector<std::string> unknown_;
  std::size_t known_ = 0;
};

// ---- reading answers ----

std::string net_of(const json& row, const char* key = "net") {
  return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : std::string("(none)");
}

std::string answer_text(const tolvane::core::CallToolResult& r) {
  const std::string* text = r.first_text();
  std::string t = text ? *text : std::string();
  if (t.size() > 300) t = t.substr(0, 300) + "...";
  for (char& c : t)
    if (c == '\n') c = ' ';
  return t;
}

std::optional<json> answered(ToolRig& rig, const std::string& tool, const json& args, std::string* refusal = nullptr) {
  auto r = rig.call(tool, args);
  if (r.is_error || !r.first_text()) {
    if (refusal) *refusal = answer_text(r);
    return std::nullopt;
  }
  // Some edits answer in a sentence ("Wire deleted.").
  json parsed = json::parse(*r.first_text(), nullptr, false);
  if (parsed.is_discarded()) return json{{"text", *r.first_text()}};
  return parsed;
}

// ---- KiCad's netlist, and where each part stands ----

// The sheet files of the design: the file of each sheet instance of KiCad's
// netlist (KiCad 9 names a file without its folder: found by name then).
std::map<std::string, fs::path> sheet_files(const kit::Netlist& netlist, const fs::path& root) {
  std::map<std::string, fs::path> out;
  const std::vector<fs::path> files = kit::schematic_files(root.parent_path());
  for (const kit::NetlistSheet& sheet : netlist.sheets) {
    fs::path file = root.parent_path() / sheet.source;
    if (!fs::exists(file))
      for (const fs::path& f : files)
        if (f.filename() == fs::path(sheet.source).filename()) file = f;
    out[sheet.name] = file;
  }
  return out;
}

// The files that hold a placed unit of each part: a unit's uuid is written
// in the file that places it.
std::map<std::string, std::set<fs::path>> unit_files(const kit::Netlist& netlist,
                                                     const std::map<std::string, fs::path>& sheets) {
  std::map<fs::path, std::string> texts;
  for (const auto& [name, file] : sheets)
    if (!texts.contains(file)) texts[file] = kicad_tools::read_bytes(file);
  std::map<std::string, std::set<fs::path>> out;
  for (const kit::NetlistComponent& c : netlist.components) {
    std::set<fs::path>& files = out[c.ref];
    if (auto own = sheets.find(c.sheet_path); own != sheets.end()) files.insert(own->second);
    if (c.tstamps.size() < 2) continue;
    for (const std::string& uuid : c.tstamps)
      for (const auto& [file, text] : texts)
        if (text.find(uuid) != std::string::npos) files.insert(file);
  }
  return out;
}

// (reference, pin) -> KiCad's net name.
std::map<std::pair<std::string, std::string>, std::string> kicad_pins(const kit::Netlist& netlist) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const kit::NetlistNet& net : netlist.nets)
    for (const kit::NetlistNode& node : net.nodes) out[{node.ref, node.pin}] = net.name;
  return out;
}

// The number KiCad's netlist lists a pin by: "~" is none, a space "_".
std::string kicad_number(std::string number) {
  if (number == "~") return std::string();
  std::replace(number.begin(), number.end(), ' ', '_');
  return number;
}

// get_component_nets of a part on each file holding one of its units:
// KiCad's pin number -> (the tool's number, every net a row names).
struct ToolPin {
  std::string number;
  std::vector<std::string> nets;
  fs::path file;
};
using ToolPins = std::map<std::string, ToolPin>;

ToolPins component_nets(ToolRig& rig, const std::set<fs::path>& files, const std::string& ref, std::string& refusal) {
  ToolPins out;
  for (const fs::path& file : files) {
    std::string why;
    auto answer = answered(rig, "get_component_nets", {{"schematic", file.string()}, {"reference", ref}}, &why);
    if (!answer) {
      if (refusal.empty()) refusal = why;
      continue;
    }
    for (const json& row : answer->value("pins", json::array())) {
      const std::string number = row.value("pin", std::string());
      ToolPin& pin = out[kicad_number(number)];
      pin.number = number;
      pin.file = file;
      pin.nets.push_back(net_of(row));
    }
  }
  return out;
}

// ---- the checks ----

struct Tally {
  std::size_t asked = 0, agreeing = 0;
  std::string text() const { return std::to_string(agreeing) + "/" + std::to_string(asked); }
};

struct PinFigures {
  Tally pins;  // every pin, through the engine behind the pin tools
  Tally component_nets, pin_net_name, net_connections;  // the tools themselves, through the tool call
};

// The engine behind get_component_nets and get_pin_net_name, each sheet read
// once: KiCad's pin number -> the tool's number and every unit's net.
class SheetEngines {
 public:
  ToolPins pins(const std::set<fs::path>& files, const std::string& ref, std::string& refusal) {
    ToolPins out;
    for (const fs::path& file : files) {
      auto sheet = sheets_.find(file);
      if (sheet == sheets_.end()) {
        auto loaded = tolvane::core::SheetPartNets::load(file);
        if (!loaded) {
          refusal = file.filename().string() + ": " + loaded.error().message();
          continue;
        }
        sheet = sheets_.emplace(file, std::move(*loaded)).first;
      }
      for (const tolvane::core::SheetPartPin& pin : sheet->second.part(ref).pins) {
        ToolPin& p = out[kicad_number(pin.pin->number)];
        p.number = pin.pin->number;
        p.file = file;
        p.nets.push_back(pin.net.name ? *pin.net.name : std::string("(none)"));
      }
    }
    return out;
  }

 private:
  std::map<fs::path, tolvane::core::SheetPartNets> sheets_;
};

// The first net of `pins` that is not KiCad's, as a difference's text.
std::optional<std::string> pin_differs(const ToolPins& pins, const std::string& pin, const std::string& want,
                                       const std::string& tool, const std::string& refusal) {
  const auto mine = pins.find(pin);
  if (mine == pins.end())
    return tool + ": KiCad '" + want + "', tolvane " +
           (refusal.empty() ? std::string("lists no such pin") : "refused: " + refusal);
  for (const std::string& net : mine->second.nets)
    if (net != want) return tool + ": KiCad '" + want + "', tolvane '" + net + "'";
  return std::nullopt;
}

// The tools themselves are asked of a sample, the engine of every pin: each
// call reads the whole design to name the nets.
constexpr std::size_t kCalledPartsPerUse = 2;
constexpr std::size_t kCalledNets = 120;

// Every pin of KiCad's netlist, on the file of its unit; the tools through
// the tool call on a few parts of each use of each sheet, and on the nets
// (those labels name first), each on every file its pins stand on.
PinFigures check_pins(ToolRig& rig, const kit::Netlist& netlist, const fs::path& root, Findings& findings) {
  PinFigures f;
  const auto sheets = sheet_files(netlist, root);
  const auto files_of = unit_files(netlist, sheets);
  const auto kicads = kicad_pins(netlist);
  std::map<std::string, std::vector<std::string>> pins_of;  // ref -> KiCad's pin numbers
  for (const auto& [pin, net] : kicads) pins_of[pin.first].push_back(pin.second);
  SheetEngines engines;
  std::map<std::string, std::set<fs::path>> files_of_net;  // KiCad's net -> the files its pins stand on
  std::set<std::pair<std::string, std::string>> disagreeing;
  std::map<std::string, std::size_t> called_in_use;
  for (const kit::NetlistComponent& c : netlist.components) {
    const auto listed = pins_of.find(c.ref);
    if (listed == pins_of.end()) continue;
    std::string refusal;
    ToolPins engine = engines.pins(files_of.at(c.ref), c.ref, refusal);
    // KiCad lists the uuids of the units on the part's own sheet only: units
    // placed on other sheets are looked for on every sheet of the design.
    if (std::any_of(listed->second.begin(), listed->second.end(), [&](const std::string& p) { return !engine.contains(p); })) {
      std::set<fs::path> others;
      for (const auto& [name, file] : sheets)
        if (!files_of.at(c.ref).contains(file)) others.insert(file);
      for (auto& [number, pin] : engines.pins(others, c.ref, refusal)) engine.try_emplace(number, std::move(pin));
    }
    for (const std::string& pin : listed->second) {
      const std::string& want = kicads.at({c.ref, pin});
      ++f.pins.asked;
      if (auto problem = pin_differs(engine, pin, want, "get_component_nets", refusal)) {
        findings.differ("pins", c.sheet_path + " " + c.ref + "." + pin, *problem);
        disagreeing.insert({c.ref, pin});
      } else {
        ++f.pins.agreeing;
      }
      if (auto mine = engine.find(pin); mine != engine.end()) files_of_net[want].insert(mine->second.file);
    }
    // The tools, on the first parts of each use whose pins the engine has.
    if (engine.empty() || called_in_use[c.sheet_path]++ >= kCalledPartsPerUse) continue;
    std::string why;
    const ToolPins tool = component_nets(rig, files_of.at(c.ref), c.ref, why);
    for (std::size_t i = 0; i < listed->second.size(); ++i) {
      const std::string& pin = listed->second[i];
      const std::string& want = kicads.at({c.ref, pin});
      const std::string item = c.sheet_path + " " + c.ref + "." + pin;
      ++f.component_nets.asked;
      auto problem = pin_differs(tool, pin, want, "get_component_nets", why);
      if (!problem) ++f.component_nets.agreeing;
      else if (!disagreeing.contains({c.ref, pin})) findings.differ("pins", item, *problem + " (the call)");
      // The pin query, on the first and the last pin: it answers the first
      // unit that has the pin.
      const auto mine = tool.find(pin);
      if (mine == tool.end() || (i != 0 && i + 1 != listed->second.size())) continue;
      ++f.pin_net_name.asked;
      std::string refused;
      auto one = answered(rig, "get_pin_net_name",
                          {{"schematic", mine->second.file.string()}, {"reference", c.ref}, {"pin_number", mine->second.number}},
                          &refused);
      const std::string named = one ? net_of(*one) : "refused: " + refused;
      if (named == want) ++f.pin_net_name.agreeing;
      else if (!problem && !disagreeing.contains({c.ref, pin}))
        findings.differ("pins", item, "get_pin_net_name: KiCad '" + want + "', tolvane '" + named + "'");
    }
  }
  // Each net, by KiCad's name, on every file its pins stand on: every pin
  // listed is on it in KiCad, and every pin KiCad puts on it is listed on one
  // of those files.
  std::vector<const kit::NetlistNet*> nets;
  for (const kit::NetlistNet& net : netlist.nets)
    if (!net.nodes.empty() && !net.name.starts_with("Net-(") && !net.name.starts_with("unconnected-(")) nets.push_back(&net);
  for (const kit::NetlistNet& net : netlist.nets)
    if (!net.nodes.empty() && (net.name.starts_with("Net-(") || net.name.starts_with("unconnected-("))) nets.push_back(&net);
  if (nets.size() > kCalledNets) nets.resize(kCalledNets);
  for (const kit::NetlistNet* net : nets) {
    ++f.net_connections.asked;
    std::set<std::pair<std::string, std::string>> listed;
    std::string problem;
    for (const fs::path& file : files_of_net[net->name]) {
      std::string why;
      auto answer = answered(rig, "get_net_connections", {{"schematic", file.string()}, {"net", net->name}}, &why);
      if (!answer) {
        problem = "refused on " + file.filename().string() + ": " + why;
        break;
      }
      // KiCad's netlist leaves power symbols and flags ("#PWR01") out.
      for (const json& row : answer->value("pins", json::array()))
        if (!row.value("reference", std::string()).starts_with('#'))
          listed.insert({row.value("reference", std::string()), kicad_number(row.value("pin", std::string()))});
    }
    if (problem.empty()) {
      for (const auto& pin : listed) {
        auto k = kicads.find(pin);
        if (k == kicads.end() || k->second != net->name) {
          problem = "lists " + pin.first + "." + pin.second + ", which KiCad puts on '" +
                    (k == kicads.end() ? std::string("no net") : k->second) + "'";
          break;
        }
      }
    }
    if (problem.empty())
      for (const kit::NetlistNode& node : net->nodes)
        if (!listed.contains({node.ref, node.pin}) && !disagreeing.contains({node.ref, node.pin})) {
          problem = "misses " + node.ref + "." + node.pin;
          break;
        }
    if (problem.empty()) ++f.net_connections.agreeing;
    else findings.differ("nets", net->name, "get_net_connections " + problem);
  }
  return f;
}

// The design graph's nets and their pins, every page of query_nets, against
// KiCad's netlist.
Tally check_graph(ToolRig& rig, const kit::Netlist& netlist, const fs::path& root, Findings& findings) {
  Tally t;
  struct GraphNet {
    std::size_t pins = 0;
    bool listed = false;
    std::set<std::string> members;
  };
  std::map<std::string, GraphNet> graph;
  std::string why;
  for (std::size_t offset = 0;;) {
    auto page = answered(rig, "query_nets", {{"schematic", root.string()}, {"detail", true}, {"offset", offset}}, &why);
    if (!page) {
      findings.differ("graph", "query_nets", "refused: " + why);
      return t;
    }
    for (const json& row : page->value("nets", json::array())) {
      GraphNet& net = graph[row.value("name", std::string())];
      net.pins = row.value("pins", std::size_t{0});
      // "R1.2 = 10k (DNP)": the pin before its value; a net of many pins
      // gives its count alone.
      net.listed = row.contains("members");
      for (const json& m : row.value("members", json::array())) {
        const std::string text = m.is_string() ? m.get<std::string>() : std::string();
        std::size_t end = text.find(" = ");
        if (end == std::string::npos) end = text.find(" (DNP)");
        net.members.insert(text.substr(0, end));
      }
    }
    if (!page->contains("next_offset") || !(*page)["next_offset"].is_number()) break;
    offset = (*page)["next_offset"].get<std::size_t>();
  }
  for (const kit::NetlistNet& net : netlist.nets) {
    ++t.asked;
    std::set<std::string> want;
    for (const kit::NetlistNode& node : net.nodes) want.insert(node.ref + "." + node.pin);
    auto found = graph.find(net.name);
    if (found == graph.end()) {
      findings.differ("graph", net.name, "query_nets lists no such net");
      continue;
    }
    if (found->second.pins != net.nodes.size() || (found->second.listed && found->second.members != want)) {
      std::string first;
      for (const std::string& p : want)
        if (found->second.listed && !found->second.members.contains(p)) first = ", without " + p;
      findings.differ("graph", net.name,
                      "query_nets gives " + std::to_string(found->second.pins) + " pins, KiCad " +
                          std::to_string(net.nodes.size()) + first);
      continue;
    }
    ++t.agreeing;
  }
  return t;
}

// ---- one round of edits on a copy ----

struct EditFigures {
  Tally edits;
  std::optional<kit::Netlist> after;  // KiCad's netlist of the edited copy
};

// The extent of everything drawn on a sheet: the largest coordinates its
// text places anything at, so that a place beyond it is a place of its own.
std::pair<double, double> sheet_extent(const fs::path& sheet) {
  static const std::regex kPoint(R"(\((?:at|xy|start|end) (-?[0-9.]+) (-?[0-9.]+))");
  const std::string text = kicad_tools::read_bytes(sheet);
  double x = 0, y = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kPoint), end; it != end; ++it) {
    x = std::max(x, std::stod((*it)[1]));
    y = std::max(y, std::stod((*it)[2]));
  }
  // On the 1.27 mm grid.
  return {std::ceil(x / 2.54) * 2.54, std::ceil(y / 2.54) * 2.54};
}

struct Edit {
  const char* name;
  bool held = false;
  std::string why;  // when not: what KiCad or the tool said
  // False where the sheet holds nothing the edit acts on: then it is
  // neither held nor a difference.
  bool asked = true;
};

// Picks the parts the round edits on `sheet_path` (one use of the sheet):
// parts of one unit with pins on nets, those whose nets no other picked part
// shares first, so that one edit seldom renames the nets another is judged
// by.
std::vector<const kit::NetlistComponent*> pick_parts(const kit::Netlist& netlist, const std::string& sheet_path,
                                                     std::size_t wanted) {
  const auto kicads = kicad_pins(netlist);
  std::map<std::string, std::set<std::string>> nets_of;
  for (const auto& [pin, net] : kicads) nets_of[pin.first].insert(net);
  std::vector<const kit::NetlistComponent*> apart, sharing;
  std::set<std::string> taken;
  for (const kit::NetlistComponent& c : netlist.components) {
    if (c.sheet_path != sheet_path || c.tstamps.size() != 1 || c.ref.starts_with('#') || c.ref.find('?') != std::string::npos)
      continue;
    const auto& nets = nets_of[c.ref];
    if (nets.empty()) continue;
    if (nets.size() >= 2 && std::none_of(nets.begin(), nets.end(), [&](const std::string& n) { return taken.contains(n); })) {
      taken.insert(nets.begin(), nets.end());
      apart.push_back(&c);
    } else {
      sharing.push_back(&c);
    }
  }
  apart.insert(apart.end(), sharing.begin(), sharing.end());
  if (apart.size() > wanted) apart.resize(wanted);
  return apart;
}

// The pins each pin of `ref` shares its net with, the parts of `leave` left
// out: what a move and its way back must leave as it was.
std::map<std::string, std::set<std::string>> partners(const kit::Netlist& netlist, const std::string& ref,
                                                      const std::set<std::string>& leave) {
  std::map<std::string, std::set<std::string>> out;
  for (const kit::NetlistNet& net : netlist.nets) {
    std::set<std::string> others;
    std::vector<std::string> own;
    for (const kit::NetlistNode& node : net.nodes) {
      if (node.ref == ref) own.push_back(node.pin);
      else if (!leave.contains(node.ref)) others.insert(node.ref + "." + node.pin);
    }
    for (const std::string& pin : own) out[pin] = others;
  }
  return out;
}

// Whether the tools' nets of `ref` are KiCad's in `after`; else why not.
std::string nets_disagree(ToolRig& rig, const kit::Netlist& after, const fs::path& sheet, const std::string& ref) {
  const auto kicads = kicad_pins(after);
  std::string refusal;
  const ToolPins tool = component_nets(rig, {sheet}, ref, refusal);
  if (tool.empty()) return "get_component_nets " + (refusal.empty() ? std::string("lists no pins") : "refused: " + refusal);
  std::size_t seen = 0;
  for (const auto& [pin, net] : kicads) {
    if (pin.first != ref) continue;
    ++seen;
    auto mine = tool.find(pin.second);
    if (mine == tool.end()) return ref + "." + pin.second + ": KiCad '" + net + "', tolvane lists no such pin";
    for (const std::string& n : mine->second.nets)
      if (n != net) return ref + "." + pin.second + ": KiCad '" + net + "', tolvane '" + n + "'";
  }
  if (seen == 0) return "KiCad lists no pin of " + ref;
  return {};
}

// One round of edits on a copy of the project, each judged by KiCad's netlist
// of the copy afterwards.
EditFigures edit_round(ToolRig& rig, const kit::Kicad& kicad, const kit::Netlist& before, const fs::path& root,
                       Findings& findings) {
  EditFigures f;
  const auto sheets = sheet_files(before, root);
  // The sheet edited: the first use, in KiCad's order, with parts enough,
  // else the use with the most.
  std::string use;
  std::vector<const kit::NetlistComponent*> parts;
  for (const kit::NetlistSheet& sheet : before.sheets) {
    auto picked = pick_parts(before, sheet.name, 5);
    if (picked.size() > parts.size()) {
      parts = std::move(picked);
      use = sheet.name;
    }
    if (parts.size() == 5) break;
  }
  std::vector<Edit> edits{{"value"}, {"move"}, {"two steps and back"}, {"add and annotate"},
                          {"wire two free pins"}, {"label"}, {"delete a wire"}, {"rotate"}};
  auto record = [&] {
    for (const Edit& e : edits) {
      if (!e.asked) continue;
      ++f.edits.asked;
      if (e.held) ++f.edits.agreeing;
      else findings.differ("edits", e.name, e.why);
    }
  };
  if (use.empty() || !sheets.contains(use)) {
    for (Edit& e : edits) e.why = "no sheet of KiCad's netlist has a part with pins on nets to edit";
    record();
    return f;
  }
  const fs::path sheet = sheets.at(use);
  const std::string s = sheet.string();
  const auto kicad_before = kicad_pins(before);
  auto pins_of = [&](const kit::Netlist& n, const std::string& ref) {
    std::map<std::string, std::string> out;
    for (const auto& [pin, net] : kicad_pins(n))
      if (pin.first == ref) out[pin.second] = net;
    return out;
  };
  auto tool_failed = [&](Edit& e, const std::string& tool, const json& args) {
    std::string why;
    if (answered(rig, tool, args, &why)) return false;
    e.why = tool + " refused: " + why;
    return true;
  };
  auto location = [&](const std::string& ref) { return answered(rig, "get_schematic_pin_locations", {{"schematic", s}, {"reference", ref}}); };
  // The sheet's own wires, before the round draws any: the wire deleted is
  // one of them, never a stub another edit of the round is judged by.
  // A wire is known by its uuid, or by its ends where it has none (KiCad 5.99
  // wrote wires without).
  auto wire_key = [](const json& w) {
    const std::string uuid = w.value("uuid", std::string());
    if (!uuid.empty()) return uuid;
    return w["x1"].dump() + " " + w["y1"].dump() + " " + w["x2"].dump() + " " + w["y2"].dump();
  };
  std::set<std::string> own_wires;
  if (auto listed = answered(rig, "list_schematic_wires", {{"schematic", s}}))
    for (const json& w : listed->value("wires", json::array())) own_wires.insert(wire_key(w));
  const auto [far_x, far_y] = sheet_extent(sheet);
  // A small sheet lends one part to several edits.
  auto part = [&](std::size_t i) { return parts[i % parts.size()]->ref; };
  const std::string value_ref = part(0), moved = part(1), stepped = part(2), turned = part(4);
  std::string unwired = part(3);
  bool failed[8] = {};

  // A value.
  failed[0] = tool_failed(edits[0], "edit_schematic_component", {{"schematic", s}, {"reference", value_ref}, {"value", "CORPUS-47k"}});
  // A move beyond everything on the sheet.
  failed[1] = tool_failed(edits[1], "move_schematic_component",
                          {{"schematic", s}, {"reference", moved}, {"x", far_x + 25.4}, {"y", far_y + 25.4}});
  // Two grid steps right, and back.
  if (auto at = location(stepped)) {
    const double x = (*at)["x"].get<double>(), y = (*at)["y"].get<double>();
    failed[2] = tool_failed(edits[2], "move_schematic_component", {{"schematic", s}, {"reference", stepped}, {"x", x + 2.54}, {"y", y}}) ||
                tool_failed(edits[2], "move_schematic_component", {{"schematic", s}, {"reference", stepped}, {"x", x}, {"y", y}});
  } else {
    failed[2] = true;
    edits[2].why = "get_schematic_pin_locations refused " + stepped;
  }
  // Two resistors added beyond everything, numbered by annotating.
  const double added_x = far_x + 76.2;
  const std::vector<double> added_y{50.8, 76.2};
  for (double y : added_y) {
    std::string why;
    auto placed = answered(rig, "add_schematic_component",
                           {{"schematic", s}, {"lib_id", "Device:R"}, {"x", added_x}, {"y", y}}, &why);
    if (!placed) {
      failed[3] = true;
      edits[3].why = "add_schematic_component refused: " + why;
      break;
    }
  }
  if (!failed[3]) failed[3] = tool_failed(edits[3], "annotate_schematic", {{"schematic", s}});
  // Their references, as the sheet now gives them: the parts where they
  // were placed (on the grid within a step).
  std::vector<std::string> added;
  if (!failed[3]) {
    if (auto listed = answered(rig, "list_schematic_components", {{"schematic", s}}))
      for (double y : added_y)
        for (const json& c : listed->value("components", json::array()))
          if (c.value("lib_id", std::string()) == "Device:R" && std::abs(c.value("x", 0.0) - added_x) < 1.3 &&
              std::abs(c.value("y", 0.0) - y) < 1.3)
            added.push_back(c.value("reference", std::string()));
    if (added.size() != 2) {
      failed[3] = true;
      edits[3].why = "list_schematic_components does not list the two added parts where they were placed";
    }
  }
  // Two free pins wired: one of each added resistor; a label on another.
  if (added.size() == 2) {
    failed[4] = tool_failed(edits[4], "connect_pins",
                            {{"schematic", s}, {"ref1", added[0]}, {"pin1", "2"}, {"ref2", added[1]}, {"pin2", "1"}});
    failed[5] = tool_failed(edits[5], "connect_to_net",
                            {{"schematic", s}, {"reference", added[1]}, {"pin_number", "2"}, {"net", "CORPUS_LABEL"}});
  } else {
    failed[4] = failed[5] = true;
    edits[4].why = edits[5].why = "no parts were added to wire";
  }
  // A wire deleted: one ending on a pin of a part the other edits leave
  // alone; by its uuid, or by its ends where it has none.
  {
    std::optional<json> wire;
    auto by = [&](const json& w) {
      const std::string uuid = w.value("uuid", std::string());
      if (!uuid.empty()) return json{{"schematic", s}, {"uuid", uuid}};
      return json{{"schematic", s}, {"x1", w["x1"]}, {"y1", w["y1"]}, {"x2", w["x2"]}, {"y2", w["y2"]}};
    };
    auto wires = answered(rig, "list_schematic_wires", {{"schematic", s}});
    for (const kit::NetlistComponent* c : pick_parts(before, use, 40)) {
      if (wire || !wires) break;
      if (c->ref == moved || c->ref == stepped || c->ref == turned) continue;
      auto pins = location(c->ref);
      if (!pins) continue;
      for (const json& p : (*pins)["pins"])
        for (const json& w : (*wires)["wires"]) {
          auto at = [&](const char* x, const char* y) {
            return std::abs(w[x].get<double>() - p["x"].get<double>()) < 0.005 &&
                   std::abs(w[y].get<double>() - p["y"].get<double>()) < 0.005;
          };
          if (!wire && (at("x1", "y1") || at("x2", "y2"))) {
            wire = by(w);
            unwired = c->ref;
          }
        }
    }
    // A sheet whose labels sit on the pins: any wire of its own, judged on
    // the part edited for its value.
    if (!wire && wires)
      for (const json& w : (*wires)["wires"])
        if (!wire && own_wires.contains(wire_key(w))) {
          wire = by(w);
          unwired = value_ref;
        }
    if (!wire && own_wires.empty()) {
      // Nothing of the sheet's own to delete.
      failed[6] = true;
      edits[6].asked = false;
    } else if (!wire) {
      failed[6] = true;
      edits[6].why = "no wire on " + use;
    } else {
      failed[6] = tool_failed(edits[6], "delete_schematic_wire", *wire);
    }
  }
  // A quarter turn.
  if (auto at = location(turned)) {
    const double rotation = std::fmod((*at)["rotation"].get<double>() + 90.0, 360.0);
    failed[7] = tool_failed(edits[7], "rotate_schematic_component", {{"schematic", s}, {"reference", turned}, {"rotation", rotation}});
  } else {
    failed[7] = true;
    edits[7].why = "get_schematic_pin_locations refused " + turned;
  }

  // KiCad's word on the copy.
  auto after = kit::kicadsexpr_netlist(kicad, root);
  if (!after) {
    for (std::size_t i = 0; i < edits.size(); ++i)
      if (!failed[i]) edits[i].why = "KiCad cannot read the edited design: " + after.error();
    record();
    return f;
  }
  auto judge = [&](std::size_t i, const std::string& problem) {
    if (failed[i]) return;
    edits[i].held = problem.empty();
    edits[i].why = problem;
  };
  {
    const kit::NetlistComponent* c = after->component(value_ref);
    judge(0, !c ? "KiCad lists no " + value_ref
                : c->value != "CORPUS-47k" ? "KiCad reads the value '" + c->value + "'"
                                           : std::string());
  }
  judge(1, nets_disagree(rig, *after, sheet, moved));
  {
    const std::set<std::string> edited{moved, unwired, turned};
    std::string problem = partners(*after, stepped, edited) == partners(before, stepped, edited)
                              ? std::string()
                              : "KiCad joins " + stepped + " to other pins than before";
    if (problem.empty()) problem = nets_disagree(rig, *after, sheet, stepped);
    judge(2, problem);
  }
  {
    std::string problem;
    std::set<std::string> seen;
    for (const kit::NetlistComponent& c : after->components) {
      if (!seen.insert(c.ref).second) problem = "KiCad lists " + c.ref + " twice";
      if (c.ref.find('?') != std::string::npos) problem = "KiCad lists " + c.ref + " unannotated";
    }
    for (const std::string& ref : added) {
      if (!after->component(ref)) problem = "KiCad lists no " + ref;
      if (before.component(ref)) problem = ref + " was already a part of the design";
    }
    judge(3, problem);
  }
  if (added.size() == 2) {
    const auto a = pins_of(*after, added[0]), b = pins_of(*after, added[1]);
    std::string problem;
    if (!a.contains("2") || !b.contains("1") || a.at("2") != b.at("1"))
      problem = "KiCad puts " + added[0] + ".2 and " + added[1] + ".1 on different nets";
    if (problem.empty()) problem = nets_disagree(rig, *after, sheet, added[0]);
    judge(4, problem);
    problem.clear();
    if (!b.contains("2") || !b.at("2").ends_with("CORPUS_LABEL"))
      problem = "KiCad puts " + added[1] + ".2 on '" + (b.contains("2") ? b.at("2") : std::string("no net")) + "'";
    if (problem.empty()) problem = nets_disagree(rig, *after, sheet, added[1]);
    judge(5, problem);
  }
  judge(6, nets_disagree(rig, *after, sheet, unwired));
  judge(7, nets_disagree(rig, *after, sheet, turned));
  record();
  f.after = std::move(*after);
  return f;
}

// ---- boards ----

// The first footprint's reference and the first net a board declares, as its
// text writes them (KiCad 5 bare, later quoted): what the round edits.
std::pair<std::string, std::string> board_targets(const fs::path& board) {
  const std::string text = kicad_tools::read_bytes(board);
  static const std::regex kReference(R"re(\((?:fp_text reference|property "Reference") "?([^" )]+)"?)re");
  static const std::regex kNet(R"re(\(net [1-9][0-9]* "?([^")]+)"?\))re");
  std::smatch ref, net;
  std::regex_search(text, ref, kReference);
  std::regex_search(text, net, kNet);
  return {ref.empty() ? std::string() : ref[1].str(), net.empty() ? std::string() : net[1].str()};
}

// KiCad 4 and 5 boards: tolvane refuses to edit them, naming the format.
bool older_board(const fs::path& board) {
  static const std::regex kVersion(R"(^\(kicad_pcb \(version ([0-9]+)\))");
  const std::string head = kicad_tools::read_bytes(board).substr(0, 200);
  std::smatch m;
  return std::regex_search(head, m, kVersion) && std::stol(m[1]) <= 20171130;
}

constexpr double kMovedX = 20.32, kMovedY = 20.32;

// The board's counts, a move and a zone on the copy, judged by pcbnew: it
// loads the original and the edited copy in one run.
Tally board_round(ToolRig& rig, const kit::Kicad& kicad, const fs::path& original, const fs::path& board,
                  Findings& findings) {
  Tally t;
  const auto [ref, net] = board_targets(original);
  const bool older = older_board(original);
  const std::string b = board.string();
  std::vector<std::pair<std::string, std::string>> results;  // item -> problem ("" when held)
  std::string why;
  const auto info = answered(rig, "get_board_info", {{"board", b}}, &why);
  const auto extents = answered(rig, "get_board_extents", {{"board", b}});
  const std::string untouched = kicad_tools::read_bytes(board);
  std::string move_refusal, zone_refusal;
  const bool moved = answered(rig, "move_component", {{"board", b}, {"reference", ref}, {"x", kMovedX}, {"y", kMovedY}},
                              &move_refusal)
                         .has_value();
  const json square = json::array({{{"x", 10}, {"y", 10}}, {{"x", 15}, {"y", 10}}, {{"x", 15}, {"y", 15}}, {{"x", 10}, {"y", 15}}});
  const bool zoned =
      answered(rig, "add_zone", {{"board", b}, {"net_name", net}, {"layer", "F.Cu"}, {"points", square}}, &zone_refusal)
          .has_value();
  const std::string edited = kicad_tools::read_bytes(board);
  kit::Run run = kit::run_python(kicad, R"(
import json, sys, pcbnew
def facts(path):
    board = pcbnew.LoadBoard(path)
    out = {}
    out['nets'] = sum(1 for code, net in board.GetNetInfo().NetsByNetcode().items() if code > 0 and net.GetNetname() != '')
    out['copper'] = board.GetCopperLayerCount()
    fps = list(board.GetFootprints())
    out['footprints'] = len(fps)
    out['at'] = {f.GetReference(): [pcbnew.ToMM(f.GetPosition().x), pcbnew.ToMM(f.GetPosition().y)] for f in fps}
    # KiCad's own layer name: a board may give F.Cu a name of its own.
    out['zones'] = [[z.GetNetname(), pcbnew.BOARD.GetStandardLayerName(z.GetLayer()), z.GetNumCorners()] for z in board.Zones()]
    return out
print(json.dumps({'original': facts(sys.argv[1]), 'copy': facts(sys.argv[2])}))
)",
                                 {original.string(), board.string()});
  json pcbnew = json::parse(run.out.substr(std::min(run.out.find('{'), run.out.size())), nullptr, false);
  if (!run.ok() || pcbnew.is_discarded()) {
    findings.differ("board", "pcbnew", "pcbnew cannot load the boards: " + run.describe());
    t.asked = 3;
    return t;
  }
  const json& was = pcbnew["original"];
  const json& now = pcbnew["copy"];
  // The counts.
  {
    std::string problem;
    if (!info) problem = "get_board_info refused: " + why;
    else if ((*info)["net_count"] != was["nets"]) problem = "get_board_info gives " + (*info)["net_count"].dump() + " nets, pcbnew " + was["nets"].dump();
    else if ((*info)["copper_layer_count"] != was["copper"])
      problem = "get_board_info gives " + (*info)["copper_layer_count"].dump() + " copper layers, pcbnew " + was["copper"].dump();
    else if (!extents || (*extents)["measured_item_counts"].value("footprints", -1) != was["footprints"].get<int>())
      problem = "get_board_extents measures " + (extents ? (*extents)["measured_item_counts"].dump() : std::string("nothing")) +
                ", pcbnew " + was["footprints"].dump() + " footprints";
    results.push_back({"counts", problem});
  }
  // Refused on purpose: KiCad 4 and 5 boards are read, never written.
  auto refused_as_older = [&](const std::string& refusal) {
    return older && refusal.find("format") != std::string::npos && edited == untouched;
  };
  // The move.
  {
    std::string problem;
    if (!moved) {
      if (!refused_as_older(move_refusal)) problem = "move_component refused: " + move_refusal;
    } else if (!now["at"].contains(ref)) {
      problem = "pcbnew has no " + ref + " on the edited board";
    } else {
      const json& at = now["at"][ref];
      if (std::abs(at[0].get<double>() - kMovedX) > 1e-3 || std::abs(at[1].get<double>() - kMovedY) > 1e-3)
        problem = "pcbnew has " + ref + " at " + at.dump();
    }
    results.push_back({"move", problem});
  }
  // The zone.
  {
    std::string problem;
    if (!zoned) {
      if (!refused_as_older(zone_refusal)) problem = "add_zone refused: " + zone_refusal;
    } else if (now["zones"].size() != was["zones"].size() + 1) {
      problem = "pcbnew has " + std::to_string(now["zones"].size()) + " zones, was " + std::to_string(was["zones"].size());
    } else {
      bool found = false;
      for (const json& z : now["zones"]) found = found || (z[0] == net && z[1] == "F.Cu" && z[2] == 4);
      if (!found) problem = "pcbnew has no four-cornered zone of " + net + " on F.Cu";
    }
    results.push_back({"zone", problem});
  }
  for (const auto& [item, problem] : results) {
    ++t.asked;
    if (problem.empty()) ++t.agreeing;
    else findings.differ("board", item, problem);
  }
  return t;
}

// ---- legacy schematics ----

// A KiCad 4/5 `.sch` root: KiCad 9's kicad-cli loads its hierarchy and
// exports no parts, so no tool answers for it; each refuses, naming the
// format, and writes nothing.
Tally legacy_round(ToolRig& rig, const kit::Kicad& kicad, const fs::path& root, Findings& findings) {
  Tally t;
  auto netlist = kit::netlist(kicad, root);
  if (netlist && !netlist->components.empty())
    findings.differ("legacy", "kicad", "KiCad exports " + std::to_string(netlist->components.size()) + " parts");
  const std::string s = root.string(), before = kicad_tools::read_bytes(root);
  const std::vector<std::pair<std::string, json>> calls{
      {"list_schematic_components", {{"schematic", s}}},
      {"get_component_nets", {{"schematic", s}, {"reference", "R1"}}},
      {"get_net_connections", {{"schematic", s}, {"net", "GND"}}},
      {"list_schematic_nets", {{"schematic", s}}},
      {"query_nets", {{"schematic", s}}},
      {"annotate_schematic", {{"schematic", s}}},
      {"edit_schematic_component", {{"schematic", s}, {"reference", "R1"}, {"value", "1k"}}},
  };
  for (const auto& [tool, args] : calls) {
    ++t.asked;
    auto r = rig.call(tool, args);
    const std::string text = answer_text(r);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool named = lower.find("legacy") != std::string::npos || lower.find("kicad 5") != std::string::npos ||
                       lower.find("kicad 4") != std::string::npos;
    if (r.is_error && named && kicad_tools::read_bytes(root) == before) {
      ++t.agreeing;
      continue;
    }
    findings.differ("legacy", tool,
                    r.is_error ? (named ? std::string("wrote the file") : "refused without naming the format: " + text)
                               : "answered: " + text);
  }
  return t;
}

// ---- the table ----

using Case = std::tuple<std::size_t, kit::Version>;

class RealProjects : public ::testing::TestWithParam<Case> {};

TEST_P(RealProjects, AgreeWithKicad) {
  const auto [index, version] = GetParam();
  const CorpusRoot& r = kRoots[index];
  const Unpacked& corpus = unpacked(r.corpus);
  if (corpus.projects.empty()) GTEST_SKIP() << corpus.why;
  TOLVANE_KICAD_OR_SKIP(kicad, version);
  const auto started = std::chrono::steady_clock::now();
  Findings findings(r.id, version);
  ToolRig rig(kicad, {"sch_analysis", "sch_components", "sch_wiring", "design_graph", "pcb_board", "pcb_components"});
  // A copy of the project's folder for the edits (its files name others
  // beside it: a drawing sheet above, libraries).
  tolvane::test::TempDir scratch;
  const fs::path top = *fs::path(r.schematic).begin();
  fs::copy(corpus.projects / top, scratch.path() / top, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(scratch.path() / top))
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
  const fs::path root = corpus.projects / r.schematic, copy = scratch.path() / r.schematic;
  std::string line;
  if (r.legacy) {
    line = "legacy refusals " + legacy_round(rig, kicad, copy, findings).text();
  } else {
    auto netlist = kit::kicadsexpr_netlist(kicad, root);
    ASSERT_TRUE(netlist) << netlist.error();
    const PinFigures pins = check_pins(rig, *netlist, root, findings);
    EditFigures edits = edit_round(rig, kicad, *netlist, copy, findings);
    const Tally graph = edits.after ? check_graph(rig, *edits.after, copy, findings) : check_graph(rig, *netlist, root, findings);
    line = "pins " + pins.pins.text() + " (called: get_component_nets " + pins.component_nets.text() +
           ", get_pin_net_name " + pins.pin_net_name.text() + ", get_net_connections " + pins.net_connections.text() + ")" + ", graph nets " + graph.text() + ", edits " +
           edits.edits.text();
  }
  if (*r.board != '\0') line += ", board " + board_round(rig, kicad, corpus.projects / r.board, scratch.path() / r.board, findings).text();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[corpus] %-24s %-7s %s; %zu known differences; %.1f s\n", r.id, kit::tag_of(version).c_str(),
              line.c_str(), findings.known(), seconds);
  std::fflush(stdout);
  findings.report();
}

INSTANTIATE_TEST_SUITE_P(Corpus, RealProjects,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kRoots)),
                                            ::testing::ValuesIn(kit::all_versions())),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(kRoots[std::get<0>(info.param)].id) + "_" +
                                  kit::tag_of(std::get<1>(info.param));
                         });

}  // namespace corpus_check

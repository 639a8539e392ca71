// What every export and report tool does with what stands at its output,
// against the real kicad-cli: a user's file of another kind, a link (to a
// file, or dangling), a FIFO, a socket and a read-only file are all left
// exactly as they were, and the call says why, naming the argument it was
// given in. One table over the tools, judged by effect: the node and its
// bytes after the call.

// Symbolic links, FIFOs, sockets and owners as POSIX has them.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "kicad_tools_support.hpp"

namespace {

using namespace kicad_tools;

struct OutputTool {
  const char* tool;
  const char* toolset;
  const char* design;       // "board" or "schematic": which file the tool reads
  const char* design_arg;   // its argument's name
  const char* extension;    // of the output, with its dot
  json extra;
};

const std::vector<OutputTool>& output_tools() {
  static const std::vector<OutputTool> tools = {
      {"export_netlist", "pcb_export", "board", "board", ".xml", json{{"format", "kicadxml"}}},
      {"export_pdf", "pcb_export", "board", "board", ".pdf", json::object()},
      {"export_svg", "pcb_export", "board", "board", ".svg", json::object()},
      {"export_odb", "pcb_export", "board", "board", ".zip", json::object()},
      {"export_ipc2581", "pcb_export", "board", "board", ".xml", json::object()},
      {"export_gencad", "pcb_export", "board", "board", ".cad", json::object()},
      {"export_position_file", "pcb_export", "board", "board", ".txt", json::object()},
      {"export_bom", "pcb_export", "schematic", "schematic", ".txt", json::object()},
      {"export_3d", "pcb_export", "board", "board", ".wrl", json{{"format", "vrml"}}},
      {"get_drc_violations", "pcb_export", "board", "board", ".json", json::object()},
      {"export_schematic_svg", "sch_export", "schematic", "schematic", ".svg", json::object()},
      {"export_schematic_pdf", "sch_export", "schematic", "schematic", ".pdf", json::object()},
      {"generate_netlist", "sch_export", "schematic", "schematic", ".xml", json{{"format", "kicadxml"}}},
      {"run_erc", "sch_export", "schematic", "schematic", ".json", json::object()},
      {"run_drc", "verification", "board", "board", ".json", json::object()},
  };
  return tools;
}

// What stands at a path, link not followed, with its bytes when a file.
struct Node {
  mode_t type = 0;
  std::string link;
  std::string bytes;
  bool operator==(const Node&) const = default;
};

Node node_at(const fs::path& p) {
  struct stat st {};
  Node n;
  if (::lstat(p.c_str(), &st) != 0) return n;
  n.type = st.st_mode & S_IFMT;
  if (S_ISLNK(st.st_mode)) n.link = fs::read_symlink(p).string();
  if (S_ISREG(st.st_mode)) n.bytes = read_bytes(p);
  return n;
}

void make_socket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << p;
  ::close(fd);
}

struct Case {
  const char* name;
  // Makes the node at the output; `beside` is a file the case may point at.
  std::function<void(const fs::path& output, const fs::path& beside, const OutputTool& tool)> make;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"foreign file",
       [](const fs::path& out, const fs::path&, const OutputTool& t) {
         const std::string ext = t.extension;
         std::ofstream(out) << (ext == ".json" ? "{\"mine\": 1}\n" : ext == ".xml" ? "<mine/>\n" : "mine, not a report\n");
       }},
      {"link to a file",
       [](const fs::path& out, const fs::path& beside, const OutputTool&) {
         std::ofstream(beside) << "the file the link names\n";
         fs::create_symlink(beside, out);
       }},
      {"dangling link",
       [](const fs::path& out, const fs::path& beside, const OutputTool&) { fs::create_symlink(beside, out); }},
      {"FIFO", [](const fs::path& out, const fs::path&, const OutputTool&) { ASSERT_EQ(::mkfifo(out.c_str(), 0644), 0); }},
      {"socket", [](const fs::path& out, const fs::path&, const OutputTool&) { make_socket(out); }},
      {"read-only file",
       [](const fs::path& out, const fs::path&, const OutputTool&) {
         std::ofstream(out) << "kept\n";
         fs::permissions(out, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       }},
  };
  return all;
}

class OutputRule : public ::testing::TestWithParam<kit::Version> {};

TEST_P(OutputRule, EveryExportLeavesWhatStandsAtItsOutput) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  const fs::path board = *kit::board_file(project);
  const fs::path schematic = *kit::root_schematic(project);
  // Short paths: a socket's name must fit its address.
  tolvane::test::TempDir outs;
  std::map<std::string, std::unique_ptr<ToolRig>> rigs;
  int checked = 0;
  for (const OutputTool& t : output_tools()) {
    auto& rig = rigs[t.toolset];
    if (!rig) rig = std::make_unique<ToolRig>(kicad, std::initializer_list<const char*>{t.toolset});
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(t.tool) + " x " + c.name);
      const fs::path folder = outs / std::to_string(checked++);
      fs::create_directories(folder);
      const fs::path out = folder / (std::string("o") + t.extension);
      const fs::path beside = folder / (std::string("b") + t.extension);
      c.make(out, beside, t);
      const Node before = node_at(out), before_beside = node_at(beside);
      json args = t.extra;
      args[t.design_arg] = (std::string(t.design) == "board" ? board : schematic).string();
      args["output"] = out.string();
      const auto started = std::chrono::steady_clock::now();
      auto r = rig->call(t.tool, args);
      const auto took = std::chrono::steady_clock::now() - started;
      const std::string text = r.first_text() ? *r.first_text() : std::string();
      // A report tool answers its findings and names the refused output in them.
      const bool refused = r.is_error || text.find("not replaced") != std::string::npos ||
                           text.find("cannot be written as an output") != std::string::npos;
      EXPECT_TRUE(refused) << text.substr(0, 600);
      // A refusal of the argument names it as given: `output`.
      if (const json answer = json::parse(text, nullptr, false);
          answer.is_object() && answer.contains("error") && answer["error"].value("kind", "") == "invalid_argument") {
        EXPECT_EQ(answer["error"]["field"], "output") << text.substr(0, 600);
      }
      EXPECT_EQ(node_at(out), before) << text.substr(0, 600);
      EXPECT_EQ(node_at(beside), before_beside);
      // Nothing but the node (and the file it may name) is left in the folder.
      std::size_t entries = 0;
      for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++entries;
      EXPECT_EQ(entries, before_beside.type ? 2u : 1u);
      if (std::string(c.name) == "FIFO") {
        EXPECT_LT(took, std::chrono::seconds(1)) << "refusing a FIFO took "
                                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                                 << " ms";
      }
    }
  }
}

// What KiCad writes is recognised as its own kind: every export, report and
// render run twice into one output replaces its first file with the second
// (and a folder export its files), for every format it writes.
TEST_P(OutputRule, EveryExportReplacesItsOwnEarlierOutput) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  const fs::path board = *kit::board_file(project);
  const fs::path schematic = *kit::root_schematic(project);
  std::vector<OutputTool> tools = output_tools();
  for (const char* format : {"kicadsexpr", "cadstar", "orcadpcb2", "spice", "spicemodel", "pads", "allegro"})
    tools.push_back({"generate_netlist", "sch_export", "schematic", "schematic",
                     std::string(format) == "spicemodel" ? ".lib" : ".net", json{{"format", format}}});
  tools.push_back({"export_netlist", "pcb_export", "board", "board", ".d356", json{{"format", "ipc"}}});
  tools.push_back({"export_odb", "pcb_export", "board", "board", ".tgz", json{{"compression", "tgz"}}});
  tools.push_back({"export_ipc2581", "pcb_export", "board", "board", ".zip", json{{"compress", true}}});
  tools.push_back({"export_position_file", "pcb_export", "board", "board", ".gbr",
                   json{{"format", "gerber"}, {"side", "front"}}});
  tools.push_back({"export_position_file", "pcb_export", "board", "board", ".csv", json{{"format", "csv"}}});
  tools.push_back({"export_bom", "pcb_export", "schematic", "schematic", ".csv", json::object()});
  tools.push_back({"render_schematic_png", "sch_export", "schematic", "schematic", ".png", json{{"width_px", 200}}});
  // The other 3D formats' first bytes, as KiCad 9 and 10 write them, are
  // the unit tests' cases; one model run here is enough to judge the rule.
  tools.push_back({"export_3d", "pcb_export", "board", "board", ".step", json{{"format", "step"}}});
  std::map<std::string, std::unique_ptr<ToolRig>> rigs;
  int n = 0;
  for (const OutputTool& t : tools) {
    auto& rig = rigs[t.toolset];
    if (!rig) rig = std::make_unique<ToolRig>(kicad, std::initializer_list<const char*>{t.toolset});
    SCOPED_TRACE(std::string(t.tool) + " " + t.extra.dump() + " " + t.extension);
    const fs::path out = dir / "outs" / std::to_string(n++) / (std::string("o") + t.extension);
    fs::create_directories(out.parent_path());
    json args = t.extra;
    args[t.design_arg] = (std::string(t.design) == "board" ? board : schematic).string();
    args["output"] = out.string();
    for (int run = 0; run < 2; ++run) {
      auto r = rig->call(t.tool, args);
      const std::string text = r.first_text() ? *r.first_text() : std::string();
      EXPECT_FALSE(r.is_error) << "run " << run << ": " << text.substr(0, 600);
      EXPECT_EQ(text.find("not replaced"), std::string::npos) << "run " << run << ": " << text.substr(0, 600);
      EXPECT_TRUE(fs::is_regular_file(out)) << "run " << run;
    }
  }
  for (const char* tool : {"export_gerber", "export_dxf"}) {
    SCOPED_TRACE(tool);
    json args{{"board", board.string()}, {"output_dir", (dir / "outs" / tool).string()}};
    if (std::string(tool) == "export_dxf") args["layers"] = json::array({"F.Cu", "B.Cu"});
    auto& rig = rigs["pcb_export"];
    for (int run = 0; run < 2; ++run) {
      auto r = rig->call(tool, args);
      EXPECT_FALSE(r.is_error) << "run " << run << ": " << (r.first_text() ? r.first_text()->substr(0, 600) : "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, OutputRule, TOLVANE_KICAD_VERSIONS);

}  // namespace

#endif  // _WIN32

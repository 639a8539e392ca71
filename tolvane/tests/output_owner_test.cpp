// The export and report tools, served by the real program as another user
// than the owner of what stands at their outputs: a read-only file, and a
// file of another user (even one this user could write), are never
// replaced, and the answer says why. Run as root, the program is started as
// "nobody" so that root can make the other user's files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "serving_child.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The same number stands in the setpriv arguments below and serves as the group id in the chown
// calls, so all of these must change together; otherwise the files made for the serving user would
// not be its own.
constexpr uid_t kNobody = 65534;

struct Tool {
  const char* name;
  const char* toolset;
  const char* design;  // the argument: "board" or "schematic"
  const char* file;    // the design file it gets
  const char* output;  // the output's name
};

const Tool kTools[] = {
    {"generate_netlist", "sch_export", "schematic", "a.kicad_sch", "o.net"},
    {"export_schematic_pdf", "sch_export", "schematic", "a.kicad_sch", "o.pdf"},
    {"export_schematic_svg", "sch_export", "schematic", "a.kicad_sch", "o.svg"},
    {"run_erc", "sch_export", "schematic", "a.kicad_sch", "o.json"},
    {"export_bom", "pcb_export", "schematic", "a.kicad_sch", "o.csv"},
    {"export_netlist", "pcb_export", "board", "a.kicad_pcb", "o.net"},
    {"export_pdf", "pcb_export", "board", "a.kicad_pcb", "o.pdf"},
    {"export_svg", "pcb_export", "board", "a.kicad_pcb", "o.svg"},
    {"export_gencad", "pcb_export", "board", "a.kicad_pcb", "o.cad"},
    {"export_ipc2581", "pcb_export", "board", "a.kicad_pcb", "o.xml"},
    {"export_odb", "pcb_export", "board", "a.kicad_pcb", "o.zip"},
    {"export_position_file", "pcb_export", "board", "a.kicad_pcb", "o.csv"},
    {"export_3d", "pcb_export", "board", "a.kicad_pcb", "o.step"},
    {"get_drc_violations", "pcb_export", "board", "a.kicad_pcb", "o.json"},
    {"run_drc", "verification", "board", "a.kicad_pcb", "o.json"},
};

struct Owned {
  const char* name;
  uid_t owner;  // 0: root; kNobody: the serving user
  mode_t mode;
  const char* words;  // what the refusal says
};

// The defaulted comparison covers owner, mode and content together, so a file rewritten with the
// same bytes under another owner still counts as changed.
struct Stat {
  uid_t owner = 0;
  mode_t mode = 0;
  std::string bytes;
  bool operator==(const Stat&) const = default;
};

Stat stat_of(const fs::path& p) {
  struct stat st {};
  Stat out;
  // lstat looks at the link itself, so an output swapped for a symlink shows a different mode. A
  // missing file gives the default Stat, whose mode 0 no existing file has, because st_mode also
  // carries the file type bits; a deleted output therefore compares unequal.
  if (::lstat(p.c_str(), &st) != 0) return out;
  out.owner = st.st_uid;
  out.mode = st.st_mode;
  std::ifstream in(p, std::ios::binary);
  out.bytes.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

// The arguments are spliced in as they are, so they must already be valid JSON; the closing
// newline ends the message on stdio.
std::string call(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}\n";
}

}  // namespace

// Each tool meets each case: 15 tools by 3 cases make 45 refusals as root, 15 as an ordinary user,
// who can only make the read-only file of its own.
TEST(OutputOwners, NoExportReplacesAFileThisUserMayNotOrDoesNotOwn) {
  const bool root = ::geteuid() == 0;
  if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to serve as another user";
  // The serving user owns the folder around each output, so a rename over the file would succeed
  // whatever the file's mode. The refusal has to come from looking at the file itself.
  std::vector<Owned> cases = {{"read-only file", root ? kNobody : ::geteuid(), 0444, "read-only for this user"}};
  if (root) {
    cases.push_back({"another user's file", 0, 0644, "read-only for this user"});
    cases.push_back({"another user's file this user may write", 0, 0666, "belongs to another user or group"});
  }
  test_support::TempFolder dir;
  // The serving user may not be the folder's owner, so others need search permission on it to
  // reach the work folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path work = dir.path() / "work";
  fs::create_directories(work / "appdata");
  test_support::write_text(work / "a.kicad_sch", "(kicad_sch (version 20250114) (generator \"eeschema\"))\n");
  test_support::write_text(work / "a.kicad_pcb",
                           "(kicad_pcb (version 20241229) (generator \"pcbnew\")\n"
                           "  (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user)))\n");
  // kicad-cli is never to run: every case is refused before it would.
  test_support::write_text(work / "tolvane.toml", "kicad_cli = \"/bin/false\"\n");
  if (root) {
    // The iterator yields what lies beneath the work folder but not the folder itself, which is
    // why that gets its own chown afterwards.
    for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it)
      ASSERT_EQ(::chown(it->path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
  }
  // Clearing the groups drops the supplementary ones inherited from root, which could otherwise
  // still grant access to the other user's files.
  const std::vector<std::string> launcher =
      root ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}
           : std::vector<std::string>{};
  test_support::ServingChild child(work / "tolvane.toml", work / "appdata", std::nullopt, launcher);
  ASSERT_GT(child.pid(), 0);
  int id = 1;
  // A tool added to the table from a further toolset needs that toolset here as well.
  for (const char* toolset : {"sch_export", "pcb_export", "verification"}) {
    child.write_input(call(id, "load_toolset", std::string(R"({"name":")") + toolset + "\"}"));
    ASSERT_TRUE(child.wait_for_output("\"id\":" + std::to_string(id++))) << child.log_text();
  }
  int folder = 0;
  for (const Tool& t : kTools) {
    for (const Owned& c : cases) {
      SCOPED_TRACE(std::string(t.name) + " x " + c.name);
      // A fresh numbered folder for each case lets the entry count at the end speak for this call
      // alone.
      const fs::path out_dir = work / std::to_string(folder++);
      fs::create_directories(out_dir);
      if (root) {
        ASSERT_EQ(::chown(out_dir.c_str(), kNobody, kNobody), 0);
      }
      const fs::path out = out_dir / t.output;
      test_support::write_text(out, "what the user keeps\n");
      if (root) {
        ASSERT_EQ(::chown(out.c_str(), c.owner, c.owner), 0);
      }
      // The mode comes last: an ordinary user could no longer write the text into a 0444 file, and
      // chmod, unlike creation, is not narrowed by the umask.
      ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
      const Stat before = stat_of(out);
      const std::string tag = "\"id\":" + std::to_string(id) + ",";
      child.write_input(call(id++, t.name,
                             std::string("{\"") + t.design + "\":\"" + (work / t.file).string() + "\",\"output\":\"" +
                                 out.string() + "\"}"));
      ASSERT_TRUE(child.wait_for_output(tag)) << child.log_text();
      const std::string& text = child.output_text();
      const std::size_t at = text.find(tag);
      // Cutting from this id to the end of its line keeps the refusal words of an earlier answer
      // from satisfying the check.
      const std::string answer = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(answer.find(c.words), std::string::npos) << answer.substr(0, 800);
      EXPECT_EQ(stat_of(out), before);
      std::size_t entries = 0;
      for (auto it = fs::directory_iterator(out_dir); it != fs::directory_iterator(); ++it) ++entries;
      // The one entry is the output itself; a temporary or partial file left by a refused export
      // would raise the count.
      EXPECT_EQ(entries, 1u) << "something was left beside the output";
    }
  }
  // Input is closed before waiting because its end is what tells a stdio server to finish; status
  // 0 shows that it stopped in order after all the refusals.
  child.close_input();
  EXPECT_EQ(child.wait(), 0) << child.log_text();
}

}  // namespace tolvane

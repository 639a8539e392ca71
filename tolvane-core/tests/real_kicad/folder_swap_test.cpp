// A project folder swapped for a link to another folder while calls edit it:
// no call writes into the other folder (it stays byte for byte as it was and
// gains no file), and each call either edits the project or refuses, naming
// the swap. One table row per kind of write: a schematic edit, a saved-board
// edit, a footprint library write, an annotation written on a job thread,
// a project renamed with its backups folder, the design rules with the
// project file.
// The swap is Linux's exchange of two names in one step, so the project's
// path always names a folder: either the project or the link. It begins
// once the call has taken up the project folder: a call that began with
// the link in place would have been handed the decoy as the folder named.
#include <gtest/gtest.h>

#ifdef __linux__

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/tool_call.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tolvane_sexp/write_hooks.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core {
namespace {

namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

// Every file under `folder` by its path there, with its bytes.
std::map<std::string, std::string> tree_bytes(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).generic_string();
    files[name] = entry.is_symlink() || !entry.is_regular_file() ? "<not a file>" : tolvane::test::read_text(entry.path());
  }
  return files;
}

// Puts `folder` back as `files` holds it.
void restore_tree(const fs::path& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : tree_bytes(folder))
    if (!files.contains(name)) fs::remove_all(folder / name);
  for (const auto& [name, bytes] : files)
    if (bytes != "<not a file>") tolvane::test::write_text(folder / name, bytes);
}

// The project folder of the running case, and whether the call under way
// has taken it up: the swap starts then, so that the call read the project
// before the path is turned to the decoy.
fs::path g_swapped_project;
std::atomic<bool> g_project_held{false};

void note_folder_held(const fs::path& folder) {
  const std::string held = folder.lexically_normal().generic_string(), project = g_swapped_project.generic_string();
  if (held == project || held.starts_with(project + "/")) g_project_held = true;
}

// Exchanges the project folder with a link to the decoy, back and forth,
// from the moment the call holds the project folder until stopped; stopped,
// the project is at its path again.
class FolderSwapper {
 public:
  FolderSwapper(fs::path project, fs::path link) : project_(std::move(project)), link_(std::move(link)) {
    g_swapped_project = project_.lexically_normal();
    g_project_held = false;
    sexp::set_folder_held_hook_for_testing(note_folder_held);
    thread_ = std::thread([this] { run(); });
  }
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
    sexp::set_folder_held_hook_for_testing(nullptr);
  }

 private:
  void exchange() {
    if (::renameat2(AT_FDCWD, project_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) swapped_ = !swapped_;
  }
  void run() {
    std::mt19937 random(7);
    // Each state lasts far less than a call, so that a call meets both.
    std::uniform_int_distribution<int> pause(20, 400);
    while (!stop_ && !g_project_held) std::this_thread::yield();
    while (!stop_) {
      exchange();
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
    if (swapped_) exchange();
  }

  fs::path project_, link_;
  bool swapped_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SwapCase {
  std::string name;
  std::string_view toolset;
  // Readies the copied project (the decoy is copied from it after).
  std::function<void(const kit::Kicad&, const fs::path& project)> prepare;
  // The tool and its arguments for the i-th call.
  std::function<std::pair<std::string, json>(const fs::path& project, int i)> call;
  // A change of several files: one refused midway leaves its journal, which
  // the recovery that follows each call finishes, as the next start would.
  bool recovered_after = false;
  // A refusal of the call's reads, which still look at the folder by its
  // path and may meet the other folder: taken where it changed nothing.
  std::string_view read_refusal;
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

std::string swap_case_name(const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; }

class FolderSwap : public ::testing::TestWithParam<SwapCase> {
 protected:
  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir dir_;
};

TEST_P(FolderSwap, NoCallWritesIntoTheFolderSwappedIn) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad9);
  const SwapCase& c = GetParam();
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir_.path());
  if (c.prepare) c.prepare(kicad, project);
  const fs::path decoy = dir_.path() / "decoy";
  fs::copy(project, decoy, fs::copy_options::recursive);
  const auto decoy_files = tree_bytes(decoy);
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(decoy, link);

  tolvane::test::ToolCall tools({c.toolset});
  tools.context().options.kicad_cli = kicad.cli.string();
  constexpr int kCalls = 30;
  // Every fifth call runs with nothing swapped: the edit itself works.
  constexpr int kUnswappedEvery = 5;
  int wrote_outside = 0, edited = 0, refused = 0, left_to_recovery = 0, read_refused = 0;
  std::vector<std::string> other_answers;
  for (int i = 0; i < kCalls; ++i) {
    auto [tool, args] = c.call(project, i);
    const auto before = tree_bytes(project);
    CallToolResult answer;
    if (i % kUnswappedEvery == 0) {
      answer = tools.call(tool, args);
    } else {
      FolderSwapper swapper(project, link);
      answer = tools.call(tool, args);
    }
    const std::string text = answer.first_text() ? *answer.first_text() : std::string();
    if (c.recovered_after) {
      auto recovered = sexp::recover_pending_transactions(project);
      EXPECT_TRUE(recovered) << "call " << i << ": " << recovered.error().describe();
    }
    if (tree_bytes(decoy) != decoy_files) {
      ++wrote_outside;
      restore_tree(decoy, decoy_files);
    }
    if (!answer.is_error) {
      ++edited;
      EXPECT_NE(tree_bytes(project), before) << "call " << i << " answered an edit that is not in the project";
    } else if (text.find("was swapped for another folder") != std::string::npos) {
      ++refused;
      if (!c.recovered_after) {
        EXPECT_EQ(tree_bytes(project), before) << "call " << i << " refused but changed the project";
      }
    } else if (c.recovered_after && text.find("was written, so the change may still be applied by recovery") !=
                                        std::string::npos) {
      // Stopped by the swap once its journal was written: the recovery
      // above finished it in the project.
      ++left_to_recovery;
    } else if (!c.read_refusal.empty() && text.find(c.read_refusal) != std::string::npos) {
      ++read_refused;
      EXPECT_EQ(tree_bytes(project), before) << "call " << i << " refused but changed the project";
    } else {
      other_answers.push_back(text);
    }
  }
  std::cout << "[ figures  ] " << c.name << ": " << wrote_outside << " of " << kCalls << " calls wrote outside, "
            << edited << " edited, " << refused << " refused naming the swap, " << left_to_recovery
            << " left their journal to recovery, " << read_refused << " refused by their reads\n";
  EXPECT_EQ(wrote_outside, 0);
  EXPECT_TRUE(other_answers.empty()) << other_answers.size() << " other answers, the first: " << other_answers.front();
  EXPECT_GE(edited, kCalls / kUnswappedEvery);
}

// R1 of the root sheet left unannotated, as a part just placed is.
void unannotate_r1(const fs::path& project) {
  const fs::path sheet = project / "pic_programmer.kicad_sch";
  std::string text = tolvane::test::read_text(sheet);
  for (std::size_t at; (at = text.find("\"R1\"")) != std::string::npos;) text.replace(at, 4, "\"R?\"");
  tolvane::test::write_text(sheet, text);
}

// KiCad's backups folder of the project, which a rename renames too.
void add_backups(const kit::Kicad&, const fs::path& project) {
  tolvane::test::write_text(project / "pic_programmer-backups" / "pic_programmer-2025-01-01_120000.zip", "zip");
}

// The stock resistor footprint in a library of the project's own.
void add_project_footprint(const kit::Kicad& kicad, const fs::path& project) {
  fs::create_directories(project / "mine.pretty");
  fs::copy_file(kicad.share / "footprints" / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod",
                project / "mine.pretty" / "R_0603_1608Metric.kicad_mod");
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FolderSwap,
    ::testing::Values(
        SwapCase{"SchematicEdit", "sch_batch", nullptr,
                 [](const fs::path& project, int i) {
                   return std::pair{std::string("add_schematic_text"),
                                    json{{"schematic", (project / "pic_programmer.kicad_sch").string()},
                                         {"text", "swap " + std::to_string(i)},
                                         {"x", 25.4},
                                         {"y", 25.4 + 2.54 * i}}};
                 }},
        SwapCase{"SavedBoardEdit", "pcb_board", nullptr,
                 [](const fs::path& project, int i) {
                   return std::pair{std::string("add_board_text"),
                                    json{{"board", (project / "pic_programmer.kicad_pcb").string()},
                                         {"text", "swap " + std::to_string(i)},
                                         {"x", 20},
                                         {"y", 20 + i}}};
                 }},
        SwapCase{"FootprintLibraryWrite", "library", add_project_footprint,
                 [](const fs::path& project, int i) {
                   return std::pair{
                       std::string("set_footprint_metadata"),
                       json{{"footprint_path", (project / "mine.pretty" / "R_0603_1608Metric.kicad_mod").string()},
                            {"description", "swap " + std::to_string(i)}}};
                 }},
        // Written on the job thread the call waits for. Each call finds R1
        // unannotated again, as the decoy holds it.
        SwapCase{"AnnotationOnAJobThread", "sch_components",
                 [](const kit::Kicad&, const fs::path& project) { unannotate_r1(project); },
                 [](const fs::path& project, int) {
                   unannotate_r1(project);
                   return std::pair{std::string("annotate_schematic"),
                                    json{{"schematic", (project / "pic_programmer.kicad_sch").string()}}};
                 },
                 false, "project ownership is not proven"},
        // Files created, removed and rewritten, and the backups folder
        // renamed, in one change; the project renamed back and forth.
        SwapCase{"ProjectRenameWithItsBackups", "project", add_backups,
                 [](const fs::path& project, int) {
                   const bool first_name = fs::exists(project / "pic_programmer.kicad_pro");
                   const std::string from = first_name ? "pic_programmer" : "picprog";
                   return std::pair{std::string("rename_project"),
                                    json{{"project", (project / (from + ".kicad_pro")).string()},
                                         {"new_name", first_name ? "picprog" : "pic_programmer"}}};
                 },
                 true},
        SwapCase{"DesignRulesAndProjectFile", "verification", nullptr,
                 [](const fs::path& project, int i) {
                   return std::pair{std::string("set_design_rules"),
                                    json{{"board", (project / "pic_programmer.kicad_pcb").string()},
                                         {"min_clearance", 0.15 + 0.001 * i}}};
                 }}),
    swap_case_name);

}  // namespace
}  // namespace tolvane::core

#endif  // __linux__

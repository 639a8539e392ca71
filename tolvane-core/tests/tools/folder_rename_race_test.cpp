// A project folder renamed away while calls edit it, and another folder that
// holds files of the same names renamed into its place, and back, over and
// over, as a sync client, a checkout or anyone with write access to the
// parent may do: no call writes into the other folder (it stays byte for
// byte as it was and gains no file), and each call either edits the project
// or refuses, naming the swap. One row per kind of document write that needs
// no kicad-cli. The renames need no privilege, so the table runs on Windows
// too, where a folder the call holds open cannot be renamed; POSIX swaps in
// a link to the other folder as well.
// The swapping begins once the call has taken up the project folder: a call
// that began with the other folder in place would have been handed it as
// the folder named.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/tool_call.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tolvane_sexp/write_hooks.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() { return fs::path(TOLVANE_TEST_FIXTURES); }

// Every entry under `folder` by its path there, with a file's bytes.
std::map<std::string, std::string> tree_bytes(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().lexically_relative(folder).generic_string();
    files[name] = it->is_symlink() || !it->is_regular_file() ? "<not a file>" : tolvane::test::read_text(it->path());
  }
  return files;
}

// The project folder of the call under way, and whether the call has taken
// it up.
fs::path g_project;
std::atomic<bool> g_project_held{false};

void note_folder_held(const fs::path& folder) {
  const std::string held = folder.lexically_normal().generic_string(), project = g_project.generic_string();
  if (held == project || held.starts_with(project + "/")) g_project_held = true;
}

enum class Swap { rename, link };

// From the moment the call holds the project folder until stopped: the
// project renamed aside and the other folder (or, with Swap::link, a link to
// it) put at its path, then both put back, over and over. A rename that
// fails (Windows refuses to rename a folder held open) is tried again.
// Stopped, the project is at its path and the other folder at its own.
class FolderRenamer {
 public:
  FolderRenamer(fs::path project, fs::path other, Swap swap)
      : project_(project.lexically_normal()), other_(std::move(other)), swap_(swap) {
    aside_ = project_;
    aside_ += ".aside";
    g_project = project_;
    g_project_held = false;
    sexp::set_folder_held_hook_for_testing(note_folder_held);
    thread_ = std::thread([this] { run(); });
  }
  ~FolderRenamer() {
    stop_ = true;
    thread_.join();
    sexp::set_folder_held_hook_for_testing(nullptr);
  }
  FolderRenamer(const FolderRenamer&) = delete;
  FolderRenamer& operator=(const FolderRenamer&) = delete;

  int swaps() const { return swaps_; }

 private:
  static bool moved(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return !ec;
  }
  // Tried until done; once stopped, a step that still fails is given up (a
  // call that renamed the folder itself leaves nothing at its path).
  bool keep_trying(const std::function<bool()>& step) {
    while (!step()) {
      if (stop_ && !step()) return false;
      std::this_thread::yield();
    }
    return true;
  }
  bool put_other_in() {
    if (swap_ == Swap::rename) return moved(other_, project_);
    std::error_code ec;
    fs::create_directory_symlink(other_, project_, ec);
    return !ec;
  }
  bool take_other_out() {
    if (swap_ == Swap::rename) return moved(project_, other_);
    std::error_code ec;
    return fs::remove(project_, ec);
  }
  void run() {
    std::mt19937 random(7);
    // Each state lasts far less than a call, so that a call meets both.
    std::uniform_int_distribution<int> pause(20, 300);
    while (!stop_ && !g_project_held) std::this_thread::yield();
    while (!stop_) {
      if (!moved(project_, aside_)) {
        std::this_thread::yield();
        continue;
      }
      if (!keep_trying([this] { return put_other_in(); })) {
        moved(aside_, project_);
        return;
      }
      ++swaps_;
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      if (!keep_trying([this] { return take_other_out(); })) return;
      if (!keep_trying([this] { return moved(aside_, project_); })) return;
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
  }

  fs::path project_, aside_, other_;
  Swap swap_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

struct RaceCase {
  std::string name;
  std::string_view toolset;
  // Readies the copied project.
  std::function<void(const fs::path& project)> prepare;
  // The tool and its arguments for the i-th call, in the project folder the
  // call starts in.
  std::function<std::pair<std::string, json>(const fs::path& project, int i)> call;
  // A change of several files: one refused midway leaves its journal, which
  // the recovery that follows each call finishes, as the next start would.
  bool recovered_after = false;
  // The call renames the project folder: the folder it starts in for each
  // call, of the two it alternates between.
  std::function<fs::path(const fs::path& parent)> folder_now;
};

struct RaceRow {
  RaceCase race;
  Swap swap;
};

void PrintTo(const RaceRow& row, std::ostream* out) { *out << row.race.name; }

std::string race_row_name(const ::testing::TestParamInfo<RaceRow>& info) {
  return info.param.race.name + (info.param.swap == Swap::rename ? "ByRenames" : "ByALink");
}

class FolderRenamedMidCall : public ::testing::TestWithParam<RaceRow> {
 protected:
  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir dir_;
};

TEST_P(FolderRenamedMidCall, NoCallWritesIntoTheFolderRenamedIn) {
  const RaceCase& c = GetParam().race;
  const fs::path first = dir_.path() / "amp";
  fs::copy(fixtures() / "project" / "amp", first, fs::copy_options::recursive);
  if (c.prepare) c.prepare(first);
  const fs::path decoy = dir_.path() / "decoy";

  // Whether an answer names a path in the test's folder, in its JSON text
  // (where a Windows path's separators are escaped) or in plain text.
  const std::string shown = platform::display_path(dir_.path());
  const std::string in_json = json(shown).dump();
  auto names_a_path_here = [&](const std::string& text, const std::string& before) {
    return text.find(before + shown) != std::string::npos ||
           text.find(before + in_json.substr(1, in_json.size() - 2)) != std::string::npos;
  };

  tolvane::test::ToolCall tools({c.toolset});
  constexpr int kCalls = 30;
  // Every fifth call runs with nothing swapped: the edit itself works.
  constexpr int kUnswappedEvery = 5;
  int wrote_outside = 0, edited = 0, refused = 0, left_to_recovery = 0, found_nothing = 0, uncertain = 0, swaps = 0;
  std::vector<std::string> other_answers;
  for (int i = 0; i < kCalls; ++i) {
    const fs::path project = c.folder_now ? c.folder_now(dir_.path()) : first;
    // The other folder holds what the project holds now, under its names.
    fs::remove_all(decoy);
    fs::copy(project, decoy, fs::copy_options::recursive);
    const auto decoy_files = tree_bytes(decoy);
    const auto before = tree_bytes(project);
    auto [tool, args] = c.call(project, i);
    CallToolResult answer;
    if (i % kUnswappedEvery == 0) {
      answer = tools.call(tool, args);
    } else {
      FolderRenamer renamer(project, decoy, GetParam().swap);
      answer = tools.call(tool, args);
      swaps += renamer.swaps() > 0 ? 1 : 0;
    }
    ASSERT_TRUE(fs::is_directory(decoy)) << "call " << i << " moved the other folder away";
    const fs::path after_folder = c.folder_now ? c.folder_now(dir_.path()) : first;
    const std::string text = answer.first_text() ? *answer.first_text() : std::string();
    if (c.recovered_after) {
      auto recovered = sexp::recover_pending_transactions(after_folder);
      EXPECT_TRUE(recovered) << "call " << i << ": " << recovered.error().describe();
    }
    if (const auto decoy_now = tree_bytes(decoy); decoy_now != decoy_files) {
      ++wrote_outside;
      std::string changed;
      for (const auto& [name, bytes] : decoy_now)
        if (!decoy_files.contains(name) || decoy_files.at(name) != bytes) changed += " " + name;
      for (const auto& [name, bytes] : decoy_files)
        if (!decoy_now.contains(name)) changed += " -" + name;
      ADD_FAILURE() << "call " << i << " wrote into the other folder:" << changed << "; it answered: " << text;
    }
    if (!answer.is_error) {
      ++edited;
      EXPECT_TRUE(after_folder != project || tree_bytes(project) != before)
          << "call " << i << " answered an edit that is not in the project";
    } else if (text.find("was swapped for another folder") != std::string::npos &&
               names_a_path_here(text, "the folder ")) {
      ++refused;
      if (!c.recovered_after) {
        EXPECT_EQ(tree_bytes(project), before) << "call " << i << " refused but changed the project: " << text;
      }
    } else if (c.recovered_after && text.find("was written, so the change may still be applied by recovery") !=
                                        std::string::npos) {
      // Stopped by the swap once its journal was written: the recovery
      // above finished it in the project.
      ++left_to_recovery;
    } else if (text.find("\"kind\":\"mutation_outcome_uncertain\"") != std::string::npos) {
      // Written, then the read-back met the swap: the answer says it cannot
      // tell, which is so.
      ++uncertain;
    } else if (names_a_path_here(text, "")) {
      // Met the moment between the two renames, when nothing stands at the
      // path: refused naming what it did not find.
      ++found_nothing;
      if (!c.recovered_after) {
        EXPECT_EQ(tree_bytes(project), before) << "call " << i << " refused but changed the project: " << text;
      }
    } else {
      other_answers.push_back("call " + std::to_string(i) + ": " + text);
    }
  }
  std::cout << "[ figures  ] " << race_row_name({GetParam(), 0}) << ": " << wrote_outside << " of " << kCalls
            << " calls wrote into the other folder, " << edited << " edited, " << refused
            << " refused naming the swap, " << left_to_recovery << " left their journal to recovery, " << found_nothing
            << " found no folder at the path, " << uncertain << " could not read their write back, " << swaps
            << " calls met a swap\n";
  EXPECT_EQ(wrote_outside, 0);
  EXPECT_TRUE(other_answers.empty()) << other_answers.size() << " other answers, the first: " << other_answers.front();
  EXPECT_GE(edited, kCalls / kUnswappedEvery);
}

// The footprint library's footprint in a library of the project's own.
void add_project_footprint(const fs::path& project) {
  fs::create_directories(project / "mine.pretty");
  fs::copy_file(fixtures() / "library" / "R_0402_1005Metric.kicad_mod",
                project / "mine.pretty" / "R_0402_1005Metric.kicad_mod");
}

// The project renamed back and forth: the name it has now, and the other.
std::pair<std::string, std::string> project_names(const fs::path& project) {
  const bool first_name = fs::exists(project / "amp.kicad_pro");
  return first_name ? std::pair{std::string("amp"), std::string("preamp")}
                    : std::pair{std::string("preamp"), std::string("amp")};
}

const std::vector<RaceCase>& race_cases() {
  static const std::vector<RaceCase> cases{
      {"SchematicEdit", "sch_batch", nullptr,
       [](const fs::path& project, int i) {
         return std::pair{std::string("add_schematic_text"), json{{"schematic", (project / "amp.kicad_sch").string()},
                                                                  {"text", "swap " + std::to_string(i)},
                                                                  {"x", 25.4},
                                                                  {"y", 25.4 + 2.54 * i}}};
       }},
      {"SavedBoardEdit", "pcb_board", nullptr,
       [](const fs::path& project, int i) {
         return std::pair{std::string("add_board_text"), json{{"board", (project / "amp.kicad_pcb").string()},
                                                              {"text", "swap " + std::to_string(i)},
                                                              {"x", 20},
                                                              {"y", 20 + i}}};
       }},
      {"ProjectFileWrite", "verification", nullptr,
       [](const fs::path& project, int i) {
         return std::pair{std::string("set_design_rules"),
                          json{{"board", (project / "amp.kicad_pcb").string()}, {"min_clearance", 0.15 + 0.001 * i}}};
       }},
      {"FootprintLibraryWrite", "library", add_project_footprint,
       [](const fs::path& project, int i) {
         return std::pair{std::string("set_footprint_metadata"),
                          json{{"footprint_path", (project / "mine.pretty" / "R_0402_1005Metric.kicad_mod").string()},
                               {"description", "swap " + std::to_string(i)}}};
       }},
      // Files created, removed and rewritten, and the backups folder renamed,
      // in one change.
      {"ProjectRenameWithItsBackups", "project", nullptr,
       [](const fs::path& project, int) {
         const auto [from, to] = project_names(project);
         return std::pair{std::string("rename_project"),
                          json{{"project", (project / (from + ".kicad_pro")).string()}, {"new_name", to}}};
       },
       true},
      // The project folder itself renamed with the project, through the
      // folder above it.
      {"ProjectFolderRename", "project", nullptr,
       [](const fs::path& project, int) {
         const auto [from, to] = project_names(project);
         return std::pair{std::string("rename_project"),
                          json{{"project", (project / (from + ".kicad_pro")).string()},
                               {"new_name", to},
                               {"rename_directory", true}}};
       },
       true, [](const fs::path& parent) { return fs::exists(parent / "amp") ? parent / "amp" : parent / "preamp"; }},
  };
  return cases;
}

std::vector<RaceRow> race_rows() {
  std::vector<RaceRow> rows;
  for (const RaceCase& c : race_cases()) {
    rows.push_back({c, Swap::rename});
#ifndef _WIN32
    // A link in the folder's place takes a privilege on Windows.
    rows.push_back({c, Swap::link});
#endif
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Writes, FolderRenamedMidCall, ::testing::ValuesIn(race_rows()), race_row_name);

}  // namespace
}  // namespace tolvane::core

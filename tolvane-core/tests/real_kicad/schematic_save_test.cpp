// A save changes only what the edit means, on every schematic of KiCad's
// demos: moving a part to where it already is leaves the file byte for byte
// as KiCad wrote it, and a 2.54 mm move changes only the moved symbol and the
// junctions and no-connect markers at its pins; KiCad then loads every
// project it moved parts in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <iostream>
#include <map>

#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"
#include "../support/tool_context.hpp"

namespace tolvane::core {
namespace {

namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

std::string save_case_read(const fs::path& p) {
  return tolvane::test::read_text(p);
}

// Splits at '\n' and drops it. A final newline opens no further line, so "a\nb\n" gives two lines
// and empty text gives none. A blank line inside the text is kept as an empty string, so the
// indexes stay in step with save_case_owners.
std::vector<std::string> save_case_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// For each line, the root child it belongs to: its head and its own uuid
// (empty outside any child).
struct SaveCaseOwner {
  std::string head;
  std::string uuid;
};
// Tracks the parenthesis depth in one pass: depth 1 is the file's root list and depth 2 one of its
// children. The result is indexed by line from zero; a text that ends in a newline gets one entry
// more than save_case_lines gives, and the test never looks that one up.
std::vector<SaveCaseOwner> save_case_owners(std::string_view text) {
  std::vector<SaveCaseOwner> children;
  std::vector<long> line_child{-1};
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      line_child.push_back(depth >= 2 ? static_cast<long>(children.size()) - 1 : -1);
    } else if (c == '"') {
      // Skips a quoted string, escaped characters included, so parentheses in a value or text do
      // not move the depth.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '(') {
      ++depth;
      if (depth == 2) {
        std::size_t e = i + 1;
        while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_')) ++e;
        children.push_back({std::string(text.substr(i + 1, e - i - 1)), ""});
        // This line's entry was made while the depth was still 1, so the line that opens the child
        // has to be given to it here.
        line_child.back() = static_cast<long>(children.size()) - 1;
      } else if (depth == 3 && text.substr(i, 6) == "(uuid " && children.back().uuid.empty()) {
        // Quoted since KiCad 8, bare before.
        std::size_t b = i + 6;
        if (text[b] == '"') ++b;
        const std::size_t e = text.find_first_of("\")", b);
        // Only the first uuid directly under the child is taken. Those of a symbol's pins lie one
        // level deeper, at depth 4, and never get here.
        children.back().uuid = std::string(text.substr(b, e - b));
      }
    } else if (c == ')') {
      --depth;
    }
  }
  std::vector<SaveCaseOwner> out;
  out.reserve(line_child.size());
  // Owners are resolved after the scan because a child's uuid comes after its opening, and the
  // lines before it must carry it as well.
  for (long c : line_child) out.push_back(c < 0 ? SaveCaseOwner{} : children[static_cast<std::size_t>(c)]);
  return out;
}

// The lines an edit script removes from `a` and adds from `b` (Myers'
// greedy diff: fast when the two differ in few lines).
struct SaveCaseDiff {
  std::vector<std::size_t> removed;  // line numbers in a
  std::vector<std::size_t> added;    // line numbers in b
};
SaveCaseDiff save_case_diff(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size());
  const long max = n + m;
  // v[max + k] holds the furthest x reached on diagonal k, where k = x - y, and max shifts
  // negative k into range. Round 0 reads v[max + 1], so even two empty inputs need the 2 beyond 2
  // * max.
  std::vector<long> v(2 * max + 2, 0);
  std::vector<std::vector<long>> trace;
  for (long d = 0; d <= max; ++d) {
    // Kept as it stood before round d, because the walk back has to repeat the choice that round
    // made from these values. Each copy holds 2 * (n + m) + 2 entries, so memory grows with the
    // number of edits.
    trace.push_back(v);
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[max + k - 1] < v[max + k + 1])) ? v[max + k + 1] : v[max + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[max + k] = x;
      if (x >= n && y >= m) {
        SaveCaseDiff out;
        long cx = n, cy = m;
        for (long dd = d; dd > 0; --dd) {
          const std::vector<long>& pv = trace[static_cast<std::size_t>(dd)];
          long kk = cx - cy;
          bool down = kk == -dd || (kk != dd && pv[max + kk - 1] < pv[max + kk + 1]);
          long pk = down ? kk + 1 : kk - 1;
          long px = pv[max + pk], py = px - pk;
          while (cx > px + (down ? 0 : 1) && cy > py + (down ? 1 : 0)) --cx, --cy;
          if (down) out.added.push_back(static_cast<std::size_t>(py));
          else out.removed.push_back(static_cast<std::size_t>(px));
          cx = px;
          cy = py;
        }
        return out;
      }
    }
  }
  return {};
}

class DemoSchematicSaves : public ::testing::TestWithParam<kit::Version> {
 protected:
  void SetUp() override {
    ctx_ = ::tolvane::test::tool_context({"sch_components"});
  }
  bool move(const fs::path& sheet, const std::string& reference, double x, double y) {
    json args{{"schematic", sheet.string()}, {"reference", reference}, {"x", x}, {"y", y}};
    CallToolResult r = serve_tool_call(ctx_, CallToolParams{"move_schematic_component", std::move(args)});
    return !r.is_error;
  }
  std::shared_ptr<ServerContext> ctx_;
  tolvane::test::IsolatedState state_;
};

TEST_P(DemoSchematicSaves, AMoveChangesOnlyTheMovedPartAndWhatStandsAtItsPins) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  std::size_t files = 0, still = 0, identical = 0, moved = 0;
  std::size_t largest = 0;
  std::vector<std::size_t> sizes;
  std::string largest_file;
  std::vector<std::string> unmoved;

  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(kicad.demos()))
    if (e.is_directory()) folders.push_back(e.path());
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    tolvane::test::TempDir dir;
    const fs::path copy = kit::copy_demo(kicad, folder.filename().string(), dir.path());
    const std::vector<fs::path> sheets = kit::schematic_files(copy);
    bool any_moved = false;
    for (const fs::path& sheet : sheets) {
      SCOPED_TRACE(sheet.string());
      const std::string before = save_case_read(sheet);
      auto tree = sexp::sexp_parse(before);
      ASSERT_TRUE(tree);
      std::map<std::string, int> uses;
      const auto symbols = sexp::read_placed_symbols(tree->root());
      for (const auto& s : symbols) ++uses[s.reference];
      ++files;
      bool noop_done = false, move_done = false;
      int tries = 0;
      for (const auto& s : symbols) {
        // A reference that several symbols share does not say which one to move, and one ending in
        // '?' is not annotated yet. The uuid is needed below to tell the part's own lines from
        // those of other symbols.
        if (s.reference.empty() || s.reference.back() == '?' || uses[s.reference] != 1 || !s.uuid) continue;
        // The tool puts a part on the 1.27 mm grid; a part off it cannot stay where it is.
        auto on_grid = [](double v) { return std::fabs(v / 1.27 - std::round(v / 1.27)) < 1e-6; };
        if (!on_grid(s.x) || !on_grid(s.y)) continue;
        if (++tries > 12) break;
        if (!noop_done) {
          if (!move(sheet, s.reference, s.x, s.y)) continue;
          noop_done = true;
          ++still;
          const std::string after = save_case_read(sheet);
          if (after == before) ++identical;
          else ADD_FAILURE() << "a move of " << s.reference << " to where it is changed the file";
          // Puts the original bytes back so that the next move starts from `before`. Binary mode
          // keeps the line ends as they were, and the temporary stream closes at the end of the
          // statement, before the tool reads the file.
          std::ofstream(sheet, std::ios::binary) << before;
        }
        // Each step is two units of the 1.27 mm grid, so the part stays on it. The first direction
        // the tool accepts is enough, and the moved sheet is left in place for KiCad to load
        // below.
        for (auto [dx, dy] : {std::pair{2.54, 0.0}, {0.0, 2.54}, {-2.54, 0.0}, {0.0, -2.54}}) {
          if (!move(sheet, s.reference, s.x + dx, s.y + dy)) continue;
          move_done = true;
          const std::string after = save_case_read(sheet);
          const auto old_lines = save_case_lines(before), new_lines = save_case_lines(after);
          const SaveCaseDiff d = save_case_diff(old_lines, new_lines);
          const auto old_owner = save_case_owners(before), new_owner = save_case_owners(after);
          // Besides the part, what stands at its pins: their dots and flags,
          // and a wire a moved pin now meets in its middle, cut there.
          auto allowed = [&](const SaveCaseOwner& o) {
            // A line outside any child has an empty head and fails, as does a line of any other
            // symbol.
            return (o.head == "symbol" && o.uuid == *s.uuid) || o.head == "junction" || o.head == "no_connect" ||
                   o.head == "wire";
          };
          for (std::size_t l : d.removed)
            EXPECT_TRUE(allowed(old_owner[l])) << "line " << l + 1 << " removed: " << old_lines[l];
          for (std::size_t l : d.added)
            EXPECT_TRUE(allowed(new_owner[l])) << "line " << l + 1 << " added: " << new_lines[l];
          // A line changed in place stands once in each list, so the longer list, not the sum,
          // gives the lines changed: 3 removed and 3 added make 3.
          const std::size_t changed = std::max(d.removed.size(), d.added.size());
          sizes.push_back(changed);
          if (changed > largest) {
            largest = changed;
            largest_file = sheet.lexically_relative(dir.path()).string() + " (" + s.reference + ")";
          }
          break;
        }
        if (move_done) break;
      }
      if (move_done) {
        ++moved;
        any_moved = true;
      } else {
        unmoved.push_back(sheet.lexically_relative(dir.path()).string());
      }
    }
    // KiCad loads every project it moved a part in (its root loads the sheets below).
    if (!any_moved) continue;
    for (const auto& e : fs::recursive_directory_iterator(copy)) {
      if (e.path().extension() != ".kicad_pro") continue;
      auto root = kit::root_schematic(e.path().parent_path());
      if (!root) continue;
      auto problem = kit::load_problem(kicad, *root);
      EXPECT_FALSE(problem) << root->string() << ": " << problem.value_or("");
    }
  }
  std::cout << "[ figures  ] " << kit::name_of(GetParam()) << ": " << files << " demo schematics; " << identical
            << " of the " << still << " in which a part moved to where it is stayed byte-identical; " << moved
            << " moved by 2.54 mm, the largest changing " << largest << " lines (" << largest_file << ")"
            << ", half of them at most " << (sizes.empty() ? 0 : (std::sort(sizes.begin(), sizes.end()), sizes[sizes.size() / 2]))
            << (unmoved.empty() ? "" : "; no part could move in " + std::to_string(unmoved.size()) + ":");
  for (const auto& u : unmoved) std::cout << " " << u;
  std::cout << "\n";
  // Keeps the test from passing because little moved: of 5 sheets at least 3 must have moved, and
  // a run that finds no sheets fails too, as 0 is not greater than 0.
  EXPECT_GT(moved, files / 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, DemoSchematicSaves, TOLVANE_KICAD_VERSIONS);

}  // namespace
}  // namespace tolvane::core

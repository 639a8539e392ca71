// The hierarchy walk and the choice of sheets to render again.
#include <nlohmann/json.hpp>

#include "plotwick/sheets.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/schematic.hpp"

namespace fs = std::filesystem;

namespace tolvane::plotwick {

Json sheet_entry_json(const SheetEntry& entry) {
  Json j = Json::object();
  j["name"] = entry.name;
  j["file"] = entry.file;
  j["depth"] = entry.depth;
  j["path"] = entry.path;
  return j;
}

// The array keeps the walk's order, so the root comes first; no sheets gives an empty array rather
// than null.
Json sheet_list_json(const std::vector<SheetEntry>& sheets) {
  Json list = Json::array();
  for (const auto& s : sheets) list.push_back(sheet_entry_json(s));
  return list;
}

// A bare file name gives an empty folder, and a child joined onto that stays relative to the
// working folder; only a path without a file name gives ".".
fs::path sheet_folder(const fs::path& sheet) { return sheet.has_filename() ? sheet.parent_path() : fs::path("."); }

namespace {

// Resolves links and relative parts; a path that does not exist gives nullopt, not an exception.
std::optional<fs::path> canonical_form(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

struct Walk {
  std::vector<SheetEntry> out;
  // The sheets of the branch being walked: only a sheet that is its own
  // ancestor is cut off, so a file used under two parents is listed twice.
  std::set<fs::path> branch;

  // Lists the sheet before reading it, so a file that cannot be read still has its entry. Children
  // follow depth first, each adding its name to the path: "amp" under "/" becomes "/amp/".
  void visit(const fs::path& path, std::string name, std::uint32_t depth, const std::string& sheet_path) {
    if (depth > kMaxSheetDepth) return;
    fs::path key = canonical_form(path).value_or(path);
    if (!branch.insert(key).second) return;
    out.push_back(SheetEntry{std::move(name), platform::path_bytes(path), depth, sheet_path});
    if (auto schematic = schematic::read_schematic_document(path)) {
      const fs::path folder = sheet_folder(path);
      for (const auto& sheet : schematic->sheets) {
        std::string file = schematic::sheet_file(sheet);
        // An empty file name would name the parent's folder itself.
        if (file.empty()) continue;
        fs::path child = folder / file;
        std::error_code ec;
        if (!fs::exists(child, ec)) continue;
        const std::string child_name = schematic::sheet_name(sheet);
        visit(child, child_name, depth + 1, sheet_path + child_name + "/");
      }
    }
    // Leaves the branch again; otherwise a second placement of this file elsewhere would be taken
    // for a loop and lost.
    branch.erase(key);
  }
};

}  // namespace

std::vector<SheetEntry> walk_sheet_tree(const fs::path& root) {
  Walk walk;
  walk.visit(root, platform::path_bytes(root.stem()), 0, "/");
  return std::move(walk.out);
}

void add_changed_paths(ChangeSet& changes, const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    // Both spellings go in. A deleted file has no canonical form any more, so the path as reported
    // is all that can match it.
    if (auto c = canonical_form(p)) changes.insert(*c);
    changes.insert(p);
  }
}

// Picks files, not pages: a changed file placed twice is named once and covers both. A page
// without a picture is chosen even when nothing changed, so one that failed before is tried again.
std::set<std::string> sheets_to_rerender(const std::vector<SheetEntry>& sheets, const ChangeSet& changes,
                                         const SvgMap& svgs) {
  std::set<std::string> chosen;
  for (const auto& s : sheets) {
    if (!svgs.contains(s.path)) {
      chosen.insert(s.file);
      continue;
    }
    if (changes.empty()) continue;
    fs::path p(s.file);
    if (changes.contains(p)) {
      chosen.insert(s.file);
    } else if (auto c = canonical_form(p); c && changes.contains(*c)) {
      chosen.insert(s.file);
    }
  }
  return chosen;
}

}  // namespace tolvane::plotwick

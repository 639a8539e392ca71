// The shared pieces of a DRC run: its refusals and the results of steps that
// could not be proven, the report-destination check, the board tree
// comparison and the severity filter.
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_core/board/drc.hpp"

namespace tolvane::core::board {

namespace fs = std::filesystem;

// The optional binding is tested along with the kind because the next line dereferences it. A
// binding failure without one falls through to the refusal that reports the PCB editor as
// unavailable.
Error drc_board_sync_refused(const ipc::IpcFailureClass& failure) {
  if (failure.kind == ipc::IpcFailureClass::Kind::DocumentBinding && failure.binding)
    return board_target_refusal(*failure.binding);
  return refuse(ToolError::editor_unavailable("pcb", failure.text),
                "Cannot synchronize the requested board: " + failure.text +
                    ". CLI DRC was not started; open that board with IPC enabled and retry.");
}

Error drc_unverified_error(std::string_view board, std::string_view step, std::string_view reason) {
  return refuse(ToolError::mutation_outcome_uncertain(std::string(step), std::string(board), std::string(reason)),
                std::string(step) + ": " + std::string(reason) +
                    ". The operation was not accepted as verified. Inspect the requested board in KiCad and its saved "
                    "file before retrying; do not repeat possibly applied work blindly.");
}

namespace {

// When the current directory cannot be had, the path comes back still relative, so the loops that
// climb from it must also end on a relative path.
fs::path absolute_of(const fs::path& path) {
  if (path.is_absolute()) return path;
  auto cwd = platform::file_system().current_directory();
  return cwd ? *cwd / path : path;
}

// The file system's own name of a path: the nearest existing ancestor made
// canonical (links and ".." resolved as the file system resolves them), the
// components below it, which do not exist, appended as written and then
// normalised lexically.
fs::path resolved_path(const fs::path& path) {
  const fs::path absolute = absolute_of(path);
  fs::path existing = absolute;
  fs::path rest;
  auto& files = platform::file_system();
  while (true) {
    // A path that does not exist yields no canonical form, so each turn moves one component from
    // the path to the rest. If /p/link leads to /data and holds no "out", then /p/link/out/r.json
    // becomes /data/out/r.json.
    if (auto canonical = files.canonical(existing)) return (*canonical / rest).lexically_normal();
    // The parent of a root is the root itself, so without this test the climb would never end.
    if (!existing.has_relative_path() || existing.parent_path() == existing) break;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  return absolute.lexically_normal();
}

}  // namespace

// True means the report must not be written there. Both paths are resolved before they are
// compared, so a link or ".." leading to the board file is still recognised as the board.
bool report_destination_refused(const fs::path& output, const fs::path& board) {
  if (resolved_path(output) == resolved_path(board)) return true;
  auto& files = platform::file_system();
  if (auto info = files.path_info(output); info && info->is_directory()) return true;
  const fs::path absolute = absolute_of(output);
  for (fs::path up = absolute.parent_path(); !up.empty(); up = up.parent_path()) {
    // Ancestors that do not exist yet are passed over. Only an existing non-directory refuses, as
    // when notes.txt is a file and the output is notes.txt/run/r.json.
    if (auto info = files.path_info(up); info && !info->is_directory()) return true;
    if (up == up.parent_path()) break;
  }
  return false;
}

namespace {

bool is_footprint_meta(const sexp::SexpNode& child) {
  if (!child.is_list() || child.empty()) return false;
  auto first = *child.begin();
  if (first.is_list()) return false;
  auto t = first.text();
  return t == "version" || t == "generator" || t == "generator_version";
}

}  // namespace

// Order counts: equal children in a different order make the trees unequal. Only the direct
// metadata children of a footprint are ignored, so a footprint with a version entry equals the
// same one without it.
bool same_board_tree(const sexp::SexpNode& a, const sexp::SexpNode& b) {
  if (a.kind() != b.kind()) return false;
  if (!a.is_list()) return a.text() == b.text();
  // has_head takes a bare or a quoted first element alike.
  const bool a_fp = a.has_head("footprint");
  const bool b_fp = b.has_head("footprint");
  auto ia = a.begin(), ea = a.end();
  auto ib = b.begin(), eb = b.end();
  auto skip = [](bool footprint, auto& it, const auto& end) {
    while (footprint && it != end && is_footprint_meta(*it)) ++it;
  };
  while (true) {
    // Skipping comes before the end test, so metadata left at the tail of one side does not count
    // as an extra child.
    skip(a_fp, ia, ea);
    skip(b_fp, ib, eb);
    if (ia == ea || ib == eb) return ia == ea && ib == eb;
    if (!same_board_tree(*ia, *ib)) return false;
    ++ia;
    ++ib;
  }
}

// Any other severity ranks 0, so a minimum of 0 keeps every finding, 1 drops the unknown ones and
// 2 keeps errors alone.
int drc_severity_rank(std::string_view severity) {
  if (severity == "error") return 2;
  if (severity == "warning") return 1;
  return 0;
}

// The pointers lead into the report's own lists, so the report must outlive the result and its
// lists must not change meanwhile.
std::vector<const cli::DrcViolation*> findings_at_least(const cli::DrcReport& report, int minimum) {
  std::vector<const cli::DrcViolation*> kept;
  auto walk = [&](const std::vector<cli::DrcViolation>& list) {
    for (const auto& f : list)
      if (drc_severity_rank(f.severity) >= minimum) kept.push_back(&f);
  };
  walk(report.violations);
  if (report.unconnected_items) walk(*report.unconnected_items);
  if (report.schematic_parity) walk(*report.schematic_parity);
  return kept;
}

// Counts without regard to severity, which matches the size of findings_at_least with a minimum of
// 0.
std::size_t total_findings(const cli::DrcReport& report) {
  return report.violations.size() + (report.unconnected_items ? report.unconnected_items->size() : 0) +
         (report.schematic_parity ? report.schematic_parity->size() : 0);
}

}  // namespace tolvane::core::board

// Rendering: the private copy of a design, one kicad-cli run of the whole
// design (a page per sheet instance), and the viewer's temporary folders.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <unordered_set>

#include "plotwick/sheets.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/private_dir.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/process_table.hpp"
#include "tolvane_platform/remove_tree.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::plotwick {
namespace {

std::atomic<std::uint64_t> g_batch_counter{0};
std::atomic<std::chrono::milliseconds::rep> g_time_limit_ms{kRenderTimeLimit.count()};

// The operating system's text of a document-layer failure (its Io cause),
// else the error's own message.
std::string failure_text(const Error& e) {
  if (const auto* s = e.find<sexp::SexpError>())
    if (const auto* io = s->as<sexp::SexpError::Io>()) return io->error.message;
  return e.message();
}

// What kicad-cli's failure on `schematic` says, with which KiCad ran and,
// where the file is in a format newer than that KiCad reads (a KiCad 10
// design opened with KiCad 9's kicad-cli, which says only "Failed to load
// schematic"), that and what to do.
std::string failed_run_text(const fs::path& program, const fs::path& schematic, const std::string& diagnostic) {
  const auto version = core::cli::installed_kicad_cli_version(platform::path_bytes(program));
  std::string out = core::cli::kicad_cli_name(version) + " (" + platform::display_path(program) + ") failed: " + diagnostic;
  if (!version) return out;
  std::uint32_t stamped = 0;  // none: no newer format to tell of
  if (auto text = sexp::read_file_string(schematic))
    stamped = sexp::document_format_version(*text).value_or(0);
  if (stamped <= sexp::kicad_file_format(sexp::FormatFileKind::schematic, version->major).version) return out;
  const auto writer = sexp::kicad_major_of_version(sexp::FormatFileKind::schematic, stamped);
  const std::string later = writer && *writer > version->major ? "KiCad " + std::to_string(*writer) : "a later KiCad";
  if (!out.empty() && out.back() != '\n') out += "\n";
  // The run reads a private copy: the file goes by its name.
  return out + platform::display_path(schematic.filename()) + " is in " + later + "'s format (version " +
         std::to_string(stamped) + "), newer than KiCad " + std::to_string(version->major) +
         " reads: start plotwick with --kicad-cli naming " + later + "'s kicad-cli.";
}

// `path` with the leading components of `prefix` taken off; none when the
// path does not begin with them.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Whether `inner` lies strictly inside `outer`, both already normalised.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto rest = strip_prefix(inner, outer);
  return rest && !rest->empty() && *rest->begin() != "..";
}

bool write_bytes(const fs::path& to, const std::string& bytes) {
  std::error_code ec;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  if (ec) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

struct Copy {
  fs::path source;
  fs::path destination;
  std::optional<std::string> sheet_file;  // none for the project file
  bool done = false;
};

// Reads every source under its shared document lock, all held at once, so a
// multi-file write by tolvane (which holds its targets' exclusive locks
// together) is copied either wholly before or wholly after. The locks are
// taken in the transaction layer's order (ascending path, component by
// component, of the locked files), so this can never wait in a cycle with
// such a write.
void copy_under_locks(std::vector<Copy>& copies) {
  struct Locked {
    fs::path order;
    std::vector<Copy*> copies;
  };
  std::vector<Locked> sources;
  for (Copy& c : copies) {
    std::error_code ec;
    fs::path canonical = fs::canonical(c.source, ec);
    if (ec) continue;  // nothing to copy: the sheet renders from its own place
    auto it = std::find_if(sources.begin(), sources.end(),
                           [&](const Locked& l) { return sexp::path_components_equal(l.order, canonical); });
    if (it == sources.end()) sources.push_back(Locked{canonical, {&c}});
    else it->copies.push_back(&c);
  }
  std::sort(sources.begin(), sources.end(),
            [](const Locked& a, const Locked& b) { return sexp::path_components_less(a.order, b.order); });

  std::vector<sexp::DocumentLock> held;
  std::vector<Copy*> readable;
  for (Locked& s : sources) {
    // Every sheet's lock is held (its lock file made where none is there)
    // until all are copied, so that a transaction that begins while the
    // copies are read cannot give one sheet its new text and another its
    // old. The last holder removes the lock file.
    auto lock = sexp::open_document_lock(s.copies.front()->source);
    if (!lock) continue;  // not copied: read where it is
    if (!lock->lock_shared()) continue;
    held.push_back(std::move(*lock));
    readable.insert(readable.end(), s.copies.begin(), s.copies.end());
  }
  for (Copy* c : readable) {
    auto bytes = sexp::read_file_bytes(c->source);
    c->done = bytes && write_bytes(c->destination, *bytes);
  }
}

}  // namespace

fs::path viewer_temp_dir() {
  return platform::temp_dir() / ("tolvane-viewer-" + std::to_string(platform::process_id()));
}

fs::path batch_output_dir() {
  std::uint64_t n = g_batch_counter.fetch_add(1);
  return viewer_temp_dir() / ("batch-" + std::to_string(n));
}

std::uint64_t next_batch_number_for_testing() { return g_batch_counter.load(); }

Status prepare_viewer_temp_dir() {
  auto made = platform::ensure_private_dir(viewer_temp_dir());
  if (!made) return fail(made.error().message());
  return {};
}

void remove_stale_viewer_temp_dirs() {
  constexpr std::string_view prefix = "tolvane-viewer-";
  std::unordered_set<long> running;
  for (const auto& p : platform::list_processes()) running.insert(p.pid);
  // No process table to read: no folder can be known to be left over.
  if (running.empty()) return;
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(platform::temp_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_bytes(it->path().filename());
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits.size() > 12)
      continue;
    const long pid = std::stol(digits);
    if (pid != platform::process_id() && !running.contains(pid)) stale.push_back(it->path());
  }
  for (const auto& folder : stale) platform::remove_tree(folder, ec);
}

void remove_viewer_temp_dir() {
  std::error_code ec;
  platform::remove_tree(viewer_temp_dir(), ec);
}

std::chrono::milliseconds render_time_limit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }
void set_render_time_limit_for_testing(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

std::map<std::string, fs::path> stage_design_copy(const fs::path& root, const std::vector<SheetEntry>& sheets,
                                                  const fs::path& staging) {
  const fs::path root_folder = sheet_folder(root);
  const fs::path batch = staging.parent_path().lexically_normal();
  std::vector<Copy> copies;
  std::set<std::string> seen;
  for (const auto& s : sheets) {
    if (!seen.insert(s.file).second) continue;
    auto relative = strip_prefix(fs::path(s.file), root_folder);
    if (!relative) continue;
    fs::path destination = (staging / *relative).lexically_normal();
    // A sheet that climbs out of the batch folder is read where it is rather
    // than written next to another run's files.
    if (!lies_inside(destination, batch)) continue;
    copies.push_back(Copy{fs::path(s.file), std::move(destination), s.file});
  }
  fs::path project = root;
  project.replace_extension("kicad_pro");
  std::error_code ec;
  if (fs::exists(project, ec)) copies.push_back(Copy{project, staging / project.filename(), std::nullopt});

  copy_under_locks(copies);

  std::map<std::string, fs::path> paths;
  for (const auto& s : sheets) paths.emplace(s.file, fs::path(s.file));
  for (const auto& c : copies)
    if (c.done && c.sheet_file) paths[*c.sheet_file] = c.destination;
  return paths;
}

std::string page_file_name(const fs::path& root, const SheetEntry& sheet) {
  std::string name = platform::path_bytes(root.stem());
  // "/a/b/" names the page "<stem>-a-b": KiCad joins the sheet names down the
  // branch.
  std::size_t at = 1;
  while (at < sheet.path.size()) {
    std::size_t next = sheet.path.find('/', at);
    if (next == std::string::npos) next = sheet.path.size();
    if (next > at) name += "-" + sheet.path.substr(at, next - at);
    at = next + 1;
  }
  return name + ".svg";
}

SvgExportRun export_design_svgs(const std::string& kicad_cli, const fs::path& schematic, const fs::path& output_dir) {
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return SvgExportRun{platform::os_error_text(ec.value()), false};

  auto cannot_start = [&](const std::string& why) {
    return SvgExportRun{"Failed to run kicad-cli (" + kicad_cli + "): " + why, false};
  };
  fs::path program(kicad_cli);
  if (!program.has_parent_path()) {
    // A bare name is looked up in PATH's absolute folders only: a kicad-cli
    // in the working folder (a project's, say) must never run.
    auto found = platform::find_program_on_path(kicad_cli);
    if (!found) return cannot_start(platform::os_error_text(ENOENT));
    program = *found;
  }
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"sch", "export", "svg", "--output", platform::path_bytes(output_dir), platform::path_bytes(schematic)};
  spec.discard_stdout = true;
  spec.timeout = render_time_limit();
  auto run = platform::run_process(spec);
  if (!run) {
    const auto* f = run.error().find<platform::SpawnFailure>();
    return cannot_start(f ? f->text : run.error().message());
  }
  // A run cut short may have left half-written pictures: none is shown.
  if (run->timed_out)
    return SvgExportRun{"kicad-cli timed out after " + platform::format_time_limit(*spec.timeout), false};
  if (run->exit_code != 0)
    return SvgExportRun{failed_run_text(program, schematic, text::utf8_lossy(run->stderr_text)), true};
  return SvgExportRun{};
}

Result<std::string> read_page_svg(const fs::path& picture, const SvgExportRun& run) {
  if (run.failure) {
    // kicad-cli reports some sheet problems as a failure after it has drawn
    // the sheet: a picture it left is shown.
    std::error_code ec;
    auto size = fs::file_size(picture, ec);
    if (!run.pictures_usable || ec || size == 0) return fail(*run.failure);
  }
  auto svg = sexp::read_file_bytes(picture);
  if (!svg) return fail("Failed to read SVG: " + failure_text(svg.error()));
  if (!text::is_valid_utf8(*svg)) return fail("Failed to read SVG: stream did not contain valid UTF-8");
  return std::move(*svg);
}

Result<std::string> export_sheet_svg(const std::string& kicad_cli, const fs::path& sheet,
                                                         const fs::path& output_dir) {
  const SvgExportRun run = export_design_svgs(kicad_cli, sheet, output_dir);
  fs::path page = sheet.stem();
  page += ".svg";
  return read_page_svg(output_dir / page, run);
}

RenderBatch render_all_sheets(const std::string& kicad_cli, const fs::path& root, const std::vector<SheetEntry>& sheets,
                              const std::optional<std::set<std::string>>& filter) {
  std::vector<const SheetEntry*> pages;
  for (const auto& s : sheets)
    if (!filter || filter->contains(s.file)) pages.push_back(&s);
  RenderBatch batch;
  if (pages.empty()) return batch;

  const fs::path folder = batch_output_dir();
  if (auto ready = prepare_viewer_temp_dir(); !ready) {
    for (const auto* p : pages) batch.errors.push_back(p->name + ": " + ready.error().message());
    return batch;
  }
  // The whole design is copied and drawn from its root: KiCad draws a sheet
  // instance with the references and sheet path of its place in the
  // hierarchy, which only a run of the root knows.
  const auto paths = stage_design_copy(root, sheets, folder / "src");
  auto staged_root = paths.find(platform::path_bytes(root));
  const fs::path source = staged_root != paths.end() ? staged_root->second : root;
  const fs::path out = folder / "out";
  const SvgExportRun run = export_design_svgs(kicad_cli, source, out);
  for (const auto* p : pages) {
    auto svg = read_page_svg(out / page_file_name(source, *p), run);
    if (svg) batch.svgs[p->path] = std::move(*svg);
    else batch.errors.push_back(p->name + ": " + svg.error().message());
  }
  std::error_code ec;
  platform::remove_tree(folder, ec);
  return batch;
}

}  // namespace tolvane::plotwick

// The runtime and installation report of get_installation_info. Every
// failure along the way becomes a status text or a null in the report; the
// report itself never fails.
#include "tolvane_core/router/runtime_info.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_ipc/endpoint.hpp"

#include <charconv>
#include <mutex>
#include <sstream>

#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/version.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"

namespace tolvane::core {
namespace fs = std::filesystem;
namespace {

// Applies to each probe. installation_report runs up to two of them one after the other, so
// together they can hold up the report for about ten seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
// Counts code points, not bytes: 200 characters can take up to 800 bytes in UTF-8.
constexpr std::size_t kShortTextLimit = 200;

#if defined(__x86_64__) || defined(_M_X64)
// Fixed when the program is built. It names the architecture compiled for, which can differ from
// the machine's own under emulation.
constexpr const char* kTargetArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kTargetArch = "aarch64";
#else
constexpr const char* kTargetArch = "unknown";
#endif

#if defined(_WIN32)
constexpr const char* kTargetOs = "windows";
#elif defined(__APPLE__)
constexpr const char* kTargetOs = "macos";
#else
constexpr const char* kTargetOs = "linux";
#endif

#ifdef NDEBUG
// Follows whether assertions are compiled out, not the optimization level.
constexpr const char* kProfile = "release";
#else
constexpr const char* kProfile = "debug";
#endif

using text::append_utf8;
using text::decode_utf8;
using text::utf8_lossy;

// Covers the Unicode spaces beyond ASCII, such as the no-break space U+00A0. The zero-width space
// U+200B lies just outside the range ending at U+200A and does not count.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A path can hold bytes that are not valid UTF-8, and the JSON library throws on such strings when
// it writes them out. The lossy conversion keeps one odd file name from failing the whole report.
std::string path_text(const fs::path& p) { return utf8_lossy(platform::path_bytes(p)); }

// The first line that is not empty once trimmed, standard output first.
std::optional<std::string> first_line(const std::string& out, const std::string& err) {
  // Standard error is read only when standard output has no line with visible text: "\n  \n" on
  // the first and "8.0.1\n" on the second gives "8.0.1".
  for (const std::string* stream : {&out, &err}) {
    std::string text = utf8_lossy(*stream);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // trimmed is a view into line, so the result is copied into a string before line goes out of
      // scope.
      std::string_view trimmed = text::trim_unicode(line);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

// Guards the object behind current_seams(); both users take it before they call that function.
std::mutex seams_mu;
ReportSeams& current_seams() {
  static ReportSeams seams = default_report_seams();
  return seams;
}

// An absent value is written as null, so the key stays in the report.
json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Fills the report's guidance key when the context carries no guidance object.
json guidance_fallback() {
  return json{{"probe_status", "not_available"},
              {"reason",
               "This process does not carry the guidance bundle (embedded or library use); run `tolvane status` "
               "from the standalone binary."}};
}

}  // namespace

// Runs the program with --version and blocks until it ends or the timeout passes. A version is
// present only with the status "ok"; every other status names the step that failed. The parser
// sees just the first non-blank line and decides whether it is acceptable.
VersionProbe probe_version(const fs::path& program, VersionParser parser) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"--version"};
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
  // run_process gives the child a null standard input: over stdio the
  // server's own input is the client's message stream.
  auto run = platform::run_process(spec);
  if (!run) return {"launch_failed", std::nullopt};
  // Tested before the exit code, so a child stopped at the time limit is reported as timed_out
  // whatever code it left.
  if (run->timed_out) return {"timed_out", std::nullopt};
  if (run->exit_code != 0) return {"nonzero_exit", std::nullopt};
  auto line = first_line(run->stdout_text, run->stderr_text);
  if (!line) return {"unrecognized_output", std::nullopt};
  auto version = parser(*line);
  if (!version) return {"unrecognized_output", std::nullopt};
  return {"ok", version};
}

// Accepts only the form this program prints: "tolvane 1.4.2" gives "1.4.2". Another program's
// output lacks the prefix, and "tolvane 1.4.2 extra" is refused for the space inside the
// remainder.
std::optional<std::string> parse_version_output(std::string_view line) {
  constexpr std::string_view kPrefix = "tolvane ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text::trim_unicode(line.substr(kPrefix.size()));
  if (rest.empty()) return std::nullopt;
  // The loop has no increment of its own: it relies on decode_utf8 to move i forward.
  for (std::size_t i = 0; i < rest.size();) {
    char32_t cp = 0;
    if (decode_utf8(rest, i, cp) && is_white_space(cp)) return std::nullopt;
  }
  return std::string(rest);
}

// Makes another program's output fit for the report as one short line. Nothing is parsed, so any
// text with at least one printable character is accepted.
std::optional<std::string> sanitize_short_text(std::string_view line) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < line.size() && kept < kShortTextLimit;) {
    char32_t cp = 0;
    if (!decode_utf8(line, i, cp)) cp = U'\uFFFD';
    // Drops control characters, including tab and DEL, without counting them towards the limit:
    // "8.0", a bell character and ".1" give "8.0.1".
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    append_utf8(out, cp);
    ++kept;
  }
  // Input that was empty or held only control characters yields nullopt, which probe_version
  // reports as unrecognized_output.
  if (out.empty()) return std::nullopt;
  return out;
}

// Goes by a manifest's content, not by folder names. For /a/plug/bin/tolvane it reads
// /a/plug/plugin.json, one level above the executable's folder. Every check that does not hold
// returns the same unknown result, and only a full match carries a manifest path.
InstallSource infer_install_source(const fs::path& executable) {
  InstallSource unknown{"unknown",
                        "No verified KiCad PCM manifest was found beside this executable; standalone and source "
                        "builds are intentionally not guessed from path names.",
                        std::nullopt};
  fs::path folder = executable.parent_path();
  // Stops for a bare file name, which has no folder, and for a path that is itself a root, whose
  // parent_path is the path again.
  if (folder.empty() || folder == executable || !executable.has_relative_path()) return unknown;
  if (!folder.has_relative_path()) return unknown;  // the executable lies in the root folder
  fs::path parent = folder.parent_path();
  // A relative path such as bin/tolvane has the folder bin and an empty parent. Going on would
  // look for plugin.json in the current directory, which says nothing about the executable.
  if (parent.empty() || parent == folder) return unknown;
  fs::path manifest = parent / "plugin.json";
  // Missing, unreadable, not UTF-8 or no regular file: not a manifest.
  auto text = sexp::read_file_string(manifest);
  if (!text) return unknown;
  // The false argument turns exceptions off: malformed text yields a discarded value, tested on
  // the next line.
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return unknown;
  auto id = value.find("identifier");
  // The type is tested before get, which throws on a value that is not a string. The same order is
  // kept for the runtime type below.
  if (id == value.end() || !id->is_string() || id->get<std::string>() != kPluginIdentifier) return unknown;
  auto runtime = value.find("runtime");
  if (runtime == value.end() || !runtime->is_object()) return unknown;
  auto type = runtime->find("type");
  if (type == runtime->end() || !type->is_string() || type->get<std::string>() != "exec") return unknown;
  return {"kicad_pcm", "A sibling KiCad executable-plugin manifest has Tolvane's exact public identifier.", manifest};
}

std::optional<StrictVersion> parse_strict_version(std::string_view text) {
  if (text.find_first_of("+-") != std::string_view::npos) return std::nullopt;
  if (text.starts_with('v')) text.remove_prefix(1);
  std::uint64_t parts[3];
  for (int k = 0; k < 3; ++k) {
    auto dot = text.find('.');
    // The last part takes all the remaining text, so a fourth number stays in it: "3.4" stops
    // from_chars at the dot, and the end check refuses it.
    std::string_view part = k < 2 ? text.substr(0, dot) : text;
    if (k < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[k]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (k < 2) text.remove_prefix(dot + 1);
  }
  return StrictVersion{parts[0], parts[1], parts[2]};
}

// Compares by number, not by text, so "1.10.0" is greater than "1.9.0". If either side is not a
// strict version the answer is Unknown, even for two identical strings.
VersionOrder compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_strict_version(a), y = parse_strict_version(b);
  if (!x || !y) return VersionOrder::Unknown;
  if (*x > *y) return VersionOrder::Greater;
  if (*x < *y) return VersionOrder::Less;
  return VersionOrder::Equal;
}

// Returns two to four messages in a fixed order: at most one notice of a newer binary, the restart
// step, the KiCad step for a kicad_pcm install, and the closing check.
std::vector<std::string> build_restart_guidance(const std::string& install_source,
                                                std::optional<bool> newer_than_running, bool replaced) {
  std::vector<std::string> out;
  // An empty optional differs from false, so a replaced file of unknown age still gives the
  // notice. A replaced file known not to be newer gives neither this notice nor the next.
  if (replaced && newer_than_running != false) {
    out.push_back(
        "A newer binary is on disk: the serving executable was replaced after this process started (a rebuild or "
        "an update), and this process still serves the build reported under 'build'. Restart the process before "
        "relying on the new build.");
  } else if (newer_than_running == true) {
    out.push_back(
        "A newer binary is proven at the serving executable path; restart the process before relying on the new "
        "build.");
  }
  out.push_back(
      "Linux: exit every MCP client or KiCad session that launched Tolvane, then reopen the owning application; a "
      "running process keeps serving the build it started with until it is restarted.");
  if (install_source == "kicad_pcm") {
    out.push_back(
        "KiCad PCM install detected: complete the Plugin and Content Manager update, then restart KiCad and any "
        "separately configured MCP client.");
  }
  out.push_back(
      "Call get_installation_info again after restart and verify the serving version, commit, and executable path.");
  return out;
}

// Serves as the default seam and as the fallback when that seam is empty, so the raw address is
// not put into the report in either case.
std::string redact_endpoint_text(std::string_view endpoint) { return ipc::redact_endpoint(endpoint); }

// The values are given by position and must follow the member order of ReportSeams. Each lambda
// does its lookup when called, so every report reads the state at that time instead of what held
// when the seams were set up.
ReportSeams default_report_seams() {
  return ReportSeams{[] { return platform::executable_path(); }, [] { return platform::executable_replaced_on_disk(); },
                     // The program the server runs: a configured path that is
                     // missing reports no KiCad, not another installed one.
                     [](const std::string& configured) {
                       return resolve_chosen_kicad(configured, kicad_install_roots(), nullptr).program;
                     },
                     redact_endpoint_text,
                     []() -> std::optional<StockLibraries> {
                       const ChosenKicad kicad = chosen_kicad();
                       if (kicad.stock_roots.empty()) return std::nullopt;
                       // The flag is true only if the configured share folder is the very one in
                       // use. A setting that differs from the first stock root leaves it false,
                       // and the report then gives the source as "installation".
                       return StockLibraries{kicad.stock_roots.front(),
                                             kicad.share_setting && *kicad.share_setting == kicad.stock_roots.front()};
                     },
                     [] { return stock_libraries_note("symbols"); }};
}

// Replaces the whole set until the next call. Members left empty are allowed, because
// installation_report tests each one before calling it.
void set_report_seams_for_testing(ReportSeams seams) {
  std::lock_guard lock(seams_mu);
  current_seams() = std::move(seams);
}

json installation_report(const ServerContext& context) {
  ReportSeams seams;
  {
    // Copies the seams and lets go of the lock before the report runs, since the probes can take
    // seconds and would otherwise hold up every other user of the seams.
    std::lock_guard lock(seams_mu);
    seams = current_seams();
  }
  return installation_report(context, seams);
}

json installation_report(const ServerContext& context, const ReportSeams& seams) {
  // Calling an empty std::function throws, hence the test here and at each seam below; an empty
  // seam counts as a value not found.
  auto exe = seams.executable_path ? seams.executable_path() : std::nullopt;

  InstallSource install = exe ? infer_install_source(*exe)
                              : InstallSource{"unknown",
                                              "The serving executable path could not be resolved; no install source "
                                              "was inferred.",
                                              std::nullopt};
  // Starts the file now at the executable's path, which need not be the build that is running.
  // Comparing its answer with kTolvaneVersion reveals an update.
  VersionProbe on_disk = exe ? probe_version(*exe, parse_version_output)
                             : VersionProbe{"executable_path_unavailable", std::nullopt};
  // A file written over the executable since it started is a later build,
  // whatever version it prints, unless it says it is an older one.
  const bool replaced = exe && seams.executable_replaced && seams.executable_replaced();
  // Has three states: true, false, and empty when nothing can be told, which the report writes as
  // null.
  std::optional<bool> newer;
  if (replaced) newer = true;
  if (on_disk.version) {
    // A replaced file that prints an equal version stays newer, since it may be a rebuild; one
    // that prints an older version becomes false. Unknown keeps what was set above: true if
    // replaced, otherwise empty.
    switch (compare_versions(*on_disk.version, kTolvaneVersion)) {
      case VersionOrder::Greater: newer = true; break;
      case VersionOrder::Equal:
        if (!replaced) newer = false;
        break;
      case VersionOrder::Less: newer = false; break;
      case VersionOrder::Unknown: break;
    }
  }

  // Only after the executable's own probe has finished.
  auto cli = seams.locate_kicad_cli ? seams.locate_kicad_cli(context.options.kicad_cli) : std::nullopt;
  // The first line is taken as it stands apart from clean-up, because no fixed form is demanded of
  // KiCad's output, unlike the executable's own.
  VersionProbe kicad = cli ? probe_version(*cli, sanitize_short_text) : VersionProbe{"not_found", std::nullopt};

  // Trimming first makes an address of nothing but spaces count as not configured: configured is
  // then false and endpoint null.
  std::string ipc(text::trim_unicode(context.options.ipc_address));
  json endpoint = nullptr;
  if (!ipc.empty()) endpoint = seams.redact_endpoint ? seams.redact_endpoint(ipc) : redact_endpoint_text(ipc);

  json skipped = json::array();
  for (const auto& p : context.provenance.skipped_existing_paths) skipped.push_back(path_text(p));

  json report = json::object();
  // Describes the running process from values compiled into it. The file on disk is described
  // separately under binary_on_disk, and the two can differ after an update.
  report["build"] = {{"version", kTolvaneVersion},   {"commit", build_commit()},
                     {"commit_source", "build_environment"}, {"working_tree_state", "not_recorded"},
                     {"profile", kProfile},          {"target_os", kTargetOs},
                     {"target_arch", kTargetArch}};
  report["configuration"] = {
      {"search_policy", "first_existing_no_merge"},
      {"selected_path", context.provenance.selected_path ? json(path_text(*context.provenance.selected_path))
                                                         : json(nullptr)},
      {"skipped_existing_paths", std::move(skipped)},
      {"source", config_source_text(context.provenance.source)}};
  report["guidance"] = context.guidance ? context.guidance->guidance_report() : guidance_fallback();
  report["installation"] = {
      {"binary_on_disk",
       {{"newer_than_running", newer ? json(*newer) : json(nullptr)},
        {"probe_status", on_disk.status},
        {"replaced_since_start", replaced},
        {"version", opt_text(on_disk.version)}}},
      {"evidence", install.evidence},
      {"manifest_path", install.manifest_path ? json(path_text(*install.manifest_path)) : json(nullptr)},
      {"source", install.source}};
  report["ipc"] = {{"configured", !ipc.empty()}, {"endpoint", endpoint}, {"source", "resolved_server_config"}};
  // The share folder whose symbols, footprints, 3D models and templates the
  // library tools read.
  const auto stock = seams.stock_libraries ? seams.stock_libraries() : std::nullopt;
  // The source has three values: "not_found" without a folder, "kicad_share_dir" when the folder
  // came from the setting, and "installation" otherwise.
  json libraries{{"folder", stock ? json(path_text(stock->folder)) : json(nullptr)},
                 {"source", !stock ? "not_found" : stock->from_setting ? "kicad_share_dir" : "installation"}};
  // The library tools' own words where they have any: a share folder of
  // another release, or one that cannot tell its release, is named there.
  if (auto note = seams.stock_libraries_note ? seams.stock_libraries_note() : std::nullopt)
    libraries["note"] = std::move(*note);
  else if (!stock)
    libraries["note"] = "No stock library folder of the chosen KiCad was found; set kicad_share_dir to its share folder "
                        "(the one holding symbols/ and footprints/).";
  // Moves libraries into the report, so its note has to be set before this point.
  report["kicad"] = {{"cli_path", cli ? json(path_text(*cli)) : json(nullptr)},
                     {"probe_status", kicad.status},
                     {"stock_libraries", std::move(libraries)},
                     {"version", opt_text(kicad.version)}};
  // Takes the same newer and replaced values that binary_on_disk reports, so the advice and the
  // fields agree.
  report["restart_guidance"] = build_restart_guidance(install.source, newer, replaced);
  report["runtime"] = {{"executable_path", exe ? json(path_text(*exe)) : json(nullptr)}};
  return report;
}

}  // namespace tolvane::core

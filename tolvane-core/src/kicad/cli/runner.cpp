#include "tolvane_core/kicad/cli/runner.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/request_stop.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::cli {
namespace {

constexpr const char* kSetTheSetting = "Set kicad_cli in tolvane's configuration to the kicad-cli of an installed KiCad.";

// "Failed to spawn kicad-cli: <program>, which the kicad_cli setting names:
// <why>", where <why> says where it was looked for; the cause is the
// failure underneath.
Error spawn_error(std::string_view program, std::string why, Error cause) {
  const std::string named = text::trim_unicode(program).empty()
                                ? std::string("the kicad_cli setting names no program")
                                : std::string(program) + ", which the kicad_cli setting names";
  return Error("Failed to spawn kicad-cli: " + named + ": " + why, KicadCliFailure{}).caused_by(std::move(cause));
}

// Why a program that was to run did not start: missing where the setting
// says, or the system's own reason.
std::string start_failure(const fs::path& program, const Error& cause) {
  if (!platform::file_system().path_info(program))
    return "no file is at " + platform::display_path(program) +
           ", the one place a configured path is looked for. " + kSetTheSetting;
  const auto* failure = cause.find<platform::SpawnFailure>();
  return "it could not be started (" + (failure ? failure->text : cause.message()) + "). " + kSetTheSetting;
}

// "PATH (<its folders>) and the KiCad installation folders (<them>)".
std::string places_looked() {
  std::string out = "on PATH (" + platform::env("PATH").value_or("not set") + ") and in the KiCad installation folders (";
  std::vector<std::string> roots;
  for (const fs::path& root : kicad_install_roots()) roots.push_back(platform::display_path(root));
  return out + (roots.empty() ? std::string("none found") : text::joined(roots, ", ")) + ")";
}

// How long `kicad-cli version` may take; it loads no document.
constexpr std::chrono::seconds kVersionTimeout{30};

std::mutex versions_mu;
// Every version read, by the resolved program's path text; none: it ran but
// gave no version.
std::map<std::string, std::optional<KicadCliVersion>>& known_versions() {
  static std::map<std::string, std::optional<KicadCliVersion>> versions;
  return versions;
}

// A version read that was not answered because the server is ending is not
// an answer: it is not remembered.
struct VersionRead {
  std::optional<KicadCliVersion> version;
  bool answered = true;
  // Where it was not answered: why, as a run's refusal says it ("kicad-cli
  // was not started: ...", "kicad-cli was stopped before it finished: ...").
  std::string unanswered;
};

VersionRead read_version(const fs::path& program) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {"version"};
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVersionTimeout);
  // It ends with the request being served, as the run it comes before does.
  spec.stop = current_request_stop();
  auto run = platform::run_process(spec);
  if (!run) {
    if (auto* failure = run.error().find<platform::SpawnFailure>(); failure && failure->refused)
      return {std::nullopt, false, "kicad-cli was not started: " + failure->text};
  } else if (run->ended) {
    return {std::nullopt, false, "kicad-cli was stopped before it finished: " + run->end_reason};
  } else if (run->stopped) {
    return {std::nullopt, false, "kicad-cli was stopped before it finished: the request that started it has gone"};
  }
  if (!run || run->timed_out || run->signal != 0 || run->exit_code != 0) {
    log::debug(kLogTarget, "kicad-cli version: " + platform::display_path(program) + " gave no version");
    return {};
  }
  auto version = parse_kicad_cli_version(decode_utf8_lossy(run->stdout_text));
  if (!version) {
    log::debug(kLogTarget, "kicad-cli version: " + platform::display_path(program) + " printed no version");
    return {};
  }
  version->program = program;
  log::debug(kLogTarget, "kicad-cli version: " + version->text + " (" + platform::display_path(program) + ")");
  return {std::move(version), true};
}

// The version of a resolved program: read on first use, then remembered.
VersionRead version_read_of_resolved(const fs::path& program) {
  const std::string key = platform::path_bytes(program);
  {
    std::lock_guard lock(versions_mu);
    if (auto it = known_versions().find(key); it != known_versions().end()) return {it->second};
  }
  // Read outside the lock: two first calls at once may both read; both get
  // the same answer.
  auto read = read_version(program);
  if (!read.answered) return read;
  std::lock_guard lock(versions_mu);
  return {known_versions().try_emplace(key, std::move(read.version)).first->second};
}

std::optional<KicadCliVersion> version_of_resolved(const fs::path& program) {
  return version_read_of_resolved(program).version;
}

// A KiCad refuses a design newer than its own format ("Failed to load
// board"), which says nothing of why: a design given to a kicad-cli older
// than its format is refused before the run, naming both releases.
Status check_design_versions(const std::vector<std::string>& arguments, const fs::path& program) {
  struct Design {
    fs::path path;
    bool board = false;
  };
  std::vector<Design> designs;
  for (const std::string& arg : arguments) {
    if (arg.starts_with("-")) continue;
    const fs::path path = platform::utf8_path(arg);
    const std::string ext = text::ascii_lower(platform::path_bytes(path.extension()));
    if (ext == ".kicad_pcb" || ext == ".kicad_sch") designs.push_back({path, ext == ".kicad_pcb"});
  }
  // Only a run on a design asks the program's version first.
  if (designs.empty()) return ok();
  // A request that ends while the version is read ends the run it comes
  // before, which is then never started.
  const VersionRead read = version_read_of_resolved(program);
  if (!read.answered)
    return fail(read.unanswered, read.unanswered.starts_with("kicad-cli was not started")
                                     ? KicadCliFailure{}
                                     : KicadCliFailure{KicadCliFailure::Kind::process_failed, -1});
  const std::optional<KicadCliVersion>& cli = read.version;
  if (!cli || cli->major < sexp::kOldestKnownKicadMajor || cli->major > sexp::kNewestKnownKicadMajor) return ok();
  for (const Design& design : designs) {
    const sexp::FormatFileKind kind = design.board ? sexp::FormatFileKind::board : sexp::FormatFileKind::schematic;
    auto head = sexp::file_head(design.path);
    if (!head) continue;
    auto version = sexp::document_format_version(*head);
    const sexp::KicadFileFormat reads = sexp::kicad_file_format(kind, cli->major);
    if (!version || *version <= reads.version) continue;
    const std::string release = "KiCad " + std::to_string(cli->major);
    // A development build's file counts as the release after the one whose
    // format it starts from.
    const int saved_by = std::max(sexp::kicad_major_of_version(kind, *version).value_or(0), cli->major + 1);
    const std::string what = design.board ? "board" : "schematic";
    return fail(refuse_text("The " + what + " " + platform::display_path(design.path) + " is in " +
                            sexp::kicad_format_name(kind, *version) + ", newer than kicad-cli " + cli->text +
                            " reads: " + release + " loads " + what + "s of " +
                            sexp::kicad_format_name(kind, reads.version) + " and older. Set `kicad_cli` to the "
                            "kicad-cli of KiCad " + std::to_string(saved_by) + " or later; kicad-cli was not run."));
  }
  return ok();
}

Result<fs::path> resolve_program(std::string_view program, bool log_resolution) {
  std::string trimmed(text::trim_unicode(program));
  if (trimmed.empty())
    return fail(spawn_error(program, kSetTheSetting, Error("no kicad-cli program is configured")));
  fs::path p = platform::utf8_path(trimmed);
  if (p.is_absolute()) return p;
  bool bare = !p.has_root_path() && std::next(p.begin()) == p.end() && trimmed != "." && trimmed != "..";
  if (!bare)
    return fail(spawn_error(program,
                            "a relative path is not run, because it would depend on the working folder; set "
                            "kicad_cli to an absolute path",
                            Error("a relative kicad-cli path is not run, because it would depend "
                                  "on the working folder; configure an absolute path")));
  auto found = locate_kicad_cli(trimmed);
  if (!found)
    return fail(spawn_error(program, "it was looked for " + places_looked() + " and found in neither. " + kSetTheSetting,
                            Error("'" + trimmed + "' was found neither on PATH nor in a KiCad "
                                  "installation folder")));
  if (log_resolution && platform::path_bytes(*found) != trimmed)
    log::info(kLogTarget, "kicad-cli resolved to " + platform::display_path(*found));
  return *found;
}

}  // namespace

std::optional<KicadCliVersion> parse_kicad_cli_version(std::string_view output) {
  std::string_view line;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    line = text::trim_unicode(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty()) break;
  }
  int parts[3] = {0, 0, 0};
  const char* p = line.data();
  const char* end = line.data() + line.size();
  int count = 0;
  for (; count < 3; ++count) {
    auto [next, ec] = std::from_chars(p, end, parts[count]);
    if (ec != std::errc() || next == p || parts[count] < 0) break;
    p = next;
    if (count == 2 || p == end || *p != '.') {
      ++count;
      break;
    }
    ++p;
  }
  // A release name is two numbers at least; after them only a build suffix
  // ("+1", "-rc1") may follow.
  if (count < 2 || (p != end && *p != '+' && *p != '-')) return std::nullopt;
  KicadCliVersion version;
  version.major = parts[0];
  version.minor = parts[1];
  version.patch = count == 3 ? parts[2] : 0;
  version.text = std::string(line);
  return version;
}

std::optional<KicadCliVersion> installed_kicad_cli_version(std::string_view program) {
  auto resolved = resolve_program(program, false);
  if (!resolved) return std::nullopt;
  return version_of_resolved(*resolved);
}

std::string kicad_cli_name(const std::optional<KicadCliVersion>& version) {
  return version ? "kicad-cli " + version->text : std::string("kicad-cli");
}

void forget_kicad_cli_versions_for_testing() {
  std::lock_guard lock(versions_mu);
  known_versions().clear();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal valid prefix of a sequence becomes one replacement character.
    size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) out.append(bytes.substr(i, len));
    else out += kReplacement;
    i += k;
  }
  return out;
}

std::vector<std::string> split_stderr_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string format_timeout(std::chrono::milliseconds timeout) { return platform::format_time_limit(timeout); }

std::string kicad_cli_diagnostic(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  std::string o_full = decode_utf8_lossy(stdout_bytes), e_full = decode_utf8_lossy(stderr_bytes);
  std::string_view o = text::trim_unicode(o_full), e = text::trim_unicode(e_full);
  if (!o.empty() && !e.empty()) return "stdout:\n" + std::string(o) + "\nstderr:\n" + std::string(e);
  if (!o.empty()) return "stdout:\n" + std::string(o);
  if (!e.empty()) return "stderr:\n" + std::string(e);
  return "no diagnostic output";
}

Result<std::string> path_text(const fs::path& path, std::string_view what) {
  if (!text::is_valid_utf8(platform::path_bytes(path))) return fail(std::string(what) + " is not UTF-8");
  return path_operand(platform::path_bytes(path));
}

Result<fs::path> resolve_kicad_cli_program(std::string_view program) { return resolve_program(program, true); }

Result<KicadCliExit> run_kicad_cli_exit(const KicadCliInvocation& invocation) {
  std::string line = "[BETA] kicad-cli " + invocation.program;
  line += ' ' + text::joined(invocation.arguments, " ");
  log::info(kLogTarget, line);

  // kicad-cli opens what it is given, and the files of its project, with no
  // care for what they are: a FIFO among them would hold it (and the call)
  // to its time-out.
  TOLVANE_TRY(check_cli_arguments(invocation.arguments, invocation.sheets));
  TOLVANE_ASSIGN_OR_RETURN(auto program, resolve_kicad_cli_program(invocation.program));
  TOLVANE_TRY(check_design_versions(invocation.arguments, program));

  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = invocation.arguments;
  spec.timeout = invocation.timeout;
  // Without a stop of its own, the run ends with the request being served.
  spec.stop = invocation.stop.stop_possible() ? invocation.stop : current_request_stop();
  // At its time-out the child is ended with everything it started, and so
  // it is when the server ends (its client gone): no kicad-cli runs on.
  auto run = platform::run_process(spec);
  if (!run) {
    // A start refused on purpose names why (the server is ending, its
    // client closed its input), not a spawn failure it never was.
    if (const auto* failure = run.error().find<platform::SpawnFailure>(); failure && failure->refused)
      return fail("kicad-cli was not started: " + failure->text, KicadCliFailure{});
    std::string why = start_failure(program, run.error());
    return std::unexpected(spawn_error(invocation.program, std::move(why), std::move(run).error()));
  }
  if (run->ended)
    return fail("kicad-cli was stopped before it finished: " + run->end_reason,
                KicadCliFailure{KicadCliFailure::Kind::process_failed, -1});
  if (run->stopped)
    return fail("kicad-cli was stopped before it finished: the request that started it has gone",
                KicadCliFailure{KicadCliFailure::Kind::process_failed, -1});
  // The exit names which kicad-cli ran (KiCad 9 and 10 refuse different
  // arguments); a time-out keeps the runner's fixed words, which callers
  // quote, and the log names the program.
  const std::string ran = kicad_cli_name(version_of_resolved(program));

  if (run->timed_out) {
    // What kicad-cli was reading: the designs it was handed (with their
    // project's files and libraries, which were found to be plain files
    // before it started).
    std::string reading;
    for (const std::string& arg : invocation.arguments) {
      if (arg.starts_with("-")) continue;
      const std::string ext = text::ascii_lower(platform::path_bytes(platform::utf8_path(arg).extension()));
      if (ext == ".kicad_sch" || ext == ".kicad_pcb") reading += (reading.empty() ? " reading " : ", ") + arg;
    }
    if (!reading.empty()) reading += " and the files of its project";
    log::warn(kLogTarget, ran + " timed out after " + format_timeout(invocation.timeout) + reading);
    return fail("kicad-cli timed out after " + format_timeout(invocation.timeout) + reading,
                KicadCliFailure{KicadCliFailure::Kind::timed_out, 0});
  }

  if (!run->stderr_text.empty()) {
    for (const auto& l : split_stderr_lines(decode_utf8_lossy(run->stderr_text))) {
      if (l.find("Error") != std::string::npos || l.find("error") != std::string::npos)
        log::warn(kLogTarget, "[BETA] kicad-cli: " + l);
      else
        log::debug(kLogTarget, "[BETA] kicad-cli stderr: " + l);
    }
  }

  if (run->signal != 0)
    return fail("kicad-cli exited with signal " + std::to_string(run->signal) + ":\n" +
                    kicad_cli_diagnostic(run->stdout_text, run->stderr_text),
                KicadCliFailure{KicadCliFailure::Kind::process_failed, -1});
  return KicadCliExit{static_cast<int>(static_cast<std::int32_t>(run->exit_code)), ran,
                      decode_utf8_lossy(run->stdout_text), decode_utf8_lossy(run->stderr_text)};
}

Error kicad_cli_exit_error(const KicadCliExit& run) {
  return Error("kicad-cli exited with " + std::to_string(run.exit_code) + ":\n" +
                   kicad_cli_diagnostic(run.stdout_text, run.stderr_text),
               KicadCliFailure{KicadCliFailure::Kind::exit_code, run.exit_code});
}

Result<KicadCliOutput> run_kicad_cli_output(const KicadCliInvocation& invocation) {
  TOLVANE_ASSIGN_OR_RETURN(auto run, run_kicad_cli_exit(invocation));
  if (run.exit_code != 0) return fail(kicad_cli_exit_error(run));
  return KicadCliOutput{std::move(run.stdout_text), std::move(run.stderr_text)};
}

Result<std::string> run_kicad_cli(const KicadCliInvocation& invocation) {
  TOLVANE_ASSIGN_OR_RETURN(auto out, run_kicad_cli_output(invocation));
  return std::move(out.stdout_text);
}

}  // namespace tolvane::core::cli

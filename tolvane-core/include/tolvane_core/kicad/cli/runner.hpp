// Runs KiCad's command-line tool as a child process. The child never sees the
// server's standard streams (they carry the MCP stream): its standard input is
// the null device and both of its output streams are captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::core::cli {

class SheetFileNames;

// The time-out every kicad-cli run gets.
inline constexpr std::chrono::milliseconds kKicadCliTimeout{std::chrono::seconds(600)};
// The log target of every kicad-cli event, so the log filter can select them.
inline constexpr std::string_view kLogTarget = "tolvane_core::tools::cli";

struct KicadCliInvocation {
  std::string program;  // as configured: a bare name or an absolute path, blanks allowed
  std::vector<std::string> arguments;  // each one argument of the child, unchanged
  std::chrono::milliseconds timeout = kKicadCliTimeout;
  // Requested when the request that asked for this run has gone (an HTTP
  // client that reset its connection): kicad-cli is then ended with what it
  // started, and one not yet started never starts. Left empty, the current
  // request's stop (`current_request_stop`) serves.
  std::stop_token stop;
  // The sheets the call parsed before (see `check_cli_inputs`), or none.
  SheetFileNames* sheets = nullptr;
};

struct KicadCliOutput {
  std::string stdout_text;  // decoded as UTF-8, invalid sequences as U+FFFD
  std::string stderr_text;
};

// Why a run failed; carried as the payload of the run's error.
struct KicadCliFailure {
  enum class Kind { spawn, timed_out, process_failed, exit_code };
  Kind kind = Kind::spawn;
  int exit_code = 0;  // for `exit_code`
};

// Runs kicad-cli to its end under the invocation's time-out. Errors:
// "Failed to spawn kicad-cli: <program>" (cause: the OS error),
// "kicad-cli was not started: <why>" (the server is ending, its input closed,
// or the request has gone),
// "kicad-cli was stopped before it finished: <why>" (the same, while it ran),
// "kicad-cli timed out after 600s reading <design> and the files of its
// project" (the designs among the arguments; the words end after "600s"
// when there are none),
// "kicad-cli exited with <code>:\n<diagnostic>".
// Standard-error lines are logged: warn when they hold "Error" or "error",
// debug otherwise.
Result<KicadCliOutput> run_kicad_cli_output(const KicadCliInvocation& invocation);
// The same, handing back standard output alone.
Result<std::string> run_kicad_cli(const KicadCliInvocation& invocation);

// A run that came to its end, whatever its exit code, for the exports that
// KiCad ends with a failure status although it wrote its file (a STEP export
// with missing 3D models exits with 2). Fails only as the run itself does
// (start, time-out, signal).
struct KicadCliExit {
  int exit_code = 0;
  std::string ran;  // "kicad-cli 9.0.8", for messages
  std::string stdout_text;
  std::string stderr_text;
};
Result<KicadCliExit> run_kicad_cli_exit(const KicadCliInvocation& invocation);
// The error `run_kicad_cli_output` gives for such a run's exit code.
Error kicad_cli_exit_error(const KicadCliExit& run);

// The program actually started. An absolute path is taken as it is; a bare
// name is located (PATH, then the KiCad installation roots). A relative path
// with folder parts, or a bare name found nowhere, is refused: the working
// folder is never searched.
Result<std::filesystem::path> resolve_kicad_cli_program(std::string_view program);

// ---- the installed kicad-cli's version ----
//
// KiCad 9 and 10 accept different arguments (KiCad 10 adds `pcb drc
// --refill-zones` and the STPZ, U3D and 3D-PDF exports), and KiCad writes
// files of its own format version only: callers ask this version which
// arguments to build and which file format to write.

struct KicadCliVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string text;               // as `kicad-cli version` printed it: "9.0.8"
  std::filesystem::path program;  // the program that printed it (resolved)
  bool at_least(int major_wanted, int minor_wanted = 0) const {
    return major != major_wanted ? major > major_wanted : minor >= minor_wanted;
  }
  bool operator==(const KicadCliVersion&) const = default;
};

// "<major>.<minor>[.<patch>]" at the start of the first non-empty line
// ("9.0.8", "10.0.7", "9.0.8+1", "8.0.9-rc1"); none for anything else.
std::optional<KicadCliVersion> parse_kicad_cli_version(std::string_view output);

// The version of the kicad-cli that `program` (the configured `kicad_cli`
// value) starts: `kicad-cli version` is run once per process for each
// resolved program and its answer kept. None when no kicad-cli is found, or
// it does not start, fails, takes longer than 30 s or prints no version; a
// program that is not found is looked for again on the next call.
std::optional<KicadCliVersion> installed_kicad_cli_version(std::string_view program);

// "kicad-cli 9.0.8" for messages; "kicad-cli" when the version is not known.
std::string kicad_cli_name(const std::optional<KicadCliVersion>& version);

// Forgets every version read, so the next call reads again (for tests, whose
// stand-in answers with the version their scenario names).
void forget_kicad_cli_versions_for_testing();

// The diagnostic of a failed run: "stdout:\n<O>\nstderr:\n<E>" with either
// part left out when empty, or "no diagnostic output".
std::string kicad_cli_diagnostic(std::string_view stdout_bytes, std::string_view stderr_bytes);

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Standard error split into lines: "\n" ends a line, one "\r" before it is
// dropped, and a final "\n" leaves no empty last line.
std::vector<std::string> split_stderr_lines(std::string_view text);

// A duration as kicad-cli messages write it: whole seconds as "600s".
std::string format_timeout(std::chrono::milliseconds timeout);

// The path as UTF-8 text; an error naming `what` when it is not valid text
// (such a path cannot be handed to kicad-cli, and an empty argument in its
// place would make kicad-cli read or write the wrong file).
Result<std::string> path_text(const std::filesystem::path& path, std::string_view what);

}  // namespace tolvane::core::cli

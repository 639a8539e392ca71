// Known folders and process facts. On Windows the state folder is
// %APPDATA%\tolvane and the lock-state folder sits under local application
// data; on Linux they map to the XDG folders. Neither is ever a relative path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform {

// The value of an environment variable; none when unset.
std::optional<std::string> env(const char* name);
// Like `env`, but an empty value counts as unset.
std::optional<std::string> env_nonempty(const char* name);

// The user's home folder, from HOME or the password database.
std::optional<std::filesystem::path> home_dir();

// The state folder: $APPDATA/tolvane when APPDATA is set and not empty,
// else $XDG_CONFIG_HOME/tolvane (absolute values only), else ~/.config/tolvane.
std::filesystem::path app_state_dir();

// The system temporary folder (TMPDIR when absolute, else /tmp).
std::filesystem::path temp_dir();

// The path of the running executable; none when it cannot be determined.
// Where the file was replaced or removed since the process started, still
// the path it was started from, never Linux's "<path> (deleted)".
std::optional<std::filesystem::path> executable_path();

// Whether the file at executable_path() is no longer the one this process
// runs: replaced on disk since it started (a rebuild, an update) or removed.
bool executable_replaced_on_disk();

// The platform's spelling of a program name ("kicad-cli" here, "kicad-cli.exe"
// on Windows).
std::string program_file_name(const std::string& base);

// The program's arguments as UTF-8 text: argv as it is on Linux; on Windows
// the command line's own UTF-16 text, since argv there is in the ANSI code
// page and loses every character it lacks.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes standard output and error pass bytes as they are: Windows' C library
// otherwise writes every "\n" as "\r\n". Nothing to do on Linux.
void binary_standard_streams();

// Whether standard input is an interactive console.
bool stdin_is_console();

// Whether standard error is a terminal: colour codes are only for a reader
// at one, never for a log file or a client that captures the stream.
bool stderr_is_console();

// The id of this process.
long process_id();

}  // namespace tolvane::platform

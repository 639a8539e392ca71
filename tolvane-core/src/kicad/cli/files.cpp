/*
 * Reads text files and kicad-cli's reports and parses JSON, turning each failure it detects into
 * an error Result. read_cli_report adds an explanation for a report that cannot be found and
 * otherwise relies on read_utf8_file. Parsing is a separate step that the caller takes on the
 * text.
 */
#include "tolvane_core/kicad/cli/files.hpp"

#include <system_error>

#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::cli {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  // Refuses anything but a regular file before opening it; whatever else stands there is reported
  // with the is_a_directory code.
  if (auto info = platform::file_system().path_info(path); !info || !info->is_regular()) {
    const std::error_code ec = info ? std::make_error_code(std::errc::is_a_directory)
                                    : std::error_code(info.error(), std::generic_category());
    return fail(io_error("cannot read " + platform::display_path(path), ec));
  }
  auto& files = platform::file_system();
  auto handle = files.open(path, platform::OpenMode::read);
  if (!handle)
    return fail(io_error("cannot read " + platform::display_path(path),
                         std::error_code(handle.error(), std::generic_category())));
  auto read = platform::read_to_end(*handle);
  (void)files.close(*handle);
  // Looked at only after the handle is closed, so a failed read does not leave the file open.
  if (!read)
    return fail(io_error("cannot read " + platform::display_path(path), std::make_error_code(std::errc::io_error)));
  std::string text = std::move(*read);
  // Invalid bytes are refused rather than replaced, so callers get the file's text unaltered.
  if (!text::is_valid_utf8(text))
    return fail("cannot read " + platform::display_path(path) + ": stream did not contain valid UTF-8");
  return text;
}

Result<std::string> read_cli_report(const std::filesystem::path& path, std::string_view what) {
  auto info = platform::file_system().path_info(path);
  // Once the path is known to exist, later failures are ordinary read errors without the hint
  // about containers.
  if (info) return read_utf8_file(path);
  // A name that is not there, or below a file, is reported as missing.
  const bool absent = info.error() == ENOENT || info.error() == ENOTDIR;
  return fail(Error(std::string(what) + " output file not found: kicad-cli finished without writing " +
                    platform::display_path(path) +
                    " (a kicad-cli in a container or chroot must see this temporary folder at the same path)")
                  .caused_by(io_error("cannot read " + platform::display_path(path),
                                      absent ? std::make_error_code(std::errc::no_such_file_or_directory)
                                             : std::error_code(info.error(), std::generic_category()))));
}

// The caller's message heads the error and the parser's own text becomes its cause, so no json
// exception leaves this function.
Result<json> parse_json_text(std::string_view text, std::string_view message) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(Error(std::string(message)).caused_by(Error(e.what())));
  }
}

}  // namespace tolvane::core::cli

// Reading one library as the read-only library tools do, with the failure
// text that names the file and the system's reason.
#include "tolvane_core/kicad/library/library_read.hpp"

#include <string_view>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

constexpr std::string_view kFootprintSuffix = ".kicad_mod";

}  // namespace

// An I/O failure reports the system's own message; any other kind falls back to the error's
// general text. Success passes the text through unchanged.
Result<std::string> read_library_text(const fs::path& path) {
  auto text = sexp::read_file_string(path);
  if (text) return text;
  const auto* s = text.error().find<sexp::SexpError>();
  const auto* io = s ? s->as<sexp::SexpError::Io>() : nullptr;
  return fail("Cannot read '" + sexp::display_path(path) + "': " + (io ? io->error.message : text.error().message()));
}

// Differs from read_library_text only in going through sexp::read_document; failures are worded
// the same way.
Result<std::string> read_library_document(const fs::path& path) {
  auto text = sexp::read_document(path);
  if (text) return text;
  const auto* s = text.error().find<sexp::SexpError>();
  const auto* io = s ? s->as<sexp::SexpError::Io>() : nullptr;
  return fail("Cannot read '" + sexp::display_path(path) + "': " + (io ? io->error.message : text.error().message()));
}

// Names come back in the order the folder listing gives them, neither sorted nor checked to be
// regular files. An unlistable folder is an error, whereas one with no footprints gives an empty
// list.
Result<std::vector<std::string>> footprint_names_in_folder(const fs::path& folder) {
  auto entries = platform::file_system().list_directory(folder);
  if (!entries)
    return fail("Cannot list '" + sexp::display_path(folder) + "': " + platform::os_error_text(entries.error()));
  std::vector<std::string> names;
  for (const auto& raw : *entries) {
    std::string name = text::utf8_lossy(raw);
    // The match is case-sensitive: "R_0402.kicad_mod" yields "R_0402", and "R_0402.KICAD_MOD" is
    // passed over.
    if (name.size() < kFootprintSuffix.size() || !name.ends_with(kFootprintSuffix)) continue;
    name.resize(name.size() - kFootprintSuffix.size());
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace tolvane::core

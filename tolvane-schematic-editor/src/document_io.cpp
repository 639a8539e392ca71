// Stand-in for the file-transaction layer; see document_io.hpp.
#include "document_io.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/error.hpp"

namespace tolvane::schematic::document_io {
namespace {

std::unexpected<Error> io_fail(int err) { return sexp::fail_sexp(sexp::SexpError::Io{sexp::io_error_from_errno(err)}); }

Result<std::string> read_whole(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return io_fail(errno ? errno : ENOENT);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return io_fail(errno ? errno : EIO);
  std::string text = std::move(s).str();
  if (!text::is_valid_utf8(text))
    return sexp::fail_sexp(sexp::SexpError::Io{{"InvalidData", std::nullopt, "stream did not contain valid UTF-8"}});
  return text;
}

std::filesystem::path kicad_lock_path(const std::filesystem::path& path) {
  return path.parent_path() / ("~" + path.filename().string() + ".lck");
}

}  // namespace

Result<std::string> read_document(const std::filesystem::path& path) { return read_whole(path); }

Result<std::string> read_file_string(const std::filesystem::path& path) { return read_whole(path); }

Status write_document_if_unchanged(const std::filesystem::path& path, std::string_view expected,
                                   std::string_view replacement) {
  std::error_code ec;
  auto lock = kicad_lock_path(path);
  if (std::filesystem::exists(lock, ec) || ec)
    return sexp::fail_sexp(sexp::SexpError::KiCadEditorLocked{
        path, lock, ec ? std::optional<std::string>(ec.message()) : std::nullopt});
  auto current = read_whole(path);
  if (!current) return std::unexpected(current.error());
  if (*current != expected) return sexp::fail_sexp(sexp::SexpError::Conflict{path});
  auto tmp = path;
  tmp += ".kicad_tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return io_fail(errno ? errno : EIO);
    out.write(replacement.data(), static_cast<std::streamsize>(replacement.size()));
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return io_fail(errno ? errno : EIO);
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return io_fail(ec.value());
  }
  auto back = read_whole(path);
  if (!back || *back != replacement) return sexp::fail_sexp(sexp::SexpError::Conflict{path});
  return {};
}

}  // namespace tolvane::schematic::document_io

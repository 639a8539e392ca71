/*
 * Downloads the JLCPCB parts feed and turns it into the local parts cache. A small manifest gives
 * the number of chunks, which are fetched in order and appended to one ZIP archive; its single
 * entry is extracted, converted by build_jlcpcb_database and moved into place. All intermediate
 * files live in a temporary folder beside the cache, whose destructor clears it on success and
 * failure alike. The existing cache is not touched until the new one is complete, and it passes
 * through that same folder while being replaced. This is why an error can carry
 * KeepTemporaryFolder, which tells the caller to spare the folder.
 */
#include "tools/integration/feed_download.hpp"

#include <zip.h>

#include <array>
#include <cstdio>
#include <limits>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/random.hpp"
#include "tolvane_platform/remove_tree.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/integration/integration_tools.hpp"
#include "tools/integration/parts_cache.hpp"

namespace tolvane::core::integration {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "tolvane_core::tools::integration";
constexpr const char* kManifestName = "chunk_num_current_parts_fts5.txt";
constexpr const char* kArchiveName = "current-parts-fts5.db.zip";
constexpr std::size_t kCopyBuffer = 8192;

// Takes the error number as an argument, so later calls cannot overwrite it before the message is
// built.
std::unexpected<Error> io_failure(const std::string& what, const fs::path& path, int error) {
  return fail(what + " '" + platform::display_path(path) + "': " + platform::os_error_text(error));
}

// Six characters of [A-Za-z0-9] from the system's random source.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  platform::random_bytes(bytes.data(), bytes.size());
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % 62];
  return out;
}

// The call's own folder beside the cache, removed with all it holds when the
// call ends, unless it still holds the only copy of the old cache.
class DownloadFolder {
 public:
  static Result<DownloadFolder> create(const fs::path& parent) {
    // Only a name that is already taken is worth another try with a fresh suffix; other errors
    // return at once. Attempts 0 to 16 make at most 17 tries.
    for (int attempt = 0;; ++attempt) {
      fs::path path = parent / platform::utf8_path("tolvane-jlcpcb-" + random_suffix());
      // Only the owner gets access. Creating the folder must fail if it exists, since the
      // destructor later deletes everything inside.
      auto made = platform::file_system().create_directory(path, fs::perms::owner_all);
      if (made) return DownloadFolder(std::move(path));
      if (made.error() != EEXIST || attempt >= 16) return io_failure("Cannot create the temporary folder", path, made.error());
    }
  }
  // The source's path is cleared so that its destructor leaves the folder alone; otherwise
  // returning the object from create could delete the folder while it is still in use.
  DownloadFolder(DownloadFolder&& other) noexcept : path_(std::move(other.path_)), keep_(other.keep_) {
    other.path_.clear();
  }
  ~DownloadFolder() {
    if (path_.empty() || keep_) return;
    // The error code is dropped: a destructor has no way to report it, and leftovers do not change
    // the result of the call.
    std::error_code ec;
    platform::remove_tree(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  explicit DownloadFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  bool keep_ = false;
};

// A write may take only part of the data, so the loop drops the bytes written and goes on with the
// rest. The handle stays open on failure; closing it is the caller's task.
Status write_all(platform::FileHandle file, const fs::path& path, std::string_view data) {
  while (!data.empty()) {
    auto n = platform::file_system().write(file, data.data(), data.size());
    if (!n) return io_failure("Cannot write", path, n.error());
    data.remove_prefix(*n);
  }
  return ok();
}

// Flushes to the disk and closes; the handle is closed whatever happens.
Status sync_and_close(platform::FileHandle file, const fs::path& path) {
  // Both calls run before either result is looked at, so a failed flush cannot skip the close. If
  // both fail, the flush error is the one reported.
  auto synced = platform::file_system().sync(file);
  auto closed = platform::file_system().close(file);
  if (!synced) return io_failure("Cannot flush", path, synced.error());
  if (!closed) return io_failure("Cannot close", path, closed.error());
  return ok();
}

// The reflected CRC-32 of ZIP (polynomial 0xEDB88320).
class Crc32 {
 public:
  void update(const unsigned char* data, std::size_t size) {
    // Built once, on the first call, and shared by all instances. Entry i is the effect of eight
    // single-bit steps on the byte i, which lets update handle a whole byte per lookup.
    static const std::array<std::uint32_t, 256> table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
      }
      return t;
    }();
    // The state carries over between calls, so feeding the data in pieces gives the same sum as
    // feeding it at once.
    for (std::size_t i = 0; i < size; ++i) crc_ = table[(crc_ ^ data[i]) & 0xFF] ^ (crc_ >> 8);
  }
  // The final inversion is applied to a copy and leaves the running state alone. With no data the
  // result is 0, as ZIP expects for an empty entry.
  std::uint32_t value() const { return crc_ ^ 0xFFFFFFFFu; }

 private:
  std::uint32_t crc_ = 0xFFFFFFFFu;
};

// A relative name that never climbs above where it starts; a root marker
// counts only at the start. Both separators count, on every platform.
bool is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  // Depth counts the named folders entered so far. "a/../b" goes 1, 0, 1 and passes; "a/../../b"
  // reaches ".." at depth 0 and is refused. Empty parts and "." change nothing.
  long depth = 0;
  std::size_t i = 0;
  // The bound includes name.size() so that the part after a final separator is visited too. The
  // last part sets i to size + 1, which ends the loop.
  while (i <= name.size()) {
    std::size_t end = name.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(i, end - i);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = end + 1;
  }
  return true;
}

// The text belongs to the error object, so it is copied into a string before zip_error_fini
// releases it.
std::string zip_open_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Releases whatever has been opened so far, so extract_feed_database can return at any point. The
// entry is closed before its archive, and zip_discard closes the archive without writing anything
// back.
struct ZipArchive {
  zip_t* archive = nullptr;
  zip_file_t* entry = nullptr;
  ~ZipArchive() {
    if (entry) zip_fclose(entry);
    if (archive) zip_discard(archive);
  }
};

// The manifest body decoded by the charset its Content-Type names.
std::string decode_text(std::string_view body, const std::string& content_type) {
  std::string type = text::ascii_lower(content_type);
  auto at = type.find("charset=");
  std::string charset;
  if (at != std::string::npos) {
    charset = type.substr(at + 8);
    // Cuts off any further parameter, then the quotes go: 'text/plain; charset="ISO-8859-1"' ends
    // up as iso-8859-1. Without a charset the name stays empty and the body is read as UTF-8.
    charset = charset.substr(0, charset.find_first_of("; "));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "l1") {
    std::string out;
    // In Latin-1 each byte is its own code point, so 0xE9 becomes U+00E9. The unsigned type keeps
    // bytes above 0x7F from turning negative.
    for (unsigned char c : body) text::append_utf8(out, c);
    return out;
  }
  return text::utf8_lossy(body);
}

Result<std::string> read_manifest(HttpClient& client, const FeedSettings& settings) {
  const std::string address = settings.base_address + "/" + kManifestName;
  std::string body;
  auto sink = [&](std::string_view piece) -> Status {
    // The body never exceeds the limit because each piece is tested first, so this subtraction
    // cannot wrap below zero.
    if (piece.size() > settings.limits.max_manifest_bytes - body.size())
      return fail("JLCPCB feed manifest exceeds the " + std::to_string(settings.limits.max_manifest_bytes) +
                  " byte limit");
    body.append(piece);
    return ok();
  };
  TOLVANE_ASSIGN_OR_RETURN(auto response, get_with_retry(client, address, sink, settings.retry));
  if (response.status < 200 || response.status > 299)
    return fail("Failed to read JLCPCB feed manifest: HTTP " + status_text(response.status));
  return decode_text(body, response.content_type);
}

// The chunk count is the one the manifest gave; the bytes are those the sink received, over all
// chunks together.
struct Downloaded {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
};

Result<Downloaded> download_archive(HttpClient& client, const FeedSettings& settings, const fs::path& archive) {
  // The manifest is read and checked before the archive file is created, so a bad feed answer
  // fails without leaving a file to close.
  TOLVANE_ASSIGN_OR_RETURN(auto manifest, read_manifest(client, settings));
  TOLVANE_ASSIGN_OR_RETURN(auto count, parse_feed_chunk_count(manifest, settings.limits.max_chunks));

  auto& files = platform::file_system();
  auto file = files.open(archive, platform::OpenMode::create_new);
  if (!file) return io_failure("Cannot create", archive, file.error());
  Downloaded done{count, 0};
  const std::uint64_t limit = settings.limits.max_archive_bytes;
  auto sink = [&](std::string_view piece) -> Status {
    // Tested before the addition, since a wrapped total would look small and slip under the limit
    // below. That limit applies to the sum of all chunks, not to each one.
    if (piece.size() > std::numeric_limits<std::uint64_t>::max() - done.bytes) return fail("JLCPCB archive size overflow");
    done.bytes += piece.size();
    if (done.bytes > limit)
      return fail("JLCPCB archive exceeds the " + std::to_string(limit) + " byte safety limit");
    return write_all(*file, archive, piece);
  };
  // Chunks count from 1 and must arrive in order: the sink appends them to the same file, and only
  // their exact sequence forms a readable ZIP.
  for (std::uint64_t n = 1; n <= count; ++n) {
    char number[8];
    // Padded to at least three digits, so chunk 7 is requested as "current-parts-fts5.db.zip.007".
    std::snprintf(number, sizeof number, "%03llu", static_cast<unsigned long long>(n));
    const std::string address = settings.base_address + "/" + kArchiveName + "." + number;
    auto response = get_with_retry(client, address, sink, settings.retry);
    // Transport errors and bad HTTP statuses are gathered in one variable, so both leave through
    // the single exit below that closes the file.
    Status failed = ok();
    if (!response) failed = std::unexpected(std::move(response).error());
    else if (response->status < 200 || response->status > 299)
      failed = fail("Failed to download JLCPCB database chunk " + std::to_string(n) + "/" + std::to_string(count) +
                    ": HTTP " + status_text(response->status));
    if (!failed) {
      (void)files.close(*file);
      // The first failure is what the caller sees; the incomplete archive goes away with the
      // temporary folder.
      return std::unexpected(std::move(failed).error());
    }
  }
  // The file must be closed and complete before the extraction opens it again by path.
  TOLVANE_TRY(sync_and_close(*file, archive));
  return done;
}

struct Installed {
  std::int64_t part_count = 0;
  std::uint64_t size = 0;
};

// Runs the local steps after the download, each needing the file the one before it made: archive,
// feed, new cache, installed cache. A failure before the last step leaves the current cache as it
// was.
Result<Installed> build_and_install_job(const fs::path& archive, const fs::path& feed, const fs::path& new_cache,
                                        const fs::path& cache, const fs::path& previous,
                                        const FeedLimits& limits) {
  TOLVANE_TRY(extract_feed_database(archive, feed, limits.max_database_bytes));
  TOLVANE_ASSIGN_OR_RETURN(auto count, build_jlcpcb_database(feed, new_cache));
  // The size has to be read before the installation, which renames new_cache away from this path.
  auto info = platform::file_system().path_info(new_cache);
  if (!info) return io_failure("Cannot read the metadata of", new_cache, info.error());
  TOLVANE_TRY(install_jlcpcb_database(new_cache, cache, previous));
  return Installed{count, info->size};
}

}  // namespace

FeedSettings feed_settings_from_environment() {
  FeedSettings settings;
  if (auto address = platform::env_nonempty(kFeedAddressVariable)) {
    std::string base = *address;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Requests are built as base + "/" + name, so a trailing slash kept here would be doubled.
    settings.base_address = base;
  }
  if (auto ca = platform::env_nonempty(kFeedCertificateVariable)) settings.extra_ca_file = platform::utf8_path(*ca);
  return settings;
}

// Accepts surrounding white space and one leading plus sign, so " +12\n" gives 12. Signs
// elsewhere, decimals and empty text are invalid; a well-formed number outside 1 to max_chunks,
// such as 0, gets its own message.
Result<std::uint64_t> parse_feed_chunk_count(std::string_view text, std::uint64_t max_chunks) {
  std::string_view digits = text::trim_unicode(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto invalid = [&] { return fail("Invalid JLCPCB feed chunk count: " + std::string(text)); };
  if (digits.empty()) return invalid();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests whether value * 10 + d would overflow, without computing it. With 1844674407370955161
    // so far, a 5 still fits and gives exactly the largest 64-bit value, while a 6 lowers the
    // quotient by one and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return invalid();
    value = value * 10 + d;
  }
  if (value < 1 || value > max_chunks)
    return fail("JLCPCB feed chunk count " + std::to_string(value) + " is outside the supported range 1..=" +
                std::to_string(max_chunks));
  return value;
}

// Checks what the entry declares before any output is created, then holds the inflated data to it:
// exact size and matching CRC. On failure a partial feed file may remain at feed_path, so callers
// must not use it unless this succeeds.
Status extract_feed_database(const fs::path& archive, const fs::path& feed_path, std::uint64_t max_database_bytes) {
  ZipArchive zip;
  int code = 0;
  zip.archive = zip_open(platform::path_bytes(archive).c_str(), ZIP_RDONLY, &code);
  if (!zip.archive) return fail("Cannot open the JLCPCB archive: " + zip_open_error(code));
  const zip_int64_t entries = zip_get_num_entries(zip.archive, 0);
  if (entries != 1)
    return fail("JLCPCB archive must contain exactly one database file; found " + std::to_string(entries) +
                " entries");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip.archive, 0, 0, &st) != 0)
    return fail(std::string("Cannot read the JLCPCB archive: ") + zip_strerror(zip.archive));
  const std::string_view name = (st.valid & ZIP_STAT_NAME) && st.name ? std::string_view(st.name) : std::string_view();
  // The name is only checked and never used as a path: the data goes to feed_path. A trailing
  // separator marks a folder entry, which holds no database.
  if (name.ends_with('/') || name.ends_with('\\') || !is_safe_entry_name(name))
    return fail("JLCPCB archive does not contain a safe database file");
  // libzip flags which fields it could fill in. Both are required here because the copy loop below
  // compares the data against them.
  if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_CRC))
    return fail("JLCPCB archive does not declare the size and CRC of its database");
  const std::uint64_t declared = st.size;
  // Refusing by the declared size costs no inflating. The copy loop then stops data that goes
  // beyond this figure, so the limit also holds for the bytes written.
  if (declared > max_database_bytes)
    return fail("JLCPCB database exceeds the " + std::to_string(max_database_bytes) + " byte safety limit");

  zip.entry = zip_fopen_index(zip.archive, 0, 0);
  if (!zip.entry) return fail(std::string("Cannot read the JLCPCB archive: ") + zip_strerror(zip.archive));
  auto& files = platform::file_system();
  auto out = files.open(feed_path, platform::OpenMode::create_or_truncate);
  if (!out) return io_failure("Cannot create", feed_path, out.error());
  std::array<unsigned char, kCopyBuffer> buffer{};
  std::uint64_t copied = 0;
  Crc32 crc;
  Status copy = ok();
  while (copy) {
    // One byte past the declared size is enough to tell that the entry lies.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), declared - copied + 1);
    const zip_int64_t n = zip_fread(zip.entry, buffer.data(), want);
    if (n < 0) {
      copy = fail(std::string("Cannot read the JLCPCB archive entry: ") + zip_file_strerror(zip.entry));
      break;
    }
    if (n == 0) break;
    // Checked before writing, so no surplus byte reaches the disk, and before the addition, so
    // copied never passes declared and the subtraction above cannot wrap.
    if (static_cast<std::uint64_t>(n) > declared - copied) {
      copy = fail("JLCPCB database inflates beyond the " + std::to_string(declared) +
                  " bytes its archive entry declares");
      break;
    }
    copied += static_cast<std::uint64_t>(n);
    crc.update(buffer.data(), static_cast<std::size_t>(n));
    copy = write_all(*out, feed_path, std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
  }
  // The later checks run only if the copy succeeded, so the first error is the one reported.
  if (copy && copied != declared)
    copy = fail("JLCPCB database ends before the " + std::to_string(declared) + " bytes its archive entry declares");
  if (copy && crc.value() != st.crc) copy = fail("JLCPCB database fails the CRC check of its archive entry");
  if (!copy) {
    (void)files.close(*out);
    return copy;
  }
  // The flush and close can fail too, for example on a full disk, so their result decides whether
  // the extraction succeeded.
  return sync_and_close(*out, feed_path);
}

// Replaces the cache by renames: the old file moves to previous, then the new one takes its place.
// If the second rename fails, the old file is moved back. If that fails as well, the old file is
// rescued under a name beside the cache, or else left in the temporary folder, which the error
// then asks to keep.
Status install_jlcpcb_database(const fs::path& new_cache, const fs::path& cache, const fs::path& previous) {
  auto& files = platform::file_system();
  if (!files.path_info(cache)) {
    auto moved = files.rename(new_cache, cache);
    if (!moved) return io_failure("Cannot move the new JLCPCB database to", cache, moved.error());
    return ok();
  }
  // If this rename fails, nothing has been moved yet and the current cache is still in use.
  if (auto set_aside = files.rename(cache, previous); !set_aside)
    return io_failure("Cannot set the current JLCPCB database aside as", previous, set_aside.error());
  auto installed = files.rename(new_cache, cache);
  if (installed) {
    // The new cache is in; an old copy left behind costs only disk space.
    if (auto removed = files.remove_file(previous); !removed)
      log::warn(kLogTarget, "[BETA] could not delete the replaced JLCPCB database",
                {log::field("path", platform::display_path(previous)),
                 log::field("error", platform::os_error_text(removed.error()))});
    return ok();
  }
  const std::string a = platform::os_error_text(installed.error());
  auto restored = files.rename(previous, cache);
  // The old cache is back in place, so only the reason the new one could not go in is reported.
  if (restored) return io_failure("Cannot move the new JLCPCB database to", cache, installed.error());
  const std::string b = platform::os_error_text(restored.error());
  std::string message = "Failed to install the new JLCPCB database (" + a + ") and restore the previous database (" +
                        b + ")";
  // The old cache must outlive the temporary folder: move it next to the cache.
  const fs::path folder = cache.has_parent_path() ? cache.parent_path() : fs::path(".");
  std::optional<int> kept_error;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path kept_name = cache.filename();
    // For a cache named "parts.db" this gives something like "parts.db.previous-aB3dE9".
    kept_name += platform::utf8_path(".previous-" + random_suffix());
    fs::path kept = folder / kept_name;
    // The rename must not replace an existing file, which could be an old cache rescued earlier. A
    // taken name leads to a new suffix; other errors end the attempts.
    auto moved = files.rename_noreplace(previous, kept);
    // Carries no KeepTemporaryFolder, since the old cache has left the temporary folder and the
    // folder can be deleted.
    if (moved) return fail(message + "; the previous database is kept at '" + platform::display_path(kept) + "'");
    kept_error = moved.error();
    if (moved.error() != EEXIST) break;
  }
  // The payload is what download_jlcpcb_database_with looks for before the folder's destructor
  // runs; without it the only copy of the old cache would be deleted. kept_error is set here,
  // because each pass of the loop either returns or stores an error.
  return fail(Error(message + "; the previous database is kept at '" + platform::display_path(previous) +
                        "' (it could not be moved next to the cache: " + platform::os_error_text(*kept_error) + ")",
                    KeepTemporaryFolder{}));
}

Result<DownloadRequest> read_download(const json& args) {
  DownloadRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.output_path, optional_path_arg(args, "output_path"));
  TOLVANE_ASSIGN_OR_RETURN(request.force, flag_arg(args, "force", false, FlagRefusal::UseFallback));
  return request;
}

Result<CallToolResult> download_jlcpcb_database_with(const DownloadRequest& request, const ServerContext& ctx,
                                                     const FeedSettings& settings) {
  const fs::path cache = resolve_jlcpcb_db_path(request.output_path, ctx);
  const bool force = request.force;
  auto& files = platform::file_system();
  // An existing cache ends the call before any network access or folder creation, unless force is
  // given.
  if (files.path_info(cache) && !force) {
    auto info = files.path_info(cache);
    if (!info) return io_failure("Cannot read the metadata of", cache, info.error());
    return json_text_result({{"status", "already_exists"},
                             {"path", path_text(cache)},
                             {"size_bytes", info->size},
                             {"note", "Use force=true to re-download"}});
  }
  // A bare file name has no parent to create; its temporary folder goes into the current directory
  // further down.
  if (cache.has_parent_path())
    if (auto made = files.create_directories(cache.parent_path()); !made)
      return io_failure("Cannot create the folder", cache.parent_path(), made.error());

  HttpClientSettings client_settings;
  client_settings.timeout = settings.timeout;
  client_settings.extra_ca_file = settings.extra_ca_file;
  TOLVANE_ASSIGN_OR_RETURN(auto client, HttpClient::create(client_settings));

  auto parent = cache.has_parent_path() ? files.absolute(cache.parent_path()) : files.current_directory();
  if (!parent)
    return fail("Cannot find the folder of '" + platform::display_path(cache) +
                "': " + std::error_code(parent.error(), std::generic_category()).message());
  // Made in the cache's own directory so that the installing renames stay within one file system
  // in the usual case. From here on, each return runs the folder's destructor.
  TOLVANE_ASSIGN_OR_RETURN(auto folder, DownloadFolder::create(*parent));
  const fs::path archive = folder.path() / platform::utf8_path(kArchiveName);
  const fs::path feed = folder.path() / "upstream.db";
  const fs::path new_cache = folder.path() / "tolvane.db";
  const fs::path previous = folder.path() / "previous.db";

  TOLVANE_ASSIGN_OR_RETURN(auto downloaded, download_archive(client, settings, archive));
  auto installed = build_and_install_job(archive, feed, new_cache, cache, previous, settings.limits);
  if (!installed) {
    // Must happen before the return, which destroys folder. Other failures lose nothing: the old
    // cache is untouched, restored or already moved beside its former place.
    if (installed.error().payload<KeepTemporaryFolder>()) folder.keep();
    return std::unexpected(std::move(installed).error());
  }
  return json_text_result({{"success", true},
                           {"path", path_text(cache)},
                           {"size_bytes", installed->size},
                           {"part_count", installed->part_count},
                           {"source", settings.base_address},
                           {"downloaded_chunks", downloaded.chunks},
                           {"downloaded_bytes", downloaded.bytes}});
}

// The environment is read anew on each call, so a changed feed address applies to the next
// download.
ToolAnswer download_jlcpcb_database_body(const DownloadRequest& request, const ServerContext& ctx) {
  return download_jlcpcb_database_with(request, ctx, feed_settings_from_environment());
}

}  // namespace tolvane::core::integration

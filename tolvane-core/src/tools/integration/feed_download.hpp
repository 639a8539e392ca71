// The download of the JLCPCB parts feed and the installation of the cache
// built from it. The feed is a chunk-count text and numbered pieces of one ZIP
// archive holding one SQLite database. Everything of a call lives in a
// temporary folder beside the cache, removed when the call ends; the
// installed cache changes only by renames, and the old one is kept until the
// new one is in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "http_get.hpp"
#include "integration_tools.hpp"

namespace tolvane::core::integration {

// The feed's base address when TOLVANE_JLCPCB_FEED_URL does not name another;
// TOLVANE_JLCPCB_FEED_CA_FILE names a PEM certificate trusted beside the
// system's (for a mirror with a certificate of its own).
inline constexpr const char* kDefaultFeedAddress = "https://bouni.github.io/kicad-jlcpcb-tools";
inline constexpr const char* kFeedAddressVariable = "TOLVANE_JLCPCB_FEED_URL";
inline constexpr const char* kFeedCertificateVariable = "TOLVANE_JLCPCB_FEED_CA_FILE";

// The peer is not trusted: every size it can make the program write or hold
// is bounded.
struct FeedLimits {
  std::uint64_t max_chunks = 64;
  std::uint64_t max_archive_bytes = 1073741824;   // all chunks together
  std::uint64_t max_database_bytes = 8589934592;  // as the archive entry declares it
  std::uint64_t max_manifest_bytes = 4096;        // the chunk-count text, read whole
};

struct FeedSettings {
  std::string base_address = kDefaultFeedAddress;  // no trailing slash
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::seconds timeout{300};
  FeedLimits limits;
  RetryPolicy retry;
};

// The settings of this process (its environment), with the fixed limits.
FeedSettings feed_settings_from_environment();

// The chunk count of the manifest text: trimmed, one leading "+" allowed,
// 1 to `max_chunks`.
Result<std::uint64_t> parse_feed_chunk_count(std::string_view text, std::uint64_t max_chunks = 64);

// The archive's single entry into `feed_path`: at most its declared size
// (itself at most `max_database_bytes`), with its CRC checked.
Status extract_feed_database(const std::filesystem::path& archive, const std::filesystem::path& feed_path,
                             std::uint64_t max_database_bytes = 8589934592);

// Moves the new cache into place, keeping the old one as `previous` until
// the new one is in. When neither the new file nor the old one can be put at
// the cache path, the old one is moved next to the cache and the failure
// names where; failing that too, the failure carries KeepTemporaryFolder.
struct KeepTemporaryFolder {};
Status install_jlcpcb_database(const std::filesystem::path& new_cache, const std::filesystem::path& cache,
                               const std::filesystem::path& previous);

Result<CallToolResult> download_jlcpcb_database_with(const DownloadRequest& request, const ServerContext& ctx,
                                                     const FeedSettings& settings);

}  // namespace tolvane::core::integration

// The local JLCPCB parts cache: where it lies, how a new one is built from the
// downloaded feed database, and its statistics.
//
// The cache is one SQLite file holding the table `components` (user_version
// 1). Only the download writes one, always as a complete new file that is
// then moved into place; every reader opens it read-only, so a reader never
// leaves an empty database where the cache was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::integration {

inline constexpr const char* kJlcpcbDatabaseFileName = "jlcpcb.db";

// The cache file of a call: the path the call names (its `output_path`, taken
// as given), else the configured `jlcpcb_db_path`, else jlcpcb.db in the
// state folder (never a path under the working folder). Touches no disk.
std::filesystem::path resolve_jlcpcb_db_path(const std::optional<std::filesystem::path>& named,
                                             const ServerContext& ctx);

// The path as UTF-8 text; the empty text when it is not valid Unicode.
std::string path_text(const std::filesystem::path& path);

// Builds a new cache at `new_path` (which must not exist) from the feed
// database, inside SQLite; gives the number of parts. The feed is opened
// read-only with its schema distrusted.
Result<std::int64_t> build_jlcpcb_database(const std::filesystem::path& feed_path,
                                           const std::filesystem::path& new_path);

// SELECT COUNT(*) FROM components, on a connection opened read-only.
Result<std::int64_t> count_components_job(const std::filesystem::path& path);

}  // namespace tolvane::core::integration

// The integration toolset inside: its full descriptor table and the bodies
// of the tools whose operations this build carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core::integration {

// All nine descriptors in their published order; a tool whose operation is not
// in this build answers "not available in this build".
std::vector<ToolDefinition> integration_descriptor_table();
// Whether the operation of the named tool is in this build.
bool integration_operation_built(std::string_view tool);

// Every request of the parts tools carries `output_path`, the cache file a
// call names (see resolve_jlcpcb_db_path); only the download's schema offers
// it to a client. The readers are lenient where the schema has already
// spoken: a flag that is no boolean, or a count that is no non-negative
// integer (the schemas set no minimum on every limit), is the default.

struct DownloadRequest {
  std::optional<std::filesystem::path> output_path;
  bool force = false;  // only the literal true
};
Result<DownloadRequest> read_download(const json& args);
ToolAnswer download_jlcpcb_database_body(const DownloadRequest& request, const ServerContext& ctx);

struct StatsRequest {
  std::optional<std::filesystem::path> output_path;
};
Result<StatsRequest> read_stats(const json& args);
ToolAnswer jlcpcb_database_stats_body(const StatsRequest& request, const ServerContext& ctx);

// The query is refused before the cache is looked for: not a text, longer
// than SQLite's patterns allow, or a limit past SQLite's signed integers.
struct SearchPartsRequest {
  std::optional<std::filesystem::path> output_path;
  std::string query;
  std::optional<std::string> category;
  bool basic_only = false;
  bool in_stock = true;
  std::uint64_t limit = 20;
};
Result<SearchPartsRequest> read_search_parts(const json& args);
ToolAnswer search_jlcpcb_parts_body(const SearchPartsRequest& request, const ServerContext& ctx);

// A part number that is no text is refused only once the cache is found.
struct PartRequest {
  std::optional<std::filesystem::path> output_path;
  std::optional<std::string> lcsc_id;
};
Result<PartRequest> read_part(const json& args);
ToolAnswer get_jlcpcb_part_body(const PartRequest& request, const ServerContext& ctx);

// The value and the footprint, both required, as given (trimmed later).
struct AlternativesRequest {
  std::optional<std::filesystem::path> output_path;
  std::string value;
  std::string footprint;
  std::uint64_t min_stock_count = 100;
  bool prefer_basic = true;
  std::optional<double> max_price_usd;
  std::uint64_t limit = 5;
};
Result<AlternativesRequest> read_alternatives(const json& args);
ToolAnswer suggest_jlcpcb_alternatives_body(const AlternativesRequest& request, const ServerContext& ctx);

}  // namespace tolvane::core::integration

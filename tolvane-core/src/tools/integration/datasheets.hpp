// Datasheet addresses: the lookup of one part (the parts cache, then the LCSC
// product-detail API) and the enrichment of a saved schematic's empty
// Datasheet fields from the API.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "http_get.hpp"

namespace tolvane::core::integration {

// The API's base address when TOLVANE_LCSC_API_URL does not name another;
// TOLVANE_LCSC_API_CA_FILE names a PEM certificate trusted beside the
// system's. The same trust rules as the parts feed: checks always on, plain
// http:// only for loopback.
inline constexpr const char* kDefaultLcscApiAddress = "https://wmsc.lcsc.com";
inline constexpr const char* kLcscApiAddressVariable = "TOLVANE_LCSC_API_URL";
inline constexpr const char* kLcscApiCertificateVariable = "TOLVANE_LCSC_API_CA_FILE";

struct LcscApiSettings {
  std::string base_address = kDefaultLcscApiAddress;  // no trailing slash
  std::optional<std::filesystem::path> extra_ca_file;
  // Per request, from connecting until the body is read; set by each tool.
  std::optional<std::chrono::seconds> timeout;
  // A product-detail answer is a few kilobytes; a larger one is not believed.
  std::uint64_t max_body_bytes = 1048576;
  RetryPolicy retry;
};

LcscApiSettings lcsc_api_settings_from_environment();

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_query_component(std::string_view text);
// <base>/ftps/wm/product/detail?productCode=<encoded number>
std::string lcsc_product_detail_address(std::string_view base, std::string_view lcsc);

// The HTTP client of one call: the settings' certificate and time-out.
Result<HttpClient> lcsc_api_client(const LcscApiSettings& settings, std::chrono::seconds default_timeout);

// The non-empty datasheet address the API gives for the number; none for
// every failure (transport, status, oversized or non-JSON body, no address,
// an empty address).
std::optional<std::string> fetch_lcsc_datasheet(HttpClient& client, const LcscApiSettings& settings,
                                                std::string_view lcsc);

// The cache's non-empty Datasheet of the LCSC number, else (no number given)
// of the manufacturer part number; the file is opened read-only.
Result<std::optional<std::string>> lookup_cached_datasheet(const std::filesystem::path& cache,
                                                           const std::optional<std::string>& lcsc,
                                                           const std::optional<std::string>& mpn);

// Either number, or both; none is refused by the tool, not the reader. The
// cache is `output_path` when the arguments name one (no schema offers it).
struct DatasheetRequest {
  std::optional<std::filesystem::path> output_path;
  std::optional<std::string> mpn;
  std::optional<std::string> lcsc_id;
};
Result<DatasheetRequest> read_datasheet(const json& args);

struct EnrichRequest {
  std::string schematic;
  bool overwrite_existing = false;  // only the literal true
};
Result<EnrichRequest> read_enrich(const json& args);

Result<CallToolResult> get_datasheet_url_with(const DatasheetRequest& request, const ServerContext& ctx,
                                              const LcscApiSettings& settings);
Result<CallToolResult> enrich_datasheets_with(const EnrichRequest& request, const ServerContext& ctx,
                                              const LcscApiSettings& settings);

ToolAnswer get_datasheet_url_body(const DatasheetRequest& request, const ServerContext& ctx);
ToolAnswer enrich_datasheets_body(const EnrichRequest& request, const ServerContext& ctx);

}  // namespace tolvane::core::integration

/*
 * Finds the datasheet address of one part by asking two sources in turn: the local parts cache,
 * then the LCSC product-detail API. The cache takes either number, while the API is asked only
 * with an LCSC number. A cache that is missing, unreadable or without an address lets the lookup
 * go on, and a failed API answer ends in a null address with a note instead of an error. Settings
 * come from the environment in the outermost entry point and are passed down as a parameter, so
 * the inner function can be run with others.
 */
#include "tools/integration/datasheets.hpp"

#include "tolvane_core/tool/args.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/integration/parts_cache.hpp"
#include "tools/integration/sqlite_db.hpp"

namespace tolvane::core::integration {
namespace fs = std::filesystem;

namespace {

// An absent number becomes JSON null, so its key stays in the answer.
json optional_string(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

bool file_exists(const fs::path& path) { return platform::file_system().path_info(path).has_value(); }

}  // namespace

// Only the address and the certificate come from the environment. The time-out stays unset here,
// which lets lcsc_api_client apply its caller's default.
LcscApiSettings lcsc_api_settings_from_environment() {
  LcscApiSettings settings;
  if (auto address = platform::env_nonempty(kLcscApiAddressVariable)) {
    std::string base = *address;
    while (!base.empty() && base.back() == '/') base.pop_back();
    settings.base_address = base;
  }
  if (auto ca = platform::env_nonempty(kLcscApiCertificateVariable)) settings.extra_ca_file = platform::utf8_path(*ca);
  return settings;
}

std::string percent_encode_query_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: a negative char shifted right would index kHex out of range. A
  // space (0x20) gives "%20", and a two-byte UTF-8 character such as C3 A9 gives "%C3%A9".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string lcsc_product_detail_address(std::string_view base, std::string_view lcsc) {
  return std::string(base) + "/ftps/wm/product/detail?productCode=" + percent_encode_query_component(lcsc);
}

Result<HttpClient> lcsc_api_client(const LcscApiSettings& settings, std::chrono::seconds default_timeout) {
  HttpClientSettings client;
  client.timeout = settings.timeout.value_or(default_timeout);
  client.extra_ca_file = settings.extra_ca_file;
  return HttpClient::create(client);
}

std::optional<std::string> fetch_lcsc_datasheet(HttpClient& client, const LcscApiSettings& settings,
                                                std::string_view lcsc) {
  std::string body;
  auto sink = [&](std::string_view piece) -> Status {
    // Comparing with the room left avoids an overflowing sum. The subtraction cannot wrap, since
    // this test runs before each append and so keeps the body within the limit.
    if (piece.size() > settings.max_body_bytes - body.size())
      return fail("LCSC answer exceeds the " + std::to_string(settings.max_body_bytes) + " byte limit");
    body.append(piece);
    return ok();
  };
  auto response = get_with_retry(client, lcsc_product_detail_address(settings.base_address, lcsc), sink,
                                 settings.retry);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  // Parsing without exceptions: malformed text yields a discarded value, which the next line turns
  // into "no address".
  const json answer = json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  // The expected shape is {"result": {"dataManualUrl": "..."}}. Each level's type is checked
  // before it is used, because find and get on the wrong type would not give a usable answer.
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return std::nullopt;
  auto url = result->find("dataManualUrl");
  if (url == result->end() || !url->is_string()) return std::nullopt;
  // An empty address is no address: it must never replace what a
  // designer already has.
  std::string address = url->get<std::string>();
  if (address.empty()) return std::nullopt;
  return address;
}

Result<std::optional<std::string>> lookup_cached_datasheet(const fs::path& cache,
                                                           const std::optional<std::string>& lcsc,
                                                           const std::optional<std::string>& mpn) {
  // A cache that cannot be opened or queried returns an error, whereas a part without an address
  // returns an empty optional. The caller treats both as a miss.
  TOLVANE_ASSIGN_OR_RETURN(auto db, SqliteDb::open(cache, SqliteDb::Mode::read_only));
  // One query: a part number is not tried after a miss by LCSC number.
  TOLVANE_ASSIGN_OR_RETURN(auto statement, db.prepare(lcsc ? "SELECT Datasheet FROM components WHERE LCSC = ?1 LIMIT 1"
                                    : "SELECT Datasheet FROM components WHERE MFR_Part = ?1 LIMIT 1"));
  // Binding the number as a parameter keeps quotes in it from changing the SQL. With neither
  // number given, the empty string is searched for.
  TOLVANE_TRY(statement.bind_text(1, lcsc ? *lcsc : mpn.value_or("")));
  TOLVANE_ASSIGN_OR_RETURN(auto row, statement.step());
  if (!row) return std::optional<std::string>();
  // A NULL column and an empty text both count as no address, so the API still gets its turn.
  auto address = statement.column_text(0);
  if (!address || address->empty()) return std::optional<std::string>();
  return address;
}

Result<DatasheetRequest> read_datasheet(const json& args) {
  DatasheetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.output_path, optional_path_arg(args, "output_path"));
  TOLVANE_ASSIGN_OR_RETURN(request.mpn, optional_text_arg(args, "mpn"));
  TOLVANE_ASSIGN_OR_RETURN(request.lcsc_id, optional_text_arg(args, "lcsc_id"));
  return request;
}

// Tries the sources from cheapest to dearest and names the one that answered in "source". Having
// no datasheet is still a successful result, with a null "datasheet_url".
Result<CallToolResult> get_datasheet_url_with(const DatasheetRequest& request, const ServerContext& ctx,
                                              const LcscApiSettings& settings) {
  const auto& mpn = request.mpn;
  const auto& lcsc = request.lcsc_id;
  if (!mpn && !lcsc) return error_text_result("Provide either 'mpn' or 'lcsc_id'");

  const fs::path cache = resolve_jlcpcb_db_path(request.output_path, ctx);
  if (file_exists(cache)) {
    // A cache that cannot be read is only a source that did not answer.
    if (auto cached = lookup_cached_datasheet(cache, lcsc, mpn); cached && *cached)
      return json_text_result(
          {{"datasheet_url", **cached}, {"lcsc_id", optional_string(lcsc)}, {"mpn", optional_string(mpn)},
           {"source", "local_catalog"}});
  }

  // Built only after the cache has missed, so a cache hit needs neither the network nor a valid
  // certificate file.
  TOLVANE_ASSIGN_OR_RETURN(auto client, lcsc_api_client(settings, std::chrono::seconds(15)));
  if (lcsc) {
    if (auto address = fetch_lcsc_datasheet(client, settings, *lcsc))
      return json_text_result({{"datasheet_url", *address}, {"lcsc_id", *lcsc}, {"source", "lcsc_api"}});
  }

  // The note lists what was consulted; with an LCSC number and a downloaded catalog it reads
  // "Datasheet not found via local catalog or LCSC API".
  std::string note = "Datasheet not found via ";
  note += file_exists(resolve_jlcpcb_db_path(std::nullopt, ctx)) ? "local catalog"
                                                                  : "local catalog (database not downloaded)";
  if (lcsc) note += " or LCSC API";
  return json_text_result(
      {{"datasheet_url", nullptr}, {"lcsc_id", optional_string(lcsc)}, {"mpn", optional_string(mpn)}, {"note", note}});
}

ToolAnswer get_datasheet_url_body(const DatasheetRequest& request, const ServerContext& ctx) {
  return get_datasheet_url_with(request, ctx, lcsc_api_settings_from_environment());
}

}  // namespace tolvane::core::integration

// A stand-in for the parts web site: HTTPS on 127.0.0.1 with a certificate
// made at start, serving the parts feed below /feed (the chunk-count text and
// the numbered archive pieces) and LCSC's product-detail API at
// /ftps/wm/product/detail?productCode=..., with scripted answers for single
// requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::testing {

class PartsWebStandin {
 public:
  // Writes the server's certificate (PEM) into `folder`, for a client to trust.
  explicit PartsWebStandin(const std::filesystem::path& folder);
  ~PartsWebStandin();
  PartsWebStandin(const PartsWebStandin&) = delete;
  PartsWebStandin& operator=(const PartsWebStandin&) = delete;

  // https://127.0.0.1:<port>/feed
  std::string feed_address() const;
  const std::filesystem::path& certificate_file() const;

  // The chunk-count text and the chunks, served as chunk 001, 002, ...
  void set_feed(std::string manifest, std::vector<std::string> chunks);
  // The next requests of a name below /feed are answered with these statuses
  // (and a short text body), one each, before the name is served as usual.
  void script_statuses(const std::string& name, std::vector<int> statuses);
  // The names requested below /feed, in order, scripted answers included.
  std::vector<std::string> requests() const;

  // https://127.0.0.1:<port>, the API's base address.
  std::string api_address() const;
  // How the API answers one product number. A number without an entry is
  // answered as LCSC answers an unknown one: 200 with a null `result`.
  struct ProductAnswer {
    int status = 200;
    std::string body;  // sent as it stands
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // before the answer, every time
  };
  void set_product(const std::string& code, ProductAnswer answer);
  // The next requests for the number are answered with these statuses (and
  // a short HTML error page), one each, before its entry is served.
  void script_product_statuses(const std::string& code, std::vector<int> statuses);
  // Runs on the server's thread as each product request arrives, before it is
  // answered: a test changes what the client is working on mid-request.
  void set_product_request_hook(std::function<void(const std::string& code)> hook);
  // The request targets (path and query exactly as sent) of the API, in order.
  std::vector<std::string> product_requests() const;
  // The product numbers the API was asked for, decoded, in order.
  std::vector<std::string> product_codes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A product-detail answer body as LCSC sends it for a known part: code 200
// and the product record, with `dataManualUrl` when given (omitted when none).
std::string lcsc_product_body(const std::string& code, const std::optional<std::string>& data_manual_url);

// The bytes cut into `count` consecutive pieces (the last takes the rest).
std::vector<std::string> split_into_chunks(const std::string& bytes, std::size_t count);

}  // namespace tolvane::testing

/*
 * Fetches a URL over libcurl with checked TLS, streams a wanted body to a callback and repeats
 * requests that failed for a passing reason. HttpClient::create sets up one curl handle whose
 * options last for the client's life; get checks the address, points the handle at a Transfer on
 * its own stack and performs the request. Meanwhile write_piece asks wants_body once, at the first
 * body bytes, then feeds the sink. From what it leaves in the Transfer, get tells a response, a
 * sink failure, a broken body and an HttpTransportFailure apart. Of the failures, get_with_retry
 * repeats only the last kind.
 */
#include "tools/integration/http_get.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::integration {
namespace {

constexpr const char* kLogTarget = "tolvane_core::tools::integration";

// Global initialisation is not thread-safe on every libcurl build; call_once runs it a single time
// and makes concurrent callers wait for it. HttpClient::create comes through here before it makes
// a handle.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificates returned belong to the caller, who must X509_free each one; HttpClient::State
// does that.
Result<std::vector<X509*>> read_certificates(const std::filesystem::path& file) {
  auto& files = platform::file_system();
  auto opened = files.open(file, platform::OpenMode::read);
  if (!opened) return fail("Cannot read the trusted certificate file '" + platform::display_path(file) + "'");
  // A read that fails keeps what came before it: a folder reads as no text,
  // and so as a file without a certificate.
  std::string pem;
  char buffer[16384];
  for (;;) {
    auto n = files.read(*opened, buffer, sizeof buffer);
    if (!n || *n == 0) break;
    pem.append(buffer, *n);
  }
  (void)files.close(*opened);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Reading stops at the first null, which means the end of the text or a block that does not
  // parse; certificates before it are kept.
  std::vector<X509*> certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  if (certs.empty())
    return fail("The trusted certificate file '" + platform::display_path(file) + "' holds no PEM certificate");
  return certs;
}

bool is_loopback_host(std::string host) {
  host = text::ascii_lower(host);
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    std::string part = host.substr(i, dot - i);
    // The length and digit tests come first, so std::stoi sees only one to three digits and cannot
    // throw.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

struct Transfer {
  CURL* curl = nullptr;
  const std::function<bool(const HttpResponse&)>* wants_body = nullptr;
  const BodySink* sink = nullptr;
  bool decided = false;
  bool refused = false;  // the caller did not want the body
  bool started = false;
  std::optional<Error> sink_error;
};

HttpResponse response_of(CURL* curl) {
  HttpResponse response;
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  response.status = static_cast<int>(code);
  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
  return response;
}

// Returning 0 for a non-empty piece makes libcurl end the transfer with CURLE_WRITE_ERROR. A
// refused body and a sink failure both use that, and refused and sink_error tell get which it was.
// A response without a body never gets here, so wants_body is not asked about it.
size_t write_piece(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.decided) {
    t.decided = true;
    t.refused = !(*t.wants_body)(response_of(t.curl));
  }
  if (t.refused) return 0;
  t.started = true;
  Status s = (*t.sink)(std::string_view(data, n));
  if (!s) {
    t.sink_error = std::move(s).error();
    return 0;
  }
  return n;
}

// libcurl calls this when it sets up a TLS context. The store takes its own reference to each
// certificate, so State still has to free the ones it holds.
CURLcode add_extra_certificates(CURL*, void* ssl_ctx, void* user) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : *static_cast<std::vector<X509*>*>(user)) X509_STORE_add_cert(store, cert);
  return CURLE_OK;
}

}  // namespace

// Lives on the heap behind state_, so moving the client leaves its address unchanged; the curl
// handle relies on that, as it keeps a pointer to extra_certs. The handle is therefore cleaned up
// before the certificates are freed. One handle serves one transfer at a time, so threads must not
// share a client at once.
struct HttpClient::State {
  CURL* curl = nullptr;
  std::vector<X509*> extra_certs;
  ~State() {
    if (curl) curl_easy_cleanup(curl);
    for (X509* c : extra_certs) X509_free(c);
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientSettings& settings) {
  init_curl_once();
  auto state = std::make_unique<State>();
  state->curl = curl_easy_init();
  if (!state->curl) return fail("Cannot create the HTTP client");
  if (settings.extra_ca_file) {
    TOLVANE_ASSIGN_OR_RETURN(auto certs, read_certificates(*settings.extra_ca_file));
    state->extra_certs = std::move(certs);
  }
  CURL* c = state->curl;
  // First requests may use http, which get narrows to loopback hosts, but redirects may go only to
  // https, because a redirect target does not pass through check_request_address. The chain stops
  // at the first option libcurl refuses.
  bool set = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(settings.timeout.count())) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_piece) == CURLE_OK;
  // On Windows the servers are checked against the system's certificate
  // store (there is no CA bundle file); elsewhere libcurl keeps its bundle
  // and ignores the flag.
  if (set) set = curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
  if (set && !state->extra_certs.empty()) {
    set = curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_certificates) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &state->extra_certs) == CURLE_OK;
    if (!set) return fail("This HTTP client cannot add a trusted certificate (libcurl is not built with OpenSSL)");
  }
  if (!set) return fail("Cannot configure the HTTP client");
  return HttpClient(std::move(state));
}

Result<HttpResponse> HttpClient::get(const std::string& address,
                                     const std::function<bool(const HttpResponse&)>& wants_body,
                                     const BodySink& sink) {
  TOLVANE_TRY(check_request_address(address));
  CURL* c = state_->curl;
  Transfer transfer;
  transfer.curl = c;
  transfer.wants_body = &wants_body;
  transfer.sink = &sink;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(c);
  // detail is a local array and the handle outlives this call, so curl must not keep its address.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // The order matters: a sink failure also shows as CURLE_WRITE_ERROR, and the sink's own error
  // says more than curl's. A write error after a refusal is the expected stop and counts as a
  // response.
  if (transfer.sink_error) return fail(std::move(*transfer.sink_error));
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.refused)) return response_of(c);
  std::string reason = curl_easy_strerror(rc);
  if (detail[0] != '\0') reason += " (" + std::string(detail) + ")";
  // Once the sink has had bytes, a repeat would hand it the start of the body again, so this
  // failure carries no HttpTransportFailure and get_with_retry does not repeat it.
  if (transfer.started) return fail("Failed to read the response from " + address + ": " + reason);
  return fail(Error("request to " + address + " failed: " + reason, HttpTransportFailure{reason}));
}

Status check_request_address(const std::string& address) {
  CURLU* url = curl_url();
  if (!url) return fail("Cannot parse the address '" + address + "'");
  // With flags of 0 libcurl neither guesses nor defaults a scheme, so example.com/feed without one
  // is an invalid address.
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, address.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_HOST, &host, 0);
  std::string scheme_text = scheme ? text::ascii_lower(scheme) : "";
  std::string host_text = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return fail("Invalid address '" + address + "': " + curl_url_strerror(rc));
  if (scheme_text == "https") return ok();
  if (scheme_text == "http" && is_loopback_host(host_text)) return ok();
  return fail("Refusing to request '" + address + "': only https:// addresses are used (http:// only for a "
              "loopback host)");
}

std::string status_text(int status) {
  static const std::pair<int, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status) + " <unknown status code>";
}

Result<HttpResponse> get_with_retry(HttpClient& client, const std::string& address, const BodySink& sink,
                                    const RetryPolicy& policy) {
  // Doubles from first_pause: with the default policy attempt 1 is followed by 300 * 1 = 300 ms
  // and attempt 2 by 300 * 2 = 600 ms.
  auto pause = [&](int attempt) {
    auto wait = policy.first_pause * (1 << (attempt - 1));
    if (policy.pause) policy.pause(wait);
    else std::this_thread::sleep_for(wait);
  };
  const std::string of = "/" + std::to_string(policy.attempts);
  for (int attempt = 1;; ++attempt) {
    // Comparing with >= means that a policy of 0 or 1 attempts still sends one request and then
    // stops.
    const bool last = attempt >= policy.attempts;
    auto wants_body = [&](const HttpResponse& r) {
      const bool retried = !last && (r.status == 429 || (r.status >= 500 && r.status <= 599));
      return !retried && r.status >= 200 && r.status <= 299;
    };
    auto response = client.get(address, wants_body, sink);
    if (!response) {
      const auto* transport = response.error().payload<HttpTransportFailure>();
      if (!transport || last) return response;
      log::warn(kLogTarget, "[BETA] request to " + address + " failed (attempt " + std::to_string(attempt) + of +
                                "): " + transport->reason + ", retrying");
      pause(attempt);
      continue;
    }
    const int status = response->status;
    // On the last attempt a 503 falls through to the return below, so the caller must check the
    // status; a Result with a value does not mean 2xx.
    if (!last && (status == 429 || (status >= 500 && status <= 599))) {
      log::warn(kLogTarget, "[BETA] " + address + " returned " + status_text(status) + " (attempt " +
                                std::to_string(attempt) + of + "), retrying");
      pause(attempt);
      continue;
    }
    return response;
  }
}

}  // namespace tolvane::core::integration

/*
 * Runs an HTTPS server on a free loopback port and answers each request from state the test can
 * change at any time. The constructor makes the certificate, writes it out, registers the two
 * routes, binds, and starts a thread that listens. The test's calls and the server's handlers meet
 * in Impl, where one mutex guards the scripted answers, the served content and the request logs.
 * In both handlers a request is logged first, then takes a queued status if there is one, and only
 * then gets the usual content. The destructor stops the server and joins its thread before it
 * releases anything.
 */
#include "parts_web_standin/parts_web.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolvane::testing {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("parts-web stand-in: ") + what);
}

// A P-256 key and a certificate for 127.0.0.1 and localhost, valid a day.
std::pair<EVP_PKEY*, X509*> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "key generation");
  X509* cert = X509_new();
  require(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, which the extensions added below
  // require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
  // The validity starts an hour back, so a certificate used at once is not refused as not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Subject and issuer are the same name: the certificate is self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject here. The "hash" key identifier is computed
  // from the subject's public key, so the key has to be set before this point.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients connect by address, so the alternative name needs the IP entry and not just the DNS
  // one. CA:TRUE lets a client load this same certificate as its trust root.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "certificate extension");
    // X509_add_ext stores a copy (-1 appends it), so the original is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  require(X509_sign(cert, key, EVP_sha256()) > 0, "signing");
  return {key, cert};
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  // Through memory, so the file is opened by its path on every platform
  // (a FILE* takes narrow names only on Windows).
  BIO* bio = BIO_new(BIO_s_mem());
  require(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "certificate text");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so it must be written out before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::ofstream out(path, std::ios::binary);
  out.write(data, size);
  BIO_free(bio);
  require(out.good(), "certificate file");
}

}  // namespace

// The route handlers and the listening thread hold a plain pointer to this object, so it must
// outlive the thread. The members above `mu` are set up by the constructor; those below it are
// touched only under the lock.
struct PartsWebStandin::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::filesystem::path certificate;

  mutable std::mutex mu;
  std::string manifest;
  std::vector<std::string> chunks;
  // One queue per name, used up from the front; an empty queue counts the same as no entry.
  std::map<std::string, std::deque<int>> scripted;
  std::vector<std::string> requested;
  std::map<std::string, ProductAnswer> products;
  std::map<std::string, std::deque<int>> product_scripted;
  std::function<void(const std::string&)> product_hook;
  // Pushed together with `product_codes` under one lock, so equal indexes in the two lists belong
  // to the same request.
  std::vector<std::string> product_targets;
  std::vector<std::string> product_codes;

  void answer_product(const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.get_param_value("productCode");
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu);
      product_targets.push_back(req.target);
      product_codes.push_back(code);
      hook = product_hook;
    }
    // Called on a copy and without the lock, so the hook may itself call set_product or the other
    // setters. The answer is looked up afterwards, so such a change already applies to this
    // request.
    if (hook) hook(code);
    ProductAnswer answer;
    {
      std::lock_guard lock(mu);
      if (auto it = product_scripted.find(code); it != product_scripted.end() && !it->second.empty()) {
        res.status = it->second.front();
        it->second.pop_front();
        res.set_content("<html><body><h1>" + std::to_string(res.status) + "</h1></body></html>", "text/html");
        return;
      }
      auto it = products.find(code);
      if (it == products.end()) {
        res.set_content(R"({"code":200,"msg":null,"result":null})", "application/json");
        return;
      }
      // Copied so that the delay below runs unlocked and holds up neither other requests nor the
      // test's calls.
      answer = it->second;
    }
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type.c_str());
  }

  void answer(const std::string& name, httplib::Response& res) {
    std::lock_guard lock(mu);
    requested.push_back(name);
    if (auto it = scripted.find(name); it != scripted.end() && !it->second.empty()) {
      res.status = it->second.front();
      it->second.pop_front();
      res.set_content("scripted answer\n", "text/plain");
      return;
    }
    if (name == "chunk_num_current_parts_fts5.txt") {
      res.set_content(manifest, "text/plain; charset=utf-8");
      return;
    }
    const std::string prefix = "current-parts-fts5.db.zip.";
    // Exactly three characters must follow the prefix: "002" serves chunks[1], while "000" or a
    // number past the last chunk falls through to the 404.
    if (name.starts_with(prefix) && name.size() == prefix.size() + 3) {
      std::size_t n = std::stoul(name.substr(prefix.size()));
      if (n >= 1 && n <= chunks.size()) {
        res.set_content(chunks[n - 1], "application/octet-stream");
        return;
      }
    }
    res.status = 404;
    res.set_content("Not Found\n", "text/plain");
  }
};

PartsWebStandin::PartsWebStandin(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
  auto [key, cert] = make_certificate();
  impl_->key = key;
  impl_->cert = cert;
  impl_->certificate = folder / "parts-web-certificate.pem";
  write_pem(impl_->certificate, cert);
  impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
  require(impl_->server->is_valid(), "TLS server");
  Impl* impl = impl_.get();
  impl_->server->Get(R"(/feed/(.+))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->answer(req.matches[1], res);
  });
  impl_->server->Get("/ftps/wm/product/detail", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->answer_product(req, res);
  });
  // Binding happens here rather than on the new thread, so the port is known before listening
  // starts. The wait loop below then lets the constructor return only once the server is running.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  require(impl_->port > 0, "bind");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PartsWebStandin::~PartsWebStandin() {
  impl_->server->stop();
  // stop() makes the listening call return; the join must finish before the server it uses is
  // destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

std::string PartsWebStandin::feed_address() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + "/feed";
}

const std::filesystem::path& PartsWebStandin::certificate_file() const { return impl_->certificate; }

void PartsWebStandin::set_feed(std::string manifest, std::vector<std::string> chunks) {
  // Both are replaced under one lock, so no request sees a new manifest beside old chunks.
  std::lock_guard lock(impl_->mu);
  impl_->manifest = std::move(manifest);
  impl_->chunks = std::move(chunks);
}

void PartsWebStandin::script_statuses(const std::string& name, std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  auto& queue = impl_->scripted[name];
  // Adds to what is still queued: 500 followed by a later call with 503 answers 500, then 503.
  for (int s : statuses) queue.push_back(s);
}

std::vector<std::string> PartsWebStandin::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requested;
}

std::string PartsWebStandin::api_address() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void PartsWebStandin::set_product(const std::string& code, ProductAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->products[code] = std::move(answer);
}

void PartsWebStandin::script_product_statuses(const std::string& code, std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  auto& queue = impl_->product_scripted[code];
  for (int s : statuses) queue.push_back(s);
}

void PartsWebStandin::set_product_request_hook(std::function<void(const std::string& code)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->product_hook = std::move(hook);
}

std::vector<std::string> PartsWebStandin::product_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->product_targets;
}

std::vector<std::string> PartsWebStandin::product_codes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->product_codes;
}

namespace {
std::string json_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}
}  // namespace

std::string lcsc_product_body(const std::string& code, const std::optional<std::string>& data_manual_url) {
  std::string result = "{\"productId\":19397,\"productCode\":" + json_quoted(code) +
                       ",\"productModel\":\"CL05B104KO5NNNC\",\"brandNameEn\":\"Samsung Electro-Mechanics\","
                       "\"encapStandard\":\"0402\",\"productUnit\":\"Piece\",\"stockNumber\":3310400";
  // An empty but present address still writes the field, as ""; only nullopt leaves it out.
  if (data_manual_url) result += ",\"dataManualUrl\":" + json_quoted(*data_manual_url);
  result += ",\"productPriceList\":[{\"ladder\":100,\"productPrice\":\"0.0011\",\"currencySymbol\":\"$\"}]}";
  return "{\"code\":200,\"msg\":null,\"result\":" + result + "}";
}

std::vector<std::string> split_into_chunks(const std::string& bytes, std::size_t count) {
  std::vector<std::string> out;
  // Rounded down, with the remainder going to the last piece: 10 bytes in 3 give 3, 3 and 4. With
  // fewer bytes than pieces, all but the last are empty; a count of 0 returns no pieces.
  const std::size_t size = count ? bytes.size() / count : 0;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(i + 1 == count ? bytes.substr(i * size) : bytes.substr(i * size, size));
  return out;
}

}  // namespace tolvane::testing

#include "parts_web_standin/parts_web.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <deque>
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
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  require(X509_sign(cert, key, EVP_sha256()) > 0, "signing");
  return {key, cert};
}

void write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "certificate file");
  PEM_write_X509(f, cert);
  std::fclose(f);
}

}  // namespace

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
  std::map<std::string, std::deque<int>> scripted;
  std::vector<std::string> requested;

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
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  require(impl_->port > 0, "bind");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PartsWebStandin::~PartsWebStandin() {
  impl_->server->stop();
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
  std::lock_guard lock(impl_->mu);
  impl_->manifest = std::move(manifest);
  impl_->chunks = std::move(chunks);
}

void PartsWebStandin::script_statuses(const std::string& name, std::vector<int> statuses) {
  std::lock_guard lock(impl_->mu);
  auto& queue = impl_->scripted[name];
  for (int s : statuses) queue.push_back(s);
}

std::vector<std::string> PartsWebStandin::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requested;
}

std::vector<std::string> split_into_chunks(const std::string& bytes, std::size_t count) {
  std::vector<std::string> out;
  const std::size_t size = count ? bytes.size() / count : 0;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(i + 1 == count ? bytes.substr(i * size) : bytes.substr(i * size, size));
  return out;
}

}  // namespace tolvane::testing

// A stand-in for the parts web site: HTTPS on 127.0.0.1 with a certificate
// made at start, serving the parts feed below /feed (the chunk-count text and
// the numbered archive pieces), with scripted answers for single requests.
#pragma once

#include <filesystem>
#include <memory>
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bytes cut into `count` consecutive pieces (the last takes the rest).
std::vector<std::string> split_into_chunks(const std::string& bytes, std::size_t count);

}  // namespace tolvane::testing

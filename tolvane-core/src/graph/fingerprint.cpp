// Which files a design consists of, and the fingerprint by which a built
// design graph is known to be current. Pure file-system work: no kicad-cli.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <set>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/sheet.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

std::string path_text(const fs::path& path) { return platform::display_path(path); }

bool is_file(const fs::path& path) { return platform::is_regular_file(path); }

// Feeds the bytes to the digest with CR LF and lone CR as LF, without a copy.
void feed_normalized(EVP_MD_CTX* digest, std::string_view bytes) {
  static constexpr char kLf = '\n';
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') continue;
    EVP_DigestUpdate(digest, bytes.data() + start, i - start);
    EVP_DigestUpdate(digest, &kLf, 1);
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  EVP_DigestUpdate(digest, bytes.data() + start, bytes.size() - start);
}

}  // namespace

fs::path design_root_folder(const fs::path& root) {
  fs::path parent = root.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Result<std::string> design_file_key(const fs::path& file, const fs::path& root_folder) {
  auto f = file.begin();
  for (auto r = root_folder.begin(); r != root_folder.end(); ++r, ++f) {
    // A trailing separator of the folder is an empty last component.
    if (r->empty() && std::next(r) == root_folder.end()) break;
    if (f == file.end() || *f != *r) return fail("walked file outside the root");
  }
  std::string key;
  for (; f != file.end(); ++f) {
    if (!key.empty()) key += '/';
    key += path_text(*f);
  }
  return key;
}

namespace {

// A sheet's model as read_schematic_document reads it, from the text's tree
// where the model reads the tree alike; the tree, when the text parses, goes
// to `trees`.
schematic::SchResult<schematic::Schematic> read_walked_sheet(const fs::path& file,
                                                             std::vector<WalkedSheet>* trees,
                                                             schematic::ParsedSchematicFiles* held) {
  if (!trees) return schematic::read_schematic_document(file);
  auto text = sexp::read_document(file);
  if (!text) return std::unexpected(schematic::schematic_error_from(text.error()));
  // The call parsed these very bytes before: that tree is the text's parse.
  std::optional<sexp::SexpTree> tree;
  if (held)
    if (const sexp::SexpTree* known = held->find(file); known && known->text() == *text) tree = held->take(file);
  auto model = schematic::parse_schematic_document(file, std::move(*text), tree);
  if (tree) trees->push_back(WalkedSheet{file, std::move(*tree)});
  return model;
}

}  // namespace

Result<std::vector<fs::path>> walk_design_hierarchy(const fs::path& root, std::vector<WalkedSheet>* trees,
                                                    schematic::ParsedSchematicFiles* held) {
  std::vector<fs::path> files{root};
  std::set<fs::path> visited{root};
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The list grows while it is walked; copy the entry before it can move.
    const fs::path file = files[i];
    auto schematic = read_walked_sheet(file, trees, held);
    if (!schematic)
      return fail(Error("reading sheet " + path_text(file)).caused_by(Error(schematic.error().message())));
    fs::path folder = design_root_folder(file);
    for (const auto& sheet : schematic->sheets) {
      // An absolute sheet file name replaces the folder, as KiCad reads it.
      fs::path child = folder / platform::utf8_path(schematic::sheet_file(sheet));
      if (visited.insert(child).second) files.push_back(std::move(child));
    }
  }
  fs::path project = root;
  project.replace_extension("kicad_pro");
  if (is_file(project)) files.push_back(std::move(project));
  return files;
}

Result<std::string> hash_design_files(const fs::path& root_folder, const std::vector<fs::path>& files) {
  std::vector<std::pair<std::string, const fs::path*>> keyed;
  keyed.reserve(files.size());
  for (const auto& file : files) {
    auto key = design_file_key(file, root_folder);
    keyed.emplace_back(key ? std::move(*key) : path_text(file), &file);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (int c = a.first.compare(b.first); c != 0) return c < 0;
    return a.second->compare(*b.second) < 0;
  });

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return fail("the SHA-256 digest could not be started");
  static constexpr char kZero = '\0';
  for (const auto& [key, file] : keyed) {
    auto bytes = sexp::read_file_bytes(*file);
    if (!bytes) return fail(Error("reading " + key).caused_by(Error(bytes.error().message())));
    EVP_DigestUpdate(digest.get(), key.data(), key.size());
    EVP_DigestUpdate(digest.get(), &kZero, 1);
    feed_normalized(digest.get(), *bytes);
    EVP_DigestUpdate(digest.get(), &kZero, 1);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), sum.data(), &length) != 1)
    return fail("the SHA-256 digest could not be finished");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0xF];
  }
  return out;
}

}  // namespace tolvane::core

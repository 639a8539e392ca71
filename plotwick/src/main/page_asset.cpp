/*
 * Unpacks the embedded Brotli page and decides which addresses reach it: serving strips the scheme
 * and host, then needs an exact path, while navigation compares the whole address and tolerates a
 * fragment.
 */
#include "page_asset.hpp"

#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>

namespace tolvane::plotwick {
namespace page_data {
extern const std::uint8_t kCompressedPage[];
extern const std::size_t kCompressedPageSize;
extern const std::size_t kPageSize;
extern const char kBridgeScript[];
}  // namespace page_data

Result<std::string> page_asset(std::string_view path) {
  if (path != "/index.html") return fail("not found");
  std::string page(page_data::kPageSize, '\0');
  // Goes in as the room in the buffer and comes back as the bytes written; a shorter result is
  // refused, since the page would end in NUL bytes.
  std::size_t size = page.size();
  auto* out = reinterpret_cast<std::uint8_t*>(page.data());
  if (BrotliDecoderDecompress(page_data::kCompressedPageSize, page_data::kCompressedPage, &size, out) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != page_data::kPageSize)
    return fail("the embedded page cannot be decompressed");
  return page;
}

Result<std::string> page_asset_for_uri(std::string_view uri) {
  constexpr std::string_view origin = "plotwick://app";
  if (!uri.starts_with(origin)) return fail("not found");
  std::string_view path = uri.substr(origin.size());
  if (path.find_first_of("?#") != std::string_view::npos) return fail("not found");
  return page_asset(path);
}

bool navigation_allowed(std::string_view uri) {
  if (!uri.starts_with(kPageUri)) return false;
  std::string_view rest = uri.substr(kPageUri.size());
  // "#top" passes; "?x" or "l" left after the page's address does not.
  return rest.empty() || rest.starts_with('#');
}

// The view's length is found by scanning, so the script must end in a NUL.
std::string_view bridge_script() { return page_data::kBridgeScript; }

}  // namespace tolvane::plotwick

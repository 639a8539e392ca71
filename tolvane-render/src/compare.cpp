/*
 * Decodes two PNG images, flattens both onto white and walks a canvas large enough for either,
 * counting changed pixels and content pixels in one pass. Each flattened colour is a single packed
 * integer, so the background and content tests compare whole words, while the change test splits
 * them into channels again. The background is taken from the baseline alone, so swapping the two
 * images can alter the content count.
 */
#include "tolvane_render/compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "tolvane_render/png.hpp"

namespace tolvane::render {
namespace {

constexpr std::uint32_t kWhite = 0xFFFFFF;

// A pixel composited onto white in integer arithmetic, packed as
// red + green × 256 + blue × 65536.
std::uint32_t on_white(const std::uint8_t* p) {
  const std::uint32_t a = p[3];
  // The division truncates: alpha 255 returns c unchanged, alpha 0 gives 255, and c = 100 at alpha
  // 128 gives 45185 ÷ 255 = 177.
  auto channel = [a](std::uint32_t c) { return (c * a + 255 * (255 - a)) / 255; };
  return channel(p[0]) | channel(p[1]) << 8 | channel(p[2]) << 16;
}

int channel_of(std::uint32_t colour, int shift) { return static_cast<int>((colour >> shift) & 0xFF); }

// One channel beyond the threshold is enough, and differences are not summed across channels.
bool visibly_different(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16})
    if (std::abs(channel_of(a, shift) - channel_of(b, shift)) > kChangeThreshold) return true;
  return false;
}

double percent(std::uint64_t part, std::uint64_t whole) {
  // With no content at all the share is 0 instead of a division by zero.
  if (whole == 0) return 0.0;
  // The extra factor of 1000 keeps three decimals through the rounding: 1 of 12000 becomes 8.33,
  // then 8, then 0.008.
  return std::round(static_cast<double>(part) / static_cast<double>(whole) * 100.0 * 1000.0) / 1000.0;
}

std::vector<std::uint32_t> composited(const RgbaImage& image) {
  std::vector<std::uint32_t> out(std::size_t(image.width) * image.height);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = on_white(image.pixels.data() + 4 * i);
  return out;
}

// The baseline's most frequent colour; of equally frequent ones the lowest
// packed value, so the answer never depends on the hash table's order.
std::uint32_t background_of(const std::vector<std::uint32_t>& pixels) {
  if (pixels.empty()) return kWhite;
  std::unordered_map<std::uint32_t, std::uint64_t> counts;
  for (std::uint32_t c : pixels) ++counts[c];
  std::uint32_t best = kWhite;
  std::uint64_t best_count = 0;
  for (const auto& [colour, count] : counts)
    if (count > best_count || (count == best_count && colour < best)) best = colour, best_count = count;
  return best;
}

}  // namespace

Result<ImageDiff> compare_images(std::string_view baseline, std::string_view current) {
  auto before = decode_png(baseline);
  if (!before) return fail(Error("before image did not decode").caused_by(std::move(before).error()));
  auto after = decode_png(current);
  if (!after) return fail(Error("after image did not decode").caused_by(std::move(after).error()));

  const std::vector<std::uint32_t> b = composited(*before);
  const std::vector<std::uint32_t> c = composited(*after);
  before->pixels = {};
  after->pixels = {};
  const std::uint32_t background = background_of(b);
  const std::uint32_t width = std::max(before->width, after->width);
  const std::uint32_t height = std::max(before->height, after->height);

  ImageDiff diff;
  // Widened before multiplying, as the product of two 32-bit sides may not fit in 32 bits.
  diff.total_pixels = std::uint64_t(width) * height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Outside an image its pixel counts as white.
      const std::uint32_t bc =
          x < before->width && y < before->height ? b[std::size_t(y) * before->width + x] : kWhite;
      const std::uint32_t cc = x < after->width && y < after->height ? c[std::size_t(y) * after->width + x] : kWhite;
      // This test is exact, without the threshold. A changed pixel differs from the background in
      // at least one image, so changed_pixels never exceeds content_pixels.
      if (bc != background || cc != background) ++diff.content_pixels;
      if (!visibly_different(bc, cc)) continue;
      ++diff.changed_pixels;
      if (!diff.changed_box) {
        diff.changed_box = PixelBox{x, y, x, y};
      } else {
        PixelBox& box = *diff.changed_box;
        box.x_min = std::min(box.x_min, x);
        box.x_max = std::max(box.x_max, x);
        // Rows are visited top to bottom, so the first changed pixel fixes y_min and the latest
        // one has the largest y. A later row can still begin further left, so x needs both bounds.
        box.y_max = y;
      }
    }
  }
  diff.changed_pct_of_page = percent(diff.changed_pixels, diff.total_pixels);
  diff.changed_pct_of_content = percent(diff.changed_pixels, diff.content_pixels);
  return diff;
}

}  // namespace tolvane::render

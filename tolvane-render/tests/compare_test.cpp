// Image comparison: the padded canvas, compositing onto white, the background
// from the baseline's histogram, the change threshold of 8, the rounding of
// the percentages, and the decoding failures, including a header that
// announces more than the decoding limit.
#include <gtest/gtest.h>

#include <array>

#include "tolvane_render/compare.hpp"
#include "tolvane_render/png.hpp"

using namespace tolvane::render;

namespace {

using Rgba = std::array<std::uint8_t, 4>;
constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

RgbaImage filled(std::uint32_t w, std::uint32_t h, Rgba colour) {
  RgbaImage image{w, h, {}};
  image.pixels.reserve(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
  return image;
}

// Overwrites one pixel in place; x and y must lie inside the image, as nothing checks them.
RgbaImage& set(RgbaImage& image, std::uint32_t x, std::uint32_t y, Rgba colour) {
  std::copy(colour.begin(), colour.end(), image.pixels.begin() + 4 * (std::size_t(y) * image.width + x));
  return image;
}

// A failed encoding is recorded as a test failure and yields an empty string, so the caller goes
// on without dereferencing an error.
std::string png(const RgbaImage& image) {
  auto bytes = encode_png(image.width, image.height, image.pixels.data(), std::size_t(image.width) * 4);
  EXPECT_TRUE(bytes) << bytes.error().describe();
  return bytes ? *bytes : std::string();
}

// Sends both images through real PNG bytes, so each comparison also exercises the encoder and the
// decoder.
ImageDiff compared(const RgbaImage& before, const RgbaImage& after) {
  auto diff = compare_images(png(before), png(after));
  EXPECT_TRUE(diff) << diff.error().describe();
  return diff ? *diff : ImageDiff{};
}

// The CRC-32 that PNG chunks carry, one bit at a time. 0u - (crc & 1) is all ones when the low bit
// is set and zero otherwise, so the polynomial is applied without a branch.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// PNG stores its integers with the most significant byte first.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length counts the data alone, while the checksum covers the type and the data.
std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32(body));
}

}  // namespace

TEST(CompareImages, IdenticalImagesChangeNothing) {
  RgbaImage a = filled(30, 20, kWhite);
  set(a, 3, 4, kBlack);
  ImageDiff d = compared(a, a);
  EXPECT_EQ(d.changed_pixels, 0u);
  // The black pixel is content although it is the same in both images.
  EXPECT_EQ(d.content_pixels, 1u);
  EXPECT_EQ(d.total_pixels, 600u);
  EXPECT_EQ(d.changed_pct_of_page, 0.0);
  EXPECT_EQ(d.changed_pct_of_content, 0.0);
  EXPECT_FALSE(d.changed_box);
}

TEST(CompareImages, TheCanvasCoversBothImagesAndPadsWithWhite) {
  RgbaImage before = filled(100, 100, kWhite);
  RgbaImage after = filled(120, 100, kWhite);
  set(after, 110, 50, kBlack);
  // At x = 110 the 100-wide baseline has no pixel and counts as white, so the black one is a
  // change. The canvas is 120 × 100 = 12000 pixels, and one of them is 0.00833 percent, rounded to
  // 0.008.
  ImageDiff d = compared(before, after);
  EXPECT_EQ(d.total_pixels, 12000u);
  EXPECT_EQ(d.content_pixels, 1u);
  EXPECT_EQ(d.changed_pixels, 1u);
  EXPECT_DOUBLE_EQ(d.changed_pct_of_content, 100.0);
  EXPECT_DOUBLE_EQ(d.changed_pct_of_page, 0.008);
  ASSERT_TRUE(d.changed_box);
  EXPECT_EQ(d.changed_box->x_min, 110u);
  EXPECT_EQ(d.changed_box->y_min, 50u);
  EXPECT_EQ(d.changed_box->x_max, 110u);
  EXPECT_EQ(d.changed_box->y_max, 50u);
}

TEST(CompareImages, ADifferenceOfEightIsNoChangeButStillContent) {
  struct Case {
    Rgba after;
    std::uint64_t changed;
  };
  // The second case moves two channels by 8 each and is still no change, because channels are
  // judged one by one. The last two exceed the limit by one step, upwards in red and downwards in
  // blue.
  for (const Case& c : std::vector<Case>{{{108, 100, 100, 255}, 0},
                                         {{100, 92, 108, 255}, 0},
                                         {{109, 100, 100, 255}, 1},
                                         {{100, 100, 91, 255}, 1}}) {
    RgbaImage before = filled(10, 10, kWhite), after = filled(10, 10, kWhite);
    set(before, 3, 3, {100, 100, 100, 255});
    set(after, 3, 3, c.after);
    ImageDiff d = compared(before, after);
    EXPECT_EQ(d.changed_pixels, c.changed) << int(c.after[0]) << "," << int(c.after[1]) << "," << int(c.after[2]);
    // Grey 100 differs from the white background in every case, so the pixel is content even where
    // it does not count as changed.
    EXPECT_EQ(d.content_pixels, 1u);
  }
}

TEST(CompareImages, TheBoxSpansEveryChangedPixel) {
  RgbaImage before = filled(50, 40, kWhite), after = filled(50, 40, kWhite);
  set(after, 30, 5, kBlack);
  set(after, 10, 20, kBlack);
  set(after, 40, 35, kBlack);
  // The first changed pixel found is (30, 5). The next one lies further left and the last further
  // right, so both x bounds have to move after the box is created. Three of 2000 pixels are 0.15
  // percent.
  ImageDiff d = compared(before, after);
  ASSERT_TRUE(d.changed_box);
  EXPECT_EQ((std::array{d.changed_box->x_min, d.changed_box->y_min, d.changed_box->x_max, d.changed_box->y_max}),
            (std::array{10u, 5u, 40u, 35u}));
  EXPECT_EQ(d.changed_pixels, 3u);
  EXPECT_DOUBLE_EQ(d.changed_pct_of_page, 0.15);
}

TEST(CompareImages, ADarkBaselineMakesThePaddedWhiteContent) {
  const Rgba dark{20, 20, 30, 255};
  // The 20 extra columns hold 20 × 100 = 2000 pixels that read as white in the baseline and dark
  // in the other image. Dark is the background, so they are all content and all changed: 2000 of
  // 12000 is 16.667 percent.
  ImageDiff d = compared(filled(100, 100, dark), filled(120, 100, dark));
  EXPECT_EQ(d.content_pixels, 2000u);
  EXPECT_EQ(d.changed_pixels, 2000u);
  EXPECT_DOUBLE_EQ(d.changed_pct_of_content, 100.0);
  EXPECT_DOUBLE_EQ(d.changed_pct_of_page, 16.667);
}

TEST(CompareImages, OnlyBackgroundMeansNoContent) {
  // The most frequent colour is grey here, so the content count of 0 shows that the background is
  // not assumed to be white. The percentage then takes the zero-whole path.
  ImageDiff d = compared(filled(10, 10, {40, 40, 40, 255}), filled(10, 10, {40, 40, 40, 255}));
  EXPECT_EQ(d.content_pixels, 0u);
  EXPECT_EQ(d.changed_pct_of_content, 0.0);
}

TEST(CompareImages, PixelsAreCompositedOntoWhite) {
  // Transparent black is white; half-transparent black is (255 × 127) ÷ 255 = 127.
  RgbaImage before = filled(4, 1, kWhite);
  RgbaImage after = filled(4, 1, {0, 0, 0, 0});
  set(before, 1, 0, {127, 127, 127, 255});
  set(after, 1, 0, {0, 0, 0, 128});
  set(before, 2, 0, {200, 10, 10, 255});
  set(after, 2, 0, {200, 10, 10, 255});
  // Pixels 0 and 3 compare white with transparent black. Pixels 1 and 2 flatten to equal colours
  // that are not white, which makes them the two content pixels.
  ImageDiff d = compared(before, after);
  EXPECT_EQ(d.changed_pixels, 0u);
  EXPECT_EQ(d.content_pixels, 2u);
}

TEST(CompareImages, BytesThatAreNoImageFailInTheirPlace) {
  const std::string good = png(filled(2, 2, kWhite));
  // Dropping 20 bytes removes the 12-byte IEND chunk and the last 8 bytes of the chunk before it,
  // so the header still reads well and the failure comes with the pixel data.
  std::string truncated = good.substr(0, good.size() - 20);
  for (const std::string& bad : {std::string(), std::string("not a png"), truncated}) {
    // The good image takes the other place each time, so the message shows which argument was at
    // fault.
    auto a = compare_images(bad, good);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "before image did not decode");
    auto b = compare_images(good, bad);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "after image did not decode");
  }
}

TEST(CompareImages, AHeaderAnnouncingAHugeImageIsRefusedBeforeDecoding) {
  // 100000 × 100000 RGBA would need 40 GB; the header alone says so.
  std::string ihdr = be32(100000) + be32(100000) + std::string("\x08\x06\x00\x00\x00", 5);
  // The checksums are right and an empty IDAT follows the header, so libpng accepts the header and
  // the refusal comes from the size check.
  const std::string huge =
      std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "") + chunk("IEND", "");
  auto d = compare_images(huge, png(filled(1, 1, kWhite)));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "before image did not decode");
  ASSERT_NE(d.error().cause(), nullptr);
  // The top-level message names only the side; the size and the limit are in the cause.
  EXPECT_TRUE(d.error().cause()->message().starts_with("an image of 100000 × 100000 pixels needs 40000000000 bytes"))
      << d.error().cause()->message();
  // Just inside the limit is decoded (here from a real, if plain, file).
  auto inside = decode_png(png(filled(64, 64, kWhite)), 64 * 64 * 4);
  EXPECT_TRUE(inside);
  // 64 × 64 × 4 = 16384 bytes equals the limit above and passes; with a limit of 16383 the same
  // file is refused.
  auto outside = decode_png(png(filled(64, 64, kWhite)), 64 * 64 * 4 - 1);
  EXPECT_FALSE(outside);
}

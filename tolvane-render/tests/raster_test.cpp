// The rasteriser: the width bounds, the single-precision height rule, the
// refusal of visible text (a textual scan of each tag), the white opaque
// background and the PNG's colour type.
#include <gtest/gtest.h>

#include <sstream>


#include "tolvane_render/png.hpp"
#include "tolvane_render/raster.hpp"

using namespace tolvane::render;

namespace {

// Stream formatting writes 297 as "297", where std::to_string would add six decimals.
std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The unit is attached to width and height only. The viewBox keeps plain numbers, so "mm" changes
// the intrinsic size but not the aspect ratio.
std::string svg(double w, double h, const std::string& body = "", const std::string& unit = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(w) + unit + "\" height=\"" + number(h) + unit +
         "\" viewBox=\"0 0 " + number(w) + " " + number(h) + "\">" + body + "</svg>";
}

[[maybe_unused]] RgbaImage decoded(const RenderedPng& png) {  // the Windows build renders none
  auto image = decode_png(png.data);
  EXPECT_TRUE(image) << image.error().describe();
  return image ? *image : RgbaImage{};
}

}  // namespace

#ifdef _WIN32
// The Windows build has no SVG renderer (librsvg does not cross-build from
// Debian's packages): every call refuses with the reason, never a blank image.
TEST(Rasterize, TheWindowsBuildRefusesWithItsReason) {
  // Both a valid drawing and plain junk get the same message, as the document is not looked at.
  // The width of 10 is in range, so the width check does not answer first.
  for (const std::string& text : {svg(10, 10), std::string("not svg")}) {
    auto r = rasterize_svg_to_png(text, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "SVG rendering is not available in the Windows build of tolvane yet");
  }
}
#else
TEST(Rasterize, WidthOutsideOneTo8192IsRefused) {
  for (std::uint32_t width : {0u, 8193u, 100000u}) {
    // The drawing is 8192 × 1, so the largest accepted width needs an image only one pixel high.
    auto r = rasterize_svg_to_png(svg(8192, 1), width);
    ASSERT_FALSE(r) << width;
    EXPECT_EQ(r.error().message(), "width_px must be 1..=8192, got " + std::to_string(width));
  }
  for (std::uint32_t width : {1u, 8192u}) {
    auto r = rasterize_svg_to_png(svg(8192, 1), width);
    ASSERT_TRUE(r) << width << ": " << r.error().describe();
    EXPECT_EQ(r->width_px, width);
  }
}

TEST(Rasterize, HeightFollowsTheAspectRatioInSinglePrecision) {
  struct Case {
    double w, h;
    std::uint32_t width, height;
    std::string unit;
  };
  // 210 × 1600 ÷ 297 is 1131.3 and 297 × 4096 ÷ 420 is 2896.5 to one decimal but 2896.46 in full,
  // so both round down. The unit cases give the same ratios, since the unit cancels out.
  for (const Case& c : std::vector<Case>{{297, 210, 1600, 1131, ""},
                                         {297, 210, 1, 1, ""},  // 0.707 raised to 1
                                         {420, 297, 4096, 2896, ""},
                                         {297, 210, 1600, 1131, "mm"},  // as kicad-cli sizes a sheet
                                         {1, 1000, 2, 2000, "in"}}) {
    auto r = rasterize_svg_to_png(svg(c.w, c.h, "", c.unit), c.width);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->width_px, c.width);
    EXPECT_EQ(r->height_px, c.height) << c.w << " x " << c.h << " at " << c.width;
    RgbaImage image = decoded(*r);
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
  }
  // Calling the function directly reaches heights for which no cairo surface could be created.
  EXPECT_EQ(scaled_height(297, 210, 1600), 1131u);
  EXPECT_EQ(scaled_height(1, 1e30f, 8192), 4294967295u) << "limited to the largest 32-bit value";
  // A height of 0.000000001 rounds to 0 and is raised to 1.
  EXPECT_EQ(scaled_height(1e9f, 1, 1), 1u);
}

TEST(Rasterize, VisibleTextIsRefusedByATextualScanOfEachTag) {
  const std::string refusal =
      "SVG contains visible <text> elements; rendering them requires              fonts and is not "
      "deterministic. KiCad schematic exports draw              text as stroke-font paths.";
  struct Case {
    const char* body;
    bool accepted;
  };
  // A tag ends at its first ">", so the opacity on a nested tspan does not excuse the text around
  // it. A textPath inside hidden text is refused, because "<textPath" also begins with "<text" and
  // is judged by its own attributes. Single quotes, "0.0" and the style form do not match the
  // exact substring either.
  for (const Case& c : std::vector<Case>{
           {"<text opacity=\"0\" x=\"1\" y=\"5\">R1</text>", true},
           {"<text x=\"1\" y=\"5\" fill-opacity=\"0\">R1</text>", true},  // a plain substring test
           {"<text x=\"1\" y=\"5\">R1</text>", false},
           {"<text opacity='0' x=\"1\" y=\"5\">R1</text>", false},
           {"<text opacity=\"0.0\" x=\"1\" y=\"5\">R1</text>", false},
           {"<text style=\"opacity:0\" x=\"1\" y=\"5\">R1</text>", false},
           {"<text fill=\"none\" x=\"1\" y=\"5\">R1</text>", false},
           {"<text x=\"1\" y=\"5\"><tspan opacity=\"0\">R1</tspan></text>", false},
           {"<text opacity=\"0\"><textPath href=\"#p\">R1</textPath></text><path id=\"p\" d=\"M0 0 L9 9\"/>",
            false},
           {"<text opacity=\"0\">a</text><text opacity=\"0\">b</text>", true},
           {"<text opacity=\"0\">a</text><text>b</text>", false},
       }) {
    auto r = rasterize_svg_to_png(svg(50, 10, c.body), 100);
    EXPECT_EQ(bool(r), c.accepted) << c.body;
    if (!r) {
      EXPECT_EQ(r.error().message(), refusal) << c.body;
    }
  }
  // A tag without a closing ">" is judged on the rest of the document.
  EXPECT_EQ(first_visible_text("<svg><text opacity=\"0\""), std::string::npos);
  // The offset counts bytes: 5 for the svg tag and 2 for the invalid UTF-8 before the text tag.
  EXPECT_EQ(first_visible_text("<svg>\xff\xfe<text x=\"0\""), 7u);
  // An opacity that follows the closing ">" belongs to no tag and does not hide the text.
  EXPECT_EQ(first_visible_text("<svg><text x=\"1\">a</text> opacity=\"0\""), 5u);
}

TEST(Rasterize, ParseFailureComesBeforeTheTextRefusal) {
  // The last document holds visible text and lacks its closing svg tag, so both refusals could
  // apply; the parse failure is the one reported.
  for (const char* bytes : {"", "not an svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>a</text>"}) {
    auto r = rasterize_svg_to_png(bytes, 100);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().message(), "SVG did not parse") << bytes;
  }
}

TEST(Rasterize, AnSvgWithoutAreaIsRefused) {
  // In the third document the width is a percentage and there is no viewBox to take it from, so it
  // resolves to 0.
  for (const std::string& doc :
       {svg(0, 10), svg(10, 0),
        std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"50\"/>")}) {
    auto r = rasterize_svg_to_png(doc, 100);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().message(), "SVG has no drawable area") << doc;
  }
  // Without width and height the viewBox gives the size.
  auto r = rasterize_svg_to_png("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 40 10\"/>", 80);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->height_px, 20u);
}

TEST(Rasterize, UnpaintedAreasAreWhiteAndEveryPixelOpaque) {
  // A crisp black square, a half-transparent one and nothing elsewhere.
  auto r = rasterize_svg_to_png(
      svg(40, 20,
          "<rect x=\"0\" y=\"0\" width=\"10\" height=\"10\" fill=\"#000\"/>"
          "<rect x=\"20\" y=\"0\" width=\"10\" height=\"10\" fill=\"#000\" fill-opacity=\"0.5\"/>"
          "<text opacity=\"0\" x=\"30\" y=\"15\">hidden</text>"),
      40);
  ASSERT_TRUE(r) << r.error().describe();
  // The fixed offsets below rest on the PNG layout: 8 signature bytes, 8 for the IHDR length and
  // type, then 4 each for width and height. That puts the bit depth at byte 24 and the colour type
  // at byte 25.
  ASSERT_GT(r->data.size(), 26u);
  EXPECT_EQ(r->data.substr(1, 3), "PNG");
  EXPECT_EQ(static_cast<unsigned char>(r->data[24]), 8) << "8 bits a channel";
  EXPECT_EQ(static_cast<unsigned char>(r->data[25]), 6) << "colour type RGBA, even though every pixel is opaque";
  RgbaImage image = decoded(*r);
  ASSERT_EQ(image.pixels.size(), 40u * 20 * 4);
  // Reads one pixel as ints, so that a failed comparison prints numbers and not characters.
  auto px = [&](int x, int y) {
    const std::uint8_t* p = image.pixels.data() + 4 * (y * 40 + x);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  for (size_t i = 3; i < image.pixels.size(); i += 4) ASSERT_EQ(image.pixels[i], 255) << "pixel " << i / 4;
  // The drawing is 40 units wide and rendered 40 pixels wide, so the edges of the squares fall on
  // pixel boundaries and the sampled points have exact colours.
  EXPECT_EQ(px(5, 5), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(px(35, 18), (std::vector<int>{255, 255, 255, 255})) << "the hidden text draws nothing";
  EXPECT_EQ(px(5, 15), (std::vector<int>{255, 255, 255, 255}));
  // Half-opaque black over white is 127.5, and the tolerance of 2 leaves room for how the renderer
  // rounds it.
  const auto half = px(25, 5);
  EXPECT_NEAR(half[0], 127, 2);
  EXPECT_EQ(half[3], 255);
}

TEST(Rasterize, TheSameSvgGivesTheSameBytes) {
  // The thin diagonal line puts partly covered pixels in the image, so the anti-aliasing has to
  // repeat as well as the PNG coding.
  const std::string doc = svg(297, 210, "<path d=\"M 10 10 L 287 200\" stroke=\"#840000\" stroke-width=\"0.15\"/>");
  auto a = rasterize_svg_to_png(doc, 800), b = rasterize_svg_to_png(doc, 800);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, b->data);
}

TEST(Rasterize, RendererIdNamesLibrsvgAndItsVersion) {
  const std::string& id = renderer_id();
  ASSERT_TRUE(id.starts_with("librsvg-")) << id;
  int dots = 0;
  // The prefix "librsvg-" is 8 characters long; what follows must be digits and exactly two dots.
  for (char c : id.substr(8)) {
    if (c == '.') ++dots;
    else EXPECT_TRUE(c >= '0' && c <= '9') << id;
  }
  EXPECT_EQ(dots, 2) << id;
}
#endif

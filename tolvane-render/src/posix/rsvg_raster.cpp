// SVG rasterisation with librsvg over cairo.
#include "tolvane_render/raster.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstring>
#include <string>
#include <limits>
#include <memory>

#include "tolvane_render/png.hpp"

namespace tolvane::render {
namespace {

constexpr std::uint32_t kMaxWidth = 8192;

// The runs of spaces are part of the message, which the raster tests compare exactly.
constexpr std::string_view kVisibleTextRefusal =
    "SVG contains visible <text> elements; rendering them requires              fonts and is not "
    "deterministic. KiCad schematic exports draw              text as stroke-font paths.";

// Takes void* so that one deleter serves a handle of any GObject type.
struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Takes over the GError and frees it, so the caller must not use it afterwards. A null one leaves
// the bare message without a cause.
Error with_gerror(std::string message, GError* error) {
  Error e(std::move(message));
  if (error) {
    e.caused_by(Error(error->message));
    g_error_free(error);
  }
  return e;
}

// A length of the outermost element in CSS pixels; a percentage is of the
// viewBox (what a missing width or height means), none without a viewBox.
double css_pixels(const RsvgLength& length, bool has_viewbox, double viewbox_size) {
  // At 96 pixels an inch, 297 mm becomes 297 × 96 ÷ 25.4, about 1122.5 pixels.
  switch (length.unit) {
    case RSVG_UNIT_PERCENT: return has_viewbox ? length.length * viewbox_size : 0;
    case RSVG_UNIT_PX: return length.length;
    case RSVG_UNIT_EM: return length.length * 12;  // the initial font size
    case RSVG_UNIT_EX: return length.length * 6;
    case RSVG_UNIT_IN: return length.length * 96;
    case RSVG_UNIT_CM: return length.length * 96 / 2.54;
    case RSVG_UNIT_MM: return length.length * 96 / 25.4;
    case RSVG_UNIT_PT: return length.length * 96 / 72;
    case RSVG_UNIT_PC: return length.length * 96 / 6;
  }
  return 0;
}

// Adding half of alpha rounds to nearest: channel 64 at alpha 128 gives 16384 ÷ 128 = 128. At
// alpha 255 the channel comes back unchanged, and alpha 0 avoids the division.
std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  return static_cast<std::uint8_t>(alpha == 0 ? 0 : (channel * 255 + alpha / 2) / alpha);
}

}  // namespace

const std::string& renderer_id() {
  static const std::string id =
      "librsvg-" + std::to_string(rsvg_major_version) + "." + std::to_string(rsvg_minor_version) + "." +
      std::to_string(rsvg_micro_version);
  return id;
}

Result<RenderedPng> rasterize_svg_to_png(std::string_view svg, std::uint32_t width_px) {
  if (width_px < 1 || width_px > kMaxWidth) return fail("width_px must be 1..=8192, got " + std::to_string(width_px));

  // GLib expects this to be null when a call starts. A failed parse returns at once, so it is
  // still null when the render call reuses it.
  GError* error = nullptr;
  // No base file: the document cannot pull in other files by reference.
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
  if (!handle) return fail(with_gerror("SVG did not parse", error));

  // The scan runs after the parse, so a malformed document with text in it reports the parse
  // failure.
  if (first_visible_text(svg) != std::string_view::npos) return fail(std::string(kVisibleTextRefusal));

  gboolean has_width = false, has_height = false, has_viewbox = false;
  RsvgLength width{}, height{};
  RsvgRectangle viewbox{};
  rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_width, &width, &has_height, &height, &has_viewbox,
                                       &viewbox);
  const double w = css_pixels(width, has_viewbox, viewbox.width);
  const double h = css_pixels(height, has_viewbox, viewbox.height);
  // Written as !(w > 0) so that NaN is refused along with zero and negative sizes; infinity needs
  // its own test.
  if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return fail("SVG has no drawable area");

  // The same single-precision quotient that scaled_height computes. A 297 × 210 drawing at 1600
  // gets a scale of about 5.387 and a height of 1131.
  const float scale = static_cast<float>(width_px) / static_cast<float>(w);
  const std::uint32_t height_px = scaled_height(static_cast<float>(w), static_cast<float>(h), width_px);

  // cairo refuses sizes it cannot address (above 32767 a side) and memory it
  // cannot obtain with an error status, never a crash.
  if (height_px > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return fail("could not allocate pixmap");
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width_px), static_cast<int>(height_px)));
  // cairo hands back an error object instead of null, so the status is what tells whether the
  // surface can be used.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return fail("could not allocate pixmap");
  std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return fail("could not allocate pixmap");

  // The opaque white goes down before the drawing. Whatever is painted over it leaves alpha at
  // 255, which keeps every output pixel opaque.
  cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
  cairo_paint(cr.get());
  cairo_scale(cr.get(), scale, scale);
  // The viewport is in the drawing's own units, because cairo_scale already maps those to pixels;
  // a viewport in pixels would scale the drawing twice.
  const RsvgRectangle viewport{0, 0, w, h};
  if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error))
    return fail(with_gerror("SVG could not be rendered", error));
  // Drawing has to be finished and flushed before the pixel memory is accessed directly.
  cr.reset();
  cairo_surface_flush(surface.get());

  // The pixels are turned into straight RGBA bytes where they stand, so a
  // large sheet is held once, not twice.
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  // Rows are addressed by cairo's own stride, and the encoder gets the same value, so padding at
  // the end of a row would do no harm.
  const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  for (std::uint32_t y = 0; y < height_px; ++y) {
    unsigned char* row = data + std::size_t(y) * stride;
    for (std::uint32_t x = 0; x < width_px; ++x) {
      // cairo keeps premultiplied ARGB in native-endian words.
      std::uint32_t p;
      // The whole word is copied out first, since the four stores below overwrite the bytes it
      // came from.
      std::memcpy(&p, row + 4 * x, 4);
      const std::uint32_t a = p >> 24;
      row[4 * x + 0] = unpremultiply((p >> 16) & 0xFF, a);
      row[4 * x + 1] = unpremultiply((p >> 8) & 0xFF, a);
      row[4 * x + 2] = unpremultiply(p & 0xFF, a);
      row[4 * x + 3] = static_cast<std::uint8_t>(a);
    }
  }
  // The encoder reads the surface's own memory, so the surface may be released only after it
  // returns.
  auto png = encode_png(width_px, height_px, data, stride);
  surface.reset();
  if (!png) return fail(Error("PNG encoding failed").caused_by(std::move(png).error()));
  return RenderedPng{std::move(*png), width_px, height_px};
}

}  // namespace tolvane::render

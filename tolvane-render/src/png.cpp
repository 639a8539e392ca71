/*
 * Converts between PNG files and RGBA buffers with libpng, using two different interfaces of it.
 * Decoding goes through the simplified png_image API, which reports failure by return value and
 * needs its steps in order: read the header, check the size, choose the format, then read the
 * pixels. Encoding goes through the row-based API, whose errors arrive by longjmp and are confined
 * to write_rows, which turns them into a false return and a stored message.
 */
#include "tolvane_render/png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

namespace tolvane::render {
namespace {

// Frees what libpng attached to the image on every way out of decode_png, including the refusal
// after a good header.
struct ImageGuard {
  png_image* image;
  ~ImageGuard() { png_image_free(image); }
};

// Shared by the write and error callbacks, which each receive it as libpng's opaque pointer.
struct WriteState {
  std::string* out;
  char message[256];
};

void append_bytes(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  state->out->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

// libpng reports errors by longjmp; only trivially destructible objects live
// between the setjmp and the calls that may jump, as a jump may not skip a
// destructor.
void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  // libpng requires that an error handler does not return, so control goes back to the setjmp in
  // write_rows.
  std::longjmp(png_jmpbuf(png), 1);
}

void on_warning(png_structp, png_const_charp) {}

bool write_rows(WriteState* state, std::uint32_t width, std::uint32_t height, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, on_error, on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Zero on the direct call, non-zero when on_error jumps back. Neither png nor info is modified
  // after this point, so both still hold valid values for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, state, append_bytes, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<RgbaImage> decode_png(std::string_view bytes, std::uint64_t limit_bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ImageGuard guard{&image};
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail(std::string("not a PNG image: ") + image.message);
  // PNG limits each side to 2^31 - 1, so this product fits in 64 bits.
  const std::uint64_t need = std::uint64_t(image.width) * image.height * 4;
  if (need > limit_bytes)
    return fail("an image of " + std::to_string(image.width) + " × " + std::to_string(image.height) +
                " pixels needs " + std::to_string(need) + " bytes, more than the decoding limit of " +
                std::to_string(limit_bytes));
  // Set between the two read calls, so that libpng converts whatever the file holds to four bytes
  // a pixel.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(static_cast<size_t>(need));
  // A row stride of 0 means tightly packed rows, which matches the buffer size computed above.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    return fail(std::string("PNG data is damaged: ") + image.message);
  return out;
}

Result<std::string> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                               std::size_t stride) {
  if (width == 0 || height == 0)
    return fail("a PNG cannot be " + std::to_string(width) + " × " + std::to_string(height) + " pixels");
  std::vector<png_bytep> rows(height);
  // libpng's row type is not const, hence the cast; rows point into the caller's buffer and
  // nothing is copied.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(rgba + y * stride);
  std::string out;
  WriteState state{&out, {}};
  // The message stays empty when libpng could not create its structures and reported no error.
  if (!write_rows(&state, width, height, rows.data()))
    return fail(state.message[0] ? std::string(state.message) : std::string("libpng could not start"));
  return out;
}

}  // namespace tolvane::render

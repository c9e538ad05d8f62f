#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "platform/fresh_memory.h"
#include "platform/svg_renderer.h"

namespace velto::platform {

namespace {

// cairo refuses image surfaces with a side above 32767; bands stay well
// below that and below 64 MiB of surface each.
constexpr int kBandColumns = 8192;
constexpr std::size_t kBandBytes = std::size_t{64} << 20;

struct HandleDeleter {
  void operator()(RsvgHandle* handle) const { g_object_unref(handle); }
};

// Premultiplied native-endian words to straight R, G, B, A bytes, in place:
// each pixel is read whole before its bytes are written.
void unpremultiplyPixel(std::uint8_t* px) {
  std::uint32_t p = 0;
  std::memcpy(&p, px, 4);
  const unsigned a = p >> 24;
  if (a == 0) {
    std::memset(px, 0, 4);
    return;
  }
  // Premultiplied to straight, rounded.
  const auto straight = [a](unsigned c) { return static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a)); };
  px[0] = straight((p >> 16) & 0xFF);
  px[1] = straight((p >> 8) & 0xFF);
  px[2] = straight(p & 0xFF);
  px[3] = static_cast<std::uint8_t>(a);
}

}  // namespace

void unpremultiplyRow(std::uint8_t* row, int columns) {
  int x = 0;
#if defined(__AVX2__)
  // Eight pixels at a time where all are opaque or all transparent, the
  // common case inside and outside the shapes. An opaque pixel's rounded
  // quotient (c * 255 + 127) / 255 is c itself for every byte c, so its bytes
  // only swap blue and red (the words are little-endian on this processor);
  // a transparent one turns to zeros. Other runs of eight go pixel by pixel.
  const __m256i swap = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                        10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i ones = _mm256_set1_epi32(-1);
  for (; x + 8 <= columns; x += 8) {
    std::uint8_t* at = row + static_cast<std::size_t>(x) * 4;
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i alpha = _mm256_srli_epi32(words, 24);
    if (_mm256_testz_si256(alpha, ones)) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_setzero_si256());
    } else if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, _mm256_set1_epi32(255))) == -1) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_shuffle_epi8(words, swap));
    } else {
      for (int k = 0; k < 8; ++k) unpremultiplyPixel(at + k * 4);
    }
  }
#endif
  for (; x < columns; ++x) unpremultiplyPixel(row + static_cast<std::size_t>(x) * 4);
}

struct SvgDrawing::Impl {
  std::unique_ptr<RsvgHandle, HandleDeleter> handle;
  double width = 0.0;
  double height = 0.0;
};

SvgDrawing::SvgDrawing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SvgDrawing::~SvgDrawing() = default;

double SvgDrawing::width() const noexcept { return impl_->width; }
double SvgDrawing::height() const noexcept { return impl_->height; }

std::unique_ptr<SvgDrawing> SvgDrawing::parse(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0) return nullptr;
  GError* error = nullptr;
  // Without a base file librsvg loads no outside resources.
  std::unique_ptr<RsvgHandle, HandleDeleter> handle(rsvg_handle_new_from_data(bytes, size, &error));
  if (error != nullptr) g_error_free(error);
  if (!handle) return nullptr;
  rsvg_handle_set_dpi(handle.get(), 96.0);

  double width = 0.0;
  double height = 0.0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height)) {
    gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
    RsvgLength w{}, h{};
    RsvgRectangle viewBox{};
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &hasWidth, &w, &hasHeight, &h, &hasViewBox, &viewBox);
    if (hasViewBox) {
      width = viewBox.width;
      height = viewBox.height;
    } else {
      const RsvgRectangle viewport{0.0, 0.0, 1.0, 1.0};
      RsvgRectangle ink{};
      RsvgRectangle logical{};
      if (rsvg_handle_get_geometry_for_layer(handle.get(), nullptr, &viewport, &ink, &logical, &error)) {
        width = ink.x + ink.width;
        height = ink.y + ink.height;
      }
      if (error != nullptr) g_error_free(error);
    }
  }
  if (!(width > 0.0) || !(height > 0.0) || !std::isfinite(width) || !std::isfinite(height)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(handle);
  impl->width = width;
  impl->height = height;
  return std::make_unique<SvgDrawing>(std::move(impl));
}

bool SvgDrawing::renderBands(double scale, int width, int height, const std::function<bool(const Band&)>& sink) const {
  if (width < 1 || height < 1) return false;
  const RsvgRectangle viewport{0.0, 0.0, impl_->width, impl_->height};
  for (int x0 = 0; x0 < width; x0 += kBandColumns) {
    const int columns = std::min(kBandColumns, width - x0);
    const int bandRows =
        static_cast<int>(std::clamp<std::size_t>(kBandBytes / (static_cast<std::size_t>(columns) * 4), 1, 8192));
    for (int y0 = 0; y0 < height; y0 += bandRows) {
      const int rows = std::min(bandRows, height - y0);
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, columns, rows);
      if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return false;
      }
      // The surface comes zeroed and unmapped: its pages are mapped here in
      // one call, with huge pages, instead of one fault per page as the
      // drawing first writes them (at band sizes those faults cost more than
      // the drawing). Its bytes and its place stay as cairo gave them.
      const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
      prepareLargeBuffer(cairo_image_surface_get_data(surface), stride * static_cast<std::size_t>(rows));
      cairo_t* cr = cairo_create(surface);
      cairo_translate(cr, -x0, -y0);
      cairo_scale(cr, scale, scale);
      GError* error = nullptr;
      const bool drawn = rsvg_handle_render_document(impl_->handle.get(), cr, &viewport, &error);
      if (error != nullptr) g_error_free(error);
      cairo_destroy(cr);
      cairo_surface_flush(surface);
      bool kept = drawn;
      if (drawn) {
        unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < rows; ++y) {
          unpremultiplyRow(data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), columns);
        }
        kept = sink(Band{x0, y0, columns, rows, static_cast<std::size_t>(stride), data});
      }
      cairo_surface_destroy(surface);
      if (!kept) return false;
    }
  }
  return true;
}

bool SvgDrawing::render(double scale, int width, int height, std::uint8_t* out) const {
  if (out == nullptr) return false;
  return renderBands(scale, width, height, [&](const Band& band) {
    const std::size_t rowBytes = static_cast<std::size_t>(band.columns) * 4;
    for (int y = 0; y < band.rows; ++y) {
      std::memcpy(out + (static_cast<std::size_t>(band.y0 + y) * static_cast<std::size_t>(width) + band.x0) * 4,
                  band.pixels + static_cast<std::size_t>(y) * band.stride, rowBytes);
    }
    return true;
  });
}

}  // namespace velto::platform

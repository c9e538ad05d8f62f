// One page of a PDF document rasterised by the platform's PDF renderer, handed
// over as rows of 8-bit premultiplied sRGB, un-premultiplied and linearised here.
#include "nodes/io/pdf_render.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/input_file.h"
#include "core/messages.h"
#include "nodes/io/decode_target.h"
#include "platform/pdf_renderer.h"

namespace velto::nodes::detail {
namespace {

std::string decimal(long long value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// round(points × scale) with halves away from zero, at least 1. Values too
// large for an int (or not a number at all) come back as such in `pixels`
// so the pixel-limit check refuses them.
std::int64_t pixelSide(double points, double scale) {
  const double v = std::round(points * scale);
  if (!(v >= 1.0)) return 1;  // NaN lands here too
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int64_t>::max() / 2;
  }
  return static_cast<std::int64_t>(v);
}

bool renderPage(const std::string& path, int page, double dpi, bool fillWhite, bool useCropBox, std::string& error,
                runtime::EvalContext* ctx, int* pageCount, double* widthPt, double* heightPt, DecodeTarget& target) {
  if (path.empty()) {
    error = core::localizedMessage("Ungültiger Dateipfad: ", "Invalid file path: ") + path;
    return false;
  }
  // The renderer opens the path itself; it gets one only when it names a
  // regular file (a FIFO would block its open for good).
  platform::PdfOpenStatus status = platform::PdfOpenStatus::CannotOpen;
  const std::unique_ptr<platform::PdfDocument> document =
      core::isReadableInputFile(path) ? platform::PdfDocument::open(path, status) : nullptr;
  if (!document) {
    error =
        status == platform::PdfOpenStatus::Unavailable
            ? core::localizedMessage("PDF-Darstellung ist nicht verfügbar: ", "PDF rendering is unavailable: ") + path
            : core::localizedMessage("PDF-Datei konnte nicht geöffnet werden: ", "Failed to open the PDF file: ") +
                  path;
    return false;
  }
  if (document->isEncrypted()) {
    error = core::localizedMessage("PDF ist passwortgeschützt: Passwörter werden nicht unterstützt: ",
                                   "PDF is password-protected. Passwords are not supported: ") +
            path;
    return false;
  }
  const int pages = document->pageCount();
  if (pageCount != nullptr) *pageCount = pages;
  if (page < 1 || page > pages) {
    error = core::localizedMessage(
                "Ungültige Seite " + decimal(page) + ": das Dokument hat " + decimal(pages) + " Seite(n): ",
                "Invalid page " + decimal(page) + ": the document has " + decimal(pages) + " page(s): ") +
            path;
    return false;
  }
  platform::PdfPageGeometry geometry;
  if (!document->pageGeometry(page, geometry)) {
    error = core::localizedMessage("Seite konnte nicht gelesen werden: ", "Failed to read the page: ") + path;
    return false;
  }
  const bool cropUsable = geometry.cropBox.width > 0.0 && geometry.cropBox.height > 0.0;
  const platform::PdfBox& box = useCropBox && cropUsable ? geometry.cropBox : geometry.mediaBox;
  if (!(box.width > 0.0) || !(box.height > 0.0)) {
    error = core::localizedMessage("Seite hat keine gültige Seitengröße: ", "The page has no valid page size: ") + path;
    return false;
  }
  const bool quarterTurn = geometry.rotation == 90 || geometry.rotation == 270;
  const double shownWidth = quarterTurn ? box.height : box.width;
  const double shownHeight = quarterTurn ? box.width : box.height;
  if (widthPt != nullptr) *widthPt = shownWidth;
  if (heightPt != nullptr) *heightPt = shownHeight;
  const double scale = dpi / 72.0;
  const std::int64_t width = pixelSide(shownWidth, scale);
  const std::int64_t height = pixelSide(shownHeight, scale);
  // The page size and resolution are the caller's and the file's: refuse a
  // bitmap beyond the decode limit before asking for one.
  if (!checkDecodePixelLimit(width, height, path, error)) return false;

  const std::unique_ptr<platform::PdfRendering> rendering =
      document->renderPage(page, useCropBox, fillWhite, static_cast<int>(width), static_cast<int>(height));
  if (!rendering || rendering->width() != width || rendering->height() != height) {
    error = core::localizedMessage("Bitmap-Kontext konnte nicht erzeugt werden", "Failed to create the bitmap context");
    return false;
  }

  target.start(rendering->width(), rendering->height());
  target.writeRows(ctx, [&](int y, float* out, RowScratch& scratch) {
    const auto w = static_cast<std::size_t>(rendering->width());
    if (scratch.bytes.size() < w * 4) scratch.bytes.resize(w * 4);
    rendering->readRow(y, scratch.bytes.data());
    linearizePremultipliedRgba8Row(scratch.bytes.data(), rendering->width(), out);
  });
  return true;
}

#if defined(__AVX2__)
// The colour entries of two pixels whose codes are c[0..2] and c[4..6], alpha
// left 0. Plain loads: this machine completes six of them sooner than a gather.
template <class Code>
inline __m256 colourEntries(const float* table, const Code* c) {
  return _mm256_setr_ps(table[c[0]], table[c[1]], table[c[2]], 0.0f, table[c[4]], table[c[5]], table[c[6]], 0.0f);
}

// Two pixels into eight linear samples. `samples` holds their eight bytes as
// 32-bit lanes. The quotient is taken in floats: colour × 255 and alpha are
// exact, and a quotient that is not whole lies at least 1 / alpha from the
// next whole number, far beyond its rounding, so truncating it gives the
// integer quotient.
inline __m256 linearPixelPair(__m256i samples, const float* table) {
  const __m256i alpha = _mm256_shuffle_epi32(samples, 0xFF);
  const __m256 alphaFloat = _mm256_cvtepi32_ps(alpha);
  const __m256 divisor = _mm256_cvtepi32_ps(_mm256_max_epi32(alpha, _mm256_set1_epi32(1)));
  const __m256 scaled = _mm256_mul_ps(_mm256_cvtepi32_ps(samples), _mm256_set1_ps(255.0f));
  alignas(32) std::int32_t code[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(code),
                     _mm256_min_epi32(_mm256_cvttps_epi32(_mm256_div_ps(scaled, divisor)), _mm256_set1_epi32(255)));
  const __m256 pixel =
      _mm256_blend_ps(colourEntries(table, code), _mm256_div_ps(alphaFloat, _mm256_set1_ps(255.0f)), 0x88);
  const __m256 covered = _mm256_castsi256_ps(_mm256_cmpgt_epi32(alpha, _mm256_setzero_si256()));
  return _mm256_and_ps(pixel, covered);
}
#endif

}  // namespace

void linearizePremultipliedRgba8Row(const std::uint8_t* rgba, int width, float* out) {
  const float* table = srgb8ToLinearTable();
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  std::size_t x = 0;
#if defined(__AVX2__)
  // Eight pixels at a time; when all eight are opaque, the codes are the
  // colours as they stand (c × 255 / 255) and alpha is 1; when none has
  // alpha, all their samples are 0.
  const __m256i opaqueAlpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  for (; x + 8 <= w; x += 8) {
    const std::uint8_t* in = rgba + 4 * x;
    float* to = out + 4 * x;
    const __m256i alpha = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), opaqueAlpha);
    if (_mm256_testz_si256(alpha, alpha) != 0) {
      for (std::size_t pair = 0; pair < 4; ++pair) _mm256_storeu_ps(to + 8 * pair, _mm256_setzero_ps());
      continue;
    }
    const bool opaque = _mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, opaqueAlpha)) == -1;
    for (std::size_t pair = 0; pair < 4; ++pair) {
      const std::uint8_t* two = in + 8 * pair;
      const __m256 linear =
          opaque ? _mm256_blend_ps(colourEntries(table, two), _mm256_set1_ps(1.0f), 0x88)
                 : linearPixelPair(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(two))), table);
      _mm256_storeu_ps(to + 8 * pair, linear);
    }
  }
#endif
  for (; x < w; ++x) {
    const std::uint8_t* in = rgba + 4 * x;
    float* to = out + 4 * x;
    const unsigned a = in[3];
    if (a == 0) {
      to[0] = to[1] = to[2] = to[3] = 0.0f;
      continue;
    }
    for (int c = 0; c < 3; ++c) to[c] = table[std::min(255u, (unsigned{in[c]} * 255u) / a)];
    to[3] = static_cast<float>(a) / 255.0f;
  }
}

bool isPdfFile(const std::string& path) {
  const std::vector<std::uint8_t> magic = core::readInputFileHead(path, 4);
  return magic.size() == 4 && std::memcmp(magic.data(), "%PDF", 4) == 0;
}

bool decodePdfPageInto(const std::string& path, int page, double dpi, bool fillWhite, bool useCropBox,
                       std::string& error, runtime::EvalContext* ctx, int* pageCount, double* widthPt,
                       double* heightPt, DecodeTarget& target) {
  try {
    return renderPage(path, page, dpi, fillWhite, useCropBox, error, ctx, pageCount, widthPt, heightPt, target);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  error = decodeOutOfMemoryMessage(path);
  return false;
}

std::optional<DecodedImage> decodePdfPageToLinear(const std::string& path, int page, double dpi, bool fillWhite,
                                                  bool useCropBox, std::string& error, runtime::EvalContext* ctx,
                                                  int* pageCount, double* widthPt, double* heightPt) {
  return decodeIntoImage([&](DecodeTarget& target) {
    return decodePdfPageInto(path, page, dpi, fillWhite, useCropBox, error, ctx, pageCount, widthPt, heightPt,
                             target);
  });
}

}  // namespace velto::nodes::detail

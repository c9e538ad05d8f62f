#pragma once

// The pixels of a rendered PDF page row as PdfRendering hands them over
// (premultiplied R, G, B, A bytes), made from poppler's ARGB32 words (B, G, R,
// A bytes in memory): eight pixels at a time where the processor shuffles
// bytes, the rest one by one with the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velto::platform {

#if defined(__AVX2__)
namespace pdf_pixels_detail {

// B, G, R, A to R, G, B, A within every four bytes.
inline __m256i redFirst(__m256i bgra) {
  const __m256i order =
      _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14,
                       13, 12, 15);
  return _mm256_shuffle_epi8(bgra, order);
}

inline __m256i load(const std::uint8_t* from) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)); }
inline void store(std::uint8_t* to, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v); }

}  // namespace pdf_pixels_detail
#endif

// `count` pixels drawn on opaque white paper: the colours as drawn, opaque.
inline void pdfPixelsOnWhite(const std::uint8_t* onWhite, std::size_t count, std::uint8_t* rgba) noexcept {
  std::size_t x = 0;
#if defined(__AVX2__)
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  for (; x + 8 <= count; x += 8) {
    const __m256i drawn = pdf_pixels_detail::load(onWhite + 4 * x);
    pdf_pixels_detail::store(rgba + 4 * x, _mm256_or_si256(pdf_pixels_detail::redFirst(drawn), opaque));
  }
#endif
  for (; x < count; ++x) {
    const std::uint8_t* w = onWhite + 4 * x;
    std::uint8_t* out = rgba + 4 * x;
    out[0] = w[2];
    out[1] = w[1];
    out[2] = w[0];
    out[3] = 255;
  }
}

// `count` pixels drawn once on white and once on black paper. A pixel the
// page covers with alpha a reads c·a + (1 − a)·255 on white and c·a on black,
// so the largest difference of a colour tells what shows of the paper:
// alpha is 255 minus it, and no colour exceeds alpha.
inline void pdfPixelsOnWhiteAndBlack(const std::uint8_t* onWhite, const std::uint8_t* onBlack, std::size_t count,
                                     std::uint8_t* rgba) noexcept {
  std::size_t x = 0;
#if defined(__AVX2__)
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256i firstByte =
      _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12,
                       12, 12);
  const __m256i allOnes = _mm256_set1_epi32(-1);
  for (; x + 8 <= count; x += 8) {
    const __m256i white = pdf_pixels_detail::load(onWhite + 4 * x);
    const __m256i black = pdf_pixels_detail::load(onBlack + 4 * x);
    // White minus black per byte, below 0 taken as 0; byte 0 of each pixel
    // then holds the largest of its three colours.
    const __m256i uncovered = _mm256_subs_epu8(white, black);
    const __m256i largest = _mm256_max_epu8(_mm256_max_epu8(uncovered, _mm256_srli_epi32(uncovered, 8)),
                                            _mm256_srli_epi32(uncovered, 16));
    const __m256i alpha = _mm256_shuffle_epi8(_mm256_xor_si256(largest, allOnes), firstByte);
    const __m256i colour = _mm256_or_si256(pdf_pixels_detail::redFirst(black), opaque);
    pdf_pixels_detail::store(rgba + 4 * x, _mm256_min_epu8(colour, alpha));
  }
#endif
  for (; x < count; ++x) {
    const std::uint8_t* w = onWhite + 4 * x;
    const std::uint8_t* b = onBlack + 4 * x;
    std::uint8_t* out = rgba + 4 * x;
    int uncovered = 0;
    for (int c = 0; c < 3; ++c) uncovered = std::max(uncovered, int{w[c]} - int{b[c]});
    const int alpha = 255 - std::clamp(uncovered, 0, 255);
    out[0] = static_cast<std::uint8_t>(std::min<int>(b[2], alpha));
    out[1] = static_cast<std::uint8_t>(std::min<int>(b[1], alpha));
    out[2] = static_cast<std::uint8_t>(std::min<int>(b[0], alpha));
    out[3] = static_cast<std::uint8_t>(alpha);
  }
}

}  // namespace velto::platform

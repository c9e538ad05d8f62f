#pragma once

// Eight RGBA pixels between their interleaved form and one AVX2 register per
// channel, for point operations that work lane by lane; and planar colour rows
// written back into RGBA pixels.

#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velto::core {

#if defined(__AVX2__)

// Four registers of two RGBA pixels each (pixels 0 1, 2 3, 4 5, 6 7) turned
// into red, green, blue and alpha registers, and back: the same shuffle
// undoes itself. Lane i of a channel register holds pixel 2 i for i < 4 and
// pixel 2 (i - 4) + 1 above.
inline void transposeRgbaEight(__m256& a, __m256& b, __m256& c, __m256& d) {
  const __m256 ab0 = _mm256_unpacklo_ps(a, b);
  const __m256 ab1 = _mm256_unpackhi_ps(a, b);
  const __m256 cd0 = _mm256_unpacklo_ps(c, d);
  const __m256 cd1 = _mm256_unpackhi_ps(c, d);
  a = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(ab0), _mm256_castps_pd(cd0)));
  b = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(ab0), _mm256_castps_pd(cd0)));
  c = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(ab1), _mm256_castps_pd(cd1)));
  d = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(ab1), _mm256_castps_pd(cd1)));
}

// The pixel a lane of a channel register holds, as above.
constexpr int rgbaEightPixel(int lane) { return lane < 4 ? 2 * lane : 2 * (lane - 4) + 1; }

// Eight RGBA pixels read as red, green, blue and alpha registers (lanes as
// transposeRgbaEight gives them), and written back as pixels.
struct RgbaEight {
  __m256 r;
  __m256 g;
  __m256 b;
  __m256 a;

  explicit RgbaEight(const float* from)
      : r(_mm256_loadu_ps(from)),
        g(_mm256_loadu_ps(from + 8)),
        b(_mm256_loadu_ps(from + 16)),
        a(_mm256_loadu_ps(from + 24)) {
    transposeRgbaEight(r, g, b, a);
  }

  void store(float* to) {
    transposeRgbaEight(r, g, b, a);
    _mm256_storeu_ps(to, r);
    _mm256_storeu_ps(to + 8, g);
    _mm256_storeu_ps(to + 16, b);
    _mm256_storeu_ps(to + 24, a);
  }
};

// Eight RGB pixels (24 interleaved samples from `from`) taken apart into red,
// green and blue registers, pixel i in lane i: each channel's eight samples
// lie in distinct lanes of the three loads, blended together and permuted
// into pixel order.
inline void splitRgbEight(const float* from, __m256& r, __m256& g, __m256& b) {
  const __m256 x = _mm256_loadu_ps(from);
  const __m256 y = _mm256_loadu_ps(from + 8);
  const __m256 z = _mm256_loadu_ps(from + 16);
  const __m256 red = _mm256_blend_ps(_mm256_blend_ps(x, y, 0x92), z, 0x24);
  const __m256 green = _mm256_blend_ps(_mm256_blend_ps(x, y, 0x24), z, 0x49);
  const __m256 blue = _mm256_blend_ps(_mm256_blend_ps(x, y, 0x49), z, 0x92);
  r = _mm256_permutevar8x32_ps(red, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  g = _mm256_permutevar8x32_ps(green, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
  b = _mm256_permutevar8x32_ps(blue, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
}

// v > 0 ? (v < 1 ? v : 1) : +0 in each lane, NaN read as 0: the minimum hands
// on 1 where v < 1 fails (NaN included), then every lane where v > 0 fails
// is cleared.
inline __m256 unitOrZeroLanes(__m256 v) {
  return _mm256_and_ps(_mm256_min_ps(v, _mm256_set1_ps(1.0f)), _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
}

#endif

// Writes `count` RGBA pixels to `to`: red, green and blue from the planar rows,
// alpha from the same pixels of `alphaFrom` (RGBA too), eight pixels at a time
// where the processor shuffles (a loop of single stores per sample does not
// vectorise). Only samples move: every one is written as it stands.
inline void writeRgbaRow(float* __restrict to, const float* __restrict r, const float* __restrict g,
                         const float* __restrict b, const float* __restrict alphaFrom, std::size_t count) {
  std::size_t x = 0;
#if defined(__AVX2__)
  const __m256i pairOrder = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);  // the lanes transposeRgbaEight takes
  for (; x + 8 <= count; x += 8) {
    __m256 pixels[4] = {_mm256_permutevar8x32_ps(_mm256_loadu_ps(r + x), pairOrder),
                        _mm256_permutevar8x32_ps(_mm256_loadu_ps(g + x), pairOrder),
                        _mm256_permutevar8x32_ps(_mm256_loadu_ps(b + x), pairOrder), _mm256_setzero_ps()};
    transposeRgbaEight(pixels[0], pixels[1], pixels[2], pixels[3]);
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t at = (x + 2 * k) * 4;
      _mm256_storeu_ps(to + at, _mm256_blend_ps(pixels[k], _mm256_loadu_ps(alphaFrom + at), 0x88));
    }
  }
#endif
  for (; x < count; ++x) {
    to[x * 4] = r[x];
    to[x * 4 + 1] = g[x];
    to[x * 4 + 2] = b[x];
    to[x * 4 + 3] = alphaFrom[x * 4 + 3];
  }
}

}  // namespace velto::core

#pragma once

// Eight RGBA pixels between their interleaved form and one AVX2 register per
// channel, for point operations that work lane by lane.

#if defined(__AVX2__)
#include <immintrin.h>

namespace velto::core {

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

}  // namespace velto::core

#endif

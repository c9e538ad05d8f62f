#pragma once

// The hue of HSV written with selects only, for row loops that must
// vectorise: every candidate is computed and the one the usual branches take
// is kept, which gives the branchy form's value bit for bit.

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velto::core {

// The hue in [0, 1) of (r, g, b) whose largest channel is max and whose range
// max − min is d; 0 where d is not above 0. Ties of the largest channel go to
// red, then green. F is float or a vector of floats (lane by lane).
template <class F>
inline F hsvHueSelected(F r, F g, F b, F max, F d) {
  const F fromRed = (g - b) / d;
  const F fromGreen = (b - r) / d + 2.0f;
  const F fromBlue = (r - g) / d + 4.0f;
  F h = max == g ? fromGreen : fromBlue;
  h = (max == r ? fromRed : h) / 6.0f;  // one select at a time: nested ones keep GCC from vectorising
  h = h < 0.0f ? h + 1.0f : h;
  return d > 0.0f ? h : F{};
}

#if defined(__AVX2__)

// The hue of eight pixels in sixths of the circle before its wrap and scale:
// (g − b) / d where red is the largest channel (max == r), else (b − r) / d + 2
// where green is, else (r − g) / d + 4. The numerator and offset are picked
// before one division instead of three candidates divided and one picked
// after; each lane still computes its own branch's expression, red's without
// an added offset (+0 added would turn a −0 into +0). The picks are blends,
// which GCC does not turn back into a division on each side as it does a
// select.
inline __m256 hsvSixthsPicked(__m256 r, __m256 g, __m256 b, __m256 max, __m256 d) {
  const __m256 maxIsRed = _mm256_cmp_ps(max, r, _CMP_EQ_OQ);
  const __m256 maxIsGreen = _mm256_cmp_ps(max, g, _CMP_EQ_OQ);
  __m256 numerator = _mm256_blendv_ps(_mm256_sub_ps(r, g), _mm256_sub_ps(b, r), maxIsGreen);
  numerator = _mm256_blendv_ps(numerator, _mm256_sub_ps(g, b), maxIsRed);
  const __m256 offset = _mm256_blendv_ps(_mm256_set1_ps(4.0f), _mm256_set1_ps(2.0f), maxIsGreen);
  const __m256 ratio = _mm256_div_ps(numerator, d);
  return _mm256_blendv_ps(_mm256_add_ps(ratio, offset), ratio, maxIsRed);
}

#endif

}  // namespace velto::core

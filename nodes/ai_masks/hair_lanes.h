#pragma once

// The hair passes' per-pixel rules in eight lanes: eight pixels of a
// four-channel mask at a time (the first channel of eight pixels as one
// register, and a register's lanes written back into the first three channels
// of each pixel), and hair_planes.h's and hair_lookup.h's helpers as lane
// operations. Each lane operation is the same IEEE operation on the same
// operands in the same order as the scalar one, branches become selects, and
// only samples move between pixels and lanes, so every lane holds the scalar
// rule's bits.

#if defined(__AVX2__)
#include <immintrin.h>

#include "core/rgba_lanes.h"

namespace velto::nodes::detail::hair_detail {

// Eight four-channel pixels as four registers of two pixels each.
struct MaskEight {
  __m256 pairs[4];

  explicit MaskEight(const float* px)
      : pairs{_mm256_loadu_ps(px), _mm256_loadu_ps(px + 8), _mm256_loadu_ps(px + 16), _mm256_loadu_ps(px + 24)} {}

  // Lane k: pixel k's first channel.
  __m256 first() const {
    // Pixels 0 2 | 1 3 and 4 6 | 5 7 side by side, then 0 2 4 6 | 1 3 5 7.
    const __m256 low = _mm256_shuffle_ps(pairs[0], pairs[1], _MM_SHUFFLE(0, 0, 0, 0));
    const __m256 high = _mm256_shuffle_ps(pairs[2], pairs[3], _MM_SHUFFLE(0, 0, 0, 0));
    const __m256 mixed = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_permutevar8x32_ps(mixed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }

  // Lane k of v into the first three channels of pixel k at `to`, the fourth
  // channel from these pixels.
  void storeGrey(float* to, __m256 v) const { storeGreyEight(to, v, pairs); }

  // Lane k of v into the first three channels of pixel k at `to`, the fourth
  // channel of pixels 2 j and 2 j + 1 from lanes 3 and 7 of fourth[j].
  static void storeGreyEight(float* to, __m256 v, const __m256 (&fourth)[4]) {
    for (int j = 0; j < 4; ++j) {
      const __m256i pixel = _mm256_setr_epi32(2 * j, 2 * j, 2 * j, 2 * j, 2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1);
      _mm256_storeu_ps(to + 8 * j, _mm256_blend_ps(_mm256_permutevar8x32_ps(v, pixel), fourth[j], 0x88));
    }
  }
};

// The lane operations. std::max(x, y) is _mm256_max_ps(y, x) and
// std::min(x, y) is _mm256_min_ps(y, x): both give the same operand on NaN and
// on equal zeros.
inline __m256 laneSplat(float v) { return _mm256_set1_ps(v); }
inline __m256 laneLoad(const float* from) { return _mm256_loadu_ps(from); }
inline __m256 laneAbove(__m256 v, __m256 bound) { return _mm256_cmp_ps(v, bound, _CMP_GT_OQ); }
inline __m256 laneBelow(__m256 v, __m256 bound) { return _mm256_cmp_ps(v, bound, _CMP_LT_OQ); }
inline __m256 laneMul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
inline __m256 laneAdd(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __m256 laneSub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
// selected ? a : b
inline __m256 lanePick(__m256 selected, __m256 a, __m256 b) { return _mm256_blendv_ps(b, a, selected); }

// smooth(e0, e1, v) in lanes.
inline __m256 laneSmooth(float e0, float e1, __m256 v) {
  const float span = e1 - e0;
  const __m256 t = core::unitOrZeroLanes(_mm256_div_ps(laneSub(v, laneSplat(e0)), laneSplat(span)));
  return laneMul(laneMul(t, t), laneSub(laneSplat(3.0f), laneMul(laneSplat(2.0f), t)));
}

// snapMask(v) in lanes.
inline __m256 laneSnap(__m256 v) {
  const __m256 snapped = lanePick(laneAbove(v, laneSplat(0.999999f)), laneSplat(1.0f), v);
  return _mm256_andnot_ps(laneBelow(v, laneSplat(0.000001f)), snapped);
}

}  // namespace velto::nodes::detail::hair_detail

#endif

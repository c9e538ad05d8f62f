#pragma once

// The four edge rules of the nodes that shift or smear an image and read taps
// beyond its border ("Randverhalten": 0 "Transparent", 1 "Kante wiederholen",
// 2 "Spiegeln", 3 "Kacheln"), and the bilinear sample of a dense copy read
// through them. Positions are pixel indices (pixel i at position i).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dense_image.h"

namespace velto::nodes::detail {

inline constexpr long long kEdgeRuleTransparent = 0;
inline constexpr long long kEdgeRuleRepeat = 1;
inline constexpr long long kEdgeRuleMirror = 2;
inline constexpr long long kEdgeRuleTile = 3;

// The option labels of the rule, in index order.
inline std::vector<std::string> edgeRuleLabels() {
  return {"Transparent", "Kante wiederholen", "Spiegeln", "Kacheln"};
}

// The index that tap i along a side of `size` (≥ 1) reads under `edge`, or −1
// for a tap that reads zero (outside under "Transparent" and any unknown rule).
// Mirroring reflects about the first and last pixel without repeating them
// (size 5: −1, 5, 6 read 1, 3, 2); tiling repeats the side.
inline std::int64_t edgeRuleIndex(std::int64_t i, std::int64_t size, long long edge) noexcept {
  if (i >= 0 && i < size) return i;
  switch (edge) {
    case kEdgeRuleRepeat:
      return i < 0 ? 0 : size - 1;
    case kEdgeRuleMirror: {
      if (size < 2) return 0;
      const std::int64_t period = 2 * size - 2;
      std::int64_t m = i % period;
      if (m < 0) m += period;
      return m < size ? m : period - m;
    }
    case kEdgeRuleTile:
      return ((i % size) + size) % size;
    default:
      return -1;
  }
}

// A sampling position limited so that its floor fits an integer and the index
// arithmetic above cannot overflow; NaN counts as 0. Far beyond the image the
// rules give the same taps (or, tiled and mirrored, lose only sub-pixel
// precision that such a position never had).
inline double edgeRulePosition(double v) noexcept {
  if (std::isnan(v)) return 0.0;
  constexpr double kLimit = 1099511627776.0;  // 2^40
  return std::clamp(v, -kLimit, kLimit);
}

// The bilinear sample of the first `n` channels of a dense image at (x, y)
// with taps read through `edge`, added to acc[0 .. n − 1] when Accumulate is
// set and written to it otherwise. Weights fx, fy are single precision; the
// image must have pixels.
template <int N, bool Accumulate>
inline void sampleEdgeRule(const DenseImage& image, long long edge, double x, double y, float* acc) {
  x = edgeRulePosition(x);
  y = edgeRulePosition(y);
  const double fx0 = std::floor(x);
  const double fy0 = std::floor(y);
  const auto x0 = static_cast<std::int64_t>(fx0);
  const auto y0 = static_cast<std::int64_t>(fy0);
  const float fx = static_cast<float>(x - fx0);
  const float fy = static_cast<float>(y - fy0);
  const std::int64_t w = image.width;
  const std::int64_t h = image.height;
  const std::int64_t c0 = edgeRuleIndex(x0, w, edge);
  const std::int64_t c1 = edgeRuleIndex(x0 + 1, w, edge);
  const std::int64_t r0 = edgeRuleIndex(y0, h, edge);
  const std::int64_t r1 = edgeRuleIndex(y0 + 1, h, edge);
  const std::size_t ch = static_cast<std::size_t>(image.channels);
  const float* px = image.pixels.data();
  const auto at = [&](std::int64_t col, std::int64_t row) -> const float* {
    if (col < 0 || row < 0) return nullptr;
    return px + (static_cast<std::size_t>(row) * static_cast<std::size_t>(w) + static_cast<std::size_t>(col)) * ch;
  };
  const float* t00 = at(c0, r0);
  const float* t10 = at(c1, r0);
  const float* t01 = at(c0, r1);
  const float* t11 = at(c1, r1);
#pragma GCC unroll 4
  for (int c = 0; c < N; ++c) {
    const float v00 = t00 ? t00[c] : 0.0f;
    const float v10 = t10 ? t10[c] : 0.0f;
    const float v01 = t01 ? t01[c] : 0.0f;
    const float v11 = t11 ? t11[c] : 0.0f;
    const float v = (v00 * (1.0f - fx) + v10 * fx) * (1.0f - fy) + (v01 * (1.0f - fx) + v11 * fx) * fy;
    if constexpr (Accumulate) {
      acc[c] += v;
    } else {
      acc[c] = v;
    }
  }
}

}  // namespace velto::nodes::detail

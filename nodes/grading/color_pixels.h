#pragma once

// The tile loop of the grading nodes that turn one colour into another: each
// pixel is read as a colour triple, handed to the node's functor and written
// back into the channels the image has; alpha of four channels is copied.

#include <array>
#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"

namespace velto::nodes::detail {

using ColorTriple = std::array<float, 3>;

// How a pixel of fewer than three channels becomes a colour.
enum class PixelReading {
  Grey,      // (c0, c0, c0) from one channel, (c0, c1, c0) from two
  ZeroFill,  // (c0, 0, 0) from one channel, (c0, c1, 0) from two
};

template <int N, PixelReading Reading = PixelReading::Grey>
inline ColorTriple readColor(const float* p) {
  if constexpr (N >= 3) {
    return {p[0], p[1], p[2]};
  } else if constexpr (Reading == PixelReading::ZeroFill) {
    if constexpr (N == 2) return {p[0], p[1], 0.0f};
    return {p[0], 0.0f, 0.0f};
  } else {
    if constexpr (N == 2) return {p[0], p[1], p[0]};
    return {p[0], p[0], p[0]};
  }
}

// Inside the unit cube, and leaving it: the test of the gamut rule, which maps
// back only colours an adjustment pushed out of [0, 1].
inline bool colorInUnitCube(const ColorTriple& c) {
  return c[0] >= 0.0f && c[0] <= 1.0f && c[1] >= 0.0f && c[1] <= 1.0f && c[2] >= 0.0f && c[2] <= 1.0f;
}

inline bool colorLeavesUnitCube(const ColorTriple& c) {
  return c[0] < 0.0f || c[1] < 0.0f || c[2] < 0.0f || std::max(c[0], std::max(c[1], c[2])) > 1.0f;
}

// The first min(N, 3) components into `to`; the fourth channel from `from`.
template <int N>
inline void writeColor(const ColorTriple& c, const float* from, float* to) {
  to[0] = c[0];
  if constexpr (N >= 2) to[1] = c[1];
  if constexpr (N >= 3) to[2] = c[2];
  if constexpr (N == 4) to[3] = from[3];
}

// out = fn(colour) per pixel of `src`, into `out` of the same description,
// compiled per channel count with fn inlined.
template <PixelReading Reading = PixelReading::Grey, class Fn>
void mapColorPixels(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, const Fn& fn) {
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const float* in = src.tiles[tile.index]->data;
        const auto columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          const float* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          for (std::size_t x = 0; x < columns; ++x) {
            writeColor<N>(fn(readColor<N, Reading>(from + x * N)), from + x * N, to + x * N);
          }
        }
      });
    }
  });
}

#if defined(__AVX2__)

// clampUnit of the grading nodes (colour_models.h) in eight lanes: 1 above 1,
// +0 below 0, and NaN and -0 handed on as they are.
inline __m256 clampUnitLanes(__m256 v) {
  const __m256 atLeastZero = _mm256_andnot_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ), v);
  return _mm256_blendv_ps(atLeastZero, _mm256_set1_ps(1.0f), _mm256_cmp_ps(v, _mm256_set1_ps(1.0f), _CMP_GT_OQ));
}

#endif

}  // namespace velto::nodes::detail

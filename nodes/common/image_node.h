#pragma once

// The skeleton every image node shares: a parallel loop over the tiles of a
// fresh output image and the typed output value. The node keeps its per-pixel
// math in small inline functions and calls them from the loop body.
//
// How a tile loop is written (a node's speed is decided here). A point node
// whose samples map one by one needs only mapSamples (invert.cpp):
//
//   const float gain = ...;  // parameters settled once, before the loop
//   mapSamples(ctx, *src, *out, colourChannelCount(src->desc.channels),
//              [gain](float v) { return v * gain; });  // alpha copied
//
// A pixel that needs its channels together (a luminance, a matrix) gets the
// row loop written out, compiled once per channel count:
//
//   withChannelCount(src->desc.channels, [&](auto channels) {
//     constexpr int N = decltype(channels)::value;  // 1 to 4, a constant
//     forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
//       const float* in = src->tiles[tile.index]->data;
//       const auto columns = static_cast<std::size_t>(tile.columns);
//       for (int y = 0; y < tile.rows; ++y) {
//         const float* __restrict from = in + tileOffset(0, y, N);
//         float* __restrict to = tile.out + tileOffset(0, y, N);
//         for (std::size_t x = 0; x < columns; ++x) {
//           float grey = from[x * N];
//           if constexpr (N >= 3) grey = 0.2126f * from[x * N] + ...;
//   #pragma GCC unroll 4
//           for (int c = 0; c < std::min(N, 3); ++c) to[x * N + c] = ...;
//   #pragma GCC unroll 4
//           for (int c = std::min(N, 3); c < N; ++c) to[x * N + c] = from[x * N + c];
//         }
//       }
//     });
//   });
//
// The rules behind both:
//  1. Settle before the loop everything that is the same for every pixel:
//     parameters in the form the formula wants, the mode, the channel counts.
//  2. Dispatch once per evaluation, never per pixel: withChannelCount
//     (core/tile_loop.h) makes a channel count a constant; a mode becomes a
//     lambda or functor type (one per mode, mapLevels in levels.cpp), or a
//     row function picked once and called per row (mix). Pass lambdas, not
//     function names: a function pointer stays an opaque call per sample.
//  3. Walk each tile row as one contiguous array: `__restrict` row pointers,
//     std::size_t indices, the loop over a pixel's samples running to the
//     constant count under `#pragma GCC unroll 4` (otherwise GCC vectorises
//     that short loop instead of the row). No branch on channel count, mode
//     or position and no call through a pointer or std::function inside the
//     row; what differs at the image edge (a smaller second input) splits the
//     row into spans before the loop (mix, mask mix).
//  4. Check that the row loop vectorises: add -fopt-info-vec-optimized to the
//     file's compile command (build/release/compile_commands.json) and look
//     for "loop vectorized" at its line. Calls into libm (pow, exp, log) keep
//     a loop scalar; give them their own pass over a row buffer so the
//     arithmetic around them still vectorises (mix), or use PowerCurve
//     (nodes/common/power_curve.h) for a power with std::pow's results
//     (levels). Comparisons and clamps vectorise as selects; std::fmin/fmax
//     do not, so a clamp is written as a comparison.
// Vectorising never changes a number: the compiler works element by element
// and never reorders a sum. Only which of two NaN operands comes out of an
// operation may differ, as IEEE 754 leaves open.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "core/value.h"
#include "nodes/common/node_checks.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// Channels that carry colour: all of an image of one to three channels, the
// first three of a four-channel image, whose fourth is alpha.
inline int colourChannelCount(int channels) { return std::min(channels, 3); }

// One row of a point operation over pixels of N samples: the first M samples
// of each pixel become fn(sample), the others are copied.
template <int N, int M, class Fn>
inline void mapRow(const float* __restrict from, float* __restrict to, int columns, Fn fn) {
  const auto pixels = static_cast<std::size_t>(columns);
  if constexpr (M == N) {
    for (std::size_t i = 0; i < pixels * N; ++i) to[i] = fn(from[i]);
  } else {
    for (std::size_t x = 0; x < pixels; ++x) {
#pragma GCC unroll 4
      for (std::size_t c = 0; c < M; ++c) to[x * N + c] = fn(from[x * N + c]);
#pragma GCC unroll 4
      for (std::size_t c = M; c < N; ++c) to[x * N + c] = from[x * N + c];
    }
  }
}

// A point operation from `src` into `out` of the same shape: each of the first
// `mapped` samples of a pixel becomes fn(sample), the others are copied. The
// loop is compiled per channel count and mapped count, with fn inlined.
template <class Fn>
void mapSamples(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, int mapped,
                const Fn& fn) {
  static_assert(std::is_class_v<Fn>, "pass a lambda or functor: a function pointer is an opaque call per sample");
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    withChannelCount(std::clamp(mapped, 0, N), [&](auto mappedCount) {
      constexpr int M = decltype(mappedCount)::value;
      if constexpr (M <= N) {
        forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
          const float* in = src.tiles[tile.index]->data;
          for (int y = 0; y < tile.rows; ++y) {
            mapRow<N, M>(in + tileOffset(0, y, N), tile.out + tileOffset(0, y, N), tile.columns, fn);
          }
        });
      }
    });
  });
}

// mapRow over a row that is read and written in place.
template <int N, int M, class Fn>
inline void mapRowInPlace(float* row, int columns, Fn fn) {
  const auto pixels = static_cast<std::size_t>(columns);
  if constexpr (M == N) {
    for (std::size_t i = 0; i < pixels * N; ++i) row[i] = fn(row[i]);
  } else {
    for (std::size_t x = 0; x < pixels; ++x) {
#pragma GCC unroll 4
      for (std::size_t c = 0; c < M; ++c) row[x * N + c] = fn(row[x * N + c]);
    }
  }
}

// mapSamples with `image` as both source and output: each tile is written
// where it is unless another image shares it (then it is copied first), and
// the samples beyond the image's edge are set to 0, so the result has the
// bits mapSamples gives into a fresh output.
template <class Fn>
void mapSamplesInPlace(core::ComputeContext& ctx, core::ImageBuffer& image, int mapped, const Fn& fn) {
  static_assert(std::is_class_v<Fn>, "pass a lambda or functor: a function pointer is an opaque call per sample");
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    withChannelCount(std::clamp(mapped, 0, N), [&](auto mappedCount) {
      constexpr int M = decltype(mappedCount)::value;
      if constexpr (M <= N) {
        forEachOutputTile(ctx, image, [&](const TileSpan& tile) {
          for (int y = 0; y < tile.rows; ++y) mapRowInPlace<N, M>(tile.out + tileOffset(0, y, N), tile.columns, fn);
          if (tile.columns < core::kTileSize || tile.rows < core::kTileSize) {
            core::zeroOutside(*image.tiles[tile.index], tile.columns, tile.rows);
          }
        });
      }
    });
  });
}

// Output `index` set to `image`, typed as the descriptor's output port.
inline void setImageOutput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index,
                           core::ImageBuffer&& image) {
  const core::TypeRef type = ctx.types().findById(descriptor.outputs[static_cast<std::size_t>(index)].type);
  ctx.setOutput(index, core::makeValue<core::ImageBuffer>(type, std::move(image)));
}

// Input 0's image taken over as this evaluation's output, when the engine
// handed it the only reference, with the shape a fresh output has: no origin,
// no placement, the context's pool. False, and `reused` untouched, otherwise.
inline bool takeInputForOutput(runtime::EvalContext& ctx, core::ImageBuffer& reused) {
  if (!ctx.takeInputImage(0, reused)) return false;
  reused.desc.originPath.clear();
  reused.desc.placement = 0;
  reused.pool = &ctx.bufferPool();
  return true;
}

// The point operation of a node with one image in and one out: every colour
// sample of input 0 through fn, alpha copied, published as output 0. When the
// engine handed this evaluation the only reference to the input, the result is
// written over the input's tiles instead of into fresh ones; the bits are the
// same. Stops with an error when the input holds no usable image or the output
// cannot be had.
template <class Fn>
void mapInputSamples(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, const Fn& fn) {
  const core::ImageBuffer* src = requireImageInput(ctx, descriptor, 0);
  if (!src) return;
  const int mapped = colourChannelCount(src->desc.channels);
  core::ImageBuffer reused;
  if (takeInputForOutput(ctx, reused)) {
    mapSamplesInPlace(ctx, reused, mapped, fn);
    setImageOutput(ctx, descriptor, 0, std::move(reused));
    return;
  }
  std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor, src->desc, core::TileFill::ForOverwrite);
  if (!out) return;
  mapSamples(ctx, *src, *out, mapped, fn);
  setImageOutput(ctx, descriptor, 0, std::move(*out));
}

}  // namespace velto::nodes::detail

#pragma once

// Point operations that work on sign-preserving sRGB-encoded values, a tile
// row at a time: the row encoder and decoder (bit for bit the one-sample
// curves) instead of two powers per sample.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "core/color/srgb_row_transfer.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/image_node.h"

namespace velto::nodes::detail {

// One row of `columns` pixels of N channels from `from` encoded into `to`
// (which may be `from`), handed to fn as mapEncodedRows does and decoded where
// it lies; the alpha of four channels never goes through the curve.
template <int N, class RowFn>
void changeEncodedRow(float const* from, float* to, std::size_t columns, RowFn const& fn) {
  if constexpr (N == 4) {
    encodeSrgbMirroredColourRow(from, to, columns);
  } else {
    encodeSrgbMirroredRow(from, to, columns * N);
  }
  fn(std::integral_constant<int, N>{}, to, static_cast<int>(columns));
  if constexpr (N == 4) {
    decodeSrgbMirroredColourRow(to, to, columns);
  } else {
    decodeSrgbMirroredRow(to, to, columns * N);
  }
}

// Every tile row of `src` encoded, handed to fn(channels, row, columns) to
// change its colour samples (the first min(N, 3) of each pixel of N
// channels, std::integral_constant<int, N> as `channels`) in place, then
// decoded into `out`. Same as decodeSrgbMirrored(f(encodeSrgbMirrored(x)))
// per sample, where f is what fn does; the alpha of four channels is neither
// encoded nor decoded and fn leaves it alone, so it is copied.
template <class RowFn>
void mapEncodedRows(core::ComputeContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out, RowFn const& fn) {
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](TileSpan const& tile) {
        float const* in = src.tiles[tile.index]->data;
        auto const columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          changeEncodedRow<N>(in + tileOffset(0, y, N), tile.out + tileOffset(0, y, N), columns, fn);
        }
      });
    }
  });
}

// fn(r, g, b) on the encoded components of the pixels `first` to `last`
// (excluded) of a row of N channels, a channel the image lacks read as 0
// (whose encoding is 0) and not written.
template <int N, class Fn>
void mapEncodedPixels(float* row, std::size_t first, std::size_t last, Fn const& fn) {
  for (std::size_t x = first; x < last; ++x) {
    float* p = row + x * N;
    float r = p[0];
    float g = 0.0f;
    float b = 0.0f;
    if constexpr (N >= 2) g = p[1];
    if constexpr (N >= 3) b = p[2];
    fn(r, g, b);
    p[0] = r;
    if constexpr (N >= 2) p[1] = g;
    if constexpr (N >= 3) p[2] = b;
  }
}

// mapEncodedRows with fn(r, g, b) on each pixel's encoded components, as
// mapEncodedPixels hands them.
template <class Fn>
void mapEncodedTriples(core::ComputeContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out, Fn const& fn) {
  mapEncodedRows(ctx, src, out, [&fn](auto channels, float* row, int columns) {
    mapEncodedPixels<decltype(channels)::value>(row, 0, static_cast<std::size_t>(columns), fn);
  });
}

// mapEncodedTriples from an adjustment's input 0 into a fresh output, as
// adjustImage does.
template <class Fn>
void adjustEncodedTriples(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor, Fn const& fn) {
  adjustImage(ctx, descriptor, [&fn](core::ComputeContext& c, core::ImageBuffer const& src, core::ImageBuffer& out) {
    mapEncodedTriples(c, src, out, fn);
  });
}

// mapEncodedRows with `image` as its own source, each row changed where it
// lies, and the padding of its edge tiles zeroed as mapSamplesInPlace leaves
// it.
template <class RowFn>
void mapEncodedRowsInPlace(core::ComputeContext& ctx, core::ImageBuffer& image, RowFn const& fn) {
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, image, [&](TileSpan const& tile) {
        auto const columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          float* row = tile.out + tileOffset(0, y, N);
          changeEncodedRow<N>(row, row, columns, fn);
        }
        if (tile.columns < core::kTileSize || tile.rows < core::kTileSize) {
          core::zeroOutside(*image.tiles[tile.index], tile.columns, tile.rows);
        }
      });
    }
  });
}

// The encoded form of mapInputSamples for an adjustment: fn(e) on each
// encoded colour sample of input 0 (alpha copied), over the input's own tiles
// when the engine handed this evaluation the only reference to it, else into
// a fresh output as adjustImage makes it; published as output 0.
template <class Fn>
void adjustEncodedSamples(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor, Fn const& fn) {
  const auto rows = [&fn](auto channels, float* row, int columns) {
    constexpr int N = decltype(channels)::value;
    constexpr int colours = N < 3 ? N : 3;
    for (std::size_t x = 0; x < static_cast<std::size_t>(columns); ++x) {
      for (int c = 0; c < colours; ++c) row[x * N + c] = fn(row[x * N + c]);
    }
  };
  if (!requireImageInput(ctx, descriptor, 0)) return;
  core::ImageBuffer reused;
  if (takeInputForOutput(ctx, reused)) {
    mapEncodedRowsInPlace(ctx, reused, rows);
    setImageOutput(ctx, descriptor, 0, std::move(reused));
    return;
  }
  adjustImage(ctx, descriptor, [&rows](core::ComputeContext& c, core::ImageBuffer const& src, core::ImageBuffer& out) {
    mapEncodedRows(c, src, out, rows);
  });
}

// fn(r, g, b) on each pixel's components as mapTriples does, then each
// output row encoded: encodeSrgbMirrored of what fn gives, alpha copied.
template <class Fn>
void mapTriplesThenEncode(core::ComputeContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out,
                          Fn const& fn) {
  mapTriples(ctx, src, out, fn, [](auto channels, float const*, float* to, std::size_t columns) {
    constexpr int N = decltype(channels)::value;
    // mapTriples has copied alpha already.
    if constexpr (N == 4) {
      encodeSrgbMirroredColourRow(to, to, columns);
    } else {
      encodeSrgbMirroredRow(to, to, columns * N);
    }
  });
}

}  // namespace velto::nodes::detail

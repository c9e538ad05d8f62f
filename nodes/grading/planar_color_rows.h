#pragma once

// One tile row of pixels as planar red, green and blue rows, for the row
// paths of the grading and mask nodes that work eight pixels at a time.

#include <algorithm>
#include <cstddef>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "nodes/grading/color_pixels.h"

namespace velto::nodes::detail {

// The colours of the `columns` pixels of N channels at `from`, read as
// readColor<N, Reading> reads them, into red, green and blue (each room for
// the count returned), padded with black to that count: `columns` rounded up
// to a multiple of 8.
template <int N, PixelReading Reading = PixelReading::Grey>
std::size_t readPlanarColorRow(const float* from, std::size_t columns, float* red, float* green, float* blue) {
  for (std::size_t x = 0; x < columns; ++x) {
    const ColorTriple c = readColor<N, Reading>(from + x * N);
    red[x] = c[0];
    green[x] = c[1];
    blue[x] = c[2];
  }
  const std::size_t padded = (columns + 7) & ~std::size_t{7};
  std::fill(red + columns, red + padded, 0.0f);
  std::fill(green + columns, green + padded, 0.0f);
  std::fill(blue + columns, blue + padded, 0.0f);
  return padded;
}

// body(tile, y, rgb, padded) for every row y of every output tile of `out`
// (tiles spread over the context's workers as forEachOutputTile spreads
// them), rgb the colours of the same row of `src` (N channels, the same
// tiling) as readPlanarColorRow gives them, `padded` their count.
template <int N, PixelReading Reading = PixelReading::Grey, class Body>
void forEachPlanarColorRow(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                           Body&& body) {
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    const auto columns = static_cast<std::size_t>(tile.columns);
    alignas(32) float rgb[3][core::kTileSize];
    for (int y = 0; y < tile.rows; ++y) {
      const std::size_t padded = readPlanarColorRow<N, Reading>(in + tileOffset(0, y, N), columns, rgb[0], rgb[1], rgb[2]);
      body(tile, y, rgb, padded);
    }
  });
}

}  // namespace velto::nodes::detail

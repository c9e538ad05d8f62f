#pragma once

// Small helpers of the film and look nodes: the table position that keeps NaN
// and infinite samples away from integer conversions, and colour parameters.

#include <cstddef>

#include "core/color.h"
#include "core/color/srgb_row_transfer.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// A linear colour parameter (not sRGB-encoded) without bounds.
inline runtime::ParamSpec lookColorParam(const char* key, const char* label, core::Color value, const char* hint) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Color, .defaultValue = value, .uiHint = hint};
}

// The whole-number part of `position` as an index into 0 … last: NaN and
// values below 0 give 0, values above `last` (+inf included) give `last`.
inline int safeTableIndex(double position, int last) {
  if (!(position >= 0.0)) return 0;
  if (!(position < static_cast<double>(last))) return last;
  return static_cast<int>(position);
}

// A point operation on sRGB-encoded samples, a tile row at a time: the row is
// encoded with the row transfer (bit for bit the per-sample curve, only
// faster), fn(channels, encoded row, pixels) changes the colour samples in
// place, the row is decoded into `out` and a fourth channel copied unchanged.
template <class Fn>
void mapEncodedRows(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, const Fn& fn) {
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        float row[core::kTileSize * N];
        const float* in = src.tiles[tile.index]->data;
        const auto columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          const float* from = in + tileOffset(0, y, N);
          float* to = tile.out + tileOffset(0, y, N);
          encodeSrgbMirroredRow(from, row, columns * N);
          fn(channels, row, columns);
          decodeSrgbMirroredRow(row, to, columns * N);
          if constexpr (N == 4) {
            for (std::size_t x = 0; x < columns; ++x) to[x * 4 + 3] = from[x * 4 + 3];
          }
        }
      });
    }
  });
}

}  // namespace velto::nodes::detail

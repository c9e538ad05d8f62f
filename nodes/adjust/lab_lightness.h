#pragma once

// The lightness nodes (histogram equalisation, retinex, histogram match) work
// on the normalised CIE Lab lightness L* / 100 of linear sRGB (D65) and hand
// back the pixel with a new lightness and its own a* and b*. They compute the
// Lab values per pixel where they need them instead of keeping a Lab image:
// a measuring pass needs only the lightness (one cube root per pixel), the
// final pass converts each row, asks the node for the row's new lightness and
// converts back, with the same per-pixel functions as the Lab planes.

#include <cstddef>
#include <optional>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/lab_planes.h"
#include "core/tile_loop.h"
#include "nodes/adjust/adjust_node.h"
#include "nodes/adjust/tile_statistics.h"

namespace velto::nodes::detail {

// Normalised lightness of `columns` pixels of `channels` interleaved samples
// (green and blue read as 0 where the image lacks them), at most a tile row.
inline void lightnessRow(const float* from, int channels, int columns, float* lightness) {
  float r[core::kTileSize];
  float g[core::kTileSize];
  float b[core::kTileSize];
  const auto count = static_cast<std::size_t>(columns);
  withChannelCount(channels, [&](auto n) {
    constexpr int N = decltype(n)::value;
    if constexpr (N >= 1) spreadColourRow<N>(from, count, r, g, b);
  });
  linearRgbToNormalizedLightnessRow(r, g, b, count, lightness);
}

// body(partial, tile, y, lightness) for every row of every tile of `image`,
// with the row's normalised lightness; partials per range of the parallel
// loop, as partialsPerRange.
template <class Partial, class RowBody>
std::vector<Partial> lightnessPartials(core::ComputeContext& ctx, const core::ImageBuffer& image, const Partial& empty,
                                       const RowBody& body) {
  const int n = image.desc.channels;
  return partialsPerRange(ctx, image, empty, [&](Partial& partial, const TileRegion& tile) {
    float lightness[core::kTileSize];
    for (int y = 0; y < tile.rows; ++y) {
      lightnessRow(tile.data + tileOffset(0, y, n), n, tile.columns, lightness);
      body(partial, tile, y, static_cast<const float*>(lightness));
    }
  });
}

// Fills `out` (src's shape) with src's pixels whose lightness L became
// L + (newL − L) × strength, converted back with their own a* and b*; the
// channels src has of red, green and blue are written, alpha is copied.
// newLightness(tile, y, lightness, newL) gives newL[x] for the row from its
// normalised lightness. Nothing is clamped.
template <class RowFn>
void blendLightness(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, float strength,
                    const RowFn& newLightness) {
  mapTripleRows(ctx, src, out,
                [&](const TileSpan& tile, int y, float* r, float* g, float* b, std::size_t columns) {
                  float l[core::kTileSize];
                  float a[core::kTileSize];
                  float bStar[core::kTileSize];
                  float target[core::kTileSize];
                  linearRgbToNormalizedLabRow(r, g, b, columns, l, a, bStar);
                  newLightness(tile, y, static_cast<const float*>(l), static_cast<float*>(target));
                  for (std::size_t x = 0; x < columns; ++x) target[x] = l[x] + (target[x] - l[x]) * strength;
                  normalizedLabToLinearRgbRow(target, a, bStar, columns, r, g, b);
                });
}

}  // namespace velto::nodes::detail

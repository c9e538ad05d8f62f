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
#include "nodes/adjust/tile_statistics.h"

namespace velto::nodes::detail {

// Normalised lightness of `columns` pixels of `channels` interleaved samples
// (green and blue read as 0 where the image lacks them).
inline void lightnessRow(const float* from, int channels, int columns, float* lightness) {
  const auto n = static_cast<std::size_t>(channels);
  for (std::size_t x = 0; x < static_cast<std::size_t>(columns); ++x) {
    const float* p = from + x * n;
    lightness[x] = linearRgbToNormalizedLightness(p[0], n >= 2 ? p[1] : 0.0f, n >= 3 ? p[2] : 0.0f);
  }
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
// newLightness(tile, y, lab, newL) gives newL[x] for the row from its
// normalised Lab values lab[3x .. 3x + 2]. Nothing is clamped.
template <class RowFn>
void blendLightness(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, float strength,
                    const RowFn& newLightness) {
  const int n = src.desc.channels;
  const auto ch = static_cast<std::size_t>(n);
  const int colours = n < 3 ? n : 3;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    float lab[3 * core::kTileSize];
    float target[core::kTileSize];
    const float* in = src.tiles[tile.index]->data;
    const auto columns = static_cast<std::size_t>(tile.columns);
    for (int y = 0; y < tile.rows; ++y) {
      const float* from = in + tileOffset(0, y, n);
      float* to = tile.out + tileOffset(0, y, n);
      for (std::size_t x = 0; x < columns; ++x) {
        const float* p = from + x * ch;
        linearRgbToNormalizedLab(p[0], n >= 2 ? p[1] : 0.0f, n >= 3 ? p[2] : 0.0f, lab + 3 * x);
      }
      newLightness(tile, y, static_cast<const float*>(lab), static_cast<float*>(target));
      for (std::size_t x = 0; x < columns; ++x) {
        const float* l = lab + 3 * x;
        float rgb[3];
        normalizedLabToLinearRgb(l[0] + (target[x] - l[0]) * strength, l[1], l[2], rgb);
        for (int c = 0; c < colours; ++c) to[x * ch + static_cast<std::size_t>(c)] = rgb[c];
        for (std::size_t c = 3; c < ch; ++c) to[x * ch + c] = from[x * ch + c];
      }
    }
  });
}

}  // namespace velto::nodes::detail

#pragma once

// The lightness nodes (histogram equalisation, retinex, histogram match) work
// on the normalised CIE Lab lightness L* / 100 of linear sRGB (D65) and hand
// back the pixel with a new lightness and its own a* and b*. They compute the
// Lab values per pixel where they need them instead of keeping a Lab image:
// a measuring pass needs only the lightness (one cube root per pixel), the
// final pass converts each row, asks the node for the row's new lightness and
// converts back, with the same per-pixel functions as the Lab planes.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/color/cie_lab_f.h"
#include "core/color/cube_root_lanes.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "core/lab_planes.h"
#include "core/rgba_lanes.h"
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

#if defined(__AVX2__)
// The per-pixel Lab conversions of core/lab_planes.h on eight RGBA pixels
// held one register per channel (lanes as core::RgbaEight gives them), with
// the same operations in the same order, so every lane equals the per-pixel
// function's result bit for bit; four-channel rows take them straight from
// their pixels instead of through planar rows.
namespace lab_lanes {

using Lanes = core::FloatLanes;

constexpr float kWhiteX = 0.95047f;
constexpr float kWhiteZ = 1.08883f;

[[gnu::always_inline]] inline Lanes dot3(float a0, float a1, float a2, Lanes x, Lanes y, Lanes z) {
  return _mm256_fmadd_ps(_mm256_set1_ps(a2), z,
                         _mm256_fmadd_ps(_mm256_set1_ps(a1), y, _mm256_mul_ps(_mm256_set1_ps(a0), x)));
}

[[gnu::always_inline]] inline Lanes cieLabF(Lanes t) {
  return t > kCieLabEpsilon ? core::cubeRootLanes(t) : (kCieLabKappa * t + 16.0f) / 116.0f;
}

[[gnu::always_inline]] inline Lanes cieLabFInverse(Lanes f) {
  const Lanes f3 = f * f * f;
  return f3 > kCieLabEpsilon ? f3 : (116.0f * f - 16.0f) / kCieLabKappa;
}

[[gnu::always_inline]] inline Lanes lightness(Lanes r, Lanes g, Lanes b) {
  return (116.0f * cieLabF(dot3(0.2126729f, 0.7151522f, 0.0721750f, r, g, b)) - 16.0f) / 100.0f;
}

struct Lab {
  Lanes l;
  Lanes a;
  Lanes b;
};

[[gnu::always_inline]] inline Lab fromRgb(Lanes r, Lanes g, Lanes b) {
  const Lanes fx = cieLabF(dot3(0.4124564f, 0.3575761f, 0.1804375f, r, g, b) / kWhiteX);
  const Lanes fy = cieLabF(dot3(0.2126729f, 0.7151522f, 0.0721750f, r, g, b));
  const Lanes fz = cieLabF(dot3(0.0193339f, 0.1191920f, 0.9503041f, r, g, b) / kWhiteZ);
  return {(116.0f * fy - 16.0f) / 100.0f, (fx - fy) * 500.0f / 255.0f + 0.5f, (fy - fz) * 200.0f / 255.0f + 0.5f};
}

[[gnu::always_inline]] inline void toRgb(Lanes l, Lanes a, Lanes b, core::RgbaEight& p) {
  const Lanes fy = (100.0f * l + 16.0f) / 116.0f;
  const Lanes fx = fy + (a - 0.5f) * 255.0f / 500.0f;
  const Lanes fz = fy - (b - 0.5f) * 255.0f / 200.0f;
  const Lanes x = cieLabFInverse(fx) * kWhiteX;
  const Lanes y = cieLabFInverse(fy);
  const Lanes z = cieLabFInverse(fz) * kWhiteZ;
  p.r = dot3(3.2404542f, -1.5371385f, -0.4985314f, x, y, z);
  p.g = dot3(-0.9692660f, 1.8760108f, 0.0415560f, x, y, z);
  p.b = dot3(0.0556434f, -0.2040259f, 1.0572252f, x, y, z);
}

// Lanes in RgbaEight's order to pixel order and back.
[[gnu::always_inline]] inline Lanes toPixelOrder(Lanes v) {
  return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
[[gnu::always_inline]] inline Lanes toLaneOrder(Lanes v) {
  return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// The eight RGBA pixels at `from`, or the `count` (< 8) there padded with
// zeros, so a row's last pixels take the same lanes as the rest.
[[gnu::always_inline]] inline core::RgbaEight loadPixels(const float* from, std::size_t count) {
  if (count >= 8) return core::RgbaEight(from);
  float pixels[32] = {};
  std::copy_n(from, count * 4, pixels);
  return core::RgbaEight(pixels);
}

[[gnu::always_inline]] inline void storePixels(core::RgbaEight& p, float* to, std::size_t count) {
  if (count >= 8) return p.store(to);
  float pixels[32];
  p.store(pixels);
  std::copy_n(pixels, count * 4, to);
}

}  // namespace lab_lanes
#endif

// Fills `out` (src's shape) with src's pixels whose lightness L became
// L + (newL − L) × strength, converted back with their own a* and b*; the
// channels src has of red, green and blue are written, alpha is copied.
// newLightness(tile, y, lightness, newL) gives newL[x] for the row from its
// normalised lightness. Nothing is clamped.
template <class RowFn>
void blendLightness(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out, float strength,
                    const RowFn& newLightness) {
#if defined(__AVX2__)
  if (src.desc.channels == 4) {
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      // Each row's Lab in eight-pixel groups: the lightness in pixel order
      // for newLightness, a* and b* in the lanes' order for the way back.
      alignas(32) float l[core::kTileSize];
      alignas(32) float a[core::kTileSize];
      alignas(32) float bStar[core::kTileSize];
      alignas(32) float target[core::kTileSize];
      const float* in = src.tiles[tile.index]->data;
      const auto columns = static_cast<std::size_t>(tile.columns);
      for (int y = 0; y < tile.rows; ++y) {
        const float* from = in + tileOffset(0, y, 4);
        float* to = tile.out + tileOffset(0, y, 4);
        for (std::size_t x = 0; x < columns; x += 8) {
          const core::RgbaEight p = lab_lanes::loadPixels(from + x * 4, columns - x);
          const lab_lanes::Lab lab = lab_lanes::fromRgb(p.r, p.g, p.b);
          core::storeLanes(l + x, lab_lanes::toPixelOrder(lab.l));
          core::storeLanes(a + x, lab.a);
          core::storeLanes(bStar + x, lab.b);
        }
        newLightness(tile, y, static_cast<const float*>(l), static_cast<float*>(target));
        std::fill(target + columns, target + ((columns + 7) & ~std::size_t{7}), 0.0f);
        for (std::size_t x = 0; x < columns; x += 8) {
          core::RgbaEight p = lab_lanes::loadPixels(from + x * 4, columns - x);
          const lab_lanes::Lanes lightness = core::loadLanes(l + x);
          const lab_lanes::Lanes blended = lightness + (core::loadLanes(target + x) - lightness) * strength;
          lab_lanes::toRgb(lab_lanes::toLaneOrder(blended), core::loadLanes(a + x), core::loadLanes(bStar + x), p);
          lab_lanes::storePixels(p, to + x * 4, columns - x);
        }
      }
    });
    return;
  }
#endif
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

#pragma once

// A per-pixel colour function over a whole image, for the colour warps,
// reference match and skin line: each pixel is read as linear RGB (or OKLab),
// weighted by an optional mask, handed to the functor, optionally brought back
// into gamut, and written into a new image of the input's description with
// alpha copied. The functor is a template parameter, inlined into the loop.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/color/color_space.h"
#include "core/color/gamut_mapper.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/color_pixels.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// A mask sampled nearest-neighbour onto an image of another size; only its
// first channel counts.
class MaskSampler {
 public:
  // An unusable mask (no size, missing tiles, 0 or more than 4 channels) is none.
  MaskSampler(const core::ImageBuffer* mask, int width, int height) : width_(width), height_(height) {
    if (mask != nullptr && isUsableImage(*mask)) mask_ = mask;
  }

  bool present() const { return mask_ != nullptr; }

  // The mask value over image pixel (x, y).
  float at(int x, int y) const {
    const std::int64_t mw = mask_->desc.width;
    const std::int64_t mh = mask_->desc.height;
    const std::int64_t mx = std::clamp<std::int64_t>(mw * x / std::max(width_, 1), 0, mw - 1);
    const std::int64_t my = std::clamp<std::int64_t>(mh * y / std::max(height_, 1), 0, mh - 1);
    const core::Tile* tile = mask_->tile(static_cast<int>(mx / core::kTileSize), static_cast<int>(my / core::kTileSize));
    if (tile == nullptr) return 0.0f;
    const std::size_t offset = tileOffset(static_cast<int>(mx % core::kTileSize), static_cast<int>(my % core::kTileSize),
                                          mask_->desc.channels);
    return tile->data[offset];
  }

 private:
  const core::ImageBuffer* mask_ = nullptr;
  int width_;
  int height_;
};

// The gamut mapper of the colour warps: back into the working gamut by chroma
// reduction in OKLCh.
inline GamutMapper makeWarpGamutMapper() { return GamutMapper(GamutMapperParams{}, ColorSpaceSettings{}); }

// Each tile row's colours mapped together: rowFn(colours, coords, weights,
// results, count) maps `count` linear RGB colours of three floats each into
// `results`, given their coordinates in `converter`'s space (each row
// converted together with fromLinearRgbRow, bit for bit the per-colour
// conversion; null without a converter) and their mask weights, min(mask, 1),
// 1 without a mask. A pixel whose mask weight is not above 0 comes with
// weight 0 and keeps its input whatever its result. With gamutMap, a result
// that left [0, 1] from an input inside it is mapped back. The result has the
// input's description; it is allocated from the context's pool, which throws
// only when the image cannot be held.
template <class RowFn>
core::ImageBuffer mapImageRgbRows(runtime::EvalContext& ctx, const core::ImageBuffer& src,
                                  const core::ImageBuffer* mask, bool gamutMap, const ColorSpaceConverter* converter,
                                  const RowFn& rowFn) {
  const MaskSampler sampler(mask, src.desc.width, src.desc.height);
  const GamutMapper mapper = makeWarpGamutMapper();
  core::ImageBuffer out(src.desc, ctx.bufferPool());
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const float* in = src.tiles[tile.index]->data;
        float colours[core::kTileSize * 3];
        float coords[core::kTileSize * 3];
        float weights[core::kTileSize];
        float results[core::kTileSize * 3];
        const auto columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          const float* from = in + tileOffset(0, y, N);
          float* to = tileOffset(0, y, N) + tile.out;
          for (std::size_t x = 0; x < columns; ++x) {
            const ColorTriple c = readColor<N>(from + x * N);
            std::copy(c.begin(), c.end(), colours + x * 3);
            float weight = 1.0f;
            if (sampler.present()) {
              const float m = sampler.at(tile.x0 + static_cast<int>(x), tile.y0 + y);
              const float capped = std::min(m, 1.0f);
              weight = m < 0.0f || !(capped > 0.0f) ? 0.0f : capped;
            }
            weights[x] = weight;
          }
          if (converter != nullptr) converter->fromLinearRgbRow(colours, coords, columns);
          rowFn(colours, converter != nullptr ? coords : nullptr, weights, results, columns);
          for (std::size_t x = 0; x < columns; ++x) {
            const float* p = from + x * N;
            float* q = to + x * N;
            if (!(weights[x] > 0.0f)) {
#pragma GCC unroll 4
              for (int c = 0; c < N; ++c) q[c] = p[c];
              continue;
            }
            const ColorTriple colour = {colours[x * 3], colours[x * 3 + 1], colours[x * 3 + 2]};
            ColorTriple result = {results[x * 3], results[x * 3 + 1], results[x * 3 + 2]};
            if (gamutMap && colorInUnitCube(colour) && colorLeavesUnitCube(result)) {
              result = mapper.mapPixel(result.data());
            }
            writeColor<N>(result, p, q);
          }
        }
      });
    }
  });
  return out;
}

// fn(linear RGB, weight) -> linear RGB for every pixel whose mask weight is
// above 0, as mapImageRgbRows without a converter, pixel by pixel.
template <class Fn>
core::ImageBuffer mapImageRgb(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::ImageBuffer* mask,
                              bool gamutMap, const Fn& fn) {
  return mapImageRgbRows(ctx, src, mask, gamutMap, nullptr,
                         [&fn](const float* colours, const float*, const float* weights, float* results,
                               std::size_t count) {
                           for (std::size_t x = 0; x < count; ++x) {
                             if (!(weights[x] > 0.0f)) continue;
                             const ColorTriple c = fn(ColorTriple{colours[x * 3], colours[x * 3 + 1],
                                                                  colours[x * 3 + 2]},
                                                      weights[x]);
                             std::copy(c.begin(), c.end(), results + x * 3);
                           }
                         });
}

// mapImageRgb with the functor working in OKLab: fn(OKLab, weight) -> OKLab.
template <class Fn>
core::ImageBuffer mapImageOklab(runtime::EvalContext& ctx, const core::ImageBuffer& src,
                                const core::ImageBuffer* mask, bool gamutMap, const Fn& fn) {
  const ColorSpaceConverter oklab(6, ColorSpaceSettings{});
  return mapImageRgb(ctx, src, mask, gamutMap, [&](const ColorTriple& rgb, float weight) {
    ColorTriple lab{};
    oklab.fromLinearRgb(rgb.data(), lab.data());
    const ColorTriple moved = fn(lab, weight);
    ColorTriple back{};
    oklab.toLinearRgb(moved.data(), back.data());
    return back;
  });
}

}  // namespace velto::nodes::detail

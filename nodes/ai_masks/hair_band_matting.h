#pragma once

// Matting of the hair border: a narrow band around the hair edge (the unknown
// zone of a trimap at a working resolution) is cut into square tiles, each
// matted by a tile function the caller supplies, blended back with feathered
// overlaps, cleared of skin speckles the model takes for hair, and written
// into the band of the full-resolution hair mask. Also the box reduction of
// one image channel, the fill of low-confidence samples from confident
// neighbours, and local colour models, which the hair composition uses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/ai_masks/hair_planes.h"
#include "nodes/ai_masks/matte_tiles.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail::hair_detail {

struct MattingParams {
  std::int32_t maxWorkSize = 0;  // long side of the working resolution; below 16 counts as 16
  std::int32_t tileSize = 0;     // below 8 counts as 8
  std::int32_t overlap = 0;      // limited to 0 … tileSize ÷ 2
  // (image RGB interleaved sRGB, trimap 0 / 0.5 / 1, alpha out, error out,
  // prepare seconds out) → success; tileSize² pixels each.
  std::function<bool(const std::vector<float>&, const std::vector<float>&, std::vector<float>&, std::string&,
                     double&)>
      tileFn;
};

struct MattingStats {
  bool applied = false;
  std::int32_t tilesRun = 0;
  std::int32_t workWidth = 0;
  std::int32_t workHeight = 0;
  double bandFraction = 0.0;
  double prepareSeconds = 0.0;
  std::string error;
};

// Rewrites the band of `hairMask` (W × H, four channels, the image's size)
// from the matted tiles; false only when the evaluation was cancelled. A
// failed tile leaves the mask untouched and its text in stats.error.
bool matteHairBand(runtime::EvalContext& ctx, const core::ImageBuffer& image, core::ImageBuffer& hairMask,
                   const Plane& hair, const Plane& protect, float strandSoftness, const MattingParams& params,
                   MattingStats& stats, const Plane* skin);

// The band's write-back into the hair mask (the image's size, four
// channels): band, sure and alpha are working planes (U, F, A), sampled
// bilinearly with the position clamped (read directly at the mask's size);
// a gain is held back where the protect plane (sampled like a mask) is high.
void writeBandBack(runtime::EvalContext& ctx, core::ImageBuffer& hairMask, const Plane& band, const Plane& sure,
                   const Plane& alpha, const Plane& protect);

// Box mean of one channel (limited to the last) over the pixels each output
// pixel covers; width and height of at least 1.
Plane downsampleChannel(runtime::EvalContext& ctx, const core::ImageBuffer& image, int channel, int width,
                        int height);

// Step 8 of the band matting: weak, blob-like alpha on skin inside the band
// is pulled down, line-like structures keep their value.
void suppressSkinSpeckle(runtime::EvalContext& ctx, Plane& alpha, const Plane& trimap, const Plane& skin, int radius);

// Low-confidence samples filled from confident neighbours at growing radii.
Plane fillFromConfident(const Plane& values, const Plane& confidence);

// Local mean colours of the sums (box mean of box mean, radius ÷ 2) with a
// confidence from the local coverage.
ColourModel localColourModel(int width, int height, const ColourSums& sums, int radius);

// sRGB encoding of a linear value limited to [0, 1].
float encodeSrgb(float v) noexcept;

// The tile pass: tiles of the trimap that hold band samples (T = 0.5) are
// filled from colour(x, y, channel) (sRGB values at working pixels), matted
// by params.tileFn and accumulated with feathered weights. Returns the band
// alpha (T outside the band); `failed` on a failed tile or a cancellation.
template <class Colour>
Plane runMattingTiles(runtime::EvalContext& ctx, const Plane& trimap, const Colour& colour,
                      const MattingParams& params, MattingStats& stats, bool& failed) {
  failed = false;
  const int wW = trimap.width;
  const int wH = trimap.height;
  const auto ww = static_cast<std::size_t>(wW);
  const int t = std::max(8, params.tileSize);
  const int o = params.overlap < 0 ? 0 : std::min(t / 2, params.overlap);
  const int step = std::max(1, t - o);
  const float ramp = static_cast<float>(std::max(1, o));
  const auto tt = static_cast<std::size_t>(t);
  std::vector<float> sum(trimap.values.size(), 0.0f);
  std::vector<float> weight(trimap.values.size(), 0.0f);
  std::vector<float> imageTile(tt * tt * 3);
  std::vector<float> trimapTile(tt * tt);
  std::vector<float> alpha;
  for (int y0 : matte_detail::tileOrigins(wH, t, step)) {
    for (int x0 : matte_detail::tileOrigins(wW, t, step)) {
      if (ctx.isCancelled()) {
        failed = true;
        return trimap;
      }
      const int x1 = std::min(x0 + t, wW);
      const int y1 = std::min(y0 + t, wH);
      bool hasBand = false;
      for (int y = y0; y < y1 && !hasBand; ++y) {
        const float* row = trimap.values.data() + static_cast<std::size_t>(y) * ww;
        hasBand = std::any_of(row + x0, row + x1, [](float v) { return v == 0.5f; });
      }
      if (!hasBand) continue;
      ctx.parallelFor(tt, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          const int sy = std::min(y0 + static_cast<int>(r), wH - 1);
          for (std::size_t c = 0; c < tt; ++c) {
            const int sx = std::min(x0 + static_cast<int>(c), wW - 1);
            float* px = imageTile.data() + (r * tt + c) * 3;
            px[0] = colour(sx, sy, 0);
            px[1] = colour(sx, sy, 1);
            px[2] = colour(sx, sy, 2);
            trimapTile[r * tt + c] = trimap.values[static_cast<std::size_t>(sy) * ww + static_cast<std::size_t>(sx)];
          }
        }
      });
      std::string error;
      double prepare = 0.0;
      alpha.clear();
      const bool ok = params.tileFn && params.tileFn(imageTile, trimapTile, alpha, error, prepare);
      if (!ok || alpha.size() != tt * tt) {
        stats.error = error.empty() ? std::string("matting failed") : error;
        failed = true;
        return trimap;
      }
      stats.prepareSeconds += prepare;
      ++stats.tilesRun;
      for (int y = y0; y < y1; ++y) {
        const float dTop = y0 > 0 ? static_cast<float>(y - y0 + 1) : 1e9f;
        const float dBottom = y1 < wH ? static_cast<float>(y1 - y) : 1e9f;
        const float wy = std::min(std::min(dTop, dBottom) / ramp, 1.0f);
        for (int x = x0; x < x1; ++x) {
          const float dLeft = x0 > 0 ? static_cast<float>(x - x0 + 1) : 1e9f;
          const float dRight = x1 < wW ? static_cast<float>(x1 - x) : 1e9f;
          const float wx = std::min(std::min(dLeft, dRight) / ramp, 1.0f);
          float w = wx * wy;
          if (!(w > 0.0001f)) w = 0.0001f;
          const std::size_t p = static_cast<std::size_t>(y) * ww + static_cast<std::size_t>(x);
          sum[p] += alpha[static_cast<std::size_t>(y - y0) * tt + static_cast<std::size_t>(x - x0)] * w;
          weight[p] += w;
        }
      }
    }
  }
  Plane band = trimap;
  for (std::size_t p = 0; p < band.values.size(); ++p) {
    if (trimap.values[p] != 0.5f) continue;
    band.values[p] = weight[p] > 0.0f ? clamp01(sum[p] / weight[p]) : 0.5f;
  }
  return band;
}

}  // namespace velto::nodes::detail::hair_detail

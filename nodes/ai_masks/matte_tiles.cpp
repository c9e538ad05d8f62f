#include "nodes/ai_masks/matte_tiles.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "nodes/filter/min_max_filter.h"
#include "vision/image_model.h"

namespace velto::nodes::detail::matte_detail {

namespace {

constexpr int kWorkingLongSide = 2048;
constexpr int kMaxTile = 1024;
constexpr int kTileOverlap = 256;
constexpr int kBandGrowth = 16;
constexpr int kAgreementRadius = 12;
constexpr int kSoftBandRadius = 8;

struct Rect {
  int x0;
  int y0;
  int x1;
  int y1;
};

}  // namespace

std::array<int, 2> tileWorkingSize(int width, int height) {
  const double m = std::max(width, height);
  if (!(m >= 1.0)) return {1, 1};
  const auto side = [m](int v) { return std::max(1, static_cast<int>(std::round(kWorkingLongSide / m * v))); };
  return {side(width), side(height)};
}

std::vector<int> tileOrigins(int length, int tile, int step) {
  std::vector<int> origins{0};
  if (length <= tile) return origins;
  for (int o = step; o < length - tile; o += step) origins.push_back(o);
  origins.push_back(length - tile);
  return origins;
}

TileRefineResult refineWithTiles(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                 const std::string& modelPath, const Plane& singlePass, vision::ComputeUnits units) {
  TileRefineResult result;
  const auto [ww, hh] = tileWorkingSize(image.desc.width, image.desc.height);
  const Plane coarse = resizePlane(singlePass, ww, hh);
  const std::size_t n = coarse.values.size();

  Plane band = filledPlane(ww, hh, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float c = coarse.values[i];
    band.values[i] = c > 0.02f && c < 0.98f ? 1.0f : 0.0f;
  }
  if (coarse.wellFormed()) {
    band.values = squareMinMaxFilter(ctx, band.values, ww, hh, 1, kBandGrowth, MinMax::Max);
  }
  // A cancelled filter leaves its result incomplete.
  if (ctx.isCancelled()) {
    result.cancelled = true;
    return result;
  }

  const int tile = std::min({ww, hh, kMaxTile});
  const int step = std::max(tile, kTileOverlap + 1) - kTileOverlap;
  std::vector<Rect> kept;
  for (int y : tileOrigins(hh, tile, step)) {
    for (int x : tileOrigins(ww, tile, step)) {
      const Rect r{x, y, x + tile, y + tile};
      bool touches = false;
      for (int yy = r.y0; yy < r.y1 && !touches; ++yy) {
        const float* row = band.values.data() + static_cast<std::size_t>(yy) * static_cast<std::size_t>(ww);
        touches = std::any_of(row + r.x0, row + r.x1, [](float v) { return v > 0.5f; });
      }
      if (touches) kept.push_back(r);
    }
  }
  if (kept.empty()) {
    result.alpha = coarse;
    result.ok = true;
    return result;
  }

  const std::vector<float> rgb = boxDownscaleRgb(ctx, image, ww, hh);
  const int ramp = std::max(std::min(std::min(ww, hh) / 4, 256), 1);
  std::vector<float> weightedSum(n, 0.0f);
  std::vector<float> agreedWeight(n, 0.0f);
  std::vector<float> rampWeight(n, 0.0f);
  const auto wws = static_cast<std::size_t>(ww);

  for (const Rect& r : kept) {
    if (ctx.isCancelled()) {
      result.cancelled = true;
      return result;
    }
    const int tw = r.x1 - r.x0;
    const int th = r.y1 - r.y0;
    core::ImageDesc desc;
    desc.width = tw;
    desc.height = th;
    desc.channels = 4;
    core::ImageBuffer tileImage(desc, ctx.bufferPool());
    for (int ty = 0; ty < tileImage.tilesDown(); ++ty) {
      for (int tx = 0; tx < tileImage.tilesAcross(); ++tx) {
        float* data = tileImage.mutableTile(tx, ty)->mutableData();
        const int columns = std::min(core::kTileSize, tw - core::kTileSize * tx);
        const int rows = std::min(core::kTileSize, th - core::kTileSize * ty);
        for (int y = 0; y < rows; ++y) {
          const float* from = rgb.data() + (static_cast<std::size_t>(r.y0 + core::kTileSize * ty + y) * wws +
                                            static_cast<std::size_t>(r.x0 + core::kTileSize * tx)) *
                                               3;
          float* to = data + static_cast<std::size_t>(y) * core::kTileSize * 4;
          for (int x = 0; x < columns; ++x) {
            to[4 * x] = from[3 * x];
            to[4 * x + 1] = from[3 * x + 1];
            to[4 * x + 2] = from[3 * x + 2];
            to[4 * x + 3] = 1.0f;
          }
        }
      }
    }
    vision::ImageModelResult run = vision::runImageModelSingleChannel(modelPath, tileImage, units);
    tileImage = core::ImageBuffer{};
    if (!run.ok) {
      result.error = run.error;
      return result;
    }
    result.prepareSeconds += run.prepareSeconds;
    ++result.tilesRun;

    Plane output = filledPlane(run.width, run.height, 0.0f);
    if (run.width >= 1 && run.height >= 1 && run.values.size() == output.values.size()) {
      for (std::size_t i = 0; i < output.values.size(); ++i) {
        const float v = run.values[i];
        output.values[i] = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
      }
    }
    const Plane fine = resizePlane(output, tw, th);
    Plane coarseTile = filledPlane(tw, th, 0.0f);
    for (int y = 0; y < th; ++y) {
      std::copy_n(coarse.values.data() + static_cast<std::size_t>(r.y0 + y) * wws + static_cast<std::size_t>(r.x0), tw,
                  coarseTile.values.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(tw));
    }
    const Plane a = boxMeanPlane(fine, kAgreementRadius);
    const Plane b = boxMeanPlane(coarseTile, kAgreementRadius);
    for (int i = 0; i < th; ++i) {
      double dy = 1e9;
      if (r.y0 >= 1) dy = std::min(dy, static_cast<double>(i + 1));
      if (r.y1 < hh) dy = std::min(dy, static_cast<double>(th - i));
      const float wy = static_cast<float>(std::min(dy / ramp, 1.0));
      for (int j = 0; j < tw; ++j) {
        double dx = 1e9;
        if (r.x0 >= 1) dx = std::min(dx, static_cast<double>(j + 1));
        if (r.x1 < ww) dx = std::min(dx, static_cast<double>(tw - j));
        const float wx = static_cast<float>(std::min(dx / ramp, 1.0));
        const float w = std::max(wy * wx, 0.0001f);
        const std::size_t p = static_cast<std::size_t>(i) * static_cast<std::size_t>(tw) + static_cast<std::size_t>(j);
        const float t = std::clamp((std::fabs(a.values[p] - b.values[p]) - 0.15f) / 0.2f, 0.0f, 1.0f);
        const float g = 1.0f - t * t * (3.0f - 2.0f * t);
        const std::size_t q = static_cast<std::size_t>(r.y0 + i) * wws + static_cast<std::size_t>(r.x0 + j);
        weightedSum[q] += w * g * fine.values[p];
        agreedWeight[q] += w * g;
        rampWeight[q] += w;
      }
    }
  }

  const Plane softBand = boxMeanPlane(band, kSoftBandRadius);
  result.alpha = coarse;
  for (std::size_t q = 0; q < n; ++q) {
    if (rampWeight[q] > 0.0f && agreedWeight[q] > 0.000001f) {
      const float cover = std::min(agreedWeight[q] / rampWeight[q], 1.0f);
      const float tileValue = weightedSum[q] / agreedWeight[q];
      const float c = coarse.values[q];
      result.alpha.values[q] = std::clamp(c + cover * softBand.values[q] * (tileValue - c), 0.0f, 1.0f);
    }
  }
  result.ok = true;
  return result;
}

}  // namespace velto::nodes::detail::matte_detail

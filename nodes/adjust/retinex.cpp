// velto.adjust.retinex: the lightness compared, in the logarithm, with one or
// three Gaussian-blurred copies of itself (single- or multi-scale retinex),
// stretched to [0, 1] between its 1st and 99th percentile and blended with the
// input's lightness by a strength; a* and b* stay.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/adjust/adjust_parts.h"
#include "nodes/adjust/lab_lightness.h"
#include "nodes/adjust/tile_statistics.h"
#include "nodes/common/adjust_node.h"
#include "nodes/filter/gaussian_kernel.h"

namespace velto::nodes::detail {

namespace {

constexpr int kBins = 1024;
constexpr float kLogOffset = 0.0001f;

// ln of a lightness above the offset. A negative lightness (a colour of
// negative luminance) counts as 0, so one such pixel cannot turn the
// logarithm and with it every normalised pixel into NaN.
inline float logLightness(float l) { return std::log((l > 0.0f ? l : 0.0f) + kLogOffset); }

// Adds ln L − ln blurred to every pixel of acc, then multiplies by `factor`.
void accumulateLogRatio(runtime::EvalContext& ctx, const core::ImageBuffer& lightness,
                        const core::ImageBuffer& blurred, core::ImageBuffer& acc, float factor) {
  forEachOutputTile(ctx, acc, [&](const TileSpan& tile) {
    const float* l = lightness.tiles[tile.index]->data;
    const float* b = blurred.tiles[tile.index]->data;
    for (int y = 0; y < tile.rows; ++y) {
      const std::size_t row = tileOffset(0, y, 1);
      float* to = tile.out + row;
      for (int x = 0; x < tile.columns; ++x) {
        to[x] = (to[x] + (logLightness(l[row + x]) - logLightness(b[row + x]))) * factor;
      }
    }
  });
}

struct Extremes {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
};

// Every pixel of `plane` set to fn(value).
template <class Fn>
void mapPlane(runtime::EvalContext& ctx, core::ImageBuffer& plane, const Fn& fn) {
  forEachOutputTile(ctx, plane, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      float* row = tile.out + tileOffset(0, y, 1);
      for (int x = 0; x < tile.columns; ++x) row[x] = fn(row[x]);
    }
  });
}

// The plane stretched in place to [0, 1] between its 1st and 99th
// percentile, read from a 1024-bin histogram over its range with linear
// interpolation inside a bin; a constant plane becomes 0.5.
void retinexNormalize(runtime::EvalContext& ctx, core::ImageBuffer& plane) {
  Extremes all;
  for (const Extremes& e : partialsPerRange(ctx, plane, Extremes{}, [](Extremes& e, const TileRegion& tile) {
         const float* in = tile.data;
         for (int y = 0; y < tile.rows; ++y) {
           const float* row = in + tileOffset(0, y, 1);
           for (int x = 0; x < tile.columns; ++x) {
             if (row[x] < e.lo) e.lo = row[x];  // a NaN changes neither
             if (row[x] > e.hi) e.hi = row[x];
           }
         }
       })) {
    if (e.lo < all.lo) all.lo = e.lo;
    if (e.hi > all.hi) all.hi = e.hi;
  }
  if (!(all.hi > all.lo)) {
    mapPlane(ctx, plane, [](float) { return 0.5f; });
    return;
  }
  const float lo0 = all.lo;
  const float range = all.hi - all.lo;
  std::vector<std::uint64_t> h(kBins, 0);
  for (const std::vector<std::uint64_t>& partial :
       partialsPerRange(ctx, plane, h, [&](std::vector<std::uint64_t>& counts, const TileRegion& tile) {
         const float* in = tile.data;
         for (int y = 0; y < tile.rows; ++y) {
           const float* row = in + tileOffset(0, y, 1);
           for (int x = 0; x < tile.columns; ++x) ++counts[histogramBin((row[x] - lo0) / range, kBins, kBins)];
         }
       })) {
    addCounts(h, partial);
  }
  std::uint64_t total = 0;
  for (const std::uint64_t c : h) total += c;
  float lo = lo0;
  float hi = lo0;
  if (total > 0) {
    auto percentile = [&](double q) {
      const double target = static_cast<double>(total) * q;
      double below = 0.0;
      int i = 0;
      for (; i < kBins - 1; ++i) {
        if (below + static_cast<double>(h[static_cast<std::size_t>(i)]) >= target) break;
        below += static_cast<double>(h[static_cast<std::size_t>(i)]);
      }
      const auto count = static_cast<double>(h[static_cast<std::size_t>(i)]);
      const double frac = count != 0.0 ? std::clamp((target - below) / count, 0.0, 1.0) : 0.0;
      const double a = lo0 + static_cast<double>(range) * (i / static_cast<double>(kBins));
      const double b = lo0 + static_cast<double>(range) * ((i + 1) / static_cast<double>(kBins));
      return static_cast<float>(a + (b - a) * frac);
    };
    lo = percentile(0.01);
    hi = percentile(0.99);
  }
  const float spread = std::max(hi - lo, 0.000001f);
  mapPlane(ctx, plane, [lo, spread](float p) {
    const float v = (p - lo) / spread;
    return clampToUnit(v);  // a NaN stays
  });
}

}  // namespace

RetinexBlur retinexBlur(double radius, float renderScale, int longerSide) {
  RetinexBlur blur;
  blur.sigma = radius * static_cast<double>(renderScale);
  const double support = std::ceil(3.0 * blur.sigma);
  if (!(support > 0.0) || longerSide < 1) return blur;
  blur.support = support >= longerSide ? longerSide : static_cast<int>(support);
  return blur;
}

class RetinexNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = paramIndex(ctx, "mode");
    const double radii[3] = {paramDouble(ctx, "radius1"), paramDouble(ctx, "radius2"), paramDouble(ctx, "radius3")};
    const float strength = paramStrength(ctx);
    if (!(strength > 0.0f)) return passInputThrough(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;

    core::ImageBuffer newL = newImageLike(ctx, *src, 1);  // the accumulator, normalised in place
    {
      core::ImageBuffer lightness = newImageLike(ctx, *src, 1);
      const int n = src->desc.channels;
      forEachOutputTile(ctx, lightness, [&](const TileSpan& tile) {
        const float* in = src->tiles[tile.index]->data;
        for (int y = 0; y < tile.rows; ++y) {
          lightnessRow(in + tileOffset(0, y, n), n, tile.columns, tile.out + tileOffset(0, y, 1));
        }
      });
      const int scales = mode == 1 ? 3 : 1;
      const int longerSide = std::max(src->desc.width, src->desc.height);
      for (int s = 0; s < scales; ++s) {
        const float factor = s + 1 < scales ? 1.0f : 1.0f / static_cast<float>(scales);
        const RetinexBlur blur = retinexBlur(radii[s], ctx.renderScale(), longerSide);
        if (blur.support < 1) {
          // No blur: the log ratio is 0 everywhere.
          if (factor != 1.0f) mapPlane(ctx, newL, [factor](float v) { return v * factor; });
          continue;
        }
        // Each blurred plane lives only until it is accumulated.
        const core::ImageBuffer blurred =
            applyGaussianBlur(ctx, lightness, sampledGaussianKernel(blur.sigma, blur.support), blur.support);
        accumulateLogRatio(ctx, lightness, blurred, newL, factor);
      }
    }
    retinexNormalize(ctx, newL);
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    blendLightness(ctx, *src, *out, strength, [&newL](const TileSpan& tile, int y, const float*, float* l) {
      const float* from = newL.tiles[tile.index]->data + tileOffset(0, y, 1);
      std::copy(from, from + tile.columns, l);
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

bool registerRetinexNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  auto radius = [](char const* key, char const* label, double value) {
    runtime::ParamSpec p = adjustSlider(key, label, value, 1.0, 500.0);
    p.unit = "px";
    return p;
  };
  return registerAdjustNode<RetinexNode>(
      registry, types, "velto.adjust.retinex", "Retinex",
      "Verbessert lokalen Kontrast und Detailwiedergabe, indem die Luminanz gegen eine oder mehrere weich "
      "verwaschene Kopien ihrer selbst abgeglichen wird (Multi-Scale Retinex). Farben bleiben erhalten.",
      {{.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
        .enumLabels = {"Single-Scale", "Multi-Scale"}},
       radius("radius1", "Radius 1", 15.0), radius("radius2", "Radius 2", 80.0), radius("radius3", "Radius 3", 250.0),
       adjustSlider("strength", "Stärke", 1.0, 0.0, 1.0)});
}

}  // namespace velto::nodes::detail

// velto.filter.guided: the guided filter. Every output channel is a local
// linear function of one guide plane (the optional guidance image's
// luminance, else the image's own), its coefficients fitted by least squares
// over a square window and then averaged. Window means are separable box
// means with running double sums, so the cost does not grow with the radius.
// Alpha is filtered like colour.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dense_image.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kRadius = "radius";
constexpr std::string_view kEpsilon = "epsilon";

// Radii beyond this only come from contexts that skip the parameter bounds
// (32); the window is held to it so its first sum stays a short loop.
constexpr double kMaxRadius = 4096.0;

using Plane = std::vector<float>;

// One 1-D box mean over each row (horizontal) or column of a w × h plane:
// out[i] = (s(i − r) + … + s(i + r)) / (2r + 1) with positions outside the
// line repeating its end sample, as a running double sum.
void boxMeanPass(runtime::EvalContext& ctx, const Plane& src, Plane& dst, int width, int height, int radius,
                 bool horizontal) {
  const auto w = static_cast<std::ptrdiff_t>(width);
  const auto r = static_cast<std::ptrdiff_t>(radius);
  const double d = 2.0 * static_cast<double>(radius) + 1.0;
  if (horizontal) {
    const std::ptrdiff_t n = w;
    ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        const float* s = src.data() + y * static_cast<std::size_t>(w);
        float* o = dst.data() + y * static_cast<std::size_t>(w);
        const auto at = [&](std::ptrdiff_t k) { return static_cast<double>(s[std::clamp<std::ptrdiff_t>(k, 0, n - 1)]); };
        double sum = 0.0;
        for (std::ptrdiff_t k = -r; k <= r; ++k) sum += at(k);
        o[0] = static_cast<float>(sum / d);
        for (std::ptrdiff_t i = 1; i < n; ++i) {
          sum -= at(i - r - 1);
          sum += at(i + r);
          o[i] = static_cast<float>(sum / d);
        }
      }
    });
    return;
  }
  // Columns side by side: each range walks down its columns together so rows
  // are read in order; every column keeps its own sum in the same order.
  const auto n = static_cast<std::ptrdiff_t>(height);
  ctx.parallelFor(static_cast<std::size_t>(width), [&](std::size_t begin, std::size_t end) {
    const auto count = static_cast<std::ptrdiff_t>(end - begin);
    std::vector<double> sums(static_cast<std::size_t>(count), 0.0);
    const auto row = [&](std::ptrdiff_t k) {
      return src.data() + static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(k, 0, n - 1) * w) + begin;
    };
    for (std::ptrdiff_t k = -r; k <= r; ++k) {
      const float* s = row(k);
      for (std::ptrdiff_t x = 0; x < count; ++x) sums[static_cast<std::size_t>(x)] += static_cast<double>(s[x]);
    }
    float* o = dst.data() + begin;
    for (std::ptrdiff_t x = 0; x < count; ++x) o[x] = static_cast<float>(sums[static_cast<std::size_t>(x)] / d);
    for (std::ptrdiff_t i = 1; i < n; ++i) {
      const float* out = row(i - r - 1);
      const float* in = row(i + r);
      o = dst.data() + static_cast<std::size_t>(i * w) + begin;
      for (std::ptrdiff_t x = 0; x < count; ++x) {
        double& sum = sums[static_cast<std::size_t>(x)];
        sum -= static_cast<double>(out[x]);
        sum += static_cast<double>(in[x]);
        o[x] = static_cast<float>(sum / d);
      }
    }
  });
}

// dst = the box mean of src over (2r + 1)², through `scratch`.
void boxMean(runtime::EvalContext& ctx, const Plane& src, Plane& scratch, Plane& dst, int width, int height,
             int radius) {
  boxMeanPass(ctx, src, scratch, width, height, radius, true);
  boxMeanPass(ctx, scratch, dst, width, height, radius, false);
}

// fn(i) for every plane index, spread over the workers by rows.
template <class Fn>
void forEachSample(runtime::EvalContext& ctx, int width, int height, const Fn& fn) {
  const auto w = static_cast<std::size_t>(width);
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin * w; i < end * w; ++i) fn(i);
  });
}

// The guide plane: Rec. 709 luminance of a guide of 3 or 4 channels (weights
// as floats, no fused operations), channel 0 of one of 1 or 2.
Plane guidePlane(runtime::EvalContext& ctx, const core::ImageBuffer& guide) {
  const int w = guide.desc.width;
  const int h = guide.desc.height;
  const int n = guide.desc.channels;
  Plane plane(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    std::vector<float> row(static_cast<std::size_t>(w) * static_cast<std::size_t>(n));
    for (std::size_t y = begin; y < end; ++y) {
      copyImageRow(guide, static_cast<int>(y), row.data());
      float* o = plane.data() + y * static_cast<std::size_t>(w);
      for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
        const float* p = row.data() + x * static_cast<std::size_t>(n);
        o[x] = n >= 3 ? 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2] : p[0];
      }
    }
  });
  return plane;
}

class GuidedNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long radius = std::get<long long>(ctx.param(kRadius));
    const auto eps = static_cast<float>(std::get<double>(ctx.param(kEpsilon)));
    const double scaled = std::round(static_cast<double>(radius) * static_cast<double>(ctx.renderScale()));
    const int r = static_cast<int>(std::clamp(scaled, 1.0, kMaxRadius));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int channels = src->desc.channels;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (!imageHasTiles(*src)) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
    const core::ImageBuffer* guidance = imageInput(ctx, 1);
    const core::ImageBuffer& guide =
        guidance != nullptr && imageHasTiles(*guidance) && guidance->desc.width == w && guidance->desc.height == h
            ? *guidance
            : *src;

    const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const Plane guideI = guidePlane(ctx, guide);
    Plane scratch(size);
    Plane meanI(size);
    Plane varI(size);
    Plane p(size);
    Plane pI(size);
    Plane meanP(size);
    Plane meanPI(size);
    boxMean(ctx, guideI, scratch, meanI, w, h, r);
    forEachSample(ctx, w, h, [&](std::size_t i) { p[i] = guideI[i] * guideI[i]; });
    boxMean(ctx, p, scratch, varI, w, h, r);  // the mean of I², then the variance in place
    forEachSample(ctx, w, h, [&](std::size_t i) { varI[i] = varI[i] - meanI[i] * meanI[i]; });

    for (int c = 0; c < channels; ++c) {
      ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
        std::vector<float> row(static_cast<std::size_t>(w) * static_cast<std::size_t>(channels));
        for (std::size_t y = begin; y < end; ++y) {
          copyImageRow(*src, static_cast<int>(y), row.data());
          for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
            const std::size_t i = y * static_cast<std::size_t>(w) + x;
            p[i] = row[x * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            pI[i] = p[i] * guideI[i];
          }
        }
      });
      boxMean(ctx, p, scratch, meanP, w, h, r);
      boxMean(ctx, pI, scratch, meanPI, w, h, r);
      // a replaces the mean of p·I, b the mean of p.
      forEachSample(ctx, w, h, [&](std::size_t i) {
        const float a = (meanPI[i] - meanI[i] * meanP[i]) / (varI[i] + eps);
        meanPI[i] = a;
        meanP[i] = meanP[i] - a * meanI[i];
      });
      boxMean(ctx, meanPI, scratch, p, w, h, r);   // mean of a
      boxMean(ctx, meanP, scratch, pI, w, h, r);   // mean of b
      forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
        for (int y = 0; y < tile.rows; ++y) {
          const std::size_t row =
              static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(tile.x0);
          float* o = tile.out + tileOffset(0, y, channels) + c;
          for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
            o[x * static_cast<std::size_t>(channels)] = p[row + x] * guideI[row + x] + pI[row + x];
          }
        }
      });
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerGuidedNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.guided";
  d.displayName = "Geführter Filter";
  d.category = "Filter";
  d.description =
      "Kantenerhaltender Weichzeichner: glättet das Bild geführt von einem Referenzbild (standardmäßig das Bild "
      "selbst). Flächen werden geglättet, Kanten bleiben scharf, mit weniger Halos als beim Bilateralen Filter.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"guidance", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Int, .defaultValue = 8LL,
       .min = 1LL, .max = 32LL, .uiHint = "spinbox"},
      {.key = std::string(kEpsilon), .label = "Epsilon", .kind = runtime::ParamKind::Float, .defaultValue = 0.01,
       .min = 0.0001, .max = 0.5, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<GuidedNode>(d));
}

}  // namespace velto::nodes::detail

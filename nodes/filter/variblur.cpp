// velto.filter.variblur: a Gaussian blur whose radius changes from pixel to
// pixel, taken from a blur map (0 sharp, 1 the full radius). The map is
// reduced to its luminance, resampled to the image size, optionally blurred,
// clamped, shaped by a gamma and optionally inverted. The fast strategy
// blurs the whole image at four fractions of the radius and interpolates per
// pixel between the two nearest levels; the precise one runs a separable
// blur whose kernel is chosen per pixel from one kernel per whole radius.
// Every channel, alpha included, is blurred alike.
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
#include "core/gaussian_blur.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/filter/blur_map.h"
#include "nodes/filter/gaussian_kernel.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kRadius = "radius";
constexpr std::string_view kMapGamma = "mapGamma";
constexpr std::string_view kInvertMap = "invertMap";
constexpr std::string_view kMapBlur = "mapBlur";
constexpr std::string_view kQuality = "quality";

// Radii beyond this (four times the parameter's bound) only come from
// contexts that skip the bounds; they are held to it so the kernel table of
// the precise strategy stays a few megabytes.
constexpr double kMaxRadius = 2048.0;

// ⌈3σ⌉ for σ = radius / 2 of a positive radius below kMaxRadius.
int supportOf(double sigma) { return static_cast<int>(std::ceil(3.0 * sigma)); }

// Whole radius of a non-negative value, halves away from zero.
int roundedRadius(double r) { return static_cast<int>(std::round(r)); }

std::vector<float> flattenImage(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  std::vector<float> flat = freshSampleVector(denseSampleCount(image.desc.width, image.desc.height, image.desc.channels));
  ctx.parallelFor(static_cast<std::size_t>(image.desc.height), [&](std::size_t begin, std::size_t end) {
    copyTilesToDense(image, flat.data(), static_cast<int>(begin), static_cast<int>(end));
  });
  return flat;
}

void writeFlatToOutput(runtime::EvalContext& ctx, const std::vector<float>& flat, core::ImageBuffer& out) {
  ctx.parallelFor(out.tiles.size(), CopyDenseToTiles{out.tilesAcross(), &out, out.desc.width, out.desc.channels,
                                                     flat.data()});
}

// The blur map at the image's size, shaped: every sample in [0, 1] or NaN.
std::vector<float> prepareMap(runtime::EvalContext& ctx, const core::ImageBuffer& map, int width, int height,
                              double mapGamma, bool invert, double mapBlur) {
  const BlurMapPlane m = blurMapPlane(map);
  std::vector<float> plane;
  if (m.width == width && m.height == height) {
    plane = m.values;
  } else {
    plane.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    const double sx = static_cast<double>(m.width) / width;
    const double sy = static_cast<double>(m.height) / height;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
            sampleBlurMap(m, sx, sy, x, y);
      }
    }
  }
  const double blurred = mapBlur * static_cast<double>(ctx.renderScale());
  if (blurred > 0.0) {
    const double sigma = std::min(blurred, kMaxRadius) * 0.5;
    const int k = supportOf(sigma);
    const std::vector<float> kernel = sampledGaussianKernel(sigma, k);
    std::vector<float> scratch(plane.size(), 0.0f);
    gaussianBlurPass(ctx, plane, scratch, kernel, width, height, 1, k, true);
    gaussianBlurPass(ctx, scratch, plane, kernel, width, height, 1, k, false);
  }
  const auto gamma = static_cast<float>(mapGamma);
  for (float& v : plane) {
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    const float p = std::pow(v, gamma);
    v = invert ? 1.0f - p : p;
  }
  return plane;
}

// The map sample as a radius factor; a NaN sample leaves its pixel sharp.
inline double mapFactor(float m) { return m == m ? static_cast<double>(m) : 0.0; }

void evaluateFast(runtime::EvalContext& ctx, const core::ImageBuffer& image, const std::vector<float>& map, double R,
                  core::ImageBuffer& out) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const int c = image.desc.channels;
  const double radii[4] = {R * 0.0, R * 0.25, R * 0.5, R * 1.0};
  std::vector<std::vector<float>> levels(4);
  levels[0] = flattenImage(ctx, image);
  // One scratch image serves the three level blurs and then holds the result,
  // so no more than five flat images are held at once.
  std::vector<float> scratch = freshSampleVector(levels[0].size());
  for (int i = 1; i <= 3; ++i) {
    const double sigma = radii[i] * 0.5;
    const int k = supportOf(sigma);
    const std::vector<float> kernel = sampledGaussianKernel(sigma, k);
    gaussianBlurPass(ctx, levels[0], scratch, kernel, w, h, c, k, true);
    levels[static_cast<std::size_t>(i)] = freshSampleVector(levels[0].size());
    gaussianBlurPass(ctx, scratch, levels[static_cast<std::size_t>(i)], kernel, w, h, c, k, false);
  }
  std::vector<float>& result = scratch;  // every sample is written below
  const auto n = static_cast<std::size_t>(c);
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin * static_cast<std::size_t>(w); p < end * static_cast<std::size_t>(w); ++p) {
      const double r = R * mapFactor(map[p]);
      const int i = r <= radii[1] ? 0 : (r <= radii[2] ? 1 : 2);
      const double lo = radii[i];
      const double hi = radii[i + 1];
      double t = hi - lo > 0.0 ? (r - lo) / (hi - lo) : 0.0;
      if (t > 1.0) t = 1.0;
      if (t < 0.0) t = 0.0;
      const float* a = levels[static_cast<std::size_t>(i)].data() + p * n;
      const float* b = levels[static_cast<std::size_t>(i) + 1].data() + p * n;
      float* o = result.data() + p * n;
      if (t <= 0.0) {
        std::copy(a, a + n, o);
      } else if (t >= 1.0) {
        std::copy(b, b + n, o);
      } else {
        const auto tf = static_cast<float>(t);
        for (std::size_t k = 0; k < n; ++k) o[k] = std::fma(b[k] - a[k], tf, a[k]);
      }
    }
  });
  levels.clear();
  writeFlatToOutput(ctx, result, out);
}

struct RadiusKernel {
  int support = 0;
  std::vector<float> weights;  // 2 support + 1, empty for support 0
};

void evaluatePrecise(runtime::EvalContext& ctx, const core::ImageBuffer& image, const std::vector<float>& map,
                     double R, core::ImageBuffer& out) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const int c = image.desc.channels;
  const int top = roundedRadius(R);
  std::vector<RadiusKernel> table(static_cast<std::size_t>(top) + 1);
  for (int j = 1; j <= top; ++j) {
    const double sigma = j / 2.0;
    RadiusKernel& k = table[static_cast<std::size_t>(j)];
    k.support = supportOf(sigma);
    k.weights = sampledGaussianKernel(sigma, k.support);
  }
  // Radius index of each pixel; a NaN map sample gives 0 (a copy).
  std::vector<int> index(map.size());
  for (std::size_t p = 0; p < map.size(); ++p) {
    index[p] = std::clamp(roundedRadius(mapFactor(map[p]) * R), 0, top);
  }
  std::vector<float> source = flattenImage(ctx, image);
  std::vector<float> scratch = freshSampleVector(source.size());
  const auto n = static_cast<std::size_t>(c);
  const auto W = static_cast<std::size_t>(w);
  // Along the rows: each pixel filtered with its own kernel.
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const float* line = source.data() + y * W * n;
      float* o = scratch.data() + y * W * n;
      for (std::size_t x = 0; x < W; ++x) {
        const RadiusKernel& k = table[static_cast<std::size_t>(index[y * W + x])];
        if (k.support < 1) {
          std::copy(line + x * n, line + x * n + n, o + x * n);
          continue;
        }
        for (std::size_t ch = 0; ch < n; ++ch) {
          double acc = 0.0;
          for (int t = -k.support; t <= k.support; ++t) {
            const auto at = static_cast<std::size_t>(std::clamp(static_cast<int>(x) + t, 0, w - 1));
            acc = std::fma(static_cast<double>(k.weights[static_cast<std::size_t>(t + k.support)]),
                           static_cast<double>(line[at * n + ch]), acc);
          }
          o[x * n + ch] = static_cast<float>(acc);
        }
      }
    }
  });
  // Along the columns, a range of neighbouring columns walked row by row so
  // the rows it reads stay in cache.
  ctx.parallelFor(W, [&](std::size_t begin, std::size_t end) {
    for (int y = 0; y < h; ++y) {
      const auto row = static_cast<std::size_t>(y);
      for (std::size_t x = begin; x < end; ++x) {
        const RadiusKernel& k = table[static_cast<std::size_t>(index[row * W + x])];
        float* o = source.data() + (row * W + x) * n;
        if (k.support < 1) {
          const float* s = scratch.data() + (row * W + x) * n;
          std::copy(s, s + n, o);
          continue;
        }
        for (std::size_t ch = 0; ch < n; ++ch) {
          double acc = 0.0;
          for (int t = -k.support; t <= k.support; ++t) {
            const auto at = static_cast<std::size_t>(std::clamp(y + t, 0, h - 1));
            acc = std::fma(static_cast<double>(k.weights[static_cast<std::size_t>(t + k.support)]),
                           static_cast<double>(scratch[(at * W + x) * n + ch]), acc);
          }
          o[ch] = static_cast<float>(acc);
        }
      }
    }
  });
  writeFlatToOutput(ctx, source, out);
}

class VariBlurNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double R = std::min(std::get<double>(ctx.param(kRadius)) * static_cast<double>(ctx.renderScale()),
                              kMaxRadius);
    if (!(R > 0.0)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::ImageBuffer* map = imageInput(ctx, 1);
    if (map == nullptr || !isUsableImage(*map) || !imageHasTiles(*src)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const double mapGamma = std::get<double>(ctx.param(kMapGamma));
    const bool invert = std::get<bool>(ctx.param(kInvertMap));
    const double mapBlur = std::get<double>(ctx.param(kMapBlur));
    const long long quality = std::get<long long>(ctx.param(kQuality));
    const std::vector<float> prepared =
        prepareMap(ctx, *map, src->desc.width, src->desc.height, mapGamma, invert, mapBlur);
    if (std::all_of(prepared.begin(), prepared.end(), [](float v) { return v == 0.0f; })) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (quality == 1) {
      evaluatePrecise(ctx, *src, prepared, R, *out);
    } else {
      evaluateFast(ctx, *src, prepared, R, *out);
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // The widest level blur or the map blur, whichever reaches further; the
  // precise strategy's widest kernel, ⌈1.5 Rᵢ⌉ with Rᵢ the rounded radius,
  // can reach one pixel beyond the widest level.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    int reach = gaussianMargin(view, kRadius).value_or(0);
    if (viewInt(view, kQuality) == 1) {
      const double R = std::min(viewDouble(view, kRadius) * static_cast<double>(view.scale), kMaxRadius);
      if (R > 0.0) reach = std::max(reach, static_cast<int>(std::ceil(1.5 * roundedRadius(R))) + 1);
    }
    return std::max(reach, gaussianMargin(view, kMapBlur).value_or(0));
  }
};

}  // namespace

bool registerVariBlurNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.variblur";
  d.displayName = "Variable Weichzeichnung";
  d.category = "Filter";
  d.description =
      "Gaußscher Weichzeichner, dessen Radius pro Pixel aus einer Graustufen-Karte kommt (0 = scharf, 1 = voller "
      "Radius), z. B. für Tilt-Shift oder tiefenabhängige Unschärfe. „Qualität“ wählt „Schnell“ oder „Genau“.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"blurMap", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 20.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider", .unit = "px"},
      {.key = std::string(kMapGamma), .label = "Karten-Gamma", .kind = runtime::ParamKind::Float,
       .defaultValue = 1.0, .min = 0.2, .max = 5.0, .uiHint = "slider"},
      {.key = std::string(kInvertMap), .label = "Karte invertieren", .kind = runtime::ParamKind::Bool,
       .defaultValue = false},
      {.key = std::string(kMapBlur), .label = "Karte weichzeichnen", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.0, .min = 0.0, .max = 200.0, .uiHint = "slider"},
      {.key = std::string(kQuality), .label = "Qualität", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Vorschau", "Fein"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<VariBlurNode>(d));
}

}  // namespace velto::nodes::detail

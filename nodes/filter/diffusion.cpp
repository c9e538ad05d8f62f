// velto.filter.diffusion: Perona-Malik anisotropic diffusion. Every channel,
// alpha included, evolves for a number of explicit steps in which each sample
// exchanges value with its four neighbours, weighted by a conductance that
// falls off with the size of the difference: flat areas smooth out, strong
// edges keep their contrast.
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
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kConductivity = "conductivity";
constexpr std::string_view kIterations = "iterations";
constexpr std::string_view kKappa = "kappa";
constexpr std::string_view kLambda = "lambda";

// The parameter's upper bound; counts beyond it only come from contexts that
// skip the bounds, and are held to it rather than run for hours.
constexpr long long kMaxIterations = 100;

// evaluate maps parameter value 0 to Exponential and every other integer to Rational.
enum class ConductivityMode { Exponential = 0, Rational = 1 };

// Both forms give 1 at d = 0 and fall towards 0 as |d| grows; the sign of d drops out in the
// square. At d = kappa they give about 0.37 (exponential) and 0.5 (rational), at 3 kappa about
// 0.0001 and 0.1, so the rational form still lets larger differences diffuse. kappa must not be 0,
// or a flat area would compute 0 / 0.
template <ConductivityMode Mode>
inline float conductance(float d, float kappa) {
  const float r = d / kappa;
  if constexpr (Mode == ConductivityMode::Exponential) {
    return std::exp(-(r * r));
  } else {
    return 1.0f / (r * r + 1.0f);
  }
}

// Writes only rows begin to end − 1 of dst. src must be a different array, because every sample
// has to see its neighbours as they were before this step.
template <ConductivityMode Mode>
void diffusionRows(const std::vector<float>& src, std::vector<float>& dst, std::size_t w, std::size_t h,
                   std::size_t begin, std::size_t end, float kappa, float lambda) {
  for (std::size_t y = begin; y < end; ++y) {
    const float* row = src.data() + y * w;
    // At the image border the missing neighbour is the sample itself, so its difference is 0 and
    // nothing flows across the edge.
    const float* up = src.data() + (y == 0 ? 0 : y - 1) * w;
    const float* down = src.data() + std::min(y + 1, h - 1) * w;
    float* o = dst.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      const float u = row[x];
      const float dN = up[x] - u;
      const float dS = down[x] - u;
      const float dE = row[std::min(x + 1, w - 1)] - u;
      const float dW = row[x == 0 ? 0 : x - 1] - u;
      float flux = dS * conductance<Mode>(dS, kappa);
      flux = std::fma(dN, conductance<Mode>(dN, kappa), flux);
      flux = std::fma(dE, conductance<Mode>(dE, kappa), flux);
      flux = std::fma(dW, conductance<Mode>(dW, kappa), flux);
      // The conductance is at most 1, so with lambda up to 0.25 the result is a weighted mean of
      // the sample and its four neighbours and cannot overshoot them beyond rounding. Example: u =
      // 0.5, one neighbour 0.6, the others 0.5, kappa 0.1, lambda 0.2, rational: flux = 0.1 × 0.5
      // = 0.05, new value 0.51.
      o[x] = std::fma(lambda, flux, u);
    }
  }
}

// One explicit step from src into dst.
void diffusionStep(runtime::EvalContext& ctx, const std::vector<float>& src, std::vector<float>& dst, int width,
                   int height, ConductivityMode mode, float kappa, float lambda) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // A block also reads the rows just above and below its range, which needs no locking because src
  // does not change during the step. The mode is tested once per block, not per sample.
  ctx.parallelFor(h, [&](std::size_t begin, std::size_t end) {
    if (mode == ConductivityMode::Exponential) {
      diffusionRows<ConductivityMode::Exponential>(src, dst, w, h, begin, end, kappa, lambda);
    } else {
      diffusionRows<ConductivityMode::Rational>(src, dst, w, h, begin, end, kappa, lambda);
    }
  });
}

class DiffusionNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const ConductivityMode mode = std::get<long long>(ctx.param(kConductivity)) == 0 ? ConductivityMode::Exponential
                                                                                      : ConductivityMode::Rational;
    const long long iterations = std::min(std::get<long long>(ctx.param(kIterations)), kMaxIterations);
    const auto kappa = static_cast<float>(std::get<double>(ctx.param(kKappa)));
    const auto lambda = static_cast<float>(std::get<double>(ctx.param(kLambda)));
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const int n = src->desc.channels;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (!imageHasTiles(*src)) {
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
    std::vector<std::vector<float>> planes;
    planes.reserve(static_cast<std::size_t>(n));
    // Each channel becomes one dense plane of the whole image, so that neighbours across a tile
    // border are reached by plain index arithmetic.
    for (int c = 0; c < n; ++c) planes.push_back(extractChannelPlane(ctx, *src, c));
    for (std::vector<float>& p : planes) {
      // Only the upper bound was applied above; a count of 0 or less leaves the planes as
      // extracted, and the image passes through.
      if (iterations <= 0) break;
      // The zeros are never read: a step overwrites the whole array before the swap turns it into
      // the source.
      std::vector<float> scratch(p.size(), 0.0f);
      for (long long i = 0; i < iterations; ++i) {
        diffusionStep(ctx, p, scratch, w, h, mode, kappa, lambda);
        // p refers to the element of planes, so after each swap the newest state sits there,
        // whether the number of steps is odd or even.
        p.swap(scratch);
      }
    }
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        // Index of the tile row's first pixel in the dense planes: for w = 1000, x0 = 256, y0 =
        // 256 and y = 2 it is 258 × 1000 + 256 = 258256.
        const std::size_t row =
            static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(tile.x0);
        float* o = tile.out + tileOffset(0, y, n);
        for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
          for (int c = 0; c < n; ++c) o[x * static_cast<std::size_t>(n) + static_cast<std::size_t>(c)] =
              planes[static_cast<std::size_t>(c)][row + x];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerDiffusionNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.diffusion";
  d.displayName = "Anisotrope Diffusion (Perona-Malik)";
  d.category = "Filter";
  d.description =
      "Glättet Flächen iterativ wie eine Wärmeleitung, bremst die Diffusion aber gezielt an Kanten ab (starker "
      "lokaler Gradient). Das Ergebnis ist Rauschen entfernt, aber Kanten bleiben scharf, anders als bei einem "
      "Gaußschen Weichzeichner mit vergleichbarer Glättungsstärke.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The lower bound of kappa keeps the division in conductance away from 0, and the upper bound of
  // lambda is the limit up to which a step stays a weighted mean. The enum labels must keep the
  // order of ConductivityMode.
  d.params = {
      {.key = std::string(kConductivity), .label = "Leitfähigkeit", .kind = runtime::ParamKind::Enum,
       .defaultValue = 0LL, .enumLabels = {"Exponentiell", "Rational"}},
      {.key = std::string(kIterations), .label = "Iterationen", .kind = runtime::ParamKind::Int,
       .defaultValue = 15LL, .min = 1LL, .max = kMaxIterations, .uiHint = "spinbox"},
      {.key = std::string(kKappa), .label = "Kappa", .kind = runtime::ParamKind::Float, .defaultValue = 0.05,
       .min = 0.005, .max = 0.5, .uiHint = "slider"},
      {.key = std::string(kLambda), .label = "Lambda", .kind = runtime::ParamKind::Float, .defaultValue = 0.2,
       .min = 0.05, .max = 0.25, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DiffusionNode>(d));
}

}  // namespace velto::nodes::detail

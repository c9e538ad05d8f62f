// velto.filter.depthfog: far areas of a depth map fade into a fog colour,
// with an optional height fog that is densest at the bottom of the frame and
// a desaturation that grows with the distance.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/messages.h"
#include "nodes/common/image_node.h"
#include "nodes/common/param_view.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

inline constexpr long long kFalloffLinear = 0;
inline constexpr long long kFalloffExponential = 1;

// The height fog of row y of an image `height` rows high: full strength on
// and below the height line (v counts 1 at the top row, 0 at the bottom),
// fading out over `softness` above it, a hard edge without softness.
double heightFogTerm(int y, int height, double strength, double line, double softness) {
  const double v = height > 1 ? static_cast<double>(height - 1 - y) / (height - 1) : 0.0;
  const auto above = static_cast<float>(v - line);
  double factor = 0.0;
  if (static_cast<float>(softness) > 0.0f) {
    const double s = std::clamp(static_cast<double>(above) / softness, 0.0, 1.0);
    factor = 1.0 - s * s * (3.0 - 2.0 * s);
  } else {
    factor = above <= 0.0f ? 1.0 : 0.0;
  }
  return strength * factor;
}

// The depth fog of one pixel, settled once per evaluation.
struct DepthFog {
  double density = 1.0;
  double near = 0.0;
  double range = 1.0;
  double distBase = 0.0;  // 1 and −1 when bright is near, else 0 and 1
  double distSign = 1.0;
  double desaturate = 0.0;
  double strength = 1.0;

  // The position of depth value d between `near` (0) and `far` (1): d is
  // turned into a distance (0 near, 1 far) first. near = far makes a step.
  // Step tells whether range is 0, settled once per evaluation rather than
  // per pixel.
  template <bool Step>
  double ramp(float d) const {
    // 1 − d when bright is near, d otherwise, without a branch in the row loop.
    const double dist = distBase + distSign * d;
    double t = 0.0;
    if constexpr (Step) {
      t = dist >= near ? 1.0 : 0.0;
    } else {
      t = (dist - near) / range;
    }
    return std::clamp(t, 0.0, 1.0);
  }

  // The fog from depth at ramp position t, by falloff mode F.
  template <long long F>
  double amount(double t) const {
    double a = 0.0;
    if constexpr (F == kFalloffLinear) {
      a = density * t;
    } else if constexpr (F == kFalloffExponential) {
      a = 1.0 - std::exp(-5.0 * density * t);
    } else {
      const double k = 5.0 * density * t;
      a = 1.0 - std::exp(-(k * k));
    }
    return std::clamp(a, 0.0, 1.0);
  }
};

// Calls body(std::integral_constant<long long, F>()) with F the falloff mode:
// linear, exponential, or squared exponential for every other value.
template <class Body>
void withFalloff(long long falloff, Body&& body) {
  if (falloff == kFalloffLinear) {
    body(std::integral_constant<long long, kFalloffLinear>());
  } else if (falloff == kFalloffExponential) {
    body(std::integral_constant<long long, kFalloffExponential>());
  } else {
    body(std::integral_constant<long long, 2>());
  }
}

class DepthFogNode final : public runtime::INode {
 public:
  using INode::INode;

  // A point operation only while the height fog, which depends on the row
  // within the whole image, is off: under a region of interest or in a LUT
  // the row is not the picture's.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    if (viewDouble(view, "strength") <= 0.0 || viewDouble(view, "heightFogStrength") <= 0.0) return 0;
    return std::nullopt;
  }

  void evaluate(runtime::EvalContext& ctx) override {
    DepthFog fog;
    fog.strength = std::get<double>(ctx.param("strength"));
    if (fog.strength <= 0.0) {
      passInputThrough(ctx);
      return;
    }
    const core::ImageBuffer* depth = usableMapInput(ctx, 1);
    if (depth == nullptr) {
      ctx.addWarning(core::localizedMessage(
          "Tiefennebel: kein Tiefenkarten-Eingang verbunden -- Bild unverändert durchgereicht.",
          "Depth Fog: no depth map input connected -- image passed through unchanged."));
      passInputThrough(ctx);
      return;
    }
    const core::Color colour = std::get<core::Color>(ctx.param("fogColor"));
    fog.density = std::get<double>(ctx.param("density"));
    fog.near = std::get<double>(ctx.param("near"));
    const double far = std::get<double>(ctx.param("far"));
    const long long falloff = std::get<long long>(ctx.param("falloff"));
    const bool nearIsBright = std::get<bool>(ctx.param("nearIsBright"));
    fog.distBase = nearIsBright ? 1.0 : 0.0;
    fog.distSign = nearIsBright ? -1.0 : 1.0;
    const double heightStrength = std::get<double>(ctx.param("heightFogStrength"));
    const double heightLine = std::get<double>(ctx.param("heightFogHeight"));
    const double softness = std::get<double>(ctx.param("heightFogSoftness"));
    fog.desaturate = std::get<double>(ctx.param("desaturate"));
    fog.range = far - fog.near;

    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    // The tile loop below writes every sample inside the image: no zero fill first.
    std::optional<core::ImageBuffer> out = makeTransformOutput(
        ctx, descriptor(), *src, w, h, DepthSource::planeSamples(*depth, w, h), core::TileFill::ForOverwrite);
    if (!out) return;
    const DepthSource depths(ctx, *depth, w, h);
    std::vector<double> heightTerms(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
      heightTerms[static_cast<std::size_t>(y)] = heightFogTerm(y, h, heightStrength, heightLine, softness);
    }
    const float fogRgb[3] = {colour.r, colour.g, colour.b};
    // Grey only matters where something is desaturated.
    const bool desaturates = fog.desaturate > 0.0;

    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N > 0) {
        withFalloff(falloff, [&](auto mode) {
          constexpr long long F = decltype(mode)::value;
          forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
            const float* in = src->tiles[tile.index]->data;
            const auto columns = static_cast<std::size_t>(tile.columns);
            float d[core::kTileSize];
            float weight[core::kTileSize];
            double desat[core::kTileSize];
            for (int r = 0; r < tile.rows; ++r) {
              const double heightTerm = heightTerms[static_cast<std::size_t>(tile.y0 + r)];
              depths.row(tile, r, d);
              // The step and whether grey is needed are the same for every
              // pixel: each pair has a loop of its own.
              const auto weigh = [&](auto step, auto greyed) {
                for (std::size_t x = 0; x < columns; ++x) {
                  const double t = fog.template ramp<decltype(step)::value>(d[x]);
                  const double amount = std::clamp(fog.template amount<F>(t) + heightTerm, 0.0, 1.0);
                  weight[x] = static_cast<float>(fog.strength * amount);
                  if constexpr (decltype(greyed)::value) desat[x] = std::clamp(t * fog.desaturate, 0.0, 1.0);
                }
              };
              const bool greyed = N >= 3 && desaturates;
              if (fog.range == 0.0) {
                if (greyed) {
                  weigh(std::true_type(), std::true_type());
                } else {
                  weigh(std::true_type(), std::false_type());
                }
              } else if (greyed) {
                weigh(std::false_type(), std::true_type());
              } else {
                weigh(std::false_type(), std::false_type());
              }
              const float* __restrict from = in + tileOffset(0, r, N);
              float* __restrict to = tile.out + tileOffset(0, r, N);
              if constexpr (N >= 3) {
                if (desaturates) {
                  for (std::size_t x = 0; x < columns; ++x) {
                    const float* p = from + x * N;
                    const float luma = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
                    const double k = desat[x];
#pragma GCC unroll 3
                    for (int c = 0; c < 3; ++c) {
                      const float grey = k > 0.0 ? static_cast<float>(p[c] + k * (luma - p[c])) : p[c];
                      to[x * N + c] = grey + weight[x] * (fogRgb[c] - grey);
                    }
                    if constexpr (N == 4) to[x * N + 3] = p[3];
                  }
                  continue;
                }
              }
              constexpr int kColours = N < 3 ? N : 3;
              std::size_t x = 0;
#if defined(__AVX2__)
              if constexpr (N == 4) {
                // Two pixels to a register, the same operations in every
                // colour lane; alpha lanes take the input's.
                const __m256 fog8 =
                    _mm256_setr_ps(fogRgb[0], fogRgb[1], fogRgb[2], 0.0f, fogRgb[0], fogRgb[1], fogRgb[2], 0.0f);
                for (; x + 8 <= columns; x += 8) {
                  const __m256 weight8 = _mm256_loadu_ps(weight + x);
#pragma GCC unroll 4
                  for (int k = 0; k < 4; ++k) {
                    const std::size_t at = (x + 2 * static_cast<std::size_t>(k)) * 4;
                    const __m256 p = _mm256_loadu_ps(from + at);
                    const __m256 mixed =
                        _mm256_add_ps(p, _mm256_mul_ps(pixelPairLanes(weight8, k), _mm256_sub_ps(fog8, p)));
                    _mm256_storeu_ps(to + at, _mm256_blend_ps(mixed, p, 0x88));
                  }
                }
              }
#endif
              for (; x < columns; ++x) {
#pragma GCC unroll 4
                for (int c = 0; c < kColours; ++c) {
                  const float p = from[x * N + c];
                  to[x * N + c] = p + weight[x] * (fogRgb[c] - p);
                }
#pragma GCC unroll 4
                for (int c = kColours; c < N; ++c) to[x * N + c] = from[x * N + c];
              }
            }
          });
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerDepthFogNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.filter.depthfog", "Tiefennebel",
      "Atmosphärischer Nebel, dessen Stärke aus einer Tiefenkarte kommt: Entfernte Bereiche verschwinden zunehmend in "
      "der Nebelfarbe, nahe bleiben unverändert. Optional mit zusätzlichem Höhennebel.");
  d.category = "Filter";
  d.inputs.push_back({"depth", types.image.id, true});
  d.params = {
      inGroup(colourParamSpec("fogColor", "Nebelfarbe", {0.75f, 0.8f, 0.85f, 1.0f}, "colorwheel"), "Nebel"),
      inGroup(floatParamSpec("density", "Dichte", 1.0, 0.0, 1.0, "slider"), "Nebel"),
      inGroup(floatParamSpec("near", "Beginn", 0.0, 0.0, 1.0, "range"), "Tiefe"),
      inGroup(floatParamSpec("far", "Ende", 1.0, 0.0, 1.0, "wrap"), "Tiefe"),
      inGroup(enumParamSpec("falloff", "Verlauf", {"Linear", "Exponentiell", "Exponentiell²"}), "Tiefe"),
      inGroup(nearIsBrightParam(), "Tiefe"),
      inGroup(floatParamSpec("heightFogStrength", "Höhennebel Stärke", 0.0, 0.0, 1.0, "slider"), "Höhennebel"),
      inGroup(floatParamSpec("heightFogHeight", "Höhennebel Höhe", 0.2, 0.0, 1.0, "slider"), "Höhennebel"),
      inGroup(floatParamSpec("heightFogSoftness", "Höhennebel Weichheit", 0.2, 0.0, 1.0, "slider"), "Höhennebel"),
      floatParamSpec("desaturate", "Entsättigen mit der Entfernung", 0.0, 0.0, 1.0, "slider"),
      floatParamSpec("strength", "Stärke", 1.0, 0.0, 1.0, "slider")};
  return registry.registerNode(d, runtime::makeNodeFactory<DepthFogNode>(d));
}

}  // namespace velto::nodes::detail

// velto.filter.claritydetail: local contrast of mid-sized structures. An
// unsharp mask out = in + S × (in − Gaussian base) whose gain S varies per
// pixel with the tone (separate highlight and shadow amounts), the detail's
// strength (a threshold sparing hard edges), the detail against the local base
// level (halo suppression) and the distance from black and white.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/color/srgb_row_transfer.h"
#include "core/scratch_buffer.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/film/wide_gaussian.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Sharpens or softens an image by adding back, pixel by pixel, a weighted share of its difference
// from a blurred copy. evaluate reads the settings once, forwards the input when nothing would
// change, and otherwise has the base blurred and hands source and base to clarityTiles. There
// clarityGain turns luminance and encoded tone into a single factor that scales the difference of
// every colour channel. margin reports the reach of the same blur, so its formula and the sigma in
// evaluate depend on each other. The keys below link evaluate, margin and the registered parameter
// list.
constexpr std::string_view kRadius = "radius";
constexpr std::string_view kAmount = "amount";
constexpr std::string_view kThreshold = "threshold";
constexpr std::string_view kAmountLight = "amountLight";
constexpr std::string_view kAmountDark = "amountDark";
constexpr std::string_view kHaloSuppress = "haloSuppress";
constexpr std::string_view kEndProtect = "endProtect";

// NaN fails both comparisons and comes back unchanged.
inline float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
// Valid for t in [0, 1] only, since the cubic turns back outside that range; callers clamp first.
// 0.25 gives 0.156.
inline float smoothstep01(float t) { return t * t * (3.0f - 2.0f * t); }

struct ClaritySettings {
  float amount = 0.0f;
  float amountLight = 0.0f;
  float amountDark = 0.0f;
  float threshold = 0.0f;
  float haloSuppress = 0.0f;
  float endProtect = 0.0f;
};

// The gain S of a pixel from its detail luminance D, luminance Y and encoded
// tone e.
inline float clarityGain(const ClaritySettings& s, float detail, float y, float e) {
  const float a = std::fabs(detail);
  float m = 1.0f;
  // A threshold of 0 switches the mask off; it does not suppress all detail.
  if (s.threshold > 0.0f) {
    // Half the width of the fade around the threshold, with a floor so that tiny thresholds still
    // fade gradually. Threshold 0.2 gives a fade from 0.1 to 0.3; a detail of 0.15 is a quarter of
    // the way in and keeps 0.844 of its gain.
    const float k = std::max(0.5f * s.threshold, 0.01f);
    const float lo = s.threshold - k;
    const float hi = s.threshold + k;
    if (hi > lo) {
      m = 1.0f - smoothstep01(clamp01((a - lo) / (hi - lo)));
    } else {
      m = a < s.threshold ? 1.0f : 0.0f;
    }
  }
  // Highlight weight: 0 up to tone 0.25, one half at 0.5, 1 from 0.75. Shadows take the
  // complement, so equal light and dark amounts act like a plain offset to the overall amount.
  const float wl = smoothstep01(clamp01(2.0f * (e - 0.25f)));
  const float gain = s.amount + s.amountLight * wl + s.amountDark * (1.0f - wl);
  float h = 1.0f;
  if (s.haloSuppress > 0.0f) {
    // With three colour channels, luminance minus detail is the luminance of the blurred base. It
    // is held at 0 or above so that the 0.05 below keeps the divisor positive.
    const float b = std::max(y - detail, 0.0f);
    // Detail counts relative to its surroundings, so the same step is damped more on a dark base.
    // At full suppression a detail of 0.1 over base 0.45 gives q = 0.8 and h = 0.61; over base
    // 0.05 it gives q = 4 and h = 0.06.
    const float q = (a / (b + 0.05f)) * s.haloSuppress * 4.0f;
    h = 1.0f / (q * q + 1.0f);
  }
  float p = 1.0f;
  if (s.endProtect > 0.0f) {
    // Falls to 0 at tones 0.02 and 0.98 and is 1 from 0.14 to 0.86.
    const float v = std::min(clamp01((e - 0.02f) / 0.12f), clamp01((0.98f - e) / 0.12f));
    // Blends between no protection and the full fade: at endProtect 0.5 a pixel at tone 0.02 keeps
    // half its gain.
    p = 1.0f + s.endProtect * (smoothstep01(v) - 1.0f);
  }
  return gain * (m * (h * p));
}

// N is the number of samples per pixel. Source, base and output are addressed with the same tile
// index and offsets, so all three need the same size and channel count.
template <int N>
void clarityTiles(runtime::EvalContext& ctx, const ClaritySettings& s, const core::ImageBuffer& src,
                  const core::ImageBuffer& base, core::ImageBuffer& out) {
  constexpr int E = N < 3 ? N : 3;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    const float* blurred = base.tiles[tile.index]->data;
    const std::size_t columns = static_cast<std::size_t>(tile.columns);
    // Two rows of one tile width each, luminance first and tone behind it, reused for every row of
    // the tile.
    const core::ScratchBuffer scratch(2 * core::kTileSize);
    float* luminance = scratch.data();
    float* tone = luminance + core::kTileSize;
    for (int y = 0; y < tile.rows; ++y) {
      const float* __restrict from = in + tileOffset(0, y, N);
      const float* __restrict b = blurred + tileOffset(0, y, N);
      float* __restrict to = tile.out + tileOffset(0, y, N);
      for (std::size_t x = 0; x < columns; ++x) {
        const float lum = E == 3 ? 0.2126f * from[x * N] + 0.7152f * from[x * N + 1] + 0.0722f * from[x * N + 2]
                                 : from[x * N];
        luminance[x] = lum;
        // Only the tone is held at black; the halo estimate still sees the unclamped luminance.
        tone[x] = std::max(lum, 0.0f);
      }
      // Encoded in place for the whole row, which is why luminance and gain run in separate loops.
      encodeSrgbMirroredRow(tone, tone, columns);
      for (std::size_t x = 0; x < columns; ++x) {
        float d[3] = {0.0f, 0.0f, 0.0f};
#pragma GCC unroll 4
        for (std::size_t c = 0; c < E; ++c) d[c] = from[x * N + c] - b[x * N + c];
        const float detail = 0.2126f * d[0] + 0.7152f * d[1] + 0.0722f * d[2];
        const float gain = clarityGain(s, detail, luminance[x], tone[x]);
#pragma GCC unroll 4
        // One gain for all colour channels scales their differences alike, so the detail keeps its
        // own colour balance.
        for (std::size_t c = 0; c < E; ++c) to[x * N + c] = std::fma(gain, d[c], from[x * N + c]);
#pragma GCC unroll 4
        // A fourth channel is copied, never sharpened.
        for (std::size_t c = E; c < N; ++c) to[x * N + c] = from[x * N + c];
      }
    }
  });
}

class ClarityDetailNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double radius = std::get<double>(ctx.param(kRadius));
    const double amount = std::get<double>(ctx.param(kAmount));
    const double threshold = std::get<double>(ctx.param(kThreshold));
    ClaritySettings s;
    s.amountLight = static_cast<float>(std::get<double>(ctx.param(kAmountLight)));
    s.amountDark = static_cast<float>(std::get<double>(ctx.param(kAmountDark)));
    s.haloSuppress = static_cast<float>(std::get<double>(ctx.param(kHaloSuppress)));
    s.endProtect = static_cast<float>(std::get<double>(ctx.param(kEndProtect)));
    s.amount = static_cast<float>(amount);
    s.threshold = static_cast<float>(threshold);
    const double scaled = radius * static_cast<double>(ctx.renderScale());
    // The mask, halo and end terms only multiply the gain, so three zero amounts leave the image
    // as it is whatever they hold. The negated comparison also catches a NaN radius.
    if ((amount == 0.0 && s.amountLight == 0.0f && s.amountDark == 0.0f) || !(scaled > 0.0)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    // margin's factor 1.5 is three times this 0.5, so the two must change together. Radius 20 at
    // scale 1 gives sigma 10 and a reach of 30 pixels.
    const double sigma = 0.5 * scaled;
    const std::optional<int> kernelRadius = gaussianKernelRadius(ctx, descriptor(), sigma);
    if (!kernelRadius) return;
    // A kernel that reaches no neighbour would make the base equal to the source and the detail 0.
    if (*kernelRadius < 1) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const std::optional<core::ImageBuffer> base = blurSampledGaussian(ctx, descriptor(), *src, sigma, *kernelRadius);
    if (!base) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    withChannelCount(src->desc.channels, [&](auto n) {
      if constexpr (decltype(n)::value >= 1) clarityTiles<decltype(n)::value>(ctx, s, *src, *base, *out);
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // The base blur's reach, 3σ = 1.5 × radius × scale, whatever the amounts.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    return blurMargin(1.5 * viewDouble(view, kRadius) * static_cast<double>(view.scale));
  }
};

// The default is fixed at 0, where each of these parameters has no effect.
runtime::ParamSpec amountSlider(std::string_view key, const char* label, double min, double max) {
  return {.key = std::string(key), .label = label, .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
          .min = min, .max = max, .uiHint = "slider"};
}

}  // namespace

bool registerClarityDetailNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.claritydetail";
  d.displayName = "Klarheit";
  d.category = "Filter";
  d.description =
      "Verstärkt oder dämpft den Kontrast mittlerer Kantenbreiten, etwa Textur bei Haut, Stoff und Haaren. Positive "
      "„Stärke“ verstärkt, negative dämpft; „Schwellenwert“ schützt harte Kanten vor Halos.";
  d.version = {0, 2, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // evaluate reads each of these with std::get<double>, which throws if a value holds another
  // type, so keys and Float kinds must stay in step with it.
  d.params = {
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 20.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider"},
      {.key = std::string(kAmount), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
       .min = -2.0, .max = 2.0, .uiHint = "slider"},
      {.key = std::string(kThreshold), .label = "Schwellenwert", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.0, .min = 0.0, .max = 2.0, .uiHint = "slider"},
      amountSlider(kAmountLight, "Stärke Lichter", -2.0, 2.0),
      amountSlider(kAmountDark, "Stärke Tiefen", -2.0, 2.0),
      amountSlider(kHaloSuppress, "Halo-Unterdrückung", 0.0, 1.0),
      amountSlider(kEndProtect, "Schutz der Tonwertenden", 0.0, 1.0),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ClarityDetailNode>(d));
}

}  // namespace velto::nodes::detail

// velto.filter.glow: a bloom around bright areas. The highlights above a soft
// luminance threshold (or, for Soft Glow, the whole image) are blurred with the
// sampled Gaussian, recoloured by saturation and tint and combined with the
// source: added (Glow), screened (Soft Glow) or added with a milky lift of the
// dark tones (Black Mist). Alpha passes through; nothing is clamped.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/color.h"
#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "core/planes.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/soft_threshold.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kMode = "mode";
constexpr std::string_view kThreshold = "threshold";
constexpr std::string_view kRadius = "radius";
constexpr std::string_view kIntensity = "intensity";
constexpr std::string_view kTint = "tint";
constexpr std::string_view kSaturation = "saturation";
constexpr std::string_view kBlackLift = "blackLift";

// Positions in the mode parameter's enumLabels. Soft Glow, position 1, has no constant: it is
// whatever is neither of these two, both in compositeSample and in evaluate().
constexpr long long kGlow = 0;
constexpr long long kBlackMist = 2;

// The node's parameters narrowed to float once per evaluation, so the pixel loops need no
// parameter lookups.
struct GlowSettings {
  long long mode = kGlow;
  float threshold = 0.0f;
  float intensity = 0.0f;
  float saturation = 0.0f;
  float blackLift = 0.0f;
  float tint[3] = {1.0f, 1.0f, 1.0f};
};

// One colour sample s of the output from its glow colour g.
inline float compositeSample(const GlowSettings& g, float s, float glow) {
  // With intensity 0.5, a sample of 0.5 and a glow of 0.4 give 0.7.
  if (g.mode == kGlow) return std::fma(g.intensity, glow, s);
  if (g.mode == kBlackMist) {
    const float o = std::fma(g.intensity, glow, s);
    // The lift falls from 1 at black to 0 at 1 and above; negative samples count as black, so it
    // never exceeds 1. With intensity 0.5 and blackLift 0.1, a black sample rises by 0.05, one of
    // 0.5 by 0.025 and one of 1 not at all.
    const float lift = s < 0.0f ? 1.0f : 1.0f - std::min(s, 1.0f);
    return std::fma(g.intensity * g.blackLift, lift, o);
  }
  // This is glow + s − s × glow, the screen blend: 0.5 and 0.4 give 0.7. Intensity then moves from
  // the source towards it, reaching 0.6 at 0.5 and the full screen at 1; higher values go past it.
  const float screen = std::fma(-s, glow, glow + s);
  return std::fma(g.intensity, screen - s, s);
}

class GlowNode final : public runtime::INode {
 public:
  using INode::INode;

  // Works in three passes: extract the light into a three-channel image, blur it, then colour it
  // and combine it with the untouched source. Thresholding has to come before the blur, so that
  // only highlights spread into their darker surroundings.
  void evaluate(runtime::EvalContext& ctx) override {
    GlowSettings g;
    g.intensity = static_cast<float>(std::get<double>(ctx.param(kIntensity)));
    // The test is made after narrowing to float, as in margin(), so both agree on a value too
    // small for float. Written as a negation, it also sends a NaN down the pass-through path.
    if (!(g.intensity > 0.0f)) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    g.mode = std::get<long long>(ctx.param(kMode));
    g.threshold = static_cast<float>(std::get<double>(ctx.param(kThreshold)));
    const double radius = std::get<double>(ctx.param(kRadius));
    const core::Color tint = std::get<core::Color>(ctx.param(kTint));
    g.saturation = static_cast<float>(std::get<double>(ctx.param(kSaturation)));
    g.blackLift = static_cast<float>(std::get<double>(ctx.param(kBlackLift)));
    g.tint[0] = tint.r;
    g.tint[1] = tint.g;
    g.tint[2] = tint.b;

    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int channels = src->desc.channels;
    const int colours = std::min(channels, 3);
    const std::size_t w = static_cast<std::size_t>(std::max(src->desc.width, 0));

    // The bright image: three channels, the source's colours weighted by
    // their highlight weight (Soft Glow: unweighted); missing channels stay 0.
    core::ImageDesc brightDesc = src->desc;
    // The light needs no alpha, so the blur works on three channels whatever the source has, and
    // the composite loop steps through it by 3.
    brightDesc.channels = 3;
    // The buffer has to start at zero: for a source with one or two channels the loop below writes
    // only those, while the composite step reads all three.
    std::optional<core::ImageBuffer> bright = makeOutputImage(ctx, descriptor(), brightDesc);
    if (!bright) return;
    const bool weighted = g.mode == kGlow || g.mode == kBlackMist;
    const std::vector<float> luminance = weighted ? extractLuminancePlane(ctx, *src) : std::vector<float>();
    forEachOutputTile(ctx, *bright, [&](const TileSpan& tile) {
      const float* s = src->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        // The luminance plane is one row after another over the whole image, not tiled, hence the
        // stride w. In an image 1000 wide, row 3 of a tile starting at (256, 512) begins at 515 ×
        // 1000 + 256 = 515256.
        const float* lum = weighted ? luminance.data() + static_cast<std::size_t>(tile.y0 + y) * w + tile.x0 : nullptr;
        const float* from = s + tileOffset(0, y, channels);
        float* to = tile.out + tileOffset(0, y, 3);
        for (int x = 0; x < tile.columns; ++x, from += channels, to += 3) {
          // One weight from the luminance scales all colours of the pixel, which keeps their
          // ratios. In Soft Glow the plane is empty and lum is null, so it must not be read there.
          const float m = weighted ? glowHighlightWeight(lum[x], g.threshold) : 1.0f;
          for (int k = 0; k < colours; ++k) to[k] = weighted ? m * from[k] : from[k];
        }
      }
    });

    const GaussianSupport support = gaussianSupport(radius, ctx.renderScale());
    // A radius of 0 only skips the blur, not the effect: the extracted light is still recoloured
    // and added to its own pixels.
    const core::ImageBuffer blurred =
        support.radius <= 0
            ? *bright
            : applyGaussianBlur(ctx, *bright, sampledGaussianKernel(support.sigma, support.radius), support.radius);

    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* s = src->tiles[tile.index]->data;
      // The same tile index addresses source, light and output, since all three have the source's
      // width and height and differ only in channels.
      const float* b = blurred.tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const float* from = s + tileOffset(0, y, channels);
        const float* light = b + tileOffset(0, y, 3);
        float* to = tile.out + tileOffset(0, y, channels);
        for (int x = 0; x < tile.columns; ++x, from += channels, light += 3, to += channels) {
          // Luminance of the blurred light, not of the source, so saturation acts on the colour of
          // the halo.
          const float lb = std::fma(light[2], 0.0722f, std::fma(light[0], 0.2126f, light[1] * 0.7152f));
          for (int k = 0; k < colours; ++k) {
            // Saturation moves each channel away from that luminance: for a channel of 0.6 and lb
            // = 0.4, 0 gives 0.4, 1 gives 0.6 and 2 gives 0.8. The tint is multiplied in
            // afterwards, so it still colours the glow at saturation 0.
            const float glow = g.tint[k] * std::fma(light[k] - lb, g.saturation, lb);
            to[k] = compositeSample(g, from[k], glow);
          }
          for (int k = colours; k < channels; ++k) to[k] = from[k];
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  std::optional<int> margin(const runtime::ParamView& view) const override {
    // Mirrors the pass-through in evaluate(), where no neighbouring pixels are read; otherwise the
    // blur alone sets the reach, 30 pixels for radius 20 at scale 1.
    if (!(static_cast<float>(viewDouble(view, kIntensity)) > 0.0f)) return 0;
    return gaussianMargin(view, kRadius);
  }
};

}  // namespace

bool registerGlowNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.glow";
  d.displayName = "Glow";
  d.category = "Filter";
  d.description =
      "Erzeugt ein Glühen (Bloom) rundum um helle Bildbereiche. „Glow“ hellt nur die weichgezeichneten Lichter über "
      "dem „Schwellenwert“ auf, „Soft Glow“ macht das ganze Bild gleichmäßig heller und weicher, „Black Mist“ ergänzt "
      "den Lichterhof um eine milchige Schwarzanhebung wie ein Diffusionsfilter.";
  d.version = {0, 2, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The keys must match the types evaluate() asks for, since std::get throws on another
  // alternative: Enum values are read as long long, Float as double and Color as core::Color.
  d.params = {
      {.key = std::string(kMode), .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Glow", "Soft Glow", "Black Mist"}},
      {.key = std::string(kThreshold), .label = "Schwellenwert", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.8, .min = 0.0, .max = 4.0, .uiHint = "slider"},
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 20.0,
       .min = 0.0, .max = 500.0, .uiHint = "slider"},
      {.key = std::string(kIntensity), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 0.5,
       .min = 0.0, .max = 2.0, .uiHint = "slider"},
      {.key = std::string(kTint), .label = "Farbe", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{1.0f, 1.0f, 1.0f, 1.0f}, .uiHint = "colorwheel"},
      {.key = std::string(kSaturation), .label = "Sättigung", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 2.0, .uiHint = "slider"},
      {.key = std::string(kBlackLift), .label = "Schwarzanhebung", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.1, .min = 0.0, .max = 0.5, .uiHint = "slider", .auxTextA = std::string(kMode),
       .auxValuesA = {kBlackMist}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<GlowNode>(d));
}

}  // namespace velto::nodes::detail

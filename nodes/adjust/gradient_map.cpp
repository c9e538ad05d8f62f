// velto.adjust.gradientmap: each pixel replaced by a three-stop gradient
// colour at its encoded luminance, interpolated in encoded sRGB or in a
// perceptual colour space (polar hues the short way round).
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/color.h"
#include "core/color/color_space.h"
#include "core/color/srgb_transfer.h"
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

namespace {

// The colour-space row of each interpolation option above 0.
constexpr std::uint32_t kInterpolationSpaces[5] = {0, 6, 7, 4, 5};

// The three stops and the position of the middle one, captured by value in the per-pixel lambdas.
// The coordinates carry no tag for their space, so the lambda that reads them must belong to the
// branch that filled them.
struct GradientStops {
  float low[3], mid[3], high[3];  // encoded or converted, per mode
  float m;
};

// The Rec. 709 weights are applied to encoded values, not to linear light, so the gradient
// position follows the sRGB encoding: linear mid grey 0.214 lands near 0.5.
inline float encodedLuminance(float r, float g, float b) {
  return 0.2126f * encodeSrgbMirrored(r) + 0.7152f * encodeSrgbMirrored(g) + 0.0722f * encodeSrgbMirrored(b);
}

// The comparison order sends NaN to 0, because v > 0 is false for it.
inline float unitClamp(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Evaluation first brings the stops into the interpolation space, then finds each pixel's segment
// from its encoded luminance and blends the two stops around it. The CPU path covers every
// interpolation option, the GPU path only encoded sRGB.
class GradientMapNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::Color colors[3] = {std::get<core::Color>(ctx.param("colorLow")),
                                   std::get<core::Color>(ctx.param("colorMid")),
                                   std::get<core::Color>(ctx.param("colorHigh"))};
    const float m = paramFloat(ctx, "midPosition");
    const long long interpolation = paramIndex(ctx, "interpolation");
    GradientStops st{};
    st.m = m;
    // These pointers alias the arrays inside st, so the loops below fill st itself; that must be
    // done before a lambda copies it.
    float* stops[3] = {st.low, st.mid, st.high};
    if (interpolation <= 0) {
      for (int i = 0; i < 3; ++i) {
        stops[i][0] = encodeSrgbMirrored(colors[i].r);
        stops[i][1] = encodeSrgbMirrored(colors[i].g);
        stops[i][2] = encodeSrgbMirrored(colors[i].b);
      }
      adjustTriples(ctx, descriptor(), [st](float& r, float& g, float& b) {
        const float l = encodedLuminance(r, g, b);
        const bool lower = l <= st.m;
        // Position within the chosen segment: with the middle at 0.5, luminance 0.75 gives t = 0.5
        // between mid and high. The slider range 0.05 to 0.95 keeps both divisors above zero.
        // Luminance outside 0 to 1 pushes t outside too, so the blend extrapolates and the clamp
        // below bounds it.
        const float t = lower ? l / st.m : (l - st.m) / (1.0f - st.m);
        const float* a = lower ? st.low : st.mid;
        const float* z = lower ? st.mid : st.high;
        r = decodeSrgbMirrored(unitClamp(a[0] + t * (z[0] - a[0])));
        g = decodeSrgbMirrored(unitClamp(a[1] + t * (z[1] - a[1])));
        b = decodeSrgbMirrored(unitClamp(a[2] + t * (z[2] - a[2])));
      });
      return;
    }
    // An index beyond the table is capped at its last entry. The lambda below holds this converter
    // by reference, so it has to stay alive until the pixels are done.
    const ColorSpaceConverter cs(kInterpolationSpaces[std::min(interpolation, 4LL)], ColorSpaceSettings{});
    for (int i = 0; i < 3; ++i) {
      const float rgb[3] = {colors[i].r, colors[i].g, colors[i].b};
      cs.fromLinearRgb(rgb, stops[i]);
    }
    // If the space has no hue, this matches none of the channels 0 to 2 and all three blend
    // linearly.
    const int hue = colorSpaceInfo(cs.space).hueChannel;
    adjustTriples(ctx, descriptor(), [&cs, st, hue](float& r, float& g, float& b) {
      const float l = encodedLuminance(r, g, b);
      const bool lower = l <= st.m;
      const float t = lower ? l / st.m : (l - st.m) / (1.0f - st.m);
      const float* a = lower ? st.low : st.mid;
      const float* z = lower ? st.mid : st.high;
      float c[3];
      for (int k = 0; k < 3; ++k) {
        if (k == hue) {
          float d = z[k] - a[k];
          // Removing whole turns leaves a difference of at most 180 degrees either way. From 350
          // to 10, -340 becomes 20, so t = 0.5 gives 360, which the floor step wraps to 0.
          d -= 360.0f * std::round(d / 360.0f);
          const float v = a[k] + t * d;
          c[k] = v - 360.0f * std::floor(v / 360.0f);
        } else {
          c[k] = a[k] + t * (z[k] - a[k]);
        }
      }
      float out[3];
      cs.toLinearRgb(c, out);
      // A blend in these spaces can leave the sRGB gamut, so the clamp acts on linear values here,
      // whereas the sRGB branch clamps before decoding.
      r = unitClamp(out[0]);
      g = unitClamp(out[1]);
      b = unitClamp(out[2]);
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const core::Color low = std::get<core::Color>(ctx.param("colorLow"));
    const core::Color mid = std::get<core::Color>(ctx.param("colorMid"));
    const core::Color high = std::get<core::Color>(ctx.param("colorHigh"));
    // Other options return false before any uniform is built.
    if (paramIndex(ctx, "interpolation") != 0) return false;
    const float m = paramFloat(ctx, "midPosition");
    // Ten unnamed floats identified by position alone: low, mid, high, then the middle position.
    // Reordering them changes their meaning.
    const std::vector<float> uniforms = {
        encodeSrgbMirrored(low.r),  encodeSrgbMirrored(low.g),  encodeSrgbMirrored(low.b),
        encodeSrgbMirrored(mid.r),  encodeSrgbMirrored(mid.g),  encodeSrgbMirrored(mid.b),
        encodeSrgbMirrored(high.r), encodeSrgbMirrored(high.g), encodeSrgbMirrored(high.b),
        m};
    // The flag is constantly false because no setting leaves the image unchanged.
    return adjustGpu(ctx, descriptor(), false, uniforms);
  }
};

}  // namespace

bool registerGradientMapNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  auto colour = [](char const* key, char const* label, core::Color value) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Color, .defaultValue = value};
  };
  return registerAdjustNode<GradientMapNode>(
      registry, types, "velto.adjust.gradientmap", "Verlaufsumsetzung",
      "Bildet die Luminanz jedes Pixels (in der sRGB-Sicht) auf eine dreistufige Verlaufsfarbe ab (dunkel -> mitte "
      "-> hell). Verändert IMMER das Bild, schon die Standardwerte machen es monochrom, es gibt keine "
      "Identitätseinstellung. „Interpolation“ wählt den Raum, in dem die Stopfarben ineinander übergehen (Standard "
      "sRGB; OKLab/CIE Lab vermeiden graue Mitten, OKLCh/CIE LCh laufen über den Farbkreis).",
      {colour("colorLow", "Farbe Tiefen", {0.0f, 0.0f, 0.0f, 1.0f}),
       colour("colorMid", "Farbe Mitteltöne", {0.21404114f, 0.21404114f, 0.21404114f, 1.0f}),
       colour("colorHigh", "Farbe Lichter", {1.0f, 1.0f, 1.0f, 1.0f}),
       adjustSlider("midPosition", "Mittelposition", 0.5, 0.05, 0.95),
       {.key = "interpolation", .label = "Interpolation", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
        .enumLabels = {"sRGB (Standard)", "OKLab", "OKLCh", "CIE Lab (D50)", "CIE LCh (D50)"}}});
}

}  // namespace velto::nodes::detail

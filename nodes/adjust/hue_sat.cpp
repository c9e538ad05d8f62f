// velto.adjust.huesat: hue rotation, saturation gain and lightness towards
// white or black, in HSV or in one of five other colour models.
#include <algorithm>
#include <cmath>
#include <optional>

#include "nodes/adjust/adjust_node.h"
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/adjust/hsv.h"

namespace velto::nodes::detail {

namespace {

struct HueSatSettings {
  float h;  // turns
  float s;  // saturation factor
  float l;
  bool neutral;
};

HueSatSettings readSettings(runtime::EvalContext& ctx) {
  const double hue = paramDouble(ctx, "hue");
  const double saturation = paramDouble(ctx, "saturation");
  const double lightness = paramDouble(ctx, "lightness");
  return {static_cast<float>(hue) / 360.0f, static_cast<float>(saturation) + 1.0f, static_cast<float>(lightness),
          hue == 0.0 && saturation == 0.0 && lightness == 0.0};
}

// Lightness towards 1 for positive l, towards 0 for negative l.
inline float towardsEnd(float u, float l) { return l > 0.0f ? u + l * (1.0f - u) : u + l * u; }

class HueSatNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const HueSatSettings k = readSettings(ctx);
    if (k.neutral) return passInputThrough(ctx);
    const std::optional<ColorSpaceConverter> converter = hueSatConverter(paramIndex(ctx, "colorSpace"));
    if (!converter) {
      adjustTriples(ctx, descriptor(), [k](float& r, float& g, float& b) {
        const Hsv hsv = hsvFromRgb(r, g, b);
        const float s = std::clamp(hsv.s * k.s, 0.0f, 1.0f);
        const float v = std::clamp(towardsEnd(hsv.v, k.l), 0.0f, 1.0f);
        float h = hsv.h + k.h;
        h -= std::floor(h);
        rgbFromHsv(h, s, v, r, g, b);
      });
      return;
    }
    const ColorSpaceConverter& cs = *converter;
    const ColorSpaceInfo& row = colorSpaceInfo(cs.space);
    const int L = row.lightnessChannel, C = row.chromaChannel, H = row.hueChannel;
    const bool unitChroma = cs.space >= 1 && cs.space <= 3;
    const float lo = row.rangeMin[static_cast<std::size_t>(L)];
    const float hi = row.rangeMax[static_cast<std::size_t>(L)];
    adjustTriples(ctx, descriptor(), [&cs, k, L, C, H, unitChroma, lo, hi](float& r, float& g, float& b) {
      inColorSpace(cs, r, g, b, [&](float c[3]) {
        const float x = c[H] + 360.0f * k.h;
        c[H] = x - 360.0f * std::floor(x / 360.0f);
        float chroma = std::max(c[C] * k.s, 0.0f);
        if (unitChroma) chroma = std::min(chroma, 1.0f);
        c[C] = chroma;
        if (k.l != 0.0f) c[L] = lo + (hi - lo) * towardsEnd((c[L] - lo) / (hi - lo), k.l);
      });
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const HueSatSettings k = readSettings(ctx);
    if (k.neutral) return forwardGpuInput(ctx, 0);
    if (paramIndex(ctx, "colorSpace") != 0) return false;
    return adjustGpu(ctx, descriptor(), false, {k.h, k.s, k.l});
  }
};

}  // namespace

bool registerHueSatNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<HueSatNode>(
      registry, types, "velto.adjust.huesat", "Farbton/Sättigung",
      "Dreht den Farbton, verstärkt oder schwächt die Sättigung ab und hellt auf/dunkelt ab, alles über HSV "
      "(Standard) oder wahlweise in HSL, HSP, OKLCh, CIE LCh oder JzCzHz (Parameter Farbraum). Lightness folgt "
      "Photoshops Konvention: positive Werte interpolieren gegen Weiß, negative gegen Schwarz.",
      {adjustSlider("hue", "Farbton", 0.0, -180.0, 180.0, "huering"),
       adjustSlider("saturation", "Sättigung", 0.0, -1.0, 1.0), adjustSlider("lightness", "Helligkeit", 0.0, -1.0, 1.0),
       makeHueSatColorSpaceParam()});
}

}  // namespace velto::nodes::detail

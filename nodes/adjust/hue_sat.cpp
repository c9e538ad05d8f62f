// velto.adjust.huesat: hue rotation, saturation gain and lightness towards
// white or black, in HSV or in one of five other colour models.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "core/color/hsv_hue.h"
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

// The HSV rule over planar rows: hsvFromRgb, the settings and rgbFromHsv with
// every branch written as a select (each candidate computed, the one the
// branch would take kept), so the loop vectorises and every pixel gets the
// per-pixel functions' result. After the clamp no sample is NaN or −0, where
// max and min by comparison equal fmax and fmin.
void hueSatHsvRow(const HueSatSettings& k, float* __restrict red, float* __restrict green, float* __restrict blue,
                  std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float r = red[i] > 0.0f ? (red[i] < 1.0f ? red[i] : 1.0f) : 0.0f;
    const float g = green[i] > 0.0f ? (green[i] < 1.0f ? green[i] : 1.0f) : 0.0f;
    const float b = blue[i] > 0.0f ? (blue[i] < 1.0f ? blue[i] : 1.0f) : 0.0f;
    const float gb = g > b ? g : b;
    const float max = r > gb ? r : gb;
    const float gbMin = g < b ? g : b;
    const float min = r < gbMin ? r : gbMin;
    const float d = max - min;
    const float saturation = max > 0.0f ? d / max : 0.0f;
    const float hue = core::hsvHueSelected(r, g, b, max, d);

    float s = saturation * k.s;
    s = 1.0f < s ? 1.0f : s;  // std::clamp(s, 0, 1): NaN stays
    s = s < 0.0f ? 0.0f : s;
    float v = towardsEnd(max, k.l);
    v = 1.0f < v ? 1.0f : v;
    v = v < 0.0f ? 0.0f : v;
    float h = hue + k.h;
    h -= std::floor(h);

    const float x = 6.0f * (h < 1.0f ? h : 1.0f);  // fmin: a NaN hue gives 1
    const float whole = std::floor(x);
    float sector = whole == 6.0f ? 0.0f : whole;
    sector = (whole >= 0.0f) & (whole <= 6.0f) ? sector : 0.0f;
    const float f = x - whole;
    const float p = v * (1.0f - s);
    const float q = v * (1.0f - s * f);
    const float t = v * (1.0f - s * (1.0f - f));
    // One select at a time (nested ones keep GCC from vectorising).
    float outR = sector == 4.0f ? t : p;
    outR = sector == 1.0f ? q : outR;
    outR = (sector == 0.0f) | (sector == 5.0f) ? v : outR;
    float outG = sector == 0.0f ? t : p;
    outG = sector == 3.0f ? q : outG;
    outG = (sector == 1.0f) | (sector == 2.0f) ? v : outG;
    float outB = sector == 2.0f ? t : p;
    outB = sector == 5.0f ? q : outB;
    outB = (sector == 3.0f) | (sector == 4.0f) ? v : outB;
    const bool grey = !(s > 0.0f);
    red[i] = grey ? v : outR;
    green[i] = grey ? v : outG;
    blue[i] = grey ? v : outB;
  }
}

class HueSatNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const HueSatSettings k = readSettings(ctx);
    if (k.neutral) return passInputThrough(ctx);
    const std::optional<ColorSpaceConverter> converter = hueSatConverter(paramIndex(ctx, "colorSpace"));
    if (!converter) {
      const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
      if (!src) return;
      std::optional<core::ImageBuffer> out =
          makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
      if (!out) return;
      mapTripleRows(ctx, *src, *out, [k](const TileSpan&, int, float* r, float* g, float* b, std::size_t columns) {
        hueSatHsvRow(k, r, g, b, columns);
      });
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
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

// velto.adjust.levels: input black and white point, gamma and output range
// on the sRGB-encoded values, clamped there and decoded again, so a
// non-neutral setting keeps the colour channels inside [0, 1]. (The basic
// family's velto.filter.levels is a different node type.)
#include <cmath>

#include "core/color/srgb_transfer.h"
#include "nodes/adjust/tone_node.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

namespace {

class AdjustLevelsNode final : public CpuPointNode {
 public:
  using CpuPointNode::CpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double ib = paramDouble(ctx, "inBlack");
    const double iw = paramDouble(ctx, "inWhite");
    const double g = paramDouble(ctx, "gamma");
    const double ob = paramDouble(ctx, "outBlack");
    const double ow = paramDouble(ctx, "outWhite");
    if (ib == 0.0 && iw == 1.0 && g == 1.0 && ob == 0.0 && ow == 1.0) return passInputThrough(ctx);
    const auto inBlack = static_cast<float>(ib);
    const auto outBlack = static_cast<float>(ob);
    const float outRange = static_cast<float>(ow) - outBlack;
    float range = static_cast<float>(iw) - inBlack;
    // A vanishing input range becomes a step; a difference of exactly 0
    // counts as rising.
    if (std::fabs(range) < 0.0001f) range = range < 0.0f ? -0.0001f : 0.0001f;
    const auto invGamma = static_cast<float>(1.0 / g);
    adjustSamples(ctx, descriptor(), [=](float v) {
      const float t = clampToUnit((encodeSrgbMirrored(v) - inBlack) / range);
      const float o = clampToUnit(outBlack + outRange * std::pow(t, invGamma));
      return decodeSrgbMirrored(o);
    });
  }
};

}  // namespace

bool registerLevelsNodeAdjust(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<AdjustLevelsNode>(
      registry, types, "velto.adjust.levels", "Tonwertkorrektur",
      "Schwarz-/Weißpunkt und Gamma wie Photoshops Tonwertkorrektur, plus Ausgabebereich.",
      {adjustSlider("inBlack", "Eingang Schwarz", 0.0, 0.0, 1.0, "range"),
       adjustSlider("inWhite", "Eingang Weiß", 1.0, 0.0, 1.0, "wrap"),
       adjustSlider("gamma", "Gamma", 1.0, 0.1, 10.0),
       adjustSlider("outBlack", "Ausgang Schwarz", 0.0, 0.0, 1.0, "range"),
       adjustSlider("outWhite", "Ausgang Weiß", 1.0, 0.0, 1.0, "wrap")});
}

}  // namespace velto::nodes::detail

// velto.adjust.whitebalance: warm/cool and magenta/green as three channel
// gains (no Planckian model); the overall brightness moves with them.
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

namespace {

// Both evaluate paths take their gains from here, so CPU and GPU start from the same three
// factors.
struct WhiteBalanceGains {
  float r, g, b;
  bool neutral;
};

WhiteBalanceGains readGains(runtime::EvalContext& ctx) {
  const double t = paramDouble(ctx, "temperature");
  const double n = paramDouble(ctx, "tint");
  const float tf = static_cast<float>(t);
  const float nf = static_cast<float>(n);
  // Temperature moves red and blue in opposite directions, tint moves green alone: temperature 1
  // and tint 1 give 1.3, 0.85 and 0.7. Within the slider range of −1 to 1 the gains stay above 0,
  // so no channel changes sign. The neutral flag tests the parameters, not the gains, which can
  // round to 1 for a tiny setting.
  return {1.0f + 0.3f * tf, 1.0f - 0.15f * nf, 1.0f - 0.3f * tf, t == 0.0 && n == 0.0};
}

class WhiteBalanceNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const WhiteBalanceGains k = readGains(ctx);
    if (k.neutral) return passInputThrough(ctx);
    adjustTriples(ctx, descriptor(), [k](float& r, float& g, float& b) {
      r *= k.r;
      g *= k.g;
      b *= k.b;
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const WhiteBalanceGains k = readGains(ctx);
    // The neutral flag goes into the call, where evaluate returns early instead; the gains are
    // passed in the order r, g, b.
    return adjustGpu(ctx, descriptor(), k.neutral, {k.r, k.g, k.b});
  }
};

}  // namespace

bool registerWhiteBalanceNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<WhiteBalanceNode>(
      registry, types, "velto.adjust.whitebalance", "Weißabgleich",
      "Verschiebt den Farbstich Richtung warm/kühl und magenta/grün, über einfache Kanal-Gains (v1, kein "
      "physikalisches Planck-Kurven-Modell). Zum Ausgleichen einer falschen Kamera-Weißabgleichseinstellung.",
      {adjustSlider("temperature", "Temperatur", 0.0, -1.0, 1.0), adjustSlider("tint", "Tönung", 0.0, -1.0, 1.0)});
}

}  // namespace velto::nodes::detail

// velto.adjust.saturation: each colour blended against its Rec.709 luminance
// in linear light; 0 gives an exact grey.
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

namespace {

// Stretches or shrinks each colour's distance from its own grey. The CPU path applies the factor
// per pixel and the GPU path passes on the same factor, so the two must agree on parameter and
// rule.
class SaturationNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double saturation = paramDouble(ctx, "saturation");
    if (saturation == 1.0) return passInputThrough(ctx);
    const float s = static_cast<float>(saturation);
    adjustTriples(ctx, descriptor(), [s](float& r, float& g, float& b) {
      // Taken before the writes below, because r, g and b are references changed in place.
      const float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
      // With s = 2, pure red (1, 0, 0) has y = 0.2126 and becomes (1.7874, -0.2126, -0.2126);
      // nothing is limited here.
      r = y + s * (r - y);
      g = y + s * (g - y);
      b = y + s * (b - y);
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const double saturation = paramDouble(ctx, "saturation");
    return adjustGpu(ctx, descriptor(), saturation == 1.0, {static_cast<float>(saturation)});
  }
};

}  // namespace

bool registerSaturationNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<SaturationNode>(
      registry, types, "velto.adjust.saturation", "Sättigung",
      "Verstärkt oder schwächt die Farbsättigung ab, per Lerp gegen die Rec.709-Luminanz im Linearraum. Bei 0 "
      "entsteht ein exaktes Graustufenbild.",
      {adjustSlider("saturation", "Sättigung", 1.0, 0.0, 3.0)});
}

}  // namespace velto::nodes::detail

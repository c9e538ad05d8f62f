// velto.adjust.brightness: a shift of every colour value in the sRGB
// encoding, decoded again; nothing is clamped, so highlights above 1 and
// negative values keep going.
#include "nodes/adjust/tone_node.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"

namespace velto::nodes::detail {

namespace {

class BrightnessNode final : public CpuPointNode {
 public:
  using CpuPointNode::CpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double b = paramDouble(ctx, "brightness");
    if (b == 0.0) return passInputThrough(ctx);
    const auto amount = static_cast<float>(b);
    adjustEncodedSamples(ctx, descriptor(), [amount](float e) { return e + amount; });
  }
};

}  // namespace

bool registerBrightnessNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<BrightnessNode>(
      registry, types, "velto.adjust.brightness", "Helligkeit",
      "Hellt das Bild wahrnehmungsbasiert auf oder dunkelt es ab; mit Contrast zusammen das Pendant zu Photoshops "
      "Helligkeit/Kontrast.",
      {adjustSlider("brightness", "Helligkeit", 0.0, -1.0, 1.0)});
}

}  // namespace velto::nodes::detail

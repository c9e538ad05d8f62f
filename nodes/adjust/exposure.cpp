// velto.adjust.exposure: a gain of 2^EV on every colour sample, in linear
// light; alpha passes through.
#include <cmath>

#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

namespace {

// Turns the slider's stops into one linear factor and multiplies samples by it; the CPU and GPU
// paths compute that factor with the same expression and must stay in step.
class ExposureNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double e = paramDouble(ctx, "exposure");
    if (e == 0.0) return passInputThrough(ctx);
    // Equal slider steps are equal ratios: -1 gives 0.5, 3 gives 8, and the slider's ends give
    // 1/1024 and 1024, so the gain stays positive.
    const float gain = std::exp2(static_cast<float>(e));
    adjustSamples(ctx, descriptor(), [gain](float v) { return v * gain; });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const double e = paramDouble(ctx, "exposure");
    return adjustGpu(ctx, descriptor(), e == 0.0, {std::exp2(static_cast<float>(e))});
  }
};

}  // namespace

bool registerExposureNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::ParamSpec exposure = adjustSlider("exposure", "Belichtung", 0.0, -10.0, 10.0);
  // The unit has to be set before the spec goes into the parameter list below, which takes a copy.
  exposure.unit = "EV";
  return registerAdjustNode<ExposureNode>(
      registry, types, "velto.adjust.exposure", "Belichtung",
      "Hellt das Bild auf oder dunkelt es ab, in Belichtungsstufen (EV) wie an einer Kamera. Multipliziert linear. "
      "Eine Stufe verdoppelt oder halbiert die Helligkeit exakt.",
      {exposure});
}

}  // namespace velto::nodes::detail

// velto.adjust.contrast: a stretch of the sRGB-encoded values around
// encoded mid-grey 0.5, decoded again; nothing is clamped.
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"

namespace velto::nodes::detail {

namespace {

// Scales the distance of each encoded sample from the 0.5 pivot by one factor, which the CPU and
// GPU paths derive from the slider in the same way, so a change to the formula belongs in both.
class AdjustContrastNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double c = paramDouble(ctx, "contrast");
    // Zero would give a factor of 1; returning early also skips the encode and decode round trip.
    if (c == 0.0) return passInputThrough(ctx);
    // The slider's -1 to 1 becomes 0 to 2: at 0.5, encoded 0.7 moves to 0.8, and at -1 everything
    // collapses to 0.5.
    const float k = static_cast<float>(c) + 1.0f;
    adjustEncodedSamples(ctx, descriptor(), [k](float e) { return (e - 0.5f) * k + 0.5f; });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const double c = paramDouble(ctx, "contrast");
    return adjustGpu(ctx, descriptor(), c == 0.0, {static_cast<float>(c) + 1.0f});
  }
};

}  // namespace

bool registerContrastNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<AdjustContrastNode>(
      registry, types, "velto.adjust.contrast", "Kontrast",
      "Erhöht oder verringert den Kontrast wahrnehmungsbasiert, wie in gängigen Fotowerkzeugen. Der Drehpunkt liegt "
      "bei mittlerem Grau: Werte darüber werden heller, Werte darunter dunkler gezogen.",
      {adjustSlider("contrast", "Kontrast", 0.0, -1.0, 1.0)});
}

}  // namespace velto::nodes::detail

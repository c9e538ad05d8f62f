// velto.adjust.posterize: every colour value quantised to evenly spaced
// levels of the sRGB encoding, clamped to [0, 1] there and decoded again.
#include <cmath>

#include "core/color/srgb_transfer.h"
#include "nodes/adjust/tone_node.h"
#include "nodes/common/adjust_node.h"

namespace velto::nodes::detail {

namespace {

class PosterizeNode final : public CpuPointNode {
 public:
  using CpuPointNode::CpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    // The engine holds "levels" to 2-255, so there is at least one step.
    const auto steps = static_cast<float>(paramIndex(ctx, "levels") - 1);
    adjustSamples(ctx, descriptor(), [steps](float v) {
      const float q = std::round(encodeSrgbMirrored(v) * steps) / steps;  // halves away from zero
      return decodeSrgbMirrored(clampToUnit(q));
    });
  }
};

}  // namespace

bool registerPosterizeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<PosterizeNode>(
      registry, types, "velto.adjust.posterize", "Tontrennung",
      "Reduziert auf n Tonwertstufen pro Kanal, wie Photoshops Tontrennung.",
      {{.key = "levels", .label = "Stufen", .kind = runtime::ParamKind::Int, .defaultValue = 4LL, .min = 2LL,
        .max = 255LL, .uiHint = "spinbox"}});
}

}  // namespace velto::nodes::detail

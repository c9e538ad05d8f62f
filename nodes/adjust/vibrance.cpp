// velto.adjust.vibrance: a saturation boost that favours weakly saturated
// colours (a fully saturated one stays), in HSV or another colour model.
#include <algorithm>
#include <optional>

#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/hsv.h"

namespace velto::nodes::detail {

namespace {

class VibranceNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  // A vibrance of exactly 0 hands the input on before any colour conversion, so a neutral node
  // adds no rounding. Otherwise both branches apply the same curve: to the HSV saturation when
  // hueSatConverter gives no converter, else to the chroma channel of the chosen space.
  void evaluate(runtime::EvalContext& ctx) override {
    const double vibrance = paramDouble(ctx, "vibrance");
    if (vibrance == 0.0) return passInputThrough(ctx);
    const float v = static_cast<float>(vibrance);
    const std::optional<ColorSpaceConverter> converter = hueSatConverter(paramIndex(ctx, "colorSpace"));
    if (!converter) {
      adjustTriples(ctx, descriptor(), [v](float& r, float& g, float& b) {
        const Hsv hsv = hsvFromRgb(r, g, b);
        // The boost s · v · (1 − s) fades out towards both ends: at v = 1, 0.2 becomes 0.36, 0.5
        // becomes 0.75 and 1 stays 1. A negative v scales evenly instead, down to grey at −1.
        const float s = v >= 0.0f ? hsv.s + (hsv.s * v) * (1.0f - hsv.s) : hsv.s * (v + 1.0f);
        rgbFromHsv(hsv.h, std::clamp(s, 0.0f, 1.0f), hsv.v, r, g, b);
      });
      return;
    }
    const ColorSpaceConverter& cs = *converter;
    const int C = colorSpaceInfo(cs.space).chromaChannel;
    const float cmax = colorSpaceInfo(cs.space).rangeMax[static_cast<std::size_t>(C)];
    adjustTriples(ctx, descriptor(), [&cs, v, C, cmax](float& r, float& g, float& b) {
      inColorSpace(cs, r, g, b, [&](float c[3]) {
        float u = c[C] / cmax;
        if (v >= 0.0f) {
          // Where chroma exceeds cmax, 1 − u is negative: without the test, u = 1.2 at v = 1 would
          // drop to 0.96 although vibrance is raised.
          if (u < 1.0f) u = u + (v * u) * (1.0f - u);
        } else {
          u = (v + 1.0f) * u;
        }
        c[C] = cmax * std::max(u, 0.0f);
      });
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const double vibrance = paramDouble(ctx, "vibrance");
    if (vibrance == 0.0) return forwardGpuInput(ctx, 0);
    // Tested after the neutral case, which therefore forwards in any colour space; a non-zero
    // index returns false before adjustGpu is reached.
    if (paramIndex(ctx, "colorSpace") != 0) return false;
    return adjustGpu(ctx, descriptor(), false, {static_cast<float>(vibrance)});
  }
};

}  // namespace

bool registerVibranceNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<VibranceNode>(
      registry, types, "velto.adjust.vibrance", "Dynamik",
      "Sättigungsabhängige Sättigungsanhebung über HSV (Standard, wahlweise auch HSL, HSP, OKLCh, CIE LCh, JzCzHz): "
      "bereits entsättigte Bildbereiche gewinnen mehr hinzu als bereits kräftige Farben (die bei S==1 komplett "
      "unangetastet bleiben), schont Hauttöne, gibt flachen Bereichen mehr Kraft.",
      {adjustSlider("vibrance", "Dynamik", 0.0, -1.0, 1.0), makeHueSatColorSpaceParam()});
}

}  // namespace velto::nodes::detail

// velto.adjust.channelmixer: each encoded output channel a weighted sum of
// the three encoded input channels.
#include <array>

#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"

namespace velto::nodes::detail {

namespace {

// Index = output channel * 3 + input channel. The sums in evaluate, the labels, the default values
// and the group headings all rely on this order.
constexpr char const* kWeightKeys[9] = {"redFromRed",  "redFromGreen",  "redFromBlue",
                                        "greenFromRed", "greenFromGreen", "greenFromBlue",
                                        "blueFromRed",  "blueFromGreen",  "blueFromBlue"};

// Output channel, then input channel.
using Weights = std::array<float, 9>;

Weights readWeights(runtime::EvalContext& ctx) {
  Weights w{};
  for (std::size_t i = 0; i < 9; ++i) w[i] = paramFloat(ctx, kWeightKeys[i]);
  return w;
}

// The comparison is exact, which works because the defaults 0 and 1 are represented exactly in
// float. A weight even slightly off takes the full calculation.
bool isIdentity(const Weights& w) { return w == Weights{1, 0, 0, 0, 1, 0, 0, 0, 1}; }

class ChannelMixerNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const Weights w = readWeights(ctx);
    // Identity weights hand the input on and skip the per-pixel work.
    if (isIdentity(w)) return passInputThrough(ctx);
    adjustEncodedTriples(ctx, descriptor(), [w](float& r, float& g, float& b) {
      // The parameters are references to the pixel, so the inputs are copied before the first
      // write. When swapping red and green, (0.2, 0.7) must become (0.7, 0.2); without the copies
      // green would read the new red and both would be 0.7.
      const float re = r;
      const float ge = g;
      const float be = b;
      // The sum is not normalised or clamped here: weights adding up to 2 turn a grey of 0.8 into
      // 1.6, and negative weights can give values below 0.
      r = w[0] * re + w[1] * ge + w[2] * be;
      g = w[3] * re + w[4] * ge + w[5] * be;
      b = w[6] * re + w[7] * ge + w[8] * be;
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const Weights w = readWeights(ctx);
    return adjustGpu(ctx, descriptor(), isIdentity(w), std::vector<float>(w.begin(), w.end()));
  }
};

}  // namespace

bool registerChannelMixerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  constexpr char const* kLabels[9] = {"Rot aus Rot",  "Rot aus Grün",  "Rot aus Blau",
                                      "Grün aus Rot", "Grün aus Grün", "Grün aus Blau",
                                      "Blau aus Rot", "Blau aus Grün", "Blau aus Blau"};
  constexpr char const* kGroups[3] = {"Rot-Ausgang", "Grün-Ausgang", "Blau-Ausgang"};
  std::vector<runtime::ParamSpec> params;
  for (std::size_t i = 0; i < 9; ++i) {
    // Indices 0, 4 and 8 are the diagonal, each output from its own input. They default to 1 and
    // the rest to 0, which is exactly what isIdentity accepts.
    runtime::ParamSpec p = adjustSlider(kWeightKeys[i], kLabels[i], i % 4 == 0 ? 1.0 : 0.0, -2.0, 2.0);
    // Three consecutive weights share an output, so indices 3 to 5 fall under the green heading.
    p.auxTextB = kGroups[i / 3];  // panel group heading
    params.push_back(std::move(p));
  }
  return registerAdjustNode<ChannelMixerNode>(
      registry, types, "velto.adjust.channelmixer", "Kanalmixer",
      "Baut jeden Ausgangskanal als gewichtete Summe aller drei Eingangskanäle neu zusammen (in der sRGB-Sicht), "
      "von einfachen Kanaltausch-Effekten bis zu individuellen Graustufen-Mischungen pro Kanal.",
      std::move(params));
}

}  // namespace velto::nodes::detail

// velto.adjust.blackwhite: a true grey image from six hue weights in the
// sRGB-encoded view; there is no identity setting.
#include <array>

#include "nodes/adjust/adjust_nodes.h"
#include "nodes/adjust/bw_grey.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"

namespace velto::nodes::detail {

namespace {

// The order is the index used everywhere: bwGrey reads weight i as the hue i * 60°, and the
// labels, defaults and GPU values follow it too. Reordering one list alone would attach weights to
// the wrong hues.
constexpr char const* kWeightKeys[6] = {"reds", "yellows", "greens", "cyans", "blues", "magentas"};

std::array<float, 6> readWeights(runtime::EvalContext& ctx) {
  std::array<float, 6> w{};
  for (std::size_t i = 0; i < 6; ++i) w[i] = paramFloat(ctx, kWeightKeys[i]);
  return w;
}

class BlackWhiteNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const std::array<float, 6> w = readWeights(ctx);
    // Hue and saturation pick a mix of two neighbouring weights. With the default weights, encoded
    // orange (1, 0.5, 0) lies halfway between reds 0.4 and yellows 0.6, so its grey is 0.5. A
    // pixel without saturation keeps its value whatever the weights are.
    adjustEncodedTriples(ctx, descriptor(), [w](float& r, float& g, float& b) {
      const BwHue h = bwHue(r, g, b);
      r = g = b = bwGrey(h, w.data());
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const std::array<float, 6> w = readWeights(ctx);
    // The flag is a constant false because no weights leave a coloured image unchanged, so there
    // is no neutral case to report.
    return adjustGpu(ctx, descriptor(), false, std::vector<float>(w.begin(), w.end()));
  }
};

}  // namespace

bool registerBlackWhiteNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  constexpr char const* kLabels[6] = {"Rot", "Gelb", "Grün", "Cyan", "Blau", "Magenta"};
  constexpr double kDefaults[6] = {0.4, 0.6, 0.4, 0.6, 0.2, 0.8};
  std::vector<runtime::ParamSpec> params;
  for (std::size_t i = 0; i < 6; ++i) params.push_back(adjustSlider(kWeightKeys[i], kLabels[i], kDefaults[i], -1.0, 2.0));
  return registerAdjustNode<BlackWhiteNode>(
      registry, types, "velto.adjust.blackwhite", "Schwarzweiß",
      "Wandelt in echtes Graustufenbild um (R=G=B), mit sechs Reglern für den Grauwert-Beitrag von "
      "Rot/Gelb/Grün/Cyan/Blau/Magenta, lässt sich also gezielt aufhellen oder abdunkeln, je nachdem, welche "
      "Ursprungsfarbe ein Bildbereich hatte. Macht IMMER monochrom, es gibt keine Identitätseinstellung.",
      std::move(params));
}

}  // namespace velto::nodes::detail

// velto.color.hsvmerge: hue, saturation and value planes back to linear RGB
// with alpha 1; inputs are clamped to [0, 1], hue 1 equals hue 0.
#include <array>
#include <optional>

#include "nodes/basic/channel_planes.h"
#include "nodes/basic/colour_models.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The node keeps no state between evaluations. Its planes arrive in the order of the descriptor's
// inputs, so index 0, 1 and 2 of the lambda's array are h, s and v.
class HsvMergeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    mergePlanes<3>(ctx, descriptor(), {0.0f, 0.0f, 0.0f}, [](const std::array<float, 3>& hsv) {
      const std::array<float, 3> rgb = hsvToLinearRgb(hsv[0], hsv[1], hsv[2]);
      // None of the three planes carries an alpha, so the fourth channel is written as a constant
      // and the result is opaque.
      return std::array<float, 4>{rgb[0], rgb[1], rgb[2], 1.0f};
    });
  }

  // The lambda sees the values of a single pixel and no neighbours, so no border is needed.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerHsvMergeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.hsvmerge";
  d.displayName = "HSV vereinen";
  d.category = "Color";
  d.description =
      "Setzt Farbton (H), Sättigung (S) und Hellwert (V) wieder zu einem RGB-Bild zusammen, exaktes "
      "Gegenstück zu HSV Split. Alle Eingänge erwarten 0 bis 1 (Farbton = Grad ÷ 360). Alpha ist im Ergebnis "
      "immer 1.";
  d.version = {0, 1, 0};
  // Changing this order would silently swap planes, since evaluate addresses them by position.
  d.inputs = {{"h", types.image.id, false}, {"s", types.image.id, false}, {"v", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<HsvMergeNode>(d));
}

}  // namespace velto::nodes::detail

// velto.color.hsvsplit: hue, saturation and value of the linear colour
// (clamped to [0, 1]) as three one-channel images; hue is degrees / 360.
#include <array>
#include <cstddef>
#include <optional>

#include "nodes/basic/channel_planes.h"
#include "nodes/basic/colour_models.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Counterpart of the merge node, working a row at a time instead of a pixel at a time. It reads
// three colour channels and produces three planes, so an alpha in the input has no place in the
// result.
class HsvSplitNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    splitRowsToPlanes<3>(ctx, descriptor(),
                         [](const float* r, const float* g, const float* b, std::size_t columns,
                            const std::array<float*, 3>& planes) {
                           // The planes are passed in the order of the descriptor's outputs:
                           // planes[0] receives hue, planes[1] saturation and planes[2] value. A
                           // hue of 90 degrees is stored as 0.25.
                           linearRgbToHsvRow(r, g, b, columns, planes[0], planes[1], planes[2]);
                         });
  }

  // Hue, saturation and value of a pixel follow from its own three colours alone.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerHsvSplitNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.hsvsplit";
  d.displayName = "HSV trennen";
  d.category = "Color";
  d.description =
      "Zerlegt das Bild in Farbton (H), Sättigung (S) und Hellwert (V), berechnet direkt auf den linearen "
      "Werten der Pipeline. Das weicht bewusst von HSV auf gamma-kodierten Werten ab, wie es etwa Photoshop "
      "verwendet. Alle Ausgänge laufen von 0 bis 1; der Farbton ist Grad ÷ 360.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  // The position in this list decides which plane a name refers to, so it has to stay in step with
  // the row call in evaluate.
  d.outputs = {{"h", types.image.id, false}, {"s", types.image.id, false}, {"v", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<HsvSplitNode>(d));
}

}  // namespace velto::nodes::detail

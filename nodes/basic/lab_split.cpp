// velto.color.labsplit: linear RGB (D65) as three one-channel images of
// normalised CIE Lab: l = L* / 100, a = a* / 255 + 0.5, b = b* / 255 + 0.5.
#include <array>
#include <cstddef>
#include <optional>

#include "core/lab_planes.h"
#include "nodes/basic/channel_planes.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Stateless row-wise conversion from the three colour channels to three planes; alpha is not
// passed on to any of them.
class LabSplitNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    splitRowsToPlanes<3>(ctx, descriptor(),
                         [](const float* r, const float* g, const float* b, std::size_t columns,
                            const std::array<float*, 3>& planes) {
                           // The lambda's b is the blue channel, while planes[2] takes the b axis
                           // of Lab. An L* of 50 is stored as 0.5 and an a* of 51 as 51 / 255 +
                           // 0.5 = 0.7, so neutral grey lies at 0.5 on both axes.
                           linearRgbToNormalizedLabRow(r, g, b, columns, planes[0], planes[1], planes[2]);
                         });
  }

  // The conversion of a pixel uses no other pixel.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerLabSplitNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.labsplit";
  d.displayName = "LAB trennen";
  d.category = "Color";
  d.description =
      "Zerlegt das Bild in Helligkeit (L) und die Farbachsen a und b des LAB-Farbraums. Damit lassen sich "
      "Helligkeit und Farbe unabhängig voneinander bearbeiten.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  // The names follow the plane indices used in evaluate: l is 0, a is 1, b is 2.
  d.outputs = {{"l", types.image.id, false}, {"a", types.image.id, false}, {"b", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<LabSplitNode>(d));
}

}  // namespace velto::nodes::detail

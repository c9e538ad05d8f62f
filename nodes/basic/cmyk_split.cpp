// velto.color.cmyksplit: naive device CMYK (full black generation on the
// sRGB-encoded colour, no colour management) as four one-channel images.
#include <array>
#include <cstddef>
#include <optional>

#include "nodes/basic/channel_planes.h"
#include "nodes/basic/colour_models.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Computes four ink planes from the colour of an image, row by row. evaluate gives
// splitRowsToPlanes a row function that receives separate red, green and blue rows and fills one
// row in each of the four planes. Alpha does not reach that function, so it has no effect on the
// inks. The node keeps no state between rows.
class CmykSplitNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    splitRowsToPlanes<4>(ctx, descriptor(),
                         [](const float* r, const float* g, const float* b, std::size_t columns,
                            const std::array<float*, 4>& planes) {
                           // The first three plane rows serve as scratch for the encoded colour,
                           // so they must not overlap another channel's source row. Linear red (1,
                           // 0, 0) gives c = 0, m = 1, y = 1, k = 0; black gives k = 1 and no
                           // other ink.
                           linearRgbToCmykRow(r, g, b, columns, planes[0], planes[1], planes[2], planes[3]);
                         });
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerCmykSplitNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.cmyksplit";
  d.displayName = "CMYK trennen";
  d.category = "Color";
  d.description =
      "Zerlegt das Bild in Cyan, Magenta, Gelb und Schwarz (naives Geräte-CMYK, in der sRGB-Sicht der Kanäle "
      "berechnet). Ausdrücklich KEIN farbverbindliches Druck-CMYK, ohne Farbmanagement/ICC, gedacht für "
      "Kanal-Techniken bei der Retusche, nicht für die Druckvorstufe.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  // planes[0] to planes[3] in evaluate follow this order.
  d.outputs = {{"c", types.image.id, false},
               {"m", types.image.id, false},
               {"y", types.image.id, false},
               {"k", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<CmykSplitNode>(d));
}

}  // namespace velto::nodes::detail

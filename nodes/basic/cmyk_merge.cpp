// velto.color.cmykmerge: the four ink planes of a CMYK split back to linear RGB
// in [0, 1] with alpha 1; an ink that cannot be read counts as none.
#include <array>
#include <optional>

#include "nodes/basic/channel_planes.h"
#include "nodes/basic/colour_models.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Builds one opaque RGB pixel from the four ink samples of the same position. evaluate hands
// mergePlanes a per-pixel function, in which cmykToLinearRgb encodes the inks, scales the colour
// inks by what black leaves over, clamps and decodes. The register function ties a descriptor to a
// factory for the node and returns the registry's answer.
class CmykMergeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    mergePlanes<4>(ctx, descriptor(), {0.0f, 0.0f, 0.0f, 0.0f}, [](const std::array<float, 4>& ink) {
      // With k = 1 the remaining white is 0, so each channel comes to 0 whatever finite value the
      // other inks hold; c = 1 alone gives (0, 1, 1).
      const std::array<float, 3> rgb = cmykToLinearRgb(ink[0], ink[1], ink[2], ink[3]);
      return std::array<float, 4>{rgb[0], rgb[1], rgb[2], 1.0f};
    });
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerCmykMergeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.cmykmerge";
  d.displayName = "CMYK vereinen";
  d.category = "Color";
  d.description =
      "Setzt Cyan, Magenta, Gelb und Schwarz wieder zu einem RGB-Bild zusammen, exaktes Gegenstück zu CMYK "
      "Split (naives Geräte-CMYK, KEIN farbverbindliches Druck-CMYK, ohne Farbmanagement/ICC, gedacht für "
      "Kanal-Techniken bei der Retusche). Alpha ist im Ergebnis immer 1.";
  d.version = {0, 1, 0};
  // Same order as ink[0] to ink[3] in evaluate; change both together.
  d.inputs = {{"c", types.image.id, false},
              {"m", types.image.id, false},
              {"y", types.image.id, false},
              {"k", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<CmykMergeNode>(d));
}

}  // namespace velto::nodes::detail

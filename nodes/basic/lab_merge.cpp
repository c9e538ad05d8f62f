// velto.color.labmerge: normalised Lab planes l, a, b back to linear RGB with
// alpha 1; a missing "a" or "b" reads neutral (0.5). Nothing is clamped.
#include <array>
#include <optional>

#include "core/lab_planes.h"
#include "nodes/basic/channel_planes.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Stateless like the HSV merge, but two of its inputs may be left unconnected, which is why the
// fallback values passed to mergePlanes matter here.
class LabMergeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // The fallbacks follow the input order l, a, b. The planes store a* / 255 + 0.5, so 0.5 stands
    // for a chroma of 0, whereas a fallback of 0 would mean -127.5 and a strong tint.
    mergePlanes<3>(ctx, descriptor(), {0.0f, 0.5f, 0.5f}, [](const std::array<float, 3>& lab) {
      // Alpha is set to 1 before the conversion is handed a pointer to the array.
      std::array<float, 4> rgba{0.0f, 0.0f, 0.0f, 1.0f};
      normalizedLabToLinearRgb(lab[0], lab[1], lab[2], rgba.data());
      return rgba;
    });
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerLabMergeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.labmerge";
  d.displayName = "LAB vereinen";
  d.category = "Color";
  d.description =
      "Setzt Helligkeit (L) und die Farbachsen a und b wieder zu einem RGB-Bild zusammen. Das Gegenstück zu "
      "LAB Split, mit dem man getrennt bearbeitete Helligkeits- und Farbanteile wieder vereint.";
  d.version = {0, 1, 0};
  // The flag true marks a and b as optional; l is required.
  d.inputs = {{"l", types.image.id, false}, {"a", types.image.id, true}, {"b", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<LabMergeNode>(d));
}

}  // namespace velto::nodes::detail

// velto.lut.bake: marks where the engine bakes the colour work upstream of
// the node into a 3D LUT. The engine evaluates such a node itself; a direct
// evaluation only says so.
#include "core/messages.h"
#include "nodes/lut/lut_nodes.h"

namespace velto::nodes::detail {

namespace {

class LutBakeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    ctx.setError(core::localizedMessage("LUT backen läuft nur innerhalb der Engine",
                                        "LUT baking only runs inside the engine"));
  }
};

}  // namespace

bool registerLutBakeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.lut.bake";
  d.displayName = "LUT backen";
  d.category = "LUT";
  d.description =
      "Backt den Teil des Graphen vor dem Eingang zu einer 3D-Farbtabelle: der Look wird auf einem Identitätswürfel "
      "statt auf dem Bild gerechnet. Nur für reine Farbbearbeitung ohne Masken, Filter oder Nachbarschaft.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"lut", types.lut.id, false}};
  d.flags = runtime::NodeFlags::LutBake;
  d.params = {
      makeLutSizeParam(false),
      {.key = "domain", .label = "Bereich", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"sRGB-kodiert", "Linear"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<LutBakeNode>(d));
}

}  // namespace velto::nodes::detail

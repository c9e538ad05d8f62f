// velto.lut.chain: two LUTs joined into one, A first, then B on A's result.
#include <utility>
#include <variant>

#include "nodes/common/node_checks.h"
#include "nodes/lut/lut_nodes.h"
#include "nodes/lut/lut_ops.h"

namespace velto::nodes::detail {

namespace {

// Each table is checked on its own before the join, so a null for A or B ends the evaluation with
// no output set.
class LutChainNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::Lut3d* a = requireLutInput(ctx, descriptor(), 0);
    if (!a) return;
    const core::Lut3d* b = requireLutInput(ctx, descriptor(), 1);
    if (!b) return;
    // Option 0 becomes size 0, which chainLuts reads as the larger input size: a 17-point A and a
    // 33-point B give 33 points. Options 1 to 3 fix 17, 33 or 65.
    const int size = core::lutSizeFromOption(std::get<long long>(ctx.param("size")));
    setLutOutput(ctx, descriptor(), 0, core::chainLuts(*a, *b, size));
  }
};

}  // namespace

bool registerLutChainNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.lut.chain";
  d.displayName = "LUTs verketten";
  d.category = "LUT";
  d.description = "Verbindet zwei LUTs zu einer: zuerst A, dann B auf das Ergebnis von A.";
  d.version = {0, 1, 0};
  // The order is the order of application: evaluate reads port 0 as A and port 1 as B, and
  // swapping them gives a different table.
  d.inputs = {{"a", types.lut.id, false}, {"b", types.lut.id, false}};
  d.outputs = {{"lut", types.lut.id, false}};
  d.params = {makeLutSizeParam(true)};
  return registry.registerNode(d, runtime::makeNodeFactory<LutChainNode>(d));
}

}  // namespace velto::nodes::detail

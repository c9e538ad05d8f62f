// velto.transform.flip: the image mirrored horizontally, vertically or both,
// every channel moved unchanged, so flipping twice gives the input back.
#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Source indices of a side of `size`, reversed when mirrored.
std::vector<int> sideTable(int size, bool mirrored) {
  std::vector<int> table(static_cast<std::size_t>(size));
  std::iota(table.begin(), table.end(), 0);
  if (mirrored) std::reverse(table.begin(), table.end());
  return table;
}

class FlipNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long direction = std::get<long long>(ctx.param("direction"));
    const bool columns = direction == 0 || direction == 2;
    const bool rows = direction == 1 || direction == 2;
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    // copyByIndexTables writes every sample inside the image: no zero fill first.
    std::optional<core::ImageBuffer> out = makeTransformOutput(ctx, descriptor(), *src, src->desc.width,
                                                               src->desc.height, 0, core::TileFill::ForOverwrite);
    if (!out) return;
    copyByIndexTables(ctx, *src, *out, sideTable(src->desc.width, columns), sideTable(src->desc.height, rows));
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerFlipNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.flip", "Spiegeln",
      "Spiegelt das Bild pixelgenau ohne Interpolation, horizontal, vertikal oder beides gleichzeitig. Alpha wird "
      "wie jeder andere Kanal mitgespiegelt. Zweimal angewendet (gleiche Richtung) ergibt wieder das Original.");
  d.params = {enumParamSpec("direction", "Richtung", {"Horizontal", "Vertikal", "Beide"})};
  return registry.registerNode(d, runtime::makeNodeFactory<FlipNode>(d));
}

}  // namespace velto::nodes::detail

// velto.filter.invert: the negative of an image, 1 − v per colour sample; the
// alpha of a four-channel image passes through.
#include <optional>
#include <utility>

#include "nodes/basic/pixel_math.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// A stateless point operation without parameters; loading the input and creating the output are
// left to mapInputSamples.
class InvertNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // The lambda gets one float and cannot tell which channel it belongs to, so keeping alpha out
    // of the inversion has to happen in mapInputSamples. A sample of 0.25 becomes 0.75.
    mapInputSamples(ctx, descriptor(), [](float v) { return invertSample(v); });
  }

  // Each sample depends on its own input value only, so no neighbouring pixels are required.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerInvertNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.invert";
  d.displayName = "Umkehren";
  d.category = "Filter";
  d.description =
      "Kehrt die Farb- und Helligkeitswerte des Bildes um (Negativ). Ein klassischer Effekt, der auch zur "
      "Fehlersuche nützlich ist, etwa um subtile Bildunterschiede sichtbar zu machen.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<InvertNode>(d));
}

}  // namespace velto::nodes::detail

// velto.channel.merge: one four-channel image from the first channel of up to
// four images r, g, b and an optional a. The size is that of "r"; "g", "b"
// and "a" of another size are read where they reach, 0 (alpha 1) elsewhere.
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "nodes/basic/channel_planes.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Position of the optional "a" input in the descriptor's list, which also indexes the shapes
// gathered in evaluateGpu.
constexpr int kAlphaInput = 3;

class MergeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // Fallbacks follow the input order, so a missing alpha reads as 1, and the combine step is the
    // identity because the inputs already stand in output channel order.
    mergePlanes<4>(ctx, descriptor(), {0.0f, 0.0f, 0.0f, 1.0f},
                   [](const std::array<float, 4>& v) { return v; });
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    std::optional<ImageShape> shapes[4];
    for (int i = 0; i < 4; ++i) shapes[i] = usableImageShape(ctx.input(i));
    // Differing sizes return false here, while evaluate handles them through readMergeRow. The
    // pass for i = 0 tests shapes[0] before anything dereferences it.
    for (int i = 0; i < 3; ++i) {
      if (!shapes[i] || !shapes[i]->sameSize(*shapes[0])) return false;
    }
    const bool alpha = shapes[kAlphaInput].has_value();
    if (alpha && !shapes[kAlphaInput]->sameSize(*shapes[0])) return false;
    // Keeps the integer's bits rather than its value: 1 travels as the bit pattern 0x00000001, not
    // as 1.0f, so the kernel has to read these words back as integers.
    const auto word = [](std::int32_t v) { return std::bit_cast<float>(v); };
    const std::vector<float> uniforms = {word(shapes[0]->channels), word(shapes[1]->channels),
                                         word(shapes[2]->channels), word(alpha ? shapes[3]->channels : 1),
                                         word(alpha ? 1 : 0)};
    // An absent or unusable alpha keeps its slot as 0xFFFFFFFF, so the count stays 3; the last
    // uniform is then 0.
    const std::uint32_t extras[] = {1, 2, alpha ? 3u : static_cast<std::uint32_t>(-1)};
    return runGpuNodeKernel(ctx, descriptor(), "velto.channel.merge", uniforms, extras, 3, nullptr, 0, {}, 4);
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerMergeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.channel.merge";
  d.displayName = "Kanäle vereinen";
  d.category = "Channel";
  d.description =
      "Setzt ein Bild aus vier einzelnen Kanalbildern (R, G, B, optional A) zusammen. Das Gegenstück zu Split "
      "Channels, mit dem man getrennt bearbeitete Kanäle wieder zu einem Bild vereint.";
  d.version = {0, 1, 0};
  // The order is fixed: evaluate and evaluateGpu address these inputs by position.
  d.inputs = {{"r", types.image.id, false},
              {"g", types.image.id, false},
              {"b", types.image.id, false},
              {"a", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  return registry.registerNode(d, runtime::makeNodeFactory<MergeNode>(d));
}

}  // namespace velto::nodes::detail

// velto.channel.premultiply: the colour of an RGBA image multiplied by its
// alpha, or divided by it again; alpha itself and images of fewer than four
// channels pass unchanged.
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/mask/channel_math.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Converts colour between straight and premultiplied form, on the CPU row by row within tiles or
// on the GPU through a kernel. Both routes read the same two parameters and forward an input of
// fewer than four channels before doing any work. The CPU route allocates an image of the input's
// description, fills it tile by tile and publishes it last. The GPU route packs the parameters
// into a uniform block and reports success or failure through its return value.
class PremultiplyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    if (src->desc.channels < 4) {
      // The input value itself is passed on, so no image is allocated for this case.
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const long long mode = std::get<long long>(ctx.param("mode"));
    const auto alphaFloor = static_cast<float>(std::get<double>(ctx.param("alphaFloor")));
    std::optional<core::ImageBuffer> out = makeImageLike(ctx, descriptor(), src->desc, src);
    if (!out) return;
    // The callback only reads the captured values and writes to the tile it was given, so tiles do
    // not depend on each other's order.
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      // Input and output tiles share an index because the output was made from the input's own
      // description.
      const float* in = src->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const float* from = in + tileOffset(0, y, 4);
        float* to = tile.out + tileOffset(0, y, 4);
        // Mode 0 multiplies and every other value divides; the alpha floor matters only for the
        // division.
        if (mode == 0) {
          premultiplyRow(from, to, static_cast<std::size_t>(tile.columns));
        } else {
          unpremultiplyRow(from, to, static_cast<std::size_t>(tile.columns), alphaFloor);
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const std::optional<ImageShape> shape = usableImageShape(ctx.input(0));
    if (!shape) return false;
    if (shape->channels < 4) return forwardGpuInput(ctx, 0);
    const auto mode = static_cast<std::int32_t>(std::get<long long>(ctx.param("mode")));
    const auto alphaFloor = static_cast<float>(std::get<double>(ctx.param("alphaFloor")));
    // The mode travels as an integer bit pattern inside a float list: 1 is stored as about
    // 1.4e-45, not as 1.0, so the kernel has to read that slot as an integer. Narrowing to 32 bits
    // comes first because bit_cast needs equal sizes. The slot order is part of the agreement with
    // the kernel.
    const std::vector<float> uniforms{std::bit_cast<float>(mode), alphaFloor};
    return runGpuNodeKernel(ctx, descriptor(), "velto.channel.premultiply", uniforms);
  }

  // An output row is computed from the input row at the same place, so no surrounding pixels are
  // needed.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerPremultiplyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.channel.premultiply";
  d.displayName = "Alpha vormultiplizieren";
  d.category = "Channel";
  d.description =
      "Multipliziert RGB mit Alpha oder rechnet es wieder zurück, für saubere Kanten beim Weichzeichnen und "
      "Freistellen mit Transparenz. Alpha selbst bleibt unverändert.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The label order carries the meaning of the mode on both routes; swapping the two would
  // exchange multiplying and dividing.
  d.params = {
      {.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Vormultiplizieren", "Zurückrechnen"}},
      {.key = "alphaFloor", .label = "Alpha-Untergrenze", .kind = runtime::ParamKind::Float, .defaultValue = 0.0001,
       .min = 0.0, .max = 0.1, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<PremultiplyNode>(d));
}

}  // namespace velto::nodes::detail

// velto.filter.sharpen: unsharp masking. The image minus its Gaussian blur is
// added back, weighted by the amount and by a soft threshold that leaves small
// differences (noise, fine texture) alone. Alpha of a four-channel image
// passes through; nothing is clamped.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/gaussian_blur.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/gaussian_kernel.h"
#include "nodes/filter/soft_threshold.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Builds a sharpened copy of an image and registers the node that does it. evaluate turns the
// radius into a blur support, blurs the whole source once, then combines source and blurred
// samples at equal tile positions into a new image that becomes output 0. margin works from the
// same radius key, and registerSharpenNode declares the parameters evaluate reads.
constexpr std::string_view kRadius = "radius";
constexpr std::string_view kAmount = "amount";
constexpr std::string_view kThreshold = "threshold";

class SharpenNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double radius = std::get<double>(ctx.param(kRadius));
    const double amount = std::get<double>(ctx.param(kAmount));
    const double threshold = std::get<double>(ctx.param(kThreshold));
    // The render scale enters here. Sigma and sample radius belong together: the kernel and the
    // blur below must both get this support.radius.
    const GaussianSupport support = gaussianSupport(radius, ctx.renderScale());
    // Also catches NaN amounts: nothing to add.
    if (!(amount > 0.0) || support.radius <= 0) {
      // Forwards the input value before requireImageInput has looked at it; no blur is computed
      // and no output image is made.
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::ImageBuffer blurred =
        applyGaussianBlur(ctx, *src, sampledGaussianKernel(support.sigma, support.radius), support.radius);
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;

    const int channels = src->desc.channels;
    const bool alpha = channels == 4;
    const float t = static_cast<float>(threshold);
    const float a = static_cast<float>(amount);
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      // One tile index and one offset serve source, blur and output, so the three must share a
      // tile layout.
      const float* s = src->tiles[tile.index]->data;
      const float* b = blurred.tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        const std::size_t row = tileOffset(0, y, channels);
        for (int x = 0; x < tile.columns; ++x) {
          for (int c = 0; c < channels; ++c) {
            const std::size_t k = row + static_cast<std::size_t>(x * channels + c);
            // Only a fourth channel counts as alpha; images with fewer channels have each of them
            // sharpened.
            if (alpha && c == 3) {
              tile.out[k] = s[k];
              continue;
            }
            const float d = s[k] - b[k];
            // The weight depends on the size of d and the direction on its sign, so bright sides
            // of an edge rise and dark sides fall. With s = 0.7, b = 0.5, threshold 0.2 and amount
            // 1, d = 0.2 lies midway in the zone 0.1 to 0.3, the weight is 0.5 and the result 0.8.
            tile.out[k] = std::fma(sharpenWeight(std::fabs(d), t) * a, d, s[k]);
          }
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // Only the blur reads neighbouring samples, so amount and threshold play no part here.
  std::optional<int> margin(const runtime::ParamView& view) const override { return gaussianMargin(view, kRadius); }
};

}  // namespace

bool registerSharpenNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.sharpen";
  d.displayName = "Schärfen";
  d.category = "Filter";
  d.description =
      "Schärft per Unsharp Mask: Das Bild minus eine weichgezeichnete Version wird gewichtet zurückaddiert. Ein "
      "„Schwellenwert“ nimmt feine Kontraste wie Rauschen von der Schärfung aus.";
  d.version = {0, 2, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // evaluate reads these with std::get<double>, so their values must stay doubles.
  d.params = {
      {.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float, .defaultValue = 2.0,
       .min = 0.0, .max = 100.0, .uiHint = "slider"},
      {.key = std::string(kAmount), .label = "Stärke", .kind = runtime::ParamKind::Float, .defaultValue = 1.0,
       .min = 0.0, .max = 5.0, .uiHint = "slider"},
      {.key = std::string(kThreshold), .label = "Schwellenwert", .kind = runtime::ParamKind::Float,
       .defaultValue = 0.0, .min = 0.0, .max = 1.0, .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SharpenNode>(d));
}

}  // namespace velto::nodes::detail

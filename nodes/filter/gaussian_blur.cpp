// velto.filter.gaussianblur: a separable blur with the sampled Gaussian of
// σ = radius × scale / 2 over 2⌈3σ⌉ + 1 taps, alpha blurred like any channel,
// edge samples repeated beyond the borders.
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
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kRadius = "radius";

class GaussianBlurNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // The radius is scaled with the render scale, so a preview blurs by the same share of the
    // image: radius 5 gives σ = 2.5 and 17 taps at scale 1, and σ = 1.25 and 9 taps at scale 0.5.
    const GaussianSupport support = gaussianSupport(std::get<double>(ctx.param(kRadius)), ctx.renderScale());
    // This comes before the image check, so at radius 0 the input value is handed on as it is,
    // without being examined or copied into a new buffer here.
    if (support.radius <= 0) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // The kernel is built once per evaluation and has 2 × support.radius + 1 weights; the same
    // radius has to go to the blur with it.
    const std::vector<float> kernel = sampledGaussianKernel(support.sigma, support.radius);
    setImageOutput(ctx, descriptor(), 0, applyGaussianBlur(ctx, *src, kernel, support.radius));
  }

  // Derives its reach by the same formula as the support radius in evaluate(), 8 pixels for radius
  // 5 at scale 1.
  std::optional<int> margin(const runtime::ParamView& view) const override { return gaussianMargin(view, kRadius); }
};

}  // namespace

bool registerGaussianBlurNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.gaussianblur";
  d.displayName = "Gaußscher Weichzeichner";
  d.category = "Filter";
  d.description =
      "Weichzeichnet das Bild mit einem Gauß-Kernel, dessen Gewichtung zur Mitte hin ansteigt. Erzeugt eine "
      "natürlichere, weichere Unschärfe als Box Blur, etwa für Tiefenschärfe- oder Glow-Effekte.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {{.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Float,
               .defaultValue = 5.0, .min = 0.0, .max = 500.0, .uiHint = "slider", .unit = "px"}};
  return registry.registerNode(d, runtime::makeNodeFactory<GaussianBlurNode>(d));
}

}  // namespace velto::nodes::detail

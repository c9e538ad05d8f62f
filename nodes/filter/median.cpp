// velto.filter.median: every channel, alpha included, replaced by the median
// of its square window; the work is the shared applyMedianFilter.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "nodes/filter/median_filter.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kRadius = "radius";

class MedianNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // The radius is given for full size and follows the render scale: 4 at scale 0.5 filters with
    // radius 2.
    const int r = windowRadius(std::get<long long>(ctx.param(kRadius)), ctx.renderScale());
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    // Without an input image the evaluation ends here and sets no output.
    if (!src) return;
    // The channel count 0 stands for all channels, so alpha is filtered with the rest.
    setImageOutput(ctx, descriptor(), 0, applyMedianFilter(ctx, *src, r, 0));
  }

  // The margin has to match the distance evaluate reads around a pixel, so both derive it through
  // windowRadius. Radius 3 at scale 0.5 gives 1.5, rounded to 2 in both places; rounding
  // differently here would report a margin that differs from the window.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    return windowRadius(viewInt(view, kRadius), view.scale);
  }
};

}  // namespace

bool registerMedianNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.median";
  d.displayName = "Median";
  d.category = "Filter";
  d.description =
      "Ersetzt jeden Pixel durch den Median seines quadratischen Fensters, je Kanal getrennt, entfernt "
      "Impulsrauschen (Salt-and-Pepper) und einzelne Ausreißer, ohne Kanten wie ein Weichzeichner zu verwischen.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The upper bound is the same constant windowRadius clamps to, so the two limits cannot drift
  // apart.
  d.params = {{.key = std::string(kRadius), .label = "Radius", .kind = runtime::ParamKind::Int,
               .defaultValue = 2LL, .min = 1LL, .max = kMaxWindowRadius, .uiHint = "spinbox"}};
  return registry.registerNode(d, runtime::makeNodeFactory<MedianNode>(d));
}

}  // namespace velto::nodes::detail

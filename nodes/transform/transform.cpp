// velto.transform.transform: move, scale, rotate and mirror about a pivot in
// one inverse mapping, so the image is interpolated once however many of them
// are combined. The output keeps the input's size.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The node combines its settings into a single function that leads from an output pixel back to a
// source point, and Warp applies it over an output of the input's size. Settings that change
// nothing skip all of this and hand the input on. Otherwise pivot, move, inverse scales and mirror
// signs are worked out once before the run, and the mapping captures them by value. The finished
// image is then moved to output 0.
constexpr double kPi = 3.14159265358979323846;

// 1 / max(|factor|, 1e-6); a NaN factor counts as the smallest.
double inverseScale(double factor) {
  // The sign is dropped, so a negative factor does not mirror; only the flip flags do. A factor of
  // 0 gives 1e6 instead of a division by zero.
  const double e = std::fabs(factor);
  return 1.0 / (e >= 1e-6 ? e : 1e-6);
}

class TransformNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    // Keys and types must match the specs in registerTransformNode, since std::get throws when the
    // variant holds another type.
    const double pivotX = std::get<double>(ctx.param("pivotX"));
    const double pivotY = std::get<double>(ctx.param("pivotY"));
    const double moveX = std::get<double>(ctx.param("moveX"));
    const double moveY = std::get<double>(ctx.param("moveY"));
    const double scale = std::get<double>(ctx.param("scale"));
    const double scaleX = std::get<double>(ctx.param("scaleX"));
    const double scaleY = std::get<double>(ctx.param("scaleY"));
    const double rotation = std::get<double>(ctx.param("rotation"));
    const bool flipH = std::get<bool>(ctx.param("flipH"));
    const bool flipV = std::get<bool>(ctx.param("flipV"));
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));
    // The factors are tested one by one, not as products: scale 2 with scaleX and scaleY 0.5
    // cancels out but is still resampled. The pivot is left out because it has no effect when
    // nothing else is set.
    if (moveX == 0.0 && moveY == 0.0 && scale == 1.0 && scaleX == 1.0 && scaleY == 1.0 &&
        std::fabs(rotation) < 1e-6 && !flipH && !flipV) {
      passInputThrough(ctx);
      return;
    }
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    std::optional<Warp> warp = prepareWarp(ctx, descriptor(), *src, w, h);
    if (!warp) return;

    const double s = static_cast<double>(ctx.renderScale());
    const double theta = rotation * kPi / 180.0;
    const double cosT = std::cos(theta);
    const double sinT = std::sin(theta);
    // The pivot is a fraction of the actual size and needs no render scale, unlike the move below:
    // a moveX of 100 at render scale 0.5 shifts by 50 pixels.
    const double px = pivotX * w;
    const double py = pivotY * h;
    const double mx = moveX * s;
    const double my = moveY * s;
    // Each factor is registered with the range 0.01 to 10, so products within it run from 0.0001
    // to 100 and stay above the 1e-6 floor.
    const double isx = inverseScale(scaleX * scale);
    const double isy = inverseScale(scaleY * scale);
    const double mirrorX = flipH ? -1.0 : 1.0;
    const double mirrorY = flipV ? -1.0 : 1.0;
    // The steps are undone in reverse: move, rotation, then scale and mirror. Seen forwards, the
    // image is scaled and mirrored along its own axes before it is turned, so swapping the steps
    // changes the result when scaleX and scaleY differ. With width 400, pivot 0.5 and scale 2
    // alone, x = 300 gives dx = 100.5 and sx = 200 + 50.25 - 0.5 = 249.75; with flipH alone, x = 0
    // reads 399.
    warp->run(ctx, interpolation, [=](int x, int y, double& sx, double& sy) {
      const double dx = ((x + 0.5) - mx) - px;
      const double dy = ((y + 0.5) - my) - py;
      const double rx = std::fma(dx, cosT, -dy * sinT);
      const double ry = std::fma(dx, sinT, dy * cosT);
      sx = px + mirrorX * (isx * rx) - 0.5;
      sy = py + (ry * isy) * mirrorY - 0.5;
      return true;
    });
    setImageOutput(ctx, descriptor(), 0, std::move(warp->out));
  }
};

}  // namespace

bool registerTransformNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.transform", "Transformieren",
      "Verschiebt, skaliert, dreht und spiegelt in einem einzigen Schritt, sodass nur einmal interpoliert wird. Der "
      "Drehpunkt liegt relativ zur Bildgröße.");
  d.params = {floatParamSpec("pivotX", "Drehpunkt X", 0.5, 0.0, 1.0, "slider"),
              floatParamSpec("pivotY", "Drehpunkt Y", 0.5, 0.0, 1.0, "slider"),
              floatParamSpec("moveX", "Verschiebung X", 0.0, std::nullopt, std::nullopt, ""),
              floatParamSpec("moveY", "Verschiebung Y", 0.0, std::nullopt, std::nullopt, ""),
              floatParamSpec("scale", "Skalierung", 1.0, 0.01, 10.0, "slider"),
              floatParamSpec("scaleX", "Skalierung X", 1.0, 0.01, 10.0, "slider"),
              floatParamSpec("scaleY", "Skalierung Y", 1.0, 0.01, 10.0, "slider"),
              floatParamSpec("rotation", "Rotation", 0.0, -180.0, 180.0, "angle"),
              {.key = "flipH", .label = "Horizontal spiegeln", .kind = runtime::ParamKind::Bool, .defaultValue = false},
              {.key = "flipV", .label = "Vertikal spiegeln", .kind = runtime::ParamKind::Bool, .defaultValue = false},
              interpolationParam()};
  for (runtime::ParamSpec& p : outsideRuleParams()) d.params.push_back(std::move(p));
  return registry.registerNode(d, runtime::makeNodeFactory<TransformNode>(d));
}

}  // namespace velto::nodes::detail

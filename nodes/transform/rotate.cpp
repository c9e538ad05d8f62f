// velto.transform.rotate: the image turned by a free angle about its centre
// and resampled once; the canvas keeps its size, grows to hold the turned
// image or shrinks to the largest upright rectangle inside it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Turning is done backwards: the node supplies a mapping from an output pixel to the source point
// it reads, and Warp runs that mapping over the output. The angle becomes radians, rotatedCanvas
// derives the output size from it, prepareWarp sets up the output, and run fills it before it is
// moved to output 0. The order of the canvas labels at registration must stay in step with the
// numbers rotatedCanvas tests.
constexpr double kPi = 3.14159265358979323846;

struct CanvasSize {
  std::int64_t width = 1;
  std::int64_t height = 1;
};

// The output size of a w × h image turned by θ under the canvas rule.
CanvasSize rotatedCanvas(long long canvas, double theta, int w, int h) {
  if (canvas == 1) {
    // Absolute values make the box independent of the quadrant: 400 × 200 becomes 200 × 400 at 90°
    // and at -90°.
    const double s = std::fabs(std::sin(theta));
    const double c = std::fabs(std::cos(theta));
    return {std::max<std::int64_t>(1, roundHalfAway(w * c + h * s)),
            std::max<std::int64_t>(1, roundHalfAway(w * s + h * c))};
  }
  if (canvas == 2) {
    // Folds the angle into 0 to π/2, where sine and cosine are not negative; 150° and -30° both
    // count as 30°.
    double a = std::fabs(std::fmod(theta, kPi));
    if (a > kPi / 2) a = kPi - a;
    const double s = std::sin(a);
    const double c = std::cos(a);
    const double L = std::max(w, h);
    const double S = std::min(w, h);
    double W;
    double H;
    // Here the short side alone limits the rectangle: for 400 × 200 at 30°, 2·s·c·L is about 346,
    // at least 200, which gives 200 × 115. The second test keeps angles near 45° out of the other
    // branch, where d would approach 0.
    if (2.0 * s * c * L >= S || std::fabs(s - c) < 1e-10) {
      const double half = S / 2.0;
      W = w >= h ? half / s : half / c;
      H = w >= h ? half / c : half / s;
    } else {
      // All four sides limit the rectangle: 400 × 200 at 10° gives about 382.2 × 135.7, floored to
      // 382 × 135.
      const double d = c * c - s * s;
      W = (w * c - h * s) / d;
      H = (h * c - w * s) / d;
    }
    // Whole pixels, never beyond the box of the turned image.
    const auto side = [bound = static_cast<double>(w) + h](double v) {
      // NaN is replaced first, because clamp lets it through and converting it to an integer is
      // undefined.
      return static_cast<std::int64_t>(std::floor(std::isnan(v) ? 1.0 : std::clamp(v, 1.0, bound)));
    };
    return {side(W), side(H)};
  }
  return {w, h};
}

class RotateNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double angle = std::get<double>(ctx.param("angle"));
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));
    const long long canvas = std::get<long long>(ctx.param("canvas"));
    // Not `< 1e-6` alone: a NaN angle turns nothing either.
    if (!(std::fabs(angle) >= 1e-6) || !std::isfinite(angle)) {
      passInputThrough(ctx);
      return;
    }
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    const double theta = angle * kPi / 180.0;
    const CanvasSize size = rotatedCanvas(canvas, theta, w, h);
    std::optional<Warp> warp = prepareWarp(ctx, descriptor(), *src, size.width, size.height);
    if (!warp) return;
    const double cosT = std::cos(theta);
    const double sinT = std::sin(theta);
    const double srcCx = w / 2.0;
    const double srcCy = h / 2.0;
    const double outCx = warp->out.desc.width / 2.0;
    const double outCy = warp->out.desc.height / 2.0;
    // Offsets are measured between pixel centres, hence the 0.5 added and taken off again. With
    // 400 × 200 at 90° on the fitted 200 × 400 canvas, output (0, 0) has offsets (-99.5, -199.5)
    // and reads source (399, 0).
    warp->run(ctx, interpolation, [=](int x, int y, double& sx, double& sy) {
      const double dx = (x + 0.5) - outCx;
      const double dy = (y + 0.5) - outCy;
      sx = srcCx + std::fma(dx, cosT, -dy * sinT) - 0.5;
      sy = srcCy + std::fma(dx, sinT, dy * cosT) - 0.5;
      return true;
    });
    setImageOutput(ctx, descriptor(), 0, std::move(warp->out));
  }
};

}  // namespace

bool registerRotateNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.rotate", "Drehen",
      "Dreht das Bild um einen freien Winkel um die Bildmitte. Die Arbeitsfläche kann bleiben, alles einpassen oder "
      "innen beschnitten werden, etwa zum Geradestellen eines Scans.");
  d.params = {floatParamSpec("angle", "Winkel", 0.0, -180.0, 180.0, "angle"), interpolationParam(),
              enumParamSpec("canvas", "Arbeitsfläche", {"Größe behalten", "Alles einpassen", "Innen zuschneiden"})};
  for (runtime::ParamSpec& p : outsideRuleParams()) d.params.push_back(std::move(p));
  return registry.registerNode(d, runtime::makeNodeFactory<RotateNode>(d));
}

}  // namespace velto::nodes::detail

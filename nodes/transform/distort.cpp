// velto.transform.distort: a radial distortion about a freely placed centre
// inside a disc: pinch or bulge, twirl or ripple, each fading to nothing at
// the rim, resampled once.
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

constexpr double kPi = 3.14159265358979323846;

enum DistortMode : long long { kPinch = 0, kTwirl = 1, kRipple = 2 };

// The derived values of one evaluation.
struct Distortion {
  long long mode = kPinch;
  double cx = 0, cy = 0;  // centre in pixels
  double R = 0, invR = 0;
  double e = 1;      // 2^strength, the pinch exponent
  double twirl = 0;  // turn at the centre
  double amp = 0;    // ripple amplitude at the centre
  double phase = 0;
  double frequency = 0;

  // The source offset of an output offset (dx, dy) from the centre at the
  // distance r = sqrt(dx² + dy²), inside the disc (1e-9 < r < R), for the
  // mode M (another value moves nothing).
  template <long long M>
  void apply(double& dx, double& dy, double r) const {
    const double t = r * invR;
    const double fade = (1.0 - t) * (1.0 - t);
    if constexpr (M == kPinch) {
      const double k = R * std::pow(t, e) / r;
      dx *= k;
      dy *= k;
    } else if constexpr (M == kTwirl) {
      const double theta = fade * twirl;
      const double s = std::sin(theta);
      const double c = std::cos(theta);
      const double x = dx * c + dy * s;
      dy = dy * c - dx * s;
      dx = x;
    } else if constexpr (M == kRipple) {
      const double k = (r - fade * amp * std::sin(phase + t * frequency * 2.0 * kPi)) / r;
      dx *= k;
      dy *= k;
    }
  }

  static constexpr int kGroup = 64;

  // The sampling positions of pixels (x0 + c, y), c below count: the
  // centre's offset moved inside the disc, the pixel's own position beyond.
  // The row's offset is found once and the mode chosen once per row; the
  // distances and the positions beyond the disc are found for a group of
  // pixels at a time in a loop the compiler vectorises (the same operations
  // on each pixel), the moves inside the disc pixel by pixel.
  template <long long M>
  void row(int x0, int y, int count, double* xs, double* ys) const {
    const double dy = (y + 0.5) - cy;
    const double dy2 = dy * dy;
    const double still = cy + dy - 0.5;
    double dxs[kGroup];
    double rs[kGroup];
    for (int first = 0; first < count; first += kGroup) {
      const int n = std::min(kGroup, count - first);
      double* gx = xs + first;
      double* gy = ys + first;
      for (int c = 0; c < n; ++c) {
        const double dx = (x0 + first + c + 0.5) - cx;
        dxs[c] = dx;
        rs[c] = std::sqrt(dx * dx + dy2);
        gx[c] = cx + dx - 0.5;
        gy[c] = still;
      }
      for (int c = 0; c < n; ++c) {
        if (!(rs[c] > 1e-9 && rs[c] < R)) continue;
        double dx = dxs[c];
        double my = dy;
        apply<M>(dx, my, rs[c]);
        gx[c] = cx + dx - 0.5;
        gy[c] = cy + my - 0.5;
      }
    }
  }

  // A RowMap for the warp writer: every pixel is sampled.
  void operator()(int x0, int y, int count, double* xs, double* ys, unsigned char* mapped) const {
    switch (mode) {
      case kPinch: row<kPinch>(x0, y, count, xs, ys); break;
      case kTwirl: row<kTwirl>(x0, y, count, xs, ys); break;
      case kRipple: row<kRipple>(x0, y, count, xs, ys); break;
      default: row<-1>(x0, y, count, xs, ys); break;
    }
    for (int c = 0; c < count; ++c) mapped[c] = 1;
  }
};

class DistortNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double strength = std::get<double>(ctx.param("strength"));
    const double radius = std::get<double>(ctx.param("radius"));
    const double R = radius * static_cast<double>(ctx.renderScale());
    if (strength == 0.0 || !(R > 0.0)) {
      passInputThrough(ctx);
      return;
    }
    Distortion d;
    d.mode = std::get<long long>(ctx.param("mode"));
    const double centerX = std::get<double>(ctx.param("centerX"));
    const double centerY = std::get<double>(ctx.param("centerY"));
    d.frequency = std::get<double>(ctx.param("frequency"));
    const double phase = std::get<double>(ctx.param("phase"));
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    std::optional<Warp> warp = prepareWarp(ctx, descriptor(), *src, src->desc.width, src->desc.height);
    if (!warp) return;
    d.cx = centerX * src->desc.width;
    d.cy = centerY * src->desc.height;
    d.R = R;
    d.invR = 1.0 / R;
    d.e = std::exp2(strength);
    d.twirl = (strength + strength) * kPi;
    d.amp = strength * R * 0.1;
    d.phase = phase * kPi / 180.0;
    warp->run(ctx, interpolation, d);
    setImageOutput(ctx, descriptor(), 0, std::move(warp->out));
  }
};

}  // namespace

bool registerDistortNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.distort", "Verzerren",
      "Radiale Verzerrung um ein frei wählbares Zentrum: Einbuchten/Wölben, Strudel oder Welle. Die Wirkung fällt "
      "innerhalb von „Radius“ zum Rand hin auf null ab.");
  d.params = {enumParamSpec("mode", "Modus", {"Einbuchten/Wölben", "Strudel", "Welle"}),
              floatParamSpec("centerX", "Zentrum X", 0.5, 0.0, 1.0, "slider"),
              floatParamSpec("centerY", "Zentrum Y", 0.5, 0.0, 1.0, "slider"),
              floatParamSpec("radius", "Radius", 200.0, 0.0, 2000.0, "slider"),
              floatParamSpec("strength", "Stärke", 0.0, -1.0, 1.0, "slider"),
              floatParamSpec("frequency", "Frequenz", 6.0, 0.1, 50.0, "slider"),
              floatParamSpec("phase", "Phase", 0.0, -180.0, 180.0, "angle"),
              interpolationParam()};
  for (runtime::ParamSpec& p : outsideRuleParams()) d.params.push_back(std::move(p));
  return registry.registerNode(d, runtime::makeNodeFactory<DistortNode>(d));
}

}  // namespace velto::nodes::detail

// velto.transform.droste: the ring between an inner and an outer radius
// repeated inwards and outwards, as nested rings or one continuous spiral,
// worked out in log-polar coordinates; resampled once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The derived values of one evaluation.
struct Droste {
  bool rings = false;
  double cx = 0, cy = 0;
  double cosRot = 1, sinRot = 0;
  double zoom = 1;
  double lo = 1;  // inner radius in pixels
  double L = 1;   // ln(outer / inner): the width of the ring in log-polar space
  double levels = 4;
  double strands = 1;
  double cosA = 1, sinA = 0;  // spiral slant
  double twist = 0;
  bool mapEverything = false;  // "Kante wiederholen": no level limit

  // A RowMap for the warp writer, pixels beyond the kept levels not mapped.
  // The row's share of the rotated offset (dy · sinRot and dy · cosRot) is
  // found once and the mode chosen once; the arithmetic between the library
  // functions runs over a group of pixels at a time in loops the compiler
  // vectorises (the same operations on each pixel), the functions in
  // between pixel by pixel.
  void operator()(int x0, int y, int count, double* xs, double* ys, unsigned char* mapped) const {
    const double dy = (y + 0.5) - cy;
    const double dys = dy * sinRot;
    const double dyc = dy * cosRot;
    for (int first = 0; first < count; first += kGroup) {
      const int n = std::min(kGroup, count - first);
      if (rings) {
        group<true>(x0 + first, n, dys, dyc, xs + first, ys + first, mapped + first);
      } else {
        group<false>(x0 + first, n, dys, dyc, xs + first, ys + first, mapped + first);
      }
    }
  }

  static constexpr int kGroup = 64;

  // The source positions of pixels x0 … x0 + n − 1 (n at most kGroup) of a
  // row whose offset dy from the centre gives dys = dy · sinRot and
  // dyc = dy · cosRot, in the mode Rings; pixels beyond the kept levels get
  // mapped 0 and the position (0, 0).
  template <bool Rings>
  void group(int x0, int n, double dys, double dyc, double* xs, double* ys, unsigned char* mapped) const {
    double u[kGroup];
    double v[kGroup];
    double ratio[kGroup];  // q / lo
    for (int c = 0; c < n; ++c) {
      const double dx = (x0 + c + 0.5) - cx;
      u[c] = dx * cosRot + dys;
      v[c] = dyc - dx * sinRot;
      const double q = std::max(std::sqrt(u[c] * u[c] + v[c] * v[c]) / zoom, 1e-9);
      ratio[c] = q / lo;
    }
    double rho[kGroup];
    for (int c = 0; c < n; ++c) rho[c] = std::log(ratio[c]);
    double k[kGroup];
    for (int c = 0; c < n; ++c) k[c] = std::floor(rho[c] / L);
    // NaN (a centre that is not a number) lies beyond every level; a finite
    // k is one whose magnitude is at most the largest double.
    for (int c = 0; c < n; ++c) {
      mapped[c] = static_cast<unsigned char>((k[c] > -levels) & (k[c] < levels)) |
                  static_cast<unsigned char>(mapEverything & (std::fabs(k[c]) <= std::numeric_limits<double>::max()));
    }
    for (int c = 0; c < n; ++c) {
      if (!mapped[c]) {
        // Not sampled, but read along with its neighbours: a defined position.
        xs[c] = 0.0;
        ys[c] = 0.0;
        continue;
      }
      const double theta = std::atan2(v[c], u[c]);
      double rhoSource;
      double thetaSource;
      if constexpr (Rings) {
        rhoSource = rho[c] - k[c] * L;
        thetaSource = theta;
      } else {
        const double a = rho[c] * cosA - strands * theta * sinA;
        const double b = rho[c] * sinA + strands * theta * cosA;
        rhoSource = a - std::floor(a / L) * L;
        thetaSource = b / strands;
      }
      thetaSource += twist;
      const double r = lo * std::exp(rhoSource);
      xs[c] = cx + r * std::cos(thetaSource) - 0.5;
      ys[c] = cy + r * std::sin(thetaSource) - 0.5;
    }
  }
};

class DrosteNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double centerX = std::get<double>(ctx.param("centerX"));
    const double centerY = std::get<double>(ctx.param("centerY"));
    const double innerRadius = std::get<double>(ctx.param("innerRadius"));
    const double outerRadius = std::get<double>(ctx.param("outerRadius"));
    const long long periodicity = std::max(std::get<long long>(ctx.param("periodicity")), 1LL);
    const long long strands = std::max(std::get<long long>(ctx.param("strands")), 1LL);
    const double twist = std::get<double>(ctx.param("twist"));
    const double zoom = std::get<double>(ctx.param("zoom"));
    const double rotation = std::get<double>(ctx.param("rotation"));
    const long long mode = std::get<long long>(ctx.param("mode"));
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));
    const long long edge = std::get<long long>(ctx.param("edge"));
    const long long levels = std::clamp(std::get<long long>(ctx.param("levels")), 2LL, 8LL);

    Droste d;
    const double s = static_cast<double>(ctx.renderScale());
    const double a = innerRadius * s;
    const double b = outerRadius * s;
    double lo = std::max(std::min(a, b), 0.0);
    double hi = std::max(a, b);
    if (!(hi - lo >= 0.001)) hi = lo + 0.001;
    if (lo < 0.001) {
      lo = 0.001;
      hi = std::max(hi, 0.002);
    }
    d.rings = mode == 1;
    d.zoom = std::max(std::fabs(zoom), 1e-6);
    d.twist = twist * kPi / 180.0;
    const double rot = rotation * kPi / 180.0;
    d.cosRot = std::cos(rot);
    d.sinRot = std::sin(rot);
    d.lo = lo;
    d.L = std::log(hi / lo);
    const double alpha = std::atan(static_cast<double>(periodicity) * d.L / (2.0 * kPi));
    d.cosA = std::cos(alpha);
    d.sinA = std::sin(alpha);
    d.strands = static_cast<double>(strands);
    d.levels = static_cast<double>(levels);
    d.mapEverything = edge == kEdgeRepeat;

    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    std::optional<Warp> warp = prepareWarp(ctx, descriptor(), *src, src->desc.width, src->desc.height);
    if (!warp) return;
    d.cx = centerX * src->desc.width;
    d.cy = centerY * src->desc.height;
    warp->run(ctx, interpolation, d);
    setImageOutput(ctx, descriptor(), 0, std::move(warp->out));
  }
};

}  // namespace

bool registerDrosteNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.droste", "Droste-Effekt",
      "Der klassische Droste-Effekt („Bild im Bild“): der Ring zwischen „Innenradius“ und „Außenradius“ wiederholt "
      "sich unendlich, als Ringe oder als Spirale.");
  d.params = {floatParamSpec("centerX", "Zentrum X", 0.5, 0.0, 1.0, "slider"),
              floatParamSpec("centerY", "Zentrum Y", 0.5, 0.0, 1.0, "slider"),
              floatParamSpec("innerRadius", "Innenradius", 60.0, 0.0, 2000.0, "slider"),
              floatParamSpec("outerRadius", "Außenradius", 220.0, 0.0, 2000.0, "slider"),
              intParamSpec("periodicity", "Periodizität", 1, 1, 12),
              intParamSpec("strands", "Stränge", 1, 1, 12),
              floatParamSpec("twist", "Verdrehung", 0.0, -180.0, 180.0, "angle"),
              floatParamSpec("zoom", "Zoom", 1.0, 0.05, 20.0, "slider"),
              floatParamSpec("rotation", "Rotation", 0.0, -180.0, 180.0, "angle"),
              enumParamSpec("mode", "Modus", {"Spirale", "Ringe"}),
              interpolationParam()};
  for (runtime::ParamSpec& p : outsideRuleParams()) d.params.push_back(std::move(p));
  d.params.push_back(intParamSpec("levels", "Ebenen", 4, 2, 8));
  return registry.registerNode(d, runtime::makeNodeFactory<DrosteNode>(d));
}

}  // namespace velto::nodes::detail

// velto.transform.lensdistortion: radial lens distortion with two
// coefficients about a free centre, stretched by an anamorphic ratio;
// positive k1 pincushion, negative barrel. Each output pixel samples the input
// at its inverse-mapped position through the transform kit's warp writer.
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The radial model of one evaluation, all in double.
struct LensModel {
  double k1 = 0.0;
  double k2 = 0.0;
  double q = 1.0;  // anamorphic ratio, at least 1e-6
  double cx = 0.0;
  double cy = 0.0;
  double R = 0.0;  // half diagonal
  double invR = 0.0;

  // The source position (pixel centres at integers) of output pixel (x, y).
  void source(int x, int y, double& sx, double& sy) const {
    const double nx = (x + 0.5 - cx) * invR;
    const double ny = (y + 0.5 - cy) * invR / q;
    const double r2 = nx * nx + ny * ny;
    double f = 1.0 + k1 * r2 + k2 * r2 * r2;
    // The model folds over where f crosses 0: a source far outside but finite.
    if (std::fabs(f) <= 0.001) f = f < 0.0 ? -0.001 : 0.001;
    sx = cx + R * nx / f - 0.5;
    sy = cy + R * q * ny / f - 0.5;
  }
};

class LensDistortionNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    LensModel m;
    m.k1 = std::get<double>(ctx.param("distortion"));
    m.k2 = std::get<double>(ctx.param("distortion2"));
    const double ratio = std::get<double>(ctx.param("anamorphicRatio"));
    if (m.k1 == 0.0 && m.k2 == 0.0 && ratio == 1.0) {
      passInputThrough(ctx);
      return;
    }
    const double centerX = std::get<double>(ctx.param("centerX"));
    const double centerY = std::get<double>(ctx.param("centerY"));
    const long long interpolation = std::get<long long>(ctx.param("interpolation"));
    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    std::optional<Warp> warp = prepareWarp(ctx, descriptor(), *src, src->desc.width, src->desc.height);
    if (!warp) return;
    const double w = src->desc.width;
    const double h = src->desc.height;
    m.cx = centerX * w;
    m.cy = centerY * h;
    m.R = 0.5 * std::sqrt(w * w + h * h);
    m.invR = m.R > 0.0 ? 1.0 / m.R : 0.0;
    m.q = ratio > 1e-6 ? ratio : 1e-6;  // a ratio that is not a number too
    warp->run(ctx, interpolation, [&m](int x, int y, double& sx, double& sy) {
      m.source(x, y, sx, sy);
      return true;
    });
    setImageOutput(ctx, descriptor(), 0, std::move(warp->out));
  }
};

}  // namespace

bool registerLensDistortionNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.transform.lensdistortion", "Objektivverzeichnung",
      "Radiale Objektivverzeichnung (k1, k2) um einen wählbaren Mittelpunkt, dazu ein anamorphotisches Verhältnis. "
      "Positives k1 wirkt kissenförmig, negatives tonnenförmig.");
  d.params = {floatParamSpec("distortion", "Verzeichnung k1", 0.0, -1.0, 1.0, "slider"),
              floatParamSpec("distortion2", "Verzeichnung k2", 0.0, -0.5, 0.5, "slider"),
              floatParamSpec("anamorphicRatio", "Anamorphotisches Verhältnis", 1.0, 0.5, 2.0, "slider"),
              floatParamSpec("centerX", "Zentrum X", 0.5, 0.0, 1.0, "slider"),
              floatParamSpec("centerY", "Zentrum Y", 0.5, 0.0, 1.0, "slider"),
              interpolationParam()};
  for (runtime::ParamSpec& p : outsideRuleParams()) d.params.push_back(std::move(p));
  return registry.registerNode(d, runtime::makeNodeFactory<LensDistortionNode>(d));
}

}  // namespace velto::nodes::detail

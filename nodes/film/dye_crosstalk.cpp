// velto.color.dyecrosstalk: impure film dyes. The three channel densities are
// mixed through a matrix whose rows sum to 1, so grey stays grey; purity 1
// changes nothing, below 1 the dyes leak into each other, above 1 they are
// pulled apart.
#include <algorithm>
#include <cmath>
#include <variant>

#include "nodes/film/film_print.h"
#include "runtime/gpu_dispatch.h"

namespace velto::nodes::detail {

std::array<float, 9> dyeCrosstalkMatrix(double purity, double impurityC, double impurityM, double impurityY) {
  double k = 1.0 - purity;
  if (k < 0.0) {
    // Unmixing subtracts from each row's 1; past a point a row sum reaches 0
    // and the matrix divides by it. Keep every row sum at 0.05 or more.
    const double reach = std::max({0.3 * (impurityM + impurityY), impurityC + impurityY, 0.3 * impurityC + impurityM});
    if (reach > 0.0) k = std::max(k, -0.95 / reach);
  }
  const float kf = static_cast<float>(k);
  const float c = kf * static_cast<float>(impurityC);
  const float m = kf * static_cast<float>(impurityM);
  const float y = kf * static_cast<float>(impurityY);
  const float rowR = 1.0f + 0.3f * m + 0.3f * y;
  const float rowG = 1.0f + c + y;
  const float rowB = 1.0f + 0.3f * c + m;
  return {1.0f / rowR, 0.3f * m / rowR, 0.3f * y / rowR,  //
          c / rowG,    1.0f / rowG,     y / rowG,         //
          0.3f * c / rowB, m / rowB,    1.0f / rowB};
}

namespace {

class DyeCrosstalkNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const double purity = std::get<double>(ctx.param("purity"));
    if (purity == 1.0) return passInputThrough(ctx);
    const std::array<float, 9> m = matrixOf(ctx, purity);
    // 10^(Σ M log10 v) = 2^(Σ M log2 v): the rows mix logarithms, whatever their base.
    runRgbOp(ctx, descriptor(), [&m](const float* in, float* out) {
      const float mx = std::max(in[0], std::max(in[1], in[2]));
      if (mx <= 0.000001f) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        return;
      }
      const float l[3] = {std::log2(std::max(in[0], 0.000001f)), std::log2(std::max(in[1], 0.000001f)),
                          std::log2(std::max(in[2], 0.000001f))};
      for (int i = 0; i < 3; ++i) out[i] = std::exp2(m[3 * i] * l[0] + m[3 * i + 1] * l[1] + m[3 * i + 2] * l[2]);
    });
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (!filmPrintGpuReady(ctx)) return false;
    const double purity = std::get<double>(ctx.param("purity"));
    if (purity == 1.0) return forwardGpuInput(ctx, 0);
    return runGpuNodeKernel(ctx, descriptor(), "velto.color.dyecrosstalk", dyeCrosstalkGpuWords(matrixOf(ctx, purity)));
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }

 private:
  static std::array<float, 9> matrixOf(const runtime::EvalContext& ctx, double purity) {
    return dyeCrosstalkMatrix(purity, std::get<double>(ctx.param("impurityC")),
                              std::get<double>(ctx.param("impurityM")), std::get<double>(ctx.param("impurityY")));
  }
};

}  // namespace

bool registerDyeCrosstalkNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.color.dyecrosstalk", "Farbstoff-Übersprechen", "Color",
      "Unreine Filmfarbstoffe: Cyan, Magenta und Gelb absorbieren auch in den anderen Kanälen. Gerechnet in der "
      "Dichte, Grau bleibt Grau. Reinheit 1 ändert nichts, darunter mischen sich die Farben, darüber werden sie "
      "entmischt.");
  d.params = {
      filmPrintSlider("purity", "Reinheit", nullptr, {}, 1.0, 0.0, 2.0),
      filmPrintSlider("impurityC", "Unreinheit Cyan", nullptr, {}, 0.5, 0.0, 1.0),
      filmPrintSlider("impurityM", "Unreinheit Magenta", nullptr, {}, 0.5, 0.0, 1.0),
      filmPrintSlider("impurityY", "Unreinheit Gelb", nullptr, {}, 0.5, 0.0, 1.0),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DyeCrosstalkNode>(d));
}

}  // namespace velto::nodes::detail

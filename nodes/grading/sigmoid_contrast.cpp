// velto.adjust.sigmoidcontrast: an S-curve on sRGB-encoded values around a
// pivot in IRE, with separate steepness below (toe) and above (shoulder).
// Black, the pivot and white stay fixed; outside 0 to 1 the curve continues.
#include <cmath>
#include <optional>

#include "nodes/adjust/adjust_node.h"
#include "nodes/grading/encoded_rows.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// a^k with the sign of a.
inline float signedPow(float a, float k) { return a >= 0.0f ? std::pow(a, k) : -std::pow(-a, k); }

struct SigmoidCurve {
  float pivot, toe, shoulder;

  // t^k / (t^k + (1 - t)^k): 0 at the pivot, 1 at white or black.
  static float blend(float t, float k) {
    float const a = signedPow(1.0f - t, k);
    float const b = std::pow(t, k);
    float const sum = a + b;
    return sum == 0.0f ? 0.0f : b / sum;
  }

  float operator()(float v) const {
    if (v >= pivot) return pivot + (1.0f - pivot) * blend((v - pivot) / (1.0f - pivot), shoulder);
    return pivot - pivot * blend((pivot - v) / pivot, toe);
  }
};

struct SigmoidSettings {
  double pivot, contrastLow, contrastHigh;
  bool preserveSaturation;

  bool identity() const { return contrastLow == 1.0 && contrastHigh == 1.0; }
};

SigmoidSettings readSigmoid(runtime::EvalContext& ctx) {
  return {paramDouble(ctx, "pivot"), paramDouble(ctx, "contrastLow"), paramDouble(ctx, "contrastHigh"),
          std::get<bool>(ctx.param("preserveSaturation"))};
}

class SigmoidContrastNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    SigmoidSettings const s = readSigmoid(ctx);
    if (s.identity()) return passInputThrough(ctx);
    SigmoidCurve const curve{static_cast<float>(s.pivot / 100.0), static_cast<float>(s.contrastLow),
                             static_cast<float>(s.contrastHigh)};
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // The encoded rows are written whole, so the tiles need no zero fill.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    int const colours = colourChannelCount(src->desc.channels);
    if (!s.preserveSaturation || colours < 2) {
      // Each colour sample through the curve on its encoded value.
      mapEncodedRows(ctx, *src, *out, [curve](auto channels, float* row, int columns) {
        constexpr int N = decltype(channels)::value;
        for (int x = 0; x < columns; ++x) {
          for (int c = 0; c < (N < 3 ? N : 3); ++c) row[x * N + c] = curve(row[x * N + c]);
        }
      });
    } else {
      bool const hasBlue = colours >= 3;
      mapEncodedTriples(ctx, *src, *out, [curve, hasBlue](float& er, float& eg, float& eb) {
        if (!hasBlue) eb = eg;
        float const y = eg + 0.2126f * (er - eg) + 0.0722f * (eb - eg);
        if (y == 0.0f) {
          // The ratio would be undefined: channel by channel instead.
          er = curve(er);
          eg = curve(eg);
          eb = curve(eb);
          return;
        }
        float const ratio = curve(y) / y;
        er *= ratio;
        eg *= ratio;
        eb *= ratio;
      });
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    SigmoidSettings const s = readSigmoid(ctx);
    if (s.identity()) return forwardGpuInput(ctx, 0);
    if (s.contrastLow < 0.5 || s.contrastHigh < 0.5) return false;
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.sigmoidcontrast",
                            {static_cast<float>(s.pivot / 100.0), static_cast<float>(s.contrastLow),
                             static_cast<float>(s.contrastHigh), s.preserveSaturation ? 1.0f : 0.0f});
  }
};

}  // namespace

bool registerSigmoidContrastNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  return registerPointNode<SigmoidContrastNode>(
      registry, types,
      {"velto.adjust.sigmoidcontrast", "Sigmoid-Kontrast", "Adjust",
       "S-Kurven-Kontrast mit wählbarem IRE-Drehpunkt und getrennter Steilheit für Tiefen (Toe) und Lichter "
       "(Shoulder). Der Drehpunkt bleibt dabei exakt fix, keine harte Kappung.",
       {0, 1, 0}},
      {adjustSlider("pivot", "IRE-Drehpunkt", 50.0, 1.0, 99.0),
       adjustSlider("contrastLow", "Kontrast Tiefen", 1.0, 0.1, 10.0),
       adjustSlider("contrastHigh", "Kontrast Lichter", 1.0, 0.1, 10.0),
       runtime::ParamSpec{.key = "preserveSaturation", .label = "Sättigung erhalten",
                          .kind = runtime::ParamKind::Bool, .defaultValue = true}});
}

}  // namespace velto::nodes::detail

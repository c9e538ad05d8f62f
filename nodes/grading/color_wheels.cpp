// velto.adjust.colorwheels: lift, gamma, gain and offset on sign-preserving
// sRGB-encoded values, decoded again; alpha is never touched.
#include "nodes/grading/color_wheels.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <cmath>
#include <variant>

#include "core/color.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/power_curve.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

runtime::ParamSpec makeColorWheelParam(char const* key, char const* label) {
  return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Color,
                            .defaultValue = core::Color{0.0f, 0.0f, 0.0f, 1.0f}, .uiHint = "colorwheel",
                            .srgbColor = true};
}

runtime::ParamSpec makeWheelMasterParam(char const* key, char const* label) {
  return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = 0.0,
                            .min = -1.0, .max = 1.0, .uiHint = "slider"};
}

std::array<double, 3> readColorWheel(runtime::EvalContext const& ctx, char const* colorKey, char const* masterKey) {
  core::Color const colour = std::get<core::Color>(ctx.param(colorKey));
  double const master = std::get<double>(ctx.param(masterKey));
  return {static_cast<double>(colour.r) + master, static_cast<double>(colour.g) + master,
          static_cast<double>(colour.b) + master};
}

namespace {

struct WheelSettings {
  std::array<double, 3> lift, gamma, gain, offset;

  bool neutral() const {
    for (int c = 0; c < 3; ++c) {
      if (lift[c] != 0.0 || gamma[c] != 0.0 || gain[c] != 0.0 || offset[c] != 0.0) return false;
    }
    return true;
  }

  // 1 / (1 + gamma), the divisor kept at least 0.000001 away from 0.
  std::array<double, 3> exponents() const {
    std::array<double, 3> p{};
    for (int c = 0; c < 3; ++c) {
      double g = 1.0 + gamma[c];
      if (std::fabs(g) < 0.000001) g = std::copysign(0.000001, g);
      p[c] = 1.0 / g;
    }
    return p;
  }
};

WheelSettings readWheels(runtime::EvalContext const& ctx) {
  return {readColorWheel(ctx, "liftColor", "liftMaster"), readColorWheel(ctx, "gammaColor", "gammaMaster"),
          readColorWheel(ctx, "gainColor", "gainMaster"), readColorWheel(ctx, "offsetColor", "offsetMaster")};
}

// One encoded channel through lift (black towards L, white fixed), the
// sign-preserving power, gain and offset, still encoded.
inline float gradeEncoded(float e, double lift, double exponent, double gain, double offset) {
  double v = e + lift * (1.0 - e);
  if (exponent != 1.0) v = v >= 0.0 ? std::pow(v, exponent) : -std::pow(-v, exponent);
  v = offset + v * (1.0 + gain);
  return static_cast<float>(v);
}

// The same for one channel of a row of encoded pixels (Stride samples apart):
// the power of the non-negative values through PowerCurve's row form (bit for
// bit std::pow), the rest one at a time. The lift and the choice of the graded
// value run on several samples at once; the samples whose lifted value is
// negative or NaN are left for the one-sample form after them.
struct ChannelGrade {
  double lift, exponent, gain, offset;
  PowerCurve curve;

  ChannelGrade(double l, double p, double g, double o) : lift(l), exponent(p), gain(g), offset(o), curve(p, 1.0 + g, o) {}

  template <std::size_t Stride>
  void applyRow(float* samples, std::size_t columns) const {
    if (exponent == 1.0) {
      for (std::size_t x = 0; x < columns; ++x) {
        float& e = samples[x * Stride];
        e = gradeEncoded(e, lift, exponent, gain, offset);
      }
      return;
    }
    double lifted[core::kTileSize];
    float graded[core::kTileSize];
    for (std::size_t x0 = 0; x0 < columns; x0 += core::kTileSize) {
      const std::size_t n = std::min<std::size_t>(core::kTileSize, columns - x0);
      float* const at = samples + x0 * Stride;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = at[i * Stride] + lift * (1.0 - at[i * Stride]);
        lifted[i] = v >= 0.0 ? v : 0.0;
      }
      curve.applyRow(lifted, graded, n);
      // The samples left as they stood are marked in `lifted`, free again.
      std::size_t outside = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = at[i * Stride] + lift * (1.0 - at[i * Stride]);
        const bool inside = v >= 0.0;
        outside += inside ? 0 : 1;
        lifted[i] = inside ? 0.0 : 1.0;
        at[i * Stride] = inside ? graded[i] : at[i * Stride];
      }
      if (outside == 0) continue;
      for (std::size_t i = 0; i < n; ++i) {
        float& e = at[i * Stride];
        if (lifted[i] != 0.0) e = gradeEncoded(e, lift, exponent, gain, offset);
      }
    }
  }
};

class ColorWheelsNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    WheelSettings const s = readWheels(ctx);
    if (s.neutral()) return passInputThrough(ctx);
    std::array<double, 3> const p = s.exponents();
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // The encoded rows are written whole, so the tiles need no zero fill.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    const std::array<ChannelGrade, 3> grades = {ChannelGrade(s.lift[0], p[0], s.gain[0], s.offset[0]),
                                                ChannelGrade(s.lift[1], p[1], s.gain[1], s.offset[1]),
                                                ChannelGrade(s.lift[2], p[2], s.gain[2], s.offset[2])};
    mapEncodedRows(ctx, *src, *out, [&grades](auto channels, float* row, int columns) {
      constexpr int N = decltype(channels)::value;
      for (int c = 0; c < (N < 3 ? N : 3); ++c) {
        grades[static_cast<std::size_t>(c)].template applyRow<N>(row + c, static_cast<std::size_t>(columns));
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    WheelSettings const s = readWheels(ctx);
    if (s.neutral()) return forwardGpuInput(ctx, 0);
    std::array<double, 3> const p = s.exponents();
    std::vector<float> uniforms;
    for (auto const* group : {&s.lift, &p, &s.gain, &s.offset}) {
      for (double v : *group) uniforms.push_back(static_cast<float>(v));
      uniforms.push_back(0.0f);
    }
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.colorwheels", uniforms);
  }
};

}  // namespace

bool registerColorWheelsNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  return registerPointNode<ColorWheelsNode>(
      registry, types,
      {"velto.adjust.colorwheels", "Primärfarbräder", "Adjust",
       "Standardwerkzeug für Color Grading mit Lift, Gamma, Gain und Offset. Jede Gruppe hat einen Farbvektor und "
       "einen Luma-Regler. Bei neutralen Werten bleibt das Bild unverändert, Alpha bleibt unangetastet.",
       {0, 1, 2}},
      {makeColorWheelParam("liftColor", "Lift Farbe"), makeWheelMasterParam("liftMaster", "Lift Luma"),
       makeColorWheelParam("gammaColor", "Gamma Farbe"), makeWheelMasterParam("gammaMaster", "Gamma Luma"),
       makeColorWheelParam("gainColor", "Gain Farbe"), makeWheelMasterParam("gainMaster", "Gain Luma"),
       makeColorWheelParam("offsetColor", "Offset Farbe"), makeWheelMasterParam("offsetMaster", "Offset Luma")});
}

}  // namespace velto::nodes::detail

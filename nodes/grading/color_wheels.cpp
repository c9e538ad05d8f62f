// velto.adjust.colorwheels: lift, gamma, gain and offset on sign-preserving
// sRGB-encoded values, decoded again; alpha is never touched.
#include "nodes/grading/color_wheels.h"

#include <array>
#include <cmath>
#include <variant>

#include "core/color.h"
#include "core/color/srgb_transfer.h"
#include "nodes/adjust/adjust_node.h"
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
// sign-preserving power, gain and offset.
inline float gradeChannel(float x, double lift, double exponent, double gain, double offset) {
  float const e = encodeSrgbMirrored(x);
  double v = e + lift * (1.0 - e);
  if (exponent != 1.0) v = v >= 0.0 ? std::pow(v, exponent) : -std::pow(-v, exponent);
  v = offset + v * (1.0 + gain);
  return decodeSrgbMirrored(static_cast<float>(v));
}

class ColorWheelsNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    WheelSettings const s = readWheels(ctx);
    if (s.neutral()) return passInputThrough(ctx);
    std::array<double, 3> const p = s.exponents();
    adjustTriples(ctx, descriptor(), [&s, p](float& r, float& g, float& b) {
      r = gradeChannel(r, s.lift[0], p[0], s.gain[0], s.offset[0]);
      g = gradeChannel(g, s.lift[1], p[1], s.gain[1], s.offset[1]);
      b = gradeChannel(b, s.lift[2], p[2], s.gain[2], s.offset[2]);
    });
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

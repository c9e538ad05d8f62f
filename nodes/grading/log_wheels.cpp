// velto.adjust.logwheels: shadow, midtone and highlight wheels that add a
// weighted offset to sign-preserving sRGB-encoded values. Two edges on the
// encoded luma divide the zones; the weights meet in smoothsteps and sum to one.
#include <algorithm>
#include <array>
#include <optional>

#include "nodes/adjust/adjust_node.h"
#include "nodes/grading/color_wheels.h"
#include "nodes/grading/encoded_rows.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

struct ZoneWheels {
  std::array<double, 3> shadow, midtone, highlight;

  bool neutral() const {
    for (int c = 0; c < 3; ++c) {
      if (shadow[c] != 0.0 || midtone[c] != 0.0 || highlight[c] != 0.0) return false;
    }
    return true;
  }
};

ZoneWheels readZoneWheels(runtime::EvalContext const& ctx) {
  return {readColorWheel(ctx, "shadowColor", "shadowMaster"), readColorWheel(ctx, "midtoneColor", "midtoneMaster"),
          readColorWheel(ctx, "highlightColor", "highlightMaster")};
}

struct ZoneEdges {
  double lo, hi;
};

// The upper edge stays at least 0.0001 above the lower one, and both stay
// inside 0 to 1: an edge above 1 would push the highlight weight past 1 and
// the midtone weight below 0.
ZoneEdges readZoneEdges(runtime::EvalContext& ctx) {
  double const lo = std::min(paramDouble(ctx, "lowRange"), 0.9999);
  double hi = paramDouble(ctx, "highRange");
  if (hi < lo + 0.0001) hi = lo + 0.0001;
  return {lo, std::min(hi, 1.0)};
}

inline double smoothstep01(double t) {
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  return t * t * (3.0 - 2.0 * t);
}

class LogWheelsNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    ZoneWheels const w = readZoneWheels(ctx);
    if (w.neutral()) return passInputThrough(ctx);
    ZoneEdges const edges = readZoneEdges(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // The encoded rows are written whole, so the tiles need no zero fill.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    // A channel the image lacks arrives as 0 and encodes to 0.
    mapEncodedTriples(ctx, *src, *out, [&w, edges](float& er, float& eg, float& eb) {
      double const y = 0.2126 * er + 0.7152 * eg + 0.0722 * eb;
      double const ws = edges.lo == 0.0 ? (y < 0.0 ? 1.0 : 0.0) : smoothstep01((y - edges.lo) / (0.0 - edges.lo));
      double const wh = edges.hi == 1.0 ? (y > 1.0 ? 1.0 : 0.0) : smoothstep01((y - edges.hi) / (1.0 - edges.hi));
      double const wm = 1.0 - ws - wh;
      auto shift = [&](float e, int c) {
        return static_cast<float>(e + 0.3 * (w.shadow[c] * ws + w.midtone[c] * wm + w.highlight[c] * wh));
      };
      er = shift(er, 0);
      eg = shift(eg, 1);
      eb = shift(eb, 2);
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    ZoneWheels const w = readZoneWheels(ctx);
    if (w.neutral()) return forwardGpuInput(ctx, 0);
    ZoneEdges const edges = readZoneEdges(ctx);
    std::vector<float> uniforms;
    for (auto const* zone : {&w.shadow, &w.midtone, &w.highlight}) {
      for (double v : *zone) uniforms.push_back(static_cast<float>(v));
      uniforms.push_back(0.0f);
    }
    uniforms.insert(uniforms.end(), {static_cast<float>(edges.lo), static_cast<float>(edges.hi), 0.0f, 0.0f});
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.logwheels", uniforms);
  }
};

runtime::ParamSpec grouped(runtime::ParamSpec spec, char const* group) {
  spec.auxTextB = group;
  return spec;
}

}  // namespace

bool registerLogWheelsNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  char const* const wheels = "Farbräder";
  char const* const range = "Bereich";
  return registerPointNode<LogWheelsNode>(
      registry, types,
      {"velto.adjust.logwheels", "Log-Farbräder", "Adjust",
       "Farbkorrektur getrennt nach Tiefen, Mitteltönen und Lichtern. Jede Zone hat einen Farbvektor und einen "
       "Luma-Regler; die Zonen gehen mit einem harten, aber weichen Übergang ineinander über. Bei neutralen Werten "
       "bleibt das Bild unverändert.",
       {0, 1, 1}},
      {grouped(makeColorWheelParam("shadowColor", "Tiefen Farbe"), wheels),
       grouped(makeWheelMasterParam("shadowMaster", "Tiefen Luma"), wheels),
       grouped(makeColorWheelParam("midtoneColor", "Mitteltöne Farbe"), wheels),
       grouped(makeWheelMasterParam("midtoneMaster", "Mitteltöne Luma"), wheels),
       grouped(makeColorWheelParam("highlightColor", "Lichter Farbe"), wheels),
       grouped(makeWheelMasterParam("highlightMaster", "Lichter Luma"), wheels),
       grouped(adjustSlider("lowRange", "Bereich unten", 1.0 / 3.0, 0.0, 1.0), range),
       grouped(adjustSlider("highRange", "Bereich oben", 2.0 / 3.0, 0.0, 1.0), range)});
}

}  // namespace velto::nodes::detail

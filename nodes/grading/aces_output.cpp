// velto.color.acesoutput: scene-linear to display values by a compact fit of
// the ACES rendering and output transforms: one matrix into the tone curve's
// space (exposure and working space folded in), a rational tone curve per
// channel, one matrix onto the display primaries, then clamp and encoding.
#include <bit>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/adjust/adjust_node.h"
#include "nodes/grading/encoded_rows.h"
#include "nodes/grading/aces_output_params.h"
#include "nodes/grading/grading_point_node.h"
#include "nodes/grading/transfer_curves.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The fitted tone curve; slightly below 0 at black, towards 1.0165 far up.
inline double acesToneCurve(double v) {
  v = v < 0.0 ? 0.0 : v;
  return (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.432951) + 0.238081);
}

enum class DisplayEncoding { Linear, Srgb, Pq };

template <DisplayEncoding E>
inline float encodeDisplay(double v, bool clamp) {
  if (clamp) v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
  if constexpr (E == DisplayEncoding::Srgb) return encodeSrgbMirrored(static_cast<float>(v));
  if constexpr (E == DisplayEncoding::Pq) return static_cast<float>(encodePq(v));
  return static_cast<float>(v);
}

template <DisplayEncoding E>
void renderImage(runtime::EvalContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out,
                 AcesOutputParams const& p) {
  Matrix3 const a = p.inputMatrix;
  Matrix3 const b = p.outputMatrix;
  bool const clamp = p.clampOutput;
  auto const render = [&a, &b, clamp](float& r, float& g, float& bl) {
    // The sRGB curve is applied afterwards, a row at a time.
    constexpr DisplayEncoding kHere = E == DisplayEncoding::Srgb ? DisplayEncoding::Linear : E;
    double const x = acesToneCurve(a[0] * r + a[1] * g + a[2] * bl);
    double const y = acesToneCurve(a[3] * r + a[4] * g + a[5] * bl);
    double const z = acesToneCurve(a[6] * r + a[7] * g + a[8] * bl);
    r = encodeDisplay<kHere>(b[0] * x + b[1] * y + b[2] * z, clamp);
    g = encodeDisplay<kHere>(b[3] * x + b[4] * y + b[5] * z, clamp);
    bl = encodeDisplay<kHere>(b[6] * x + b[7] * y + b[8] * z, clamp);
  };
  if constexpr (E == DisplayEncoding::Srgb) {
    mapTriplesThenEncode(ctx, src, out, render);
  } else {
    mapTriples(ctx, src, out, render);
  }
}

class AcesOutputNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    AcesOutputParams const p = readAcesOutputParams(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    switch (p.encoding) {
      case 1: renderImage<DisplayEncoding::Srgb>(ctx, *src, *out, p); break;
      case 2: renderImage<DisplayEncoding::Pq>(ctx, *src, *out, p); break;
      default: renderImage<DisplayEncoding::Linear>(ctx, *src, *out, p); break;
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    AcesOutputParams const p = readAcesOutputParams(ctx);
    std::vector<float> uniforms;
    for (double v : p.inputMatrix) uniforms.push_back(static_cast<float>(v));
    for (double v : p.outputMatrix) uniforms.push_back(static_cast<float>(v));
    for (std::uint32_t word : {p.encoding, p.clampOutput ? 1u : 0u, 0u, 0u}) {
      uniforms.push_back(std::bit_cast<float>(word));
    }
    return runGpuNodeKernel(ctx, descriptor(), "velto.color.acesoutput", uniforms);
  }
};

}  // namespace

bool registerAcesOutputNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  runtime::ParamSpec exposure = adjustSlider("exposure", "Belichtung", 0.0, -10.0, 10.0);
  exposure.unit = "EV";
  return registerPointNode<AcesOutputNode>(
      registry, types,
      {"velto.color.acesoutput", "ACES-Ausgabe-Transform", "Color",
       "Rechnet szenenlineare Werte mit einer Näherung von ACES-RRT und -ODT in anzeigefertige Werte für sRGB, "
       "Display P3 oder Rec.2020 um.",
       {0, 1, 0}},
      {enumParam("inputSpace", "Arbeitsraum", 0, {"ACEScg (AP1)", "Rec.709 linear", "ACES2065-1 (AP0)"}),
       enumParam("display", "Anzeige", 0, {"Rec.709 / sRGB", "Display P3", "Rec.2020"}),
       enumParam("encoding", "Kodierung", 0, {"Linear", "sRGB-Kurve", "PQ (ST 2084)"}), std::move(exposure),
       runtime::ParamSpec{.key = "clampOutput", .label = "Auf Anzeigebereich begrenzen",
                          .kind = runtime::ParamKind::Bool, .defaultValue = true}});
}

}  // namespace velto::nodes::detail

// velto.adjust.curves2d: three curves on the side projections of the RGB cube
// (red against green, green against blue, blue against red). In sRGB-encoded
// values each curve's offset from the diagonal, read at the driving channel,
// shifts the partner channel; colours near the grey axis can be protected.
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/basic/colour_models.h"
#include "nodes/basic/curve_table.h"
#include "nodes/basic/rgb_curves.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/grading_gpu.h"
#include "nodes/grading/grading_params.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// One snapshot of the node's parameters. evaluate and evaluateGpu both start from it, so the two
// paths agree on the values and on when there is nothing to do.
struct Curves2dSettings {
  core::Curve curveRG;
  core::Curve curveGB;
  core::Curve curveBR;
  float strength = 1.0f;
  bool protectNeutral = true;
  float protectWidth = 0.05f;

  // std::get throws when a parameter holds another type, so the types asked for here must match
  // the kinds declared in registerCurves2dNode. Sliders arrive as double and are narrowed to
  // float.
  static Curves2dSettings read(const runtime::EvalContext& ctx) {
    Curves2dSettings s;
    s.curveRG = std::get<core::Curve>(ctx.param("curveRG"));
    s.curveGB = std::get<core::Curve>(ctx.param("curveGB"));
    s.curveBR = std::get<core::Curve>(ctx.param("curveBR"));
    s.strength = static_cast<float>(std::get<double>(ctx.param("strength")));
    s.protectNeutral = std::get<bool>(ctx.param("protectNeutral"));
    s.protectWidth = static_cast<float>(std::get<double>(ctx.param("protectWidth")));
    return s;
  }

  // With strength 0 the weight in Curves2dPixel is 0 for every pixel, so only an sRGB round trip
  // with its rounding would remain; skipping it returns the input exactly.
  bool passesThrough() const {
    return (isIdentityCurve(curveRG) && isIdentityCurve(curveGB) && isIdentityCurve(curveBR)) || strength == 0.0f;
  }
};

// The settings one evaluation fixes for every pixel.
struct Curves2dPixel {
  // Borrowed tables of kCurveTableSize entries: rg is read at red and shifts green, gb is read at
  // green and shifts blue, br is read at blue and shifts red.
  const float* rg;
  const float* gb;
  const float* br;
  float strength;
  bool protectNeutral;
  float protectWidth;

  // The curve's offset from the diagonal at the encoded value v; the position
  // is clamped to [0, 1] (NaN reads the first entry and stays NaN).
  static float offset(const float* table, float v) {
    // The clamped position is subtracted, not v. For v = 1.3 on the identity the offset is then 1
    // - 1 = 0, where subtracting v would give -0.3.
    const float c = clampUnit(v);
    return lookupCurveTable(table, kCurveTableSize, c) - c;
  }

  // All three offsets are read from the unshifted R, G and B, so no curve sees another's result.
  // With w = 1, R = 0.5 and a red-green curve giving 0.6 there, an encoded G of 0.3 becomes 0.4.
  ColorTriple operator()(const ColorTriple& c) const {
    const float R = encodeSrgbMirrored(c[0]);
    const float G = encodeSrgbMirrored(c[1]);
    const float B = encodeSrgbMirrored(c[2]);
    float w = strength;
    if (protectNeutral) {
      // The spread between the largest and smallest encoded channel, 0 for an exact grey.
      const float d = std::max(R, std::max(G, B)) - std::min(R, std::min(G, B));
      // A width of 0 must not divide: exact greys then get weight 0 and every other colour the
      // full strength.
      float t = protectWidth > 0.0f ? d / protectWidth : (d > 0.0f ? 1.0f : 0.0f);
      t = clampUnit(t);
      // A smooth step without a kink at either end. With protectWidth 0.05, a spread of 0.025
      // gives t = 0.5 and half the strength; 0.0125 gives t = 0.25 and about 0.156 of it.
      w = strength * (t * t * (3.0f - 2.0f * t));
    }
    return {decodeSrgbMirrored(R + w * offset(br, B)), decodeSrgbMirrored(G + w * offset(rg, R)),
            decodeSrgbMirrored(B + w * offset(gb, G))};
  }
};

class Curves2dNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const Curves2dSettings s = Curves2dSettings::read(ctx);
    if (s.passesThrough()) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    // These vectors own the tables that Curves2dPixel only points into, so they must live until
    // mapColorPixels has finished.
    const std::vector<float> rg = sampleCurveTable(s.curveRG);
    const std::vector<float> gb = sampleCurveTable(s.curveGB);
    const std::vector<float> br = sampleCurveTable(s.curveBR);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    const Curves2dPixel pixel{rg.data(), gb.data(), br.data(), s.strength, s.protectNeutral, s.protectWidth};
    mapColorPixels(ctx, *src, *out, pixel);
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (ctx.gpuBackend() == nullptr) return false;
    // The shape is checked before any settings are read or curves sampled; images with fewer than
    // three channels are declined.
    const std::optional<ImageShape> shape = usableImageShape(ctx.input(0));
    if (!shape || shape->channels < 3) return false;
    const Curves2dSettings s = Curves2dSettings::read(ctx);
    if (s.passesThrough()) return forwardGpuInput(ctx, 0);
    // The kernel gets the three curves as one table, so this order is part of its interface and
    // must change on both sides together.
    const core::Curve* curves[] = {&s.curveRG, &s.curveGB, &s.curveBR};
    const std::vector<float> table = sampleCurvesCached(cache_, curves, 3);
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.curves2d",
                            curves2dGpuWords(s.strength, s.protectNeutral, s.protectWidth), nullptr, 0, table.data(),
                            table.size());
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }

 private:
  // Kept between evaluations for the GPU path; evaluate samples its tables anew each time.
  CurveTableCache cache_;
};

}  // namespace

bool registerCurves2dNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.adjust.curves2d";
  d.displayName = "2D-Kurven";
  d.category = "Adjust";
  d.description =
      "Drei Kurven auf den Seitenprojektionen des RGB-Würfels (Rot gegen Grün, Grün gegen Blau, Blau gegen "
      "Rot): Ein Kanalwert verschiebt den Gegenkanal. Damit lassen sich Tonungen und Farbtrennungen formen, die "
      "mit Einzelkanal-Kurven nicht gehen, etwa Hauttöne Richtung Gelb. Auf der Diagonalen bleibt das Bild "
      "unverändert, die Neutralachse lässt sich schützen.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  // The keys must stay equal to the strings Curves2dSettings::read asks for. The curves default to
  // the identity, so a new node passes its input through.
  d.params = {
      gradingCurve("curveRG", "Rot gegen Grün"),
      gradingCurve("curveGB", "Grün gegen Blau"),
      gradingCurve("curveBR", "Blau gegen Rot"),
      gradingSlider("strength", "Stärke", 1.0, 0.0, 1.0),
      gradingCheckbox("protectNeutral", "Neutralachse schützen", true),
      gradingSlider("protectWidth", "Schutzbreite", 0.05, 0.0, 0.5),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<Curves2dNode>(d));
}

}  // namespace velto::nodes::detail

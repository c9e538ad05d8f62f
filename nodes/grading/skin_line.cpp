// velto.color.skinline: measures the mean skin colour against the skin-tone
// line of the vectorscope (OKLCh hue 45.3 degrees, Y'CbCr angle 123 degrees)
// and pulls skin onto the line or a skin profile in OKLCh, optionally calming
// blotches; lightness is not touched. Skin comes from the mask or, without
// one, from each colour's skin likeness.
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "core/color/skin_line.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/grading/grading_params.h"
#include "nodes/grading/map_image.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr float kPi = 3.1415927f;

// x mod 360 with the sign of x, then made non-negative.
float wrapDegrees(float x) {
  // fmod keeps the sign of x, so -30 stays -30 and becomes 330 in the next step, while 400 gives
  // 40.
  const float w = std::fmod(x, 360.0f);
  return w < 0.0f ? w + 360.0f : w;
}

// Handed to mapImageOklab with the triple as lightness, a and b; works in polar form (chroma and
// hue in degrees) and turns the result back into a and b at the end.
struct SkinLinePixel {
  SkinLineCorrection adj;
  bool likenessWeight;  // no mask: the colour's skin likeness is its weight

  ColorTriple operator()(const ColorTriple& p, float w) const {
    const float C = std::hypot(p[1], p[2]);
    float h = std::atan2(p[2], p[1]) * 180.0f / kPi;
    if (h < 0.0f) h += 360.0f;
    // Taken from the untouched colour and hue, before blotch damping moves either; the weight
    // passed in is dropped in this mode.
    if (likenessWeight) w = skinLikeness(p[0], p[1], p[2], h);
    // Written as a negated comparison so that a NaN weight also leaves the pixel as it is.
    if (!(w > 0.0f) || adj.identity) return p;
    // Close to grey the angle from atan2 is mostly rounding noise, so there is no hue worth
    // turning.
    if (C < 0.000001f) return p;
    float chroma = C;
    if (adj.blotchAmount > 0.0f) {
      // Signed shortest way from the measured hue, -180 to 180 degrees: hue 10 against 350 gives
      // -160, wrapped to 200, hence 20 and not -340.
      const float d = wrapDegrees(h - adj.measuredHue + 180.0f) - 180.0f;
      // The damping fades in over the 10 degrees past the threshold: with a threshold of 12, a
      // distance of 17 gives t = 0.5, and the smoothstep below makes that half of blotchAmount.
      float t = (std::fabs(d) - adj.blotchThreshold) / 10.0f;
      t = t > 1.0f ? 1.0f : (t < 0.0f ? 0.0f : t);
      const float s = adj.blotchAmount * t * t * (3.0f - 2.0f * t);
      if (s > 0.0f) {
        // At s = 1 the hue covers 70 percent of its distance: 20 degrees off becomes 6 degrees
        // off.
        h = wrapDegrees(h - 0.7f * s * d);
        // The min makes this a reduction only; a pixel paler than the measured mean keeps its
        // chroma.
        chroma = chroma + s * (std::min(chroma, adj.measuredChroma) - chroma);
      }
    }
    const float h2 = wrapDegrees(h + w * adj.hueRotation * adj.amount);
    // The weight blends the gain from 1, so a gain of 1.2 at weight 0.5 multiplies chroma by 1.1.
    const float c2 = chroma * (1.0f + w * (adj.chromaGain - 1.0f));
    return {p[0], c2 * std::cos(h2 * kPi / 180.0f), c2 * std::sin(h2 * kPi / 180.0f)};
  }
};

class SkinLineNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const core::ImageBuffer* mask = imageInput(ctx, 1);
    // An unusable mask counts as none, so the measurement and the pixel weights both switch to
    // skin likeness together.
    if (mask != nullptr && !isUsableImage(*mask)) mask = nullptr;
    const SkinLineMeasurement m = measureSkinLine(*image, mask);
    SkinLineSettings settings;
    settings.profile = static_cast<std::uint32_t>(static_cast<unsigned long long>(std::get<long long>(ctx.param("profile"))));
    settings.amount = static_cast<float>(std::get<double>(ctx.param("amount")));
    settings.chromaAmount = static_cast<float>(std::get<double>(ctx.param("chromaAmount")));
    settings.blotchThreshold = static_cast<float>(std::get<double>(ctx.param("blotchThreshold")));
    settings.blotchAmount = static_cast<float>(std::get<double>(ctx.param("blotchAmount")));
    const bool gamutMap = std::get<bool>(ctx.param("gamutMap"));
    const SkinLineCorrection adj = skinLineCorrection(m, settings);

    // Without skin or with nothing to correct, the input value is forwarded and no pixels are
    // computed.
    if (m.found && !adj.identity) {
      setImageOutput(ctx, descriptor(), 0,
                     mapImageOklab(ctx, *image, mask, gamutMap, SkinLinePixel{adj, mask == nullptr}));
    } else {
      ctx.setOutput(0, core::Value(ctx.input(0)));
    }
    // Numbers read 0 when no skin was found, so the "found" output is what tells a true 0 from a
    // missing measurement. All of them describe the input, not the corrected image.
    const auto reported = [&](float v) { return m.found ? static_cast<double>(v) : 0.0; };
    setTypedOutput(ctx, descriptor(), 1, reported(m.meanHue));
    setTypedOutput(ctx, descriptor(), 2, reported(m.deviation));
    setTypedOutput(ctx, descriptor(), 3, reported(m.spread));
    setTypedOutput(ctx, descriptor(), 4, reported(m.meanChroma));
    setTypedOutput(ctx, descriptor(), 5, reported(m.cbcrAngle));
    setTypedOutput(ctx, descriptor(), 6, reported(m.cbcrDeviation));
    setTypedOutput(ctx, descriptor(), 7, m.found);
  }
};

}  // namespace

bool registerSkinLineNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.skinline";
  d.displayName = "Hautton-Linie";
  d.category = "Color";
  d.description =
      "Misst den mittleren Hautfarbton (Hautmaske aus „Gesichter“) in OKLCh und Y′CbCr gegen die Hauttonlinie "
      "des Vektorskops (Abweichung und Streuung in Grad als Wertausgänge) und zieht ihn per Ein-Klick-Korrektur "
      "weich über die Maske auf die Linie bzw. ein Zielprofil (hell/mittel/dunkel). Helligkeit und Bildbereiche "
      "außerhalb der Maske bleiben unberührt; Rötungen und Flecken lassen sich selektiv dämpfen.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"mask", types.image.id, true}};
  // The order fixes the output indices 0 to 7 that evaluate writes; the two must change together.
  d.outputs = {{"image", types.image.id, false},        {"hue", types.scalar.id, false},
               {"deviation", types.scalar.id, false},   {"spread", types.scalar.id, false},
               {"chroma", types.scalar.id, false},      {"cbcrAngle", types.scalar.id, false},
               {"cbcrDeviation", types.scalar.id, false}, {"found", types.boolean.id, false}};
  d.params = {
      gradingSlider("amount", "Farbton auf Linie ziehen", 1.0, 0.0, 1.0),
      {.key = "profile", .label = "Zielprofil", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Hauttonlinie", "Hell", "Mittel", "Dunkel"}},
      gradingSlider("chromaAmount", "Buntheit zum Profil", 0.0, 0.0, 1.0),
      gradingSlider("blotchAmount", "Flecken dämpfen", 0.0, 0.0, 1.0),
      gradingSlider("blotchThreshold", "Fleck ab ±", 12.0, 3.0, 40.0, "°"),
      gradingCheckbox("gamutMap", "Gamut begrenzen", true),
  };
  // One mean over the entire input drives the correction of each pixel, so a partial image would
  // yield a different mean and another colour shift.
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  return registry.registerNode(d, runtime::makeNodeFactory<SkinLineNode>(d));
}

}  // namespace velto::nodes::detail

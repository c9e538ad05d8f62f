// velto.adjust.duotone: tones replaced by a ramp between a dark and a light
// colour along the sRGB-encoded luma, mixed with the input by a strength.
#include <optional>
#include <utility>
#include <variant>

#include "core/color/srgb_transfer.h"
#include "nodes/film/colour_looks.h"
#include "nodes/film/film_print.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Moves each pixel towards a colour on the straight line between two parameter colours, its own
// luma setting the position on that line. evaluate encodes both colours once, then passes
// mapEncodedRows a callback that rewrites each row in place. The parameters it reads are declared
// in registerDuotoneNode under the same string keys, so a key has to change in both places.
class DuotoneNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::Color dark = std::get<core::Color>(ctx.param("colorDark"));
    const core::Color light = std::get<core::Color>(ctx.param("colorLight"));
    const float s = static_cast<float>(std::get<double>(ctx.param("strength")));
    // The end colours are encoded because the callback mixes them directly with encoded row
    // values. Their alpha is not used.
    const float d[3] = {encodeSrgbMirrored(dark.r), encodeSrgbMirrored(dark.g), encodeSrgbMirrored(dark.b)};
    const float l[3] = {encodeSrgbMirrored(light.r), encodeSrgbMirrored(light.g), encodeSrgbMirrored(light.b)};
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    // A channel the image lacks counts 0 in the luma and is not written.
    mapEncodedRows(ctx, *src, *out, [&](auto channels, float* row, std::size_t pixels) {
      constexpr int N = decltype(channels)::value;
      // Capping at 3 leaves the fourth channel of a 4-channel row untouched.
      constexpr int M = N < 3 ? N : 3;
      for (std::size_t x = 0; x < pixels; ++x) {
        float* e = row + x * N;
        // The luma has to be complete before the loop below overwrites e. The three weights sum to
        // 1, so a grey RGB pixel of value v gets t = v.
        float t = 0.2126f * e[0];
        if constexpr (N >= 2) t += 0.7152f * e[1];
        if constexpr (N >= 3) t += 0.0722f * e[2];
        for (int c = 0; c < M; ++c) {
          // With d 0.2, l 0.8 and t 0.5 the target is 0.5; a channel at 0.3 and strength 0.5 then
          // becomes 0.4.
          const float target = d[c] + t * (l[c] - d[c]);
          e[c] = clampToUnit(e[c] + s * (target - e[c]));
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // Each output pixel depends only on the input pixel at the same place.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerDuotoneNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.adjust.duotone", "Duplex", "Adjust",
      "Ersetzt die Tonwerte durch eine Interpolation zwischen zwei Farben entlang der Helligkeit, dunkle Bildstellen "
      "wandern zu Farbe dunkel, helle zu Farbe hell. Sepia ist damit nur eine Vorlage: dunkles Warmbraun + cremiges "
      "Hellbeige statt der Standardfarben.");
  d.params = {
      lookColorParam("colorDark", "Farbe dunkel", {0.02f, 0.03f, 0.09f, 1.0f}, "colorpicker"),
      lookColorParam("colorLight", "Farbe hell", {1.0f, 0.95f, 0.85f, 1.0f}, "colorpicker"),
      adjustSlider("strength", "Stärke", 1.0, 0.0, 1.0),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<DuotoneNode>(d));
}

}  // namespace velto::nodes::detail

// velto.adjust.colorize: every pixel takes one hue and saturation while
// keeping its exact Rec.709 luminance; linear values, no transfer curve.
#include <optional>
#include <utility>
#include <variant>

#include "nodes/common/hsv.h"
#include "nodes/film/film_print.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

class ColorizeNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const float hue = static_cast<float>(std::get<double>(ctx.param("hue")));
    const float saturation = static_cast<float>(std::get<double>(ctx.param("saturation")));
    const float k = static_cast<float>(std::get<double>(ctx.param("strength")));
    const float s = saturation > 0.0f ? (saturation < 1.0f ? saturation : 1.0f) : 0.0f;
    float target[3] = {1.0f, 1.0f, 1.0f};
    if (s > 0.0f) {
      // The hue is clamped, not wrapped: 360 is red again by the sector rule.
      float h = hue / 360.0f;
      h = h > 1.0f ? 1.0f : (h > 0.0f ? h : 0.0f);  // NaN counts as 0
      rgbFromHsv(h, s, 1.0f, target[0], target[1], target[2]);
    }
    const float lc = 0.2126f * target[0] + 0.7152f * target[1] + 0.0722f * target[2];

    // A channel the image lacks counts 0 in the luminance and is not written.
    adjustTriples(ctx, descriptor(), [&](float& r, float& g, float& b) {
      const float a = (0.2126f * r + 0.7152f * g + 0.0722f * b) / lc;
      r += k * (target[0] * a - r);
      g += k * (target[1] * a - g);
      b += k * (target[2] * a - b);
    });
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerColorizeNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.adjust.colorize", "Einfärben", "Adjust",
      "Ersetzt die Farbigkeit jedes Pixels durch einen einzigen Farbton/Sättigung-Wert, erhält dabei aber exakt "
      "dessen ursprüngliche Helligkeit (Rec.709-Luminanz). Der klassische Duplex-artige Einfärbe-Effekt, z. B. für "
      "Sepia- oder Tint-Looks.");
  d.params = {
      adjustSlider("hue", "Farbton", 30.0, 0.0, 360.0, "huering"),
      adjustSlider("saturation", "Sättigung", 0.5, 0.0, 1.0),
      adjustSlider("strength", "Stärke", 1.0, 0.0, 1.0),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ColorizeNode>(d));
}

}  // namespace velto::nodes::detail

// velto.adjust.colorbalance: cyan–red, magenta–green and yellow–blue shifts
// for shadows, midtones and highlights, blended by smooth weights of the
// encoded luminance and applied to the sRGB-encoded channels.
#include <array>

#include "core/color.h"
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/color_space_param.h"
#include "nodes/common/encoded_rows.h"

namespace velto::nodes::detail {

namespace {

// The nine shifts: shadows, midtones, highlights, each cyan–red,
// magenta–green, yellow–blue.
using Shifts = std::array<float, 9>;

// Index = range * 3 + axis, with the axes in red, green, blue order. readShifts uses this to let a
// colour overwrite one range, and evaluate reads every third entry for one channel.
constexpr char const* kSliderKeys[9] = {"shadowsCyanRed", "shadowsMagentaGreen", "shadowsYellowBlue",
                                        "midsCyanRed",    "midsMagentaGreen",    "midsYellowBlue",
                                        "lightsCyanRed",  "lightsMagentaGreen",  "lightsYellowBlue"};
// Ranges in the same order as in kSliderKeys, since the position here selects the three shifts to
// replace.
constexpr char const* kColorKeys[3] = {"shadowsColor", "midsColor", "lightsColor"};

// The sliders, each range overridden by its hidden colour when that colour's
// alpha is above 0.
Shifts readShifts(runtime::EvalContext& ctx) {
  Shifts s{};
  for (std::size_t i = 0; i < 9; ++i) s[i] = paramFloat(ctx, kSliderKeys[i]);
  for (std::size_t range = 0; range < 3; ++range) {
    const core::Color c = std::get<core::Color>(ctx.param(kColorKeys[range]));
    // Alpha 0 marks a colour that is not in use. Otherwise the colour replaces all three sliders
    // of its range, including those with a value set.
    if (c.a > 0.0f) {
      // Maps a component from 0 to 1 onto the slider range of -1 to 1: 0.5 means no shift, 0.75
      // gives 0.5 and 0 gives -1.
      s[range * 3] = 2.0f * c.r - 1.0f;
      s[range * 3 + 1] = 2.0f * c.g - 1.0f;
      s[range * 3 + 2] = 2.0f * c.b - 1.0f;
    }
  }
  return s;
}

// Looks at the shifts after the colours have been applied, so a colour of exactly 0.5 in each
// component counts as neutral even when the sliders beneath it are not 0.
bool isNeutral(const Shifts& s) {
  for (float v : s) {
    if (v != 0.0f) return false;
  }
  return true;
}

class ColorBalanceNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const Shifts s = readShifts(ctx);
    if (isNeutral(s)) return passInputThrough(ctx);
    adjustEncodedTriples(ctx, descriptor(), [s](float& r, float& g, float& b) {
      // Copies keep the luminance and all three sums on the input values while the references are
      // overwritten.
      const float re = r;
      const float ge = g;
      const float be = b;
      // The coefficients add up to 1, so a grey pixel has its own encoded value as luminance.
      const float l = 0.2126f * re + 0.7152f * ge + 0.0722f * be;
      // The three weights overlap and do not add up to 1 everywhere. For shadows, midtones and
      // highlights they are 1, 0, 0 at luminance 0, then 0.25, 1, 0.25 at 0.5, and 0, 0, 1 at
      // luminance 1.
      const float ws = (1.0f - l) * (1.0f - l);
      const float wm = 1.0f - (2.0f * l - 1.0f) * (2.0f * l - 1.0f);
      const float wh = l * l;
      // The factor 0.3 limits how far a full slider moves a channel. A shadow shift of 1 adds 0.3
      // to red in black but only 0.3 * 0.25 = 0.075 at luminance 0.5. The result is not clamped
      // here.
      r = re + 0.3f * (ws * s[0] + wm * s[3] + wh * s[6]);
      g = ge + 0.3f * (ws * s[1] + wm * s[4] + wh * s[7]);
      b = be + 0.3f * (ws * s[2] + wm * s[5] + wh * s[8]);
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const Shifts s = readShifts(ctx);
    // Sends the shifts with the colours already applied, so both paths work from the same nine
    // values.
    return adjustGpu(ctx, descriptor(), isNeutral(s), std::vector<float>(s.begin(), s.end()));
  }
};

}  // namespace

bool registerColorBalanceNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  // Used for the first slider of each range only. The colour key must match the entry of
  // kColorKeys for that range, because readShifts looks the colour up under that name.
  auto wheel = [](char const* key, char const* label, char const* colorKey) {
    runtime::ParamSpec p = adjustSlider(key, label, 0.0, -1.0, 1.0, "colorwheel3");
    p.auxTextC = colorKey;  // the hidden colour the wheel writes
    return p;
  };
  // The hidden colours are registered along with the sliders because readShifts reads all twelve
  // keys on every evaluation.
  return registerAdjustNode<ColorBalanceNode>(
      registry, types, "velto.adjust.colorbalance", "Farbbalance",
      "Verschiebt Cyan/Rot, Magenta/Grün und Gelb/Blau unabhängig für Tiefen, Mitteltöne und Lichter, in der "
      "sRGB-Sicht der Kanäle, gewichtet über eine glatte Luminanz-basierte Überblendung der drei Tonbereiche.",
      {wheel("shadowsCyanRed", "Tiefen Cyan–Rot", "shadowsColor"),
       adjustSlider("shadowsMagentaGreen", "Tiefen Magenta–Grün", 0.0, -1.0, 1.0),
       adjustSlider("shadowsYellowBlue", "Tiefen Gelb–Blau", 0.0, -1.0, 1.0),
       wheel("midsCyanRed", "Mitteltöne Cyan–Rot", "midsColor"),
       adjustSlider("midsMagentaGreen", "Mitteltöne Magenta–Grün", 0.0, -1.0, 1.0),
       adjustSlider("midsYellowBlue", "Mitteltöne Gelb–Blau", 0.0, -1.0, 1.0),
       wheel("lightsCyanRed", "Lichter Cyan–Rot", "lightsColor"),
       adjustSlider("lightsMagentaGreen", "Lichter Magenta–Grün", 0.0, -1.0, 1.0),
       adjustSlider("lightsYellowBlue", "Lichter Gelb–Blau", 0.0, -1.0, 1.0),
       makeHiddenColorParam("shadowsColor", "Tiefen Farbe"), makeHiddenColorParam("midsColor", "Mitteltöne Farbe"),
       makeHiddenColorParam("lightsColor", "Lichter Farbe")},
      {0, 1, 1});
}

}  // namespace velto::nodes::detail

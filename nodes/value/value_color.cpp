// velto.value.color: a colour picked on a wheel (stored sRGB-encoded as the
// panel shows it), with its hex text, HSL, HSB, Lab, RGB and CMYK numbers and
// the colour itself decoded to the linear working space.
#include <cmath>
#include <string>
#include <variant>

#include "core/color.h"
#include "core/color/srgb_transfer.h"
#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Derives many colour notations from one picked colour and puts each number on its own output.
// Three versions of the colour feed the results: the stored components give HSL, RGB and CMYK, a
// copy clamped to 0 … 1 gives HSB and the hex text, and the decoded linear components give Lab and
// the colour output. The helpers above the node work on any of these versions. The numbers are
// written by position, so their order in evaluate has to equal the order of the output names at
// registration.
struct Rgb {
  float r, g, b;
};

float clampUnit(float v) {
  if (v > 1.0f) return 1.0f;
  if (v < 0.0f) return 0.0f;
  return v;  // NaN stays NaN
}

// Comparisons with NaN are false, so a NaN in g or b is skipped, while one in r stays as the
// result. minOf behaves the same way.
float maxOf(Rgb c) {
  float m = c.r;
  if (m < c.g) m = c.g;
  if (m < c.b) m = c.b;
  return m;
}

float minOf(Rgb c) {
  float m = c.r;
  if (c.g < m) m = c.g;
  if (c.b < m) m = c.b;
  return m;
}

// Hue in 0 … 1 of the hexcone models; 0 without chroma.
float hueOf(Rgb c, float max, float d) {
  // The negated test also catches a NaN in d, and it prevents a division by zero for greys.
  if (!(d > 0.0f)) return 0.0f;
  float h = 0.0f;
  if (max == c.r) {
    h = std::fmod((c.g - c.b) / d, 6.0f);
  } else if (max == c.g) {
    // The offsets 2 and 4 move each sector to its place on the wheel: pure green gives 0 + 2,
    // which after the division by 6 is a hue of 1/3.
    h = (c.b - c.r) / d + 2.0f;
  } else {
    h = (c.r - c.g) / d + 4.0f;
  }
  h /= 6.0f;
  // Reds leaning to blue come out negative. For (1, 0, 0.5) the quotient is -0.5, divided by 6
  // about -0.083, and adding 1 gives about 0.917.
  if (h < 0.0f) h += 1.0f;
  return h;
}

// Two upper-case hex digits of a clamped component; NaN gives "00".
void appendHexByte(std::string& out, float clamped) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const float scaled = std::round(clamped * 255.0f);  // halves away from zero
  // Converting NaN to int is undefined, hence the test first. A component of 0.5 scales to 127.5,
  // rounds to 128 and prints as "80".
  const int byte = std::isnan(scaled) ? 0 : static_cast<int>(scaled);
  out += kHex[(byte >> 4) & 0xF];
  out += kHex[byte & 0xF];
}

// The straight segment replaces the cube root near zero, where the root gets infinitely steep. For
// t = 0 it gives 16/116, which makes labL exactly the 0 expected of black, up to rounding.
float labF(float t) { return t > 0.008856452f ? std::cbrt(t) : (903.2963f * t + 16.0f) / 116.0f; }

class ColorValueNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::Color color = std::get<core::Color>(ctx.param("color"));
    (void)std::get<long long>(ctx.param("model"));  // only tells the panel how to draw the wheel
    // Only the two hues are scaled: 1/3 of a turn stays 0.333 or becomes 120.
    const float hueScale = std::get<long long>(ctx.param("angleUnit")) == 1 ? 360.0f : 1.0f;
    const Rgb stored{color.r, color.g, color.b};

    const float max = maxOf(stored);
    const float min = minOf(stored);
    const float d = max - min;
    const float lightness = (max + min) * 0.5f;
    // For components in 0 … 1, a positive d means lightness lies strictly between 0 and 1, so the
    // divisor is positive. Pure red has d = 1 and lightness 0.5, giving 1 / (1 - 0) = 1.
    const float hslS = d > 0.0f ? d / (1.0f - std::fabs(2.0f * lightness - 1.0f)) : 0.0f;
    const float hslH = hueOf(stored, max, d);

    const Rgb clamped{clampUnit(stored.r), clampUnit(stored.g), clampUnit(stored.b)};
    const float v = maxOf(clamped);
    const float dv = v - minOf(clamped);
    // Black would divide 0 by 0, so it gets saturation 0.
    const float hsbS = v > 0.0f ? dv / v : 0.0f;
    const float hsbH = hueOf(clamped, v, dv);

    const Rgb lin{decodeSrgbMirrored(stored.r), decodeSrgbMirrored(stored.g), decodeSrgbMirrored(stored.b)};
    // Linear sRGB to XYZ, divided by the white point. Each row's factors add up to its divisor (1
    // for y), so white gives x = y = z = 1, hence labL 100 and labA and labB 0.
    const float x = (0.4124564f * lin.r + 0.3575761f * lin.g + 0.1804375f * lin.b) / 0.95047f;
    const float y = 0.2126729f * lin.r + 0.7151522f * lin.g + 0.0721750f * lin.b;
    const float z = (0.0193339f * lin.r + 0.1191920f * lin.g + 0.9503041f * lin.b) / 1.08883f;
    const float labL = 116.0f * labF(y) - 16.0f;
    const float labA = 500.0f * (labF(x) - labF(y));
    const float labB = 200.0f * (labF(y) - labF(z));

    const float k = 1.0f - max;
    float c = 0.0f, m = 0.0f, yy = 0.0f;
    // Black has k = 1 and would divide by zero, so c, m and yy keep their 0. For (0.5, 0.25, 0), k
    // is 0.5 and the inks are 0, 0.5 and 1.
    if (k < 1.0f) {
      c = ((1.0f - stored.r) - k) / (1.0f - k);
      m = ((1.0f - stored.g) - k) / (1.0f - k);
      yy = ((1.0f - stored.b) - k) / (1.0f - k);
    }

    std::string hex = "#";
    appendHexByte(hex, clamped.r);
    appendHexByte(hex, clamped.g);
    appendHexByte(hex, clamped.b);

    // Relies on "color" being the first parameter. Decoding follows that parameter's own flag, and
    // alpha passes through undecoded.
    const bool srgb = descriptor().params[0].srgbColor;
    const core::Color out = srgb ? core::Color{lin.r, lin.g, lin.b, color.a} : color;

    const runtime::NodeDescriptor& desc = descriptor();
    setTypedOutput<core::Color>(ctx, desc, 0, out);
    setTypedOutput<std::string>(ctx, desc, 1, std::move(hex));
    const float scalars[] = {hueScale * hslH, hslS, lightness, hueScale * hsbH, hsbS, v, labL, labA, labB,
                             stored.r,        stored.g, stored.b, c, m, yy, k};
    // Outputs 0 and 1 are the colour and the hex text, so the numbers start at 2.
    int index = 2;
    for (float s : scalars) setTypedOutput<double>(ctx, desc, index++, static_cast<double>(s));
  }
};

}  // namespace

bool registerValueColorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.value.color";
  d.displayName = "Farbrad";
  d.category = "Control";
  d.description =
      "Stellt eine per Farbrad gewählte Farbe bereit und gibt sie als Hex-Text, HSL, HSB, Lab, RGB und CMYK aus. "
      "Der Ausgang „color“ trägt die Farbe so, wie sie am Rad aussieht, auch in anderen Nodes. Das „Farbmodell“ "
      "bestimmt nur die Darstellung des Rads.";
  d.version = {0, 2, 1};
  d.outputs = {{"color", types.color.id, false}, {"hex", types.text.id, false}};
  // Same order as the scalars array in evaluate; a name inserted here needs its number at the same
  // place there.
  for (const char* name : {"hslH", "hslS", "hslL", "hsbH", "hsbS", "hsbB", "labL", "labA", "labB", "r", "g", "b",
                           "c", "m", "y", "k"}) {
    d.outputs.push_back({name, types.scalar.id, false});
  }
  // "color" has to stay first because evaluate reads srgbColor from params[0].
  d.params = {
      {.key = "color", .label = "Farbe", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{1.0f, 0.0f, 0.0f, 1.0f}, .uiHint = "colorwheel", .srgbColor = true},
      {.key = "model", .label = "Farbmodell", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"RGB", "RYB", "CMYK", "HSV"}},
      {.key = "angleUnit", .label = "Winkel-Ausgabe", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"0–1", "Grad 0–360"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ColorValueNode>(d));
}

}  // namespace velto::nodes::detail

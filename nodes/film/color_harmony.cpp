// velto.color.harmony: four harmony colours derived from one base colour by
// the classic colour-wheel schemes (complementary, split-complementary,
// triad, tetrad, analogous, monochrome) on the RGB, the painters' RYB or a
// perceptual wheel, and a palette strip of the base and the four.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "core/color/srgb_transfer.h"
#include "nodes/common/hsv.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/film/colour_looks.h"
#include "nodes/film/film_print.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Derives four colours from a base colour and paints all five as equal vertical stripes. evaluate
// lets harmonyColors pick the scheme, which combines turns of the hue on the selected wheel with
// changes of tone or lightness. Each of these steps starts again from the linear base, converts it
// to HSV or Lab, changes it there and converts back with the base's alpha. The four colours are
// set as outputs before the palette image is allocated, so they do not depend on that succeeding.
constexpr double kPi = 3.14159265358979323846;

// fmod keeps the sign of its argument, hence the added turn: -30 becomes 330 and 750 becomes 30. A
// tiny negative angle can round up to exactly 360, which mapHue and decodedFromHsv both accept.
float wrapDegrees(float x) {
  float w = std::fmod(x, 360.0f);
  if (w < 0.0f) w += 360.0f;
  return w;
}

// HSV of the sRGB-encoded colour, each channel clamped to [0, 1] first; the
// hue in degrees.
Hsv encodedHsv(const core::Color& c) {
  Hsv hsv = hsvFromRgb(encodeSrgbMirrored(c.r), encodeSrgbMirrored(c.g), encodeSrgbMirrored(c.b));
  // From a fraction of a turn to degrees, the unit of the angles and stop tables; decodedFromHsv
  // divides again.
  hsv.h *= 360.0f;
  return hsv;
}

// Back to linear RGB, keeping the base's alpha.
core::Color decodedFromHsv(const Hsv& hsv, float alpha) {
  float rgb[3];
  // The hue is clamped here, not wrapped, so callers must wrap first: 390 would end at 360 instead
  // of 30.
  rgbFromHsv(clampToUnit(hsv.h / 360.0f), clampToUnit(hsv.s), clampToUnit(hsv.v), rgb[0], rgb[1], rgb[2]);
  return {decodeSrgbMirrored(rgb[0]), decodeSrgbMirrored(rgb[1]), decodeSrgbMirrored(rgb[2]), alpha};
}

// The RGB hue and the painters' RYB hue at thirteen matching stops.
constexpr float kRgbStops[13] = {0, 21, 30, 45, 60, 85, 120, 175, 220, 250, 280, 320, 360};
// Both columns rise strictly from 0 to 360, so mapHue can search either one and the mapping can be
// reversed.
constexpr float kRybStops[13] = {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360};

// Piecewise-linear from one stop column to the other. A NaN hue reads as 0,
// so the stop search always ends inside the table.
float mapHue(float h, const float* from, const float* to) {
  h = h > 360.0f ? 360.0f : (h >= 0.0f ? h : 0.0f);
  // Starting at 1 and stopping at 12 keeps both k - 1 and k inside the thirteen stops.
  int k = 1;
  while (k < 12 && from[k] < h) ++k;
  // RGB hue 40 lies between stops 30 and 45, so t = 10 / 15 and the result is 60 + 0.667 × 30 = 80
  // on the RYB side.
  const float span = from[k] - from[k - 1];
  const float t = span > 0.0f ? (h - from[k - 1]) / span : 0.0f;
  return to[k - 1] + t * (to[k] - to[k - 1]);
}

// CIE L*a*b* relative to the D65 white, with lightness 0 for black and 100 for white.
struct Lab {
  float l = 0.0f;
  float a = 0.0f;
  float b = 0.0f;
};

// The straight piece below the limit avoids the cube root's infinite slope at 0 and also takes
// negative values. Both pieces meet at about 0.207.
float labF(float t) { return t > 0.008856452f ? std::cbrt(t) : (903.2963f * t + 16.0f) / 116.0f; }
// Inverse of labF: the cube is tested against the same limit, so each value returns through the
// piece it came from.
float labG(float f) {
  const float f3 = f * f * f;
  return f3 > 0.008856452f ? f3 : (116.0f * f - 16.0f) / 903.2963f;
}

// Expects linear RGB, with no transfer curve applied. Linear grey 0.5 gives a lightness of about
// 76, with a and b near 0.
Lab toLab(const core::Color& c) {
  const float x = 0.4124564f * c.r + 0.3575761f * c.g + 0.1804375f * c.b;
  const float y = 0.2126729f * c.r + 0.7151522f * c.g + 0.072175f * c.b;
  const float z = 0.0193339f * c.r + 0.119192f * c.g + 0.9503041f * c.b;
  const float fx = labF(x / 0.95047f);
  const float fy = labF(y);
  const float fz = labF(z / 1.08883f);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

// Nothing is clamped, so a strongly coloured result can have channels below 0 or above 1, unlike
// the HSV route.
core::Color fromLab(const Lab& lab, float alpha) {
  const float fy = (lab.l + 16.0f) / 116.0f;
  const float x = 0.95047f * labG(fy + lab.a / 500.0f);
  const float y = labG(fy);
  const float z = 1.08883f * labG(fy - lab.b / 200.0f);
  return {3.2404542f * x - 1.5371385f * y - 0.4985314f * z, -0.969266f * x + 1.8760108f * y + 0.041556f * z,
          0.0556434f * x - 0.2040259f * y + 1.0572252f * z, alpha};
}

// rot(α): the base turned by α degrees on the wheel.
core::Color rotateHueOnWheel(const core::Color& base, long long wheel, float angle) {
  if (wheel == 2) {
    Lab lab = toLab(base);
    const float chroma = std::sqrt(lab.a * lab.a + lab.b * lab.b);
    // atan2 yields -180 to 180 degrees, so the hue is wrapped before and after the turn. Lightness
    // and chroma stay as they were.
    const float h = wrapDegrees(wrapDegrees(static_cast<float>(std::atan2(lab.b, lab.a) * 180.0 / kPi)) + angle);
    const double radians = static_cast<double>(h) * kPi / 180.0;
    lab.a = chroma * static_cast<float>(std::cos(radians));
    lab.b = chroma * static_cast<float>(std::sin(radians));
    return fromLab(lab, base.a);
  }
  Hsv hsv = encodedHsv(base);
  if (wheel == 1) {
    // The turn happens in RYB degrees and is mapped back: red at 0 turned by 180 lands on RYB 180,
    // which is RGB hue 120, so green rather than the cyan of the RGB wheel.
    hsv.h = mapHue(wrapDegrees(mapHue(hsv.h, kRgbStops, kRybStops) + angle), kRybStops, kRgbStops);
  } else {
    hsv.h = wrapDegrees(hsv.h + angle);
  }
  return decodedFromHsv(hsv, base.a);
}

// var(n): 0 lighter and softer, 1 darker, 2 muted.
core::Color makeToneVariant(const core::Color& base, int variant) {
  Hsv hsv = encodedHsv(base);
  if (variant == 0) {
    // Moves 35 % of the way to full value, so it cannot pass 1: 0.8 becomes 0.87.
    hsv.v = hsv.v + (1.0f - hsv.v) * 0.35f;
    hsv.s = hsv.s * 0.7f;
  } else if (variant == 1) {
    hsv.v = hsv.v * 0.65f;
  } else {
    hsv.s = hsv.s * 0.4f;
  }
  return decodedFromHsv(hsv, base.a);
}

// lum(f): the CIE lightness scaled by f, a and b unchanged.
core::Color scaleLabLightness(const core::Color& base, float factor) {
  Lab lab = toLab(base);
  // The clamp matters for light bases: at lightness 80, factors 1.3 and 1.6 both end at 100 and
  // give the same colour.
  lab.l = std::clamp(factor * lab.l, 0.0f, 100.0f);
  return fromLab(lab, base.a);
}

// The case numbers follow the order of the harmony choices registered below. Turned colours come
// first and tone variants fill the remaining places; s, in degrees, matters only for cases 1 and
// 4. With s = 30 these turn by 150 and 210, and by -60, -30, 30 and 60.
std::array<core::Color, 4> harmonyColors(const core::Color& base, long long harmony, long long wheel, float s) {
  const auto rot = [&](float angle) { return rotateHueOnWheel(base, wheel, angle); };
  const auto var = [&](int n) { return makeToneVariant(base, n); };
  switch (harmony) {
    case 0: return {rot(180.0f), var(0), var(1), var(2)};
    case 1: return {rot(180.0f - s), rot(180.0f + s), var(0), var(1)};
    case 2: return {rot(120.0f), rot(240.0f), var(0), var(1)};
    case 3: return {rot(90.0f), rot(180.0f), rot(270.0f), var(0)};
    case 4: return {rot(-2.0f * s), rot(-s), rot(s), rot(2.0f * s)};
    default:
      return {scaleLabLightness(base, 0.4f), scaleLabLightness(base, 0.7f), scaleLabLightness(base, 1.3f),
              scaleLabLightness(base, 1.6f)};
  }
}

// A palette side: scale × nominal to the nearest pixel, at least 1, and never
// beyond what an int holds (the allocation then reports the size).
std::int32_t paletteSide(float scale, double nominal) {
  const double side = std::round(static_cast<double>(scale) * nominal);
  // Also true for NaN. Scale 0.25 gives a palette of 125 × 25 pixels, while scale 0.001 gives the
  // minimum of 1 × 1.
  if (!(side >= 1.0)) return 1;
  // Compared before the cast, because converting a double beyond the int range is undefined.
  return side < 2147483647.0 ? static_cast<std::int32_t>(side) : 2147483647;
}

class ColorHarmonyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::Color base = std::get<core::Color>(ctx.param("baseColor"));
    const long long harmony = std::get<long long>(ctx.param("harmony"));
    const long long wheel = std::get<long long>(ctx.param("wheel"));
    const float spread = static_cast<float>(std::get<double>(ctx.param("spread")));
    const std::array<core::Color, 4> colors = harmonyColors(base, harmony, wheel, spread);
    for (int i = 0; i < 4; ++i) setTypedOutput<core::Color>(ctx, descriptor(), i, colors[static_cast<std::size_t>(i)]);

    core::ImageDesc desc;
    desc.width = paletteSide(ctx.renderScale(), 500.0);
    desc.height = paletteSide(ctx.renderScale(), 100.0);
    desc.channels = 4;
    std::optional<core::ImageBuffer> palette = makeOutputImage(ctx, descriptor(), desc);
    if (!palette) return;
    const core::Color stripes[5] = {base, colors[0], colors[1], colors[2], colors[3]};
    const float width = static_cast<float>(desc.width);
    forEachOutputTile(ctx, *palette, [&](const TileSpan& tile) {
      for (int x = 0; x < tile.columns; ++x) {
        // The column is counted across the whole image, so stripes continue over tile borders. In
        // a palette 500 wide, column 250 gives 2.5 and thus stripe 2.
        const float position = static_cast<float>(tile.x0 + x) / width * 5.0f;
        // The limit of 4 guards the array should float rounding lift the last columns of a very
        // wide palette to 5.
        const core::Color& c = stripes[std::min(static_cast<int>(position), 4)];
        for (int y = 0; y < tile.rows; ++y) {
          float* p = tile.out + tileOffset(x, y, 4);
          p[0] = c.r;
          p[1] = c.g;
          p[2] = c.b;
          p[3] = c.a;
        }
      }
    });
    setImageOutput(ctx, descriptor(), 4, std::move(*palette));
  }
};

}  // namespace

bool registerColorHarmonyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.color.harmony", "Farbharmonie", "Color",
      "Leitet aus einer Basisfarbe bis zu 4 Harmoniefarben nach klassischen Farbkreis-Schemata ab (Komplementär, "
      "Triade…) und zeigt sie als Palettenstreifen. Die Basisfarbe selbst ist kein Ausgang: color1 ist die "
      "Gegenfarbe, color2–4 sind Varianten.");
  // The order is the output index evaluate uses: colours at 0 to 3, palette at 4.
  d.outputs = {{"color1", types.color.id, false},
               {"color2", types.color.id, false},
               {"color3", types.color.id, false},
               {"color4", types.color.id, false},
               {"palette", types.image.id, false}};
  // The position of a choice in its list is the number the code tests: harmony in the switch of
  // harmonyColors, wheel in rotateHueOnWheel. Reordering a list changes what saved numbers mean.
  d.params = {
      lookColorParam("baseColor", "Basisfarbe", {0.8f, 0.25f, 0.2f, 1.0f}, "colorwheel"),
      filmPrintEnum("harmony", "Harmonie",
                    {"Komplementär", "Split-Komplementär", "Triade", "Tetrade", "Analog", "Monochrom"}),
      filmPrintEnum("wheel", "Farbkreis", {"RGB", "RYB", "Wahrnehmung (LCh)"}),
      adjustSlider("spread", "Spreizung", 30.0, 10.0, 60.0),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ColorHarmonyNode>(d));
}

}  // namespace velto::nodes::detail

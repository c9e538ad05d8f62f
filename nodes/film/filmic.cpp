// velto.curve.filmic: a film-like tone curve on sRGB-encoded values, with a
// straight middle section, toe and shoulder into adjustable black and white
// points, a mid-tone push, a luminance mix and zone toning of shadows and
// highlights. Beyond 0 and 1 the curve continues as straight lines.
#include <algorithm>
#include <cmath>
#include <variant>

#include "core/color/srgb_transfer.h"
#include "core/curve.h"
#include "nodes/basic/curve_table.h"
#include "nodes/film/film_print.h"
#include "runtime/gpu_dispatch.h"

namespace velto::nodes::detail {

// Places seven control points for the curve and samples them into a table. The centre (0.5, 0.5)
// stays fixed while contrast and tilt turn the two halves around it. With contrast 1, tilt 0,
// latitude 0.5, the straight part runs from 0.3 to 0.7 on both axes. black must not exceed white,
// or the std::clamp calls below are undefined.
FilmicCurve buildFilmicCurve(float contrast, float tilt, float latitude, float toe, float shoulder, float black,
                             float white) {
  const float hw = 0.05f + 0.3f * latitude;
  // A positive tilt steepens the upper half and flattens the lower one; the floor of 0.05 keeps
  // both halves rising.
  const float kU = std::max(contrast * (1.0f + 0.35f * tilt), 0.05f);
  const float kL = std::max(contrast * (1.0f - 0.35f * tilt), 0.05f);
  const float yLo = 0.5f - kL * hw;
  const float yHi = 0.5f + kU * hw;

  const float xT = 0.45f * (0.5f - hw);
  // Toe 0 extends the straight line down to xT, stopping at black; toe 1 sits on the chord from
  // the black point to yLo. With contrast 2 and latitude 0.5 the line would reach -0.23 and stops
  // at 0, while the chord gives 0.045.
  const float toeBase = std::max(0.5f - kL * (0.5f - xT), black);
  const float toeChord = black + 0.45f * (yLo - black);
  float yT = toeBase + toe * (toeChord - toeBase);
  // A steep lower half can push yLo below black, so the upper bound is the larger of the two.
  yT = yT < black ? black : std::min(yT, std::max(yLo, black));

  // Mirror image of xT: 0.135 below matches 0.865 above at latitude 0.5.
  const float xS = (0.5f + hw) + 0.55f * (0.5f - hw);
  const float shoulderBase = std::min(0.5f + kU * (xS - 0.5f), white);
  const float shoulderChord = yHi + 0.55f * (white - yHi);
  float yS = shoulderBase + shoulder * (shoulderChord - shoulderBase);
  yS = std::max(std::min(yS, white), std::min(yHi, white));

  std::vector<core::CurvePoint> points = {
      {0.0f, black}, {xT, yT}, {0.5f - hw, std::clamp(yLo, black, white)}, {0.5f, 0.5f},
      {0.5f + hw, std::clamp(yHi, black, white)}, {xS, yS}, {1.0f, white}};
  // A running maximum keeps the heights from falling; a black above 0.5, for instance, lifts the
  // centre point to black.
  for (std::size_t i = 1; i < points.size(); ++i) points[i].y = std::max(points[i].y, points[i - 1].y);
  const core::Curve curve(std::move(points));

  FilmicCurve out;
  out.lut.resize(kCurveTableSize);
  // The divisor 1023 and the indices 1022 and 1023 below assume a table of 1024 entries, so they
  // have to change together with kCurveTableSize.
  for (std::size_t i = 0; i < kCurveTableSize; ++i) out.lut[i] = curve.evaluate(static_cast<float>(i) / 1023.0f);
  // Rise of the first table step per unit of input, used to continue the curve below 0. The floor
  // keeps distinct inputs distinct there even where the curve starts flat.
  out.slopeLow = std::max((out.lut[1] - out.lut[0]) * 1023.0f, 0.05f);
  out.slopeHigh = std::max((out.lut[1023] - out.lut[1022]) * 1023.0f, 0.05f);
  out.yLow = out.lut[0];
  out.yHigh = out.lut[1023];
  return out;
}

namespace {

struct FilmicSettings {
  float contrast = 1.0f, tilt = 0.0f, latitude = 0.5f, toe = 0.0f, shoulder = 0.0f;
  float black = 0.0f, white = 1.0f, midPush = 0.0f, blend = 1.0f, lumaMix = 0.0f;
  long long zoneMode = 0;
  float zoneStrength = 1.0f;
  core::Color shadowTint{1.0f, 1.0f, 1.0f, 1.0f};
  core::Color highlightTint{1.0f, 1.0f, 1.0f, 1.0f};

  // latitude, toe and shoulder only bend a curve that is not the identity.
  bool identityCurve() const {
    // Exact comparison, so any small deviation switches the curve on. In the identity case toeBase
    // and toeChord are equal, which is why toe has nothing to blend between; lumaMix is left out
    // because its scale factor would be 1.
    return contrast == 1.0f && tilt == 0.0f && black == 0.0f && white == 1.0f && midPush == 0.0f;
  }
  bool curveActive() const { return blend != 0.0f && !identityCurve(); }
  // White tints are not tested: they multiply by 1, so the zone pass then runs without changing
  // the picture.
  bool zonesActive() const { return zoneStrength != 0.0f && zoneMode != 0; }
};

FilmicSettings readSettings(const runtime::EvalContext& ctx) {
  // Float parameters are stored as double; std::get throws if a key holds another type, so the
  // keys and kinds must agree with registerFilmicNode.
  const auto f = [&ctx](const char* key) { return static_cast<float>(std::get<double>(ctx.param(key))); };
  FilmicSettings s;
  s.contrast = f("contrast");
  s.tilt = f("tilt");
  s.latitude = f("latitude");
  s.toe = f("toe");
  s.shoulder = f("shoulder");
  s.black = f("black");
  s.white = f("white");
  s.midPush = f("midPush");
  s.blend = f("blend");
  s.lumaMix = f("lumaMix");
  s.zoneMode = std::get<long long>(ctx.param("zoneMode"));
  s.zoneStrength = f("zoneStrength");
  s.shadowTint = std::get<core::Color>(ctx.param("shadowTint"));
  s.highlightTint = std::get<core::Color>(ctx.param("highlightTint"));
  return s;
}

// Shared by the CPU and GPU paths, so both work from the same table and constants. The table is
// built even when just the zones are active.
FilmicConstants prepare(const FilmicSettings& s) {
  FilmicConstants c;
  c.curve = buildFilmicCurve(s.contrast, s.tilt, s.latitude, s.toe, s.shoulder, s.black, s.white);
  c.curveActive = s.curveActive();
  c.zonesActive = s.zonesActive();
  // Clamped before narrowing, since 4294967297 would otherwise wrap to mode 1. The out-of-range
  // results -1 and 3 take the same branch as mode 2.
  c.zoneMode = static_cast<std::int32_t>(std::clamp(s.zoneMode, -1LL, 3LL));
  c.midPush = s.midPush;
  // Exponent for the encoded value: a push of 1 gives 0.5 and lifts 0.25 to 0.5, a push of -1
  // gives 2 and lowers 0.5 to 0.25.
  c.midGain = std::exp2(-s.midPush);
  c.blend = s.blend;
  c.lumaMix = s.lumaMix;
  c.zoneStrength = s.zoneStrength;
  c.shadowTint = s.shadowTint;
  c.highlightTint = s.highlightTint;
  return c;
}

// The curve applied to one linear value: encode, push, map, decode.
inline float applyFilmic(const FilmicConstants& c, float v) {
  float e = encodeSrgbMirrored(v);
  // pow of a negative base with a fractional exponent is NaN, so the magnitude is raised and the
  // sign put back.
  if (c.midPush != 0.0f) e = std::copysign(std::pow(std::fabs(e), c.midGain), e);
  float y;
  if (e <= 0.0f) {
    // Starts from the table's end value, so the line meets the curve without a jump.
    y = c.curve.yLow + c.curve.slopeLow * e;
  } else if (e >= 1.0f) {
    y = c.curve.yHigh + c.curve.slopeHigh * (e - 1.0f);
  } else {
    // NaN lands here and reads position 0: it never becomes an index.
    y = lookupCurveTable(c.curve.lut.data(), kCurveTableSize, e);
  }
  return decodeSrgbMirrored(y);
}

// The weights add up to 1, so a grey of 0.5 has brightness 0.5. Squaring makes negative components
// count by magnitude and keeps the root real.
inline float hspBrightness(float r, float g, float b) { return std::sqrt(0.299f * r * r + 0.587f * g * g + 0.114f * b * b); }

class FilmicNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const FilmicSettings s = readSettings(ctx);
    // Tested before prepare, so a neutral node skips building the table.
    if (!s.curveActive() && !s.zonesActive()) return passInputThrough(ctx);
    const FilmicConstants c = prepare(s);
    const float shadow[3] = {c.shadowTint.r, c.shadowTint.g, c.shadowTint.b};
    const float highlight[3] = {c.highlightTint.r, c.highlightTint.g, c.highlightTint.b};
    runRgbOp(ctx, descriptor(), [&](const float* in, float* out) {
      float x1[3] = {in[0], in[1], in[2]};
      if (c.curveActive) {
        float cx[3] = {applyFilmic(c, in[0]), applyFilmic(c, in[1]), applyFilmic(c, in[2])};
        const float y = 0.2126f * in[0] + 0.7152f * in[1] + 0.0722f * in[2];
        // Near-black or negative luminance would make the quotient below explode or flip, so such
        // pixels keep the per-channel result.
        if (c.lumaMix > 0.0f && y > 0.000001f) {
          const float k = applyFilmic(c, y) / y;
          // Scaling the input by k keeps its channel ratios, whereas the per-channel curve shifts
          // them; lumaMix moves from the second to the first.
          for (int i = 0; i < 3; ++i) cx[i] += (in[i] * k - cx[i]) * c.lumaMix;
        }
        // Blends with the input in linear light, after decoding.
        for (int i = 0; i < 3; ++i) x1[i] = in[i] + (cx[i] - in[i]) * c.blend;
      }
      if (!c.zonesActive) {
        out[0] = x1[0];
        out[1] = x1[1];
        out[2] = x1[2];
        return;
      }
      // Measured on the input rather than on x1, so the zones stay in place when the curve is
      // changed.
      const float p = hspBrightness(in[0], in[1], in[2]);
      const float pe = p <= 0.0031308f ? 12.92f * p : 1.055f * std::pow(p, 1.0f / 2.4f) - 0.055f;
      const float t = pe < 0.0f ? 0.0f : (pe > 1.0f ? 1.0f : pe);
      // Smoothstep weight of the highlights, with 1 - w left for the shadows: t = 0.25 gives w =
      // 0.156, t = 0.5 an even split.
      const float w = t * t * (3.0f - 2.0f * t);
      const float z = c.zoneStrength;
      if (c.zoneMode == 1) {
        float x2[3];
        for (int i = 0; i < 3; ++i) {
          // Each tint acts as a gain relative to 1: highlight 1.2, shadow 1, w = 0.75 and full
          // strength multiply by 1.15.
          x2[i] = x1[i] * (1.0f + ((highlight[i] - 1.0f) * w + (shadow[i] - 1.0f) * (1.0f - w)) * z);
        }
        const float p1 = hspBrightness(x1[0], x1[1], x1[2]);
        const float p2 = hspBrightness(x2[0], x2[1], x2[2]);
        // Restores the brightness from before the tint, so this mode changes colour balance alone.
        // Near black the ratio is unreliable and 1 is used.
        const float keep = p1 > 0.000001f && p2 > 0.000001f ? p1 / p2 : 1.0f;
        for (int i = 0; i < 3; ++i) out[i] = x2[i] * keep;
      } else {
        for (int i = 0; i < 3; ++i) {
          // Tints multiply as weighted powers, without brightness compensation: shadow 0.25 at w =
          // 0 and strength 0.5 gives a factor of 0.5. The floor keeps a zero or negative tint
          // component from producing zero or NaN.
          out[i] = x1[i] * std::pow(std::max(shadow[i], 0.000001f), (1.0f - w) * z) *
                   std::pow(std::max(highlight[i], 0.000001f), w * z);
        }
      }
    });
  }

  bool supportsGpu() const override { return true; }

  // Makes the same neutral test as evaluate, so both paths agree on when the input is forwarded.
  // The kernel does its own pixel arithmetic; changes to the lambda in evaluate do not reach it.
  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (!filmPrintGpuReady(ctx)) return false;
    const FilmicSettings s = readSettings(ctx);
    if (!s.curveActive() && !s.zonesActive()) return forwardGpuInput(ctx, 0);
    const FilmicConstants c = prepare(s);
    return runGpuNodeKernel(ctx, descriptor(), "velto.curve.filmic", filmicGpuWords(c), nullptr, 0,
                            c.curve.lut.data(), c.curve.lut.size());
  }

  // Each output pixel depends on the input pixel at the same place alone.
  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

runtime::ParamSpec tintParam(const char* key, const char* label) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Color,
          .defaultValue = core::Color{1.0f, 1.0f, 1.0f, 1.0f}, .uiHint = "colorwheel"};
}

}  // namespace

bool registerFilmicNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = filmPrintDescriptor(
      types, "velto.curve.filmic", "Filmkurve", "Curve",
      "Filmische Tonkurve mit Kontrast, Neigung, Latitude, Fuß, Schulter, Schwarz, Weiß und Mitten-Schub, Luma-Mix "
      "und Zonentönung „HSP-Balance“ oder „Film-Print“. Kein Kappen über 1.");
  // The ranges uphold what buildFilmicCurve needs: black ends at 0.3, below the lowest white of
  // 0.7, and latitude up to 1 keeps hw at 0.35, so the control points stay in order. The order of
  // the zoneMode labels is the number evaluate compares with.
  d.params = {
      filmPrintSlider("contrast", "Kontrast", nullptr, {}, 1.0, 0.3, 3.0),
      filmPrintSlider("tilt", "Neigung", nullptr, {}, 0.0, -1.0, 1.0),
      filmPrintSlider("latitude", "Latitude", nullptr, {}, 0.5, 0.0, 1.0),
      filmPrintSlider("toe", "Fuß", nullptr, {}, 0.0, 0.0, 1.0),
      filmPrintSlider("shoulder", "Schulter", nullptr, {}, 0.0, 0.0, 1.0),
      filmPrintSlider("black", "Schwarz", nullptr, {}, 0.0, 0.0, 0.3),
      filmPrintSlider("white", "Weiß", nullptr, {}, 1.0, 0.7, 1.0),
      filmPrintSlider("midPush", "Mitten-Schub", nullptr, {}, 0.0, -1.0, 1.0),
      filmPrintSlider("blend", "Mischung", nullptr, {}, 1.0, 0.0, 1.0),
      filmPrintSlider("lumaMix", "Luma-Mix", nullptr, {}, 0.0, 0.0, 1.0),
      filmPrintEnum("zoneMode", "Zonentönung", {"Aus", "HSP-Balance", "Film-Print"}),
      filmPrintSlider("zoneStrength", "Tönungsstärke", nullptr, {}, 1.0, 0.0, 1.0),
      tintParam("shadowTint", "Tiefen-Tönung"),
      tintParam("highlightTint", "Lichter-Tönung"),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FilmicNode>(d));
}

}  // namespace velto::nodes::detail

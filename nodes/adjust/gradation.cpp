// velto.adjust.gradation: one of five global tone curves on every colour
// value. Gamma, logarithmic, sigmoid and the automatic stretch of the image's
// encoded range to 0 .. 1 work on sRGB-encoded values and clamp there; the
// film curve (the characteristic curve of a film from its gamma and minimum
// and maximum density) works on linear exposure and holds mid grey 0.18.
#include <cmath>
#include <optional>
#include <vector>

#include "core/color/srgb_transfer.h"
#include "nodes/adjust/tile_statistics.h"
#include "nodes/adjust/tone_node.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/param_view.h"

namespace velto::nodes::detail {

namespace {

constexpr long long kGamma = 0;
constexpr long long kLogarithmic = 1;
constexpr long long kSigmoid = 2;
constexpr long long kStretch = 3;
constexpr long long kFilm = 4;

// The encoded range of the colour channels of one part of the image; NaN
// samples widen nothing.
struct EncodedRange {
  float lo = 3.4028235e38f;
  float hi = -3.4028235e38f;
  bool valid = false;
};

std::optional<EncodedRange> encodedRange(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  const int n = image.desc.channels;
  const int colours = colourChannelCount(n);
  EncodedRange all;
  if (colours < 1) return std::nullopt;
  for (const EncodedRange& part :
       partialsPerRange(ctx, image, EncodedRange{}, [&](EncodedRange& range, const TileRegion& tile) {
         if (tile.columns < 1 || tile.rows < 1) return;
         range.valid = true;
         for (int y = 0; y < tile.rows; ++y) {
           const float* row = tile.data + tileOffset(0, y, n);
           for (int x = 0; x < tile.columns; ++x) {
             for (int c = 0; c < colours; ++c) {
               const float e = encodeSrgbMirrored(row[x * n + c]);
               if (e < range.lo) range.lo = e;
               if (range.hi < e) range.hi = e;
             }
           }
         }
       })) {
    if (!part.valid) continue;
    if (!all.valid) {
      all = part;
      continue;
    }
    if (part.lo < all.lo) all.lo = part.lo;
    if (part.hi > all.hi) all.hi = part.hi;
  }
  if (!all.valid) return std::nullopt;
  return all;
}

// The film curve's constants: the density spans at least one unit, and the
// centre x0 puts density Dmax' − 0.7447 (10^−0.7447 ≈ 0.18) at log exposure 0.
struct FilmCurve {
  float dmin;
  float dmax;
  float k;
  float x0;

  FilmCurve(double dMin, double dMax, double gamma) {
    const double top = dMax < dMin + 1.0 ? dMin + 1.0 : dMax;
    const double steepness = 4.0 * gamma / (top - dMin);
    const double t = ((top - 0.7447) - dMin) / (top - dMin);
    dmin = static_cast<float>(dMin);
    dmax = static_cast<float>(top);
    k = static_cast<float>(steepness);
    x0 = static_cast<float>(-std::log(t / (1.0 - t)) / steepness);
  }

  float operator()(float x) const {
    const float y = x < 1e-6f ? 1e-6f : x;
    const float e = std::log10(y / 0.18f);
    const float s = 1.0f / (std::exp(-k * (e - x0)) + 1.0f);
    return std::pow(10.0f, (dmax - dmin) * s + dmin - dmax);
  }
};

class GradationNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = paramIndex(ctx, "mode");
    const double value = paramDouble(ctx, "value");
    if (mode != kStretch && mode != kFilm && std::fabs(value - 1.0) < 1e-9) return passInputThrough(ctx);
    const float vf = static_cast<float>(value);
    if (mode == kFilm) {
      const FilmCurve curve(paramDouble(ctx, "hdDmin"), paramDouble(ctx, "hdDmax"), paramDouble(ctx, "hdGamma"));
      return adjustSamples(ctx, descriptor(), curve);
    }
    if (mode == kGamma) {
      return adjustSamples(ctx, descriptor(), [vf](float v) {
        return decodeSrgbMirrored(clampToUnit(std::pow(clampToUnit(encodeSrgbMirrored(v)), vf)));
      });
    }
    if (mode == kLogarithmic) {
      const float a = vf - 1.0f;
      if (std::fabs(a) < 1e-6f) return clampEncoded(ctx);
      const float l = std::log(a + 1.0f);
      // Straight continuations with the end slopes where the logarithm would
      // leave its domain.
      const float lowSlope = a / l;
      const float highSlope = a / ((a + 1.0f) * l);
      return adjustSamples(ctx, descriptor(), [=](float v) {
        const float e = encodeSrgbMirrored(v);
        float curved;
        if (e < 0.0f && a > 0.0f) {
          curved = e * lowSlope;
        } else if (e > 1.0f && a < 0.0f) {
          curved = (e - 1.0f) * highSlope + 1.0f;
        } else {
          curved = std::log(a * e + 1.0f) / l;
        }
        return decodeSrgbMirrored(clampToUnit(curved));
      });
    }
    if (mode == kSigmoid) {
      const float a = (vf - 1.0f) * 4.0f;
      if (std::fabs(a) < 1e-6f) return clampEncoded(ctx);
      const float s0 = 1.0f / (std::exp(a * 0.5f) + 1.0f);
      const float s1 = 1.0f / (std::exp(-0.5f * a) + 1.0f);
      const float span = s1 - s0;
      return adjustSamples(ctx, descriptor(), [=](float v) {
        const float e = encodeSrgbMirrored(v);
        return decodeSrgbMirrored(clampToUnit((1.0f / (std::exp(-a * (e - 0.5f)) + 1.0f) - s0) / span));
      });
    }
    if (mode != kStretch) return clampEncoded(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const std::optional<EncodedRange> range = encodedRange(ctx, *src);
    if (!range || range->hi - range->lo < 1e-9f) return passInputThrough(ctx);
    const float lo = range->lo;
    const float span = range->hi - range->lo;
    adjustSamples(ctx, descriptor(), [lo, span](float v) {
      return decodeSrgbMirrored(clampToUnit((encodeSrgbMirrored(v) - lo) / span));
    });
  }

  // The stretch depends on the whole image; every other curve is a point
  // operation.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    if (viewInt(view, "mode") == kStretch) return std::nullopt;
    return 0;
  }

 private:
  // A curve that is the identity in the encoding: only the clamp acts.
  void clampEncoded(runtime::EvalContext& ctx) const {
    adjustSamples(ctx, descriptor(), [](float v) { return decodeSrgbMirrored(clampToUnit(encodeSrgbMirrored(v))); });
  }
};

// A film-curve slider: used only in the film mode.
runtime::ParamSpec filmSlider(const char* key, const char* label, double value, double min, double max) {
  runtime::ParamSpec p = adjustSlider(key, label, value, min, max);
  p.auxTextA = "mode";
  p.auxValuesA = {kFilm};
  return p;
}

}  // namespace

bool registerGradationNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::ParamSpec value = adjustSlider("value", "Wert", 1.0, 0.1, 5.0);
  value.auxTextA = "mode";
  value.auxValuesA = {kGamma, kLogarithmic, kSigmoid};
  return registerAdjustNode<GradationNode>(
      registry, types, "velto.adjust.gradation", "Gradation",
      "Wendet eine Tonkurve an: Gamma, Logarithmisch, Sigmoid, automatische Spreizung auf 0..1 (je Kanal in der "
      "sRGB-Sicht) oder eine H&D-Filmkurve mit Gamma, Dmin und Dmax (in linearer Belichtung).",
      {{.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
        .enumLabels = {"Gamma", "Logarithmisch", "Sigmoid", "Spreizung", "H&D-Filmkurve"}},
       value, filmSlider("hdGamma", "H&D Gamma", 0.9, 0.3, 3.0),
       filmSlider("hdDmin", "H&D Dmin (Schleier)", 0.05, 0.0, 0.5), filmSlider("hdDmax", "H&D Dmax", 3.0, 1.5, 4.5)},
      {0, 2, 0});
}

}  // namespace velto::nodes::detail

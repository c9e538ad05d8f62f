// velto.filter.skintone: a soft band around a centre hue (the skin-tone line
// of a vectorscope) as a grey mask; inside it the hue can be turned towards
// the centre and the saturation damped, the HSV value kept.
#include <cmath>
#include <optional>
#include <utility>

#include "nodes/adjust/adjust_node.h"
#include "nodes/adjust/hsv.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Clamped to 0 … 1, NaN to 0.
inline float unitClamp(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

struct SkinBand {
  float centre;  // hue fraction
  float tolerance, feather, alignment, saturationLimiting;

  bool adjusts() const { return alignment != 0.0f || saturationLimiting != 0.0f; }
};

struct SkinPixel {
  float value, saturation, hue, offset, weight;
};

// HSV of the pixel (channels clamped to 0 … 1, NaN read as 0) and its soft
// weight in the band.
inline SkinPixel measure(float r, float g, float b, SkinBand const& band) {
  Hsv const hsv = hsvFromRgb(r, g, b);
  SkinPixel p{hsv.v, hsv.s, hsv.h, 0.0f, 0.0f};
  float const distance = hsv.h - band.centre;
  p.offset = distance - std::round(distance);
  float const e = std::fabs(p.offset) - band.tolerance;
  if (band.feather > 0.0f) {
    float const u = unitClamp(e / band.feather);
    p.weight = 1.0f - u * u * (3.0f - 2.0f * u);
  } else {
    p.weight = e <= 0.0f ? 1.0f : 0.0f;
  }
  return p;
}

// The pixel at its own value with the damped saturation and the turned hue.
inline void adjusted(SkinPixel const& p, SkinBand const& band, float& r, float& g, float& b) {
  float const s = unitClamp(p.saturation * (1.0f - p.weight * band.saturationLimiting));
  float h = p.hue - band.alignment * p.offset * p.weight;
  h -= std::floor(h);
  rgbFromHsv(unitClamp(h), s, p.value, r, g, b);
}

template <int N, bool Adjust>
void skinTiles(runtime::EvalContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& mask,
               core::ImageBuffer* result, SkinBand const& band) {
  constexpr int K = N < 3 ? N : 3;
  forEachOutputTile(ctx, mask, [&](TileSpan const& tile) {
    float const* in = src.tiles[tile.index]->data;
    float* res = nullptr;
    if constexpr (Adjust) res = result->mutableTile(tile.tx, tile.ty)->mutableData();
    auto const columns = static_cast<std::size_t>(tile.columns);
    for (int y = 0; y < tile.rows; ++y) {
      std::size_t const row = tileOffset(0, y, N);
      for (std::size_t x = 0; x < columns; ++x) {
        float const* from = in + row + x * N;
        float const r = from[0];
        float const g = N >= 2 ? from[N >= 2 ? 1 : 0] : r;
        float const b = N >= 3 ? from[N >= 3 ? 2 : 0] : r;
        SkinPixel const p = measure(r, g, b, band);
        float* m = tile.out + row + x * N;
        for (int c = 0; c < K; ++c) m[c] = p.weight;
        if constexpr (N == 4) m[3] = from[3];
        if constexpr (Adjust) {
          float* to = res + row + x * N;
          if constexpr (N == 1) {
            to[0] = from[0];
          } else {
            float ar, ag, ab;
            adjusted(p, band, ar, ag, ab);
            to[0] = ar;
            to[1] = ag;
            if constexpr (N >= 3) to[2] = ab;
            if constexpr (N == 4) to[3] = from[3];
          }
        }
      }
    }
  });
}

class SkinToneNode final : public GradingPointNode {
 public:
  using GradingPointNode::GradingPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    double const centre = paramDouble(ctx, "skinHueCenter");
    SkinBand band{static_cast<float>(centre) / 360.0f, paramFloat(ctx, "tolerance"), paramFloat(ctx, "feather"),
                  paramFloat(ctx, "alignment"), paramFloat(ctx, "saturationLimiting")};
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> mask = makeOutputImage(ctx, descriptor(), src->desc);
    if (!mask) return;
    std::optional<core::ImageBuffer> result;
    if (band.adjusts()) {
      result = makeOutputImage(ctx, descriptor(), src->desc);
      if (!result) return;
    }
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        if (result) skinTiles<N, true>(ctx, *src, *mask, &*result, band);
        else skinTiles<N, false>(ctx, *src, *mask, nullptr, band);
      }
    });
    if (result) setImageOutput(ctx, descriptor(), 0, std::move(*result));
    else passInputThrough(ctx);
    setImageOutput(ctx, descriptor(), 1, std::move(*mask));
  }
};

runtime::ParamSpec bandSlider(char const* key, char const* label, double value, double max, char const* unit = "") {
  runtime::ParamSpec spec = adjustSlider(key, label, value, 0.0, max);
  spec.unit = unit;
  return spec;
}

}  // namespace

bool registerSkinToneNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.filter.skintone";
  d.displayName = "Hautton-Isolation & Angleichung";
  d.category = "Filter";
  d.description =
      "Isoliert Hauttöne über ein weiches Hue-Band um ein einstellbares Zentrum (analog zur Skin-Tone-Line im "
      "Vektorskop) und liefert dazu eine weiche Graustufen-Maske. Innerhalb der Maske lässt sich der Farbton sanft "
      "auf das Zentrum ausrichten und die Sättigung dämpfen, beides ohne Luminanzänderung.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}, {"mask", types.image.id, false}};
  d.params = {bandSlider("skinHueCenter", "Hautton-Zentrum", 30.0, 360.0, "°"),
              bandSlider("tolerance", "Toleranz", 0.12, 0.5), bandSlider("feather", "Weiche Kante", 0.08, 0.5),
              bandSlider("alignment", "Angleichung", 0.0, 1.0),
              bandSlider("saturationLimiting", "Sättigungsbegrenzung", 0.0, 1.0)};
  return registry.registerNode(d, runtime::makeNodeFactory<SkinToneNode>(d));
}

}  // namespace velto::nodes::detail

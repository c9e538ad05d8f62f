// velto.filter.skintone: a soft band around a centre hue (the skin-tone line
// of a vectorscope) as a grey mask; inside it the hue can be turned towards
// the centre and the saturation damped, the HSV value kept.
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "nodes/common/adjust_node.h"
#include "nodes/common/hsv.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Clamped to 0 … 1, NaN to 0.
inline float unitClamp(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

struct SkinBand {
  float centre;  // hue fraction
  float tolerance, feather, alignment, saturationLimiting;

  // Decides in evaluate whether a second image is allocated and computed at all; otherwise just
  // the mask is made.
  bool adjusts() const { return alignment != 0.0f || saturationLimiting != 0.0f; }
};

// The offset is the signed shortest way from the centre to the hue, within -0.5 to 0.5; measure
// keeps it because adjusted needs its direction as well as its size.
struct SkinPixel {
  float value, saturation, hue, offset, weight;
};

// HSV of the pixel (channels clamped to 0 … 1, NaN read as 0) and its soft
// weight in the band.
inline SkinPixel measure(float r, float g, float b, SkinBand const& band) {
  Hsv const hsv = hsvFromRgb(r, g, b);
  SkinPixel p{hsv.v, hsv.s, hsv.h, 0.0f, 0.0f};
  float const distance = hsv.h - band.centre;
  // Subtracting the nearest whole turn makes the band wrap across red: hue 0.98 against centre
  // 0.08 is 0.9 apart, which becomes -0.1.
  p.offset = distance - std::round(distance);
  // Negative inside the tolerance, otherwise the distance travelled into the feather.
  float const e = std::fabs(p.offset) - band.tolerance;
  if (band.feather > 0.0f) {
    float const u = unitClamp(e / band.feather);
    // Smoothstep from 1 at the tolerance to 0 at tolerance plus feather. With 0.12 and 0.08, an
    // offset of 0.16 gives e = 0.04, u = 0.5 and weight 0.5.
    p.weight = 1.0f - u * u * (3.0f - 2.0f * u);
  } else {
    // A hard edge for feather 0, which also avoids dividing by it; the tolerance itself still
    // counts as inside.
    p.weight = e <= 0.0f ? 1.0f : 0.0f;
  }
  return p;
}

// The pixel at its own value with the damped saturation and the turned hue.
inline void adjusted(SkinPixel const& p, SkinBand const& band, float& r, float& g, float& b) {
  float const s = unitClamp(p.saturation * (1.0f - p.weight * band.saturationLimiting));
  // Full alignment at full weight lands on the centre: hue 0.98 with offset -0.1 becomes 1.08, and
  // the next step takes off the whole turn to give 0.08.
  float h = p.hue - band.alignment * p.offset * p.weight;
  // A tiny negative hue can round to exactly 1 here, which the sector code treats like 0.
  h -= std::floor(h);
  rgbFromHsv(unitClamp(h), s, p.value, r, g, b);
}

#if defined(__AVX2__)
// The two functions above for eight pixels at once, every branch written as a
// selection between lanes, so that each lane gets the very floats the
// one-pixel forms give.
struct SkinLanes {
  __m256 centre, tolerance, feather, alignment, saturationLimiting;
  // The feather is the same for all lanes, so this choice stays an ordinary branch in
  // measureEight.
  bool soft;

  explicit SkinLanes(SkinBand const& band)
      : centre(_mm256_set1_ps(band.centre)),
        tolerance(_mm256_set1_ps(band.tolerance)),
        feather(_mm256_set1_ps(band.feather)),
        alignment(_mm256_set1_ps(band.alignment)),
        saturationLimiting(_mm256_set1_ps(band.saturationLimiting)),
        soft(band.feather > 0.0f) {}
};

// mask ? a : b
inline __m256 pick(__m256 mask, __m256 a, __m256 b) { return _mm256_blendv_ps(b, a, mask); }
// Ordered comparison: a lane holding NaN compares as false.
inline __m256 equal(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
// unitClamp: the maximum sends NaN to 0, the minimum holds the rest to 1.
inline __m256 unitClamp(__m256 v) {
  // The operand order matters: the maximum instruction returns its second operand when either is
  // NaN, so zero has to stand second.
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}
// -0.0 is the sign bit alone; clearing it gives the absolute value.
inline __m256 magnitude(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

// std::round (halves away from zero): the truncation, one further out where
// the dropped part is at least one half.
inline __m256 roundHalfAway(__m256 v) {
  // The built-in nearest mode rounds halves to even, so 0.5 would give 0 where std::round gives 1.
  // Here -0.5 truncates to zero, drops one half and steps out to -1.
  __m256 const truncated = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  __m256 const away = _mm256_cmp_ps(magnitude(_mm256_sub_ps(v, truncated)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  // The sign bit of v placed on 1.0 gives a step of plus or minus one.
  __m256 const step = _mm256_or_ps(_mm256_and_ps(v, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(1.0f));
  return pick(away, _mm256_add_ps(truncated, step), truncated);
}

struct SkinEight {
  __m256 value, saturation, hue, offset, weight;
};

// Does the HSV conversion in place, then the same band weight as measure. For 0.8, 0.5, 0.2 it
// finds value 0.8, saturation 0.75 and hue 0.5 / 6 = 0.083.
inline SkinEight measureEight(__m256 r, __m256 g, __m256 b, SkinLanes const& band) {
  __m256 const zero = _mm256_setzero_ps();
  r = unitClamp(r);
  g = unitClamp(g);
  b = unitClamp(b);
  __m256 const v = _mm256_max_ps(r, _mm256_max_ps(g, b));
  __m256 const d = _mm256_sub_ps(v, _mm256_min_ps(r, _mm256_min_ps(g, b)));
  SkinEight p{};
  p.value = v;
  // Both sides of a selection are computed, so black lanes do divide 0 by 0; the mask then
  // replaces that NaN with 0.
  p.saturation = pick(_mm256_cmp_ps(v, zero, _CMP_GT_OQ), _mm256_div_ps(d, v), zero);
  __m256 const isRed = equal(v, r);
  __m256 const isGreen = equal(v, g);
  // On ties red is chosen before green and green before blue. Grey lanes divide by d = 0 here and
  // are put right when the hue is stored.
  __m256 const q =
      _mm256_div_ps(pick(isRed, _mm256_sub_ps(g, b), pick(isGreen, _mm256_sub_ps(b, r), _mm256_sub_ps(r, g))), d);
  __m256 h = pick(isRed, q, _mm256_add_ps(q, pick(isGreen, _mm256_set1_ps(2.0f), _mm256_set1_ps(4.0f))));
  h = _mm256_div_ps(h, _mm256_set1_ps(6.0f));
  // Red with more blue than green comes out negative: 1, 0, 0.5 gives -0.083, moved up to 0.917.
  h = pick(_mm256_cmp_ps(h, zero, _CMP_LT_OQ), _mm256_add_ps(h, _mm256_set1_ps(1.0f)), h);
  // Greys get hue 0, so whether they fall into the band depends on how close the centre lies to
  // red; with saturation 0 they stay grey when adjusted.
  p.hue = pick(_mm256_cmp_ps(d, zero, _CMP_GT_OQ), h, zero);
  __m256 const distance = _mm256_sub_ps(p.hue, band.centre);
  p.offset = _mm256_sub_ps(distance, roundHalfAway(distance));
  __m256 const e = _mm256_sub_ps(magnitude(p.offset), band.tolerance);
  if (band.soft) {
    __m256 const u = unitClamp(_mm256_div_ps(e, band.feather));
    __m256 const bend = _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(_mm256_set1_ps(2.0f), u));
    // Multiplied in the order the one-pixel expression is evaluated, since another grouping could
    // round differently.
    p.weight = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(_mm256_mul_ps(u, u), bend));
  } else {
    // The comparison yields all ones or all zeros per lane; masking 1.0 with it gives a weight of
    // 1 or 0.
    p.weight = _mm256_and_ps(_mm256_cmp_ps(e, zero, _CMP_LE_OQ), _mm256_set1_ps(1.0f));
  }
  return p;
}

// r, g and b are outputs only; the colour is rebuilt entirely from the measured value, saturation
// and hue.
inline void adjustedEight(SkinEight const& p, SkinLanes const& band, __m256& r, __m256& g, __m256& b) {
  __m256 const one = _mm256_set1_ps(1.0f);
  __m256 const s = unitClamp(
      _mm256_mul_ps(p.saturation, _mm256_sub_ps(one, _mm256_mul_ps(p.weight, band.saturationLimiting))));
  __m256 h = _mm256_sub_ps(p.hue, _mm256_mul_ps(_mm256_mul_ps(band.alignment, p.offset), p.weight));
  h = unitClamp(_mm256_sub_ps(h, _mm256_round_ps(h, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)));
  // rgbFromHsv: six sectors, sector 6 (hue 1) read as 0.
  __m256 const v = p.value;
  __m256 const x = _mm256_mul_ps(_mm256_set1_ps(6.0f), _mm256_min_ps(h, one));
  __m256 const floor = _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  // Position inside the sector. Hue 0.083 with saturation 0.75 and value 0.8 gives x = 0.5, sector
  // 0, f = 0.5, thus low 0.2 and rising 0.5: the colour 0.8, 0.5, 0.2 again.
  __m256 const f = _mm256_sub_ps(x, floor);
  __m256 const low = _mm256_mul_ps(v, _mm256_sub_ps(one, s));
  __m256 const falling = _mm256_mul_ps(v, _mm256_sub_ps(one, _mm256_mul_ps(s, f)));
  __m256 const rising = _mm256_mul_ps(v, _mm256_sub_ps(one, _mm256_mul_ps(s, _mm256_sub_ps(one, f))));
  __m256 const s0 = _mm256_or_ps(equal(floor, _mm256_setzero_ps()), equal(floor, _mm256_set1_ps(6.0f)));
  __m256 const s1 = equal(floor, one);
  __m256 const s2 = equal(floor, _mm256_set1_ps(2.0f));
  __m256 const s3 = equal(floor, _mm256_set1_ps(3.0f));
  __m256 const s4 = equal(floor, _mm256_set1_ps(4.0f));
  __m256 const s5 = equal(floor, _mm256_set1_ps(5.0f));
  __m256 const grey = _mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_NGT_UQ);
  // Each chain ends in the one case not tested before it: red rises in sector 4, green is low in 4
  // and 5, blue falls in 5.
  r = pick(_mm256_or_ps(s0, s5), v, pick(s1, falling, pick(_mm256_or_ps(s2, s3), low, rising)));
  g = pick(s0, rising, pick(_mm256_or_ps(s1, s2), v, pick(s3, falling, low)));
  b = pick(_mm256_or_ps(s0, s1), low, pick(s2, rising, pick(_mm256_or_ps(s3, s4), v, falling)));
  // Lanes without saturation take the value itself in all three channels, past any rounding in the
  // sector arithmetic.
  r = pick(grey, v, r);
  g = pick(grey, v, g);
  b = pick(grey, v, b);
}
#endif

// One tile row as planes: the pixels' red, green and blue in, the mask weight
// and (when adjusting) the adjusted colour out.
struct SkinPlanes {
  // Sized for the widest tile row, so count in skinRow must not exceed kTileSize. The arrays start
  // uninitialised, and the out planes stay so unless skinRow adjusts.
  float r[core::kTileSize], g[core::kTileSize], b[core::kTileSize];
  float weight[core::kTileSize];
  float outR[core::kTileSize], outG[core::kTileSize], outB[core::kTileSize];
};

template <bool Adjust>
void skinRow(SkinBand const& band, SkinPlanes& p, std::size_t count) {
  std::size_t x = 0;
#if defined(__AVX2__)
  // With any non-finite band setting x stays 0 and the one-pixel loop below does the whole row.
  if (std::isfinite(band.centre) && std::isfinite(band.tolerance) && std::isfinite(band.feather) &&
      std::isfinite(band.alignment) && std::isfinite(band.saturationLimiting)) {
    SkinLanes const lanes(band);
    for (; x + 8 <= count; x += 8) {
      SkinEight const e = measureEight(_mm256_loadu_ps(p.r + x), _mm256_loadu_ps(p.g + x), _mm256_loadu_ps(p.b + x),
                                       lanes);
      _mm256_storeu_ps(p.weight + x, e.weight);
      if constexpr (Adjust) {
        __m256 r, g, b;
        adjustedEight(e, lanes, r, g, b);
        _mm256_storeu_ps(p.outR + x, r);
        _mm256_storeu_ps(p.outG + x, g);
        _mm256_storeu_ps(p.outB + x, b);
      }
    }
  }
#endif
  // Takes what the lanes left: of 20 pixels they do 16 and this loop 4. Without AVX2 it does them
  // all.
  for (; x < count; ++x) {
    SkinPixel const e = measure(p.r[x], p.g[x], p.b[x], band);
    p.weight[x] = e.weight;
    if constexpr (Adjust) adjusted(e, band, p.outR[x], p.outG[x], p.outB[x]);
  }
}

// N is the channel count of all three images. The result pointer is used only when Adjust is true
// and must then be non-null.
template <int N, bool Adjust>
void skinTiles(runtime::EvalContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& mask,
               core::ImageBuffer* result, SkinBand const& band) {
  constexpr int K = N < 3 ? N : 3;
  // The result's tiles are written beside the mask's: those a cancelled run
  // did not reach are zeroed here as forEachOutputTile zeroes the mask's.
  std::unique_ptr<bool[]> const reached(new bool[Adjust ? mask.tiles.size() : 0]());
  // Mask and result are made from the source's description, so one tile index and one row offset
  // serve all three.
  forEachOutputTile(ctx, mask, [&](TileSpan const& tile) {
    float const* in = src.tiles[tile.index]->data;
    float* res = nullptr;
    if constexpr (Adjust) {
      reached[tile.index] = true;
      res = result->mutableTile(tile.tx, tile.ty)->mutableData();
    }
    auto const columns = static_cast<std::size_t>(tile.columns);
    SkinPlanes planes;
    for (int y = 0; y < tile.rows; ++y) {
      std::size_t const row = tileOffset(0, y, N);
      float const* __restrict from = in + row;
      for (std::size_t x = 0; x < columns; ++x) {
        planes.r[x] = from[x * N];
        // Missing channels borrow the first one: a single channel becomes a grey with r = g = b,
        // and a two-channel image uses red for blue.
        planes.g[x] = from[x * N + (N >= 2 ? 1 : 0)];
        planes.b[x] = from[x * N + (N >= 3 ? 2 : 0)];
      }
      // A single channel has no hue to turn, so its adjusted planes are not computed and the
      // samples are copied further down.
      skinRow<Adjust && (N > 1)>(band, planes, columns);
      float* __restrict m = tile.out + row;
      if constexpr (N == 4) {
        // The planes carry no alpha, so the source row is passed along as well.
        core::writeRgbaRow(m, planes.weight, planes.weight, planes.weight, from, columns);
      } else {
        for (std::size_t x = 0; x < columns; ++x) {
          for (int c = 0; c < K; ++c) m[x * N + c] = planes.weight[x];
        }
      }
      if constexpr (Adjust && N == 4) {
        core::writeRgbaRow(res + row, planes.outR, planes.outG, planes.outB, from, columns);
      } else if constexpr (Adjust) {
        float* __restrict to = res + row;
        for (std::size_t x = 0; x < columns; ++x) {
          if constexpr (N == 1) {
            to[x] = from[x];
          } else {
            // With two channels the computed blue has no place to go and is dropped.
            to[x * N] = planes.outR[x];
            to[x * N + 1] = planes.outG[x];
            if constexpr (N >= 3) to[x * N + 2] = planes.outB[x];
          }
        }
      }
    }
  });
  // Must follow the tile loop, when the flags are final; the result was allocated without a zero
  // fill, so skipped tiles hold nothing defined until then.
  if constexpr (Adjust) zeroTilesNotReached(*result, reached.get());
}

class SkinToneNode final : public GradingPointNode {
 public:
  using GradingPointNode::GradingPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    double const centre = paramDouble(ctx, "skinHueCenter");
    // Degrees become a fraction of a turn, 30 giving 0.083. A centre of 360 gives 1, which acts
    // like 0 because measuring removes whole turns.
    SkinBand band{static_cast<float>(centre) / 360.0f, paramFloat(ctx, "tolerance"), paramFloat(ctx, "feather"),
                  paramFloat(ctx, "alignment"), paramFloat(ctx, "saturationLimiting")};
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> mask = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!mask) return;
    std::optional<core::ImageBuffer> result;
    if (band.adjusts()) {
      result = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
      if (!result) return;
    }
    // Turns the runtime channel count into a compile-time N, so the per-pixel channel choices are
    // settled when the templates are instantiated.
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        if (result) skinTiles<N, true>(ctx, *src, *mask, &*result, band);
        else skinTiles<N, false>(ctx, *src, *mask, nullptr, band);
      }
    });
    // With alignment and saturation limiting both 0 the input image is passed on, while the mask
    // is still delivered as output 1.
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
  // The keys must match those read in evaluate. A tolerance of 0.5 is half a turn and so takes in
  // all hues at weight 1; alignment and limiting start at 0, so a new node yields just the mask
  // beside the unchanged image.
  d.params = {bandSlider("skinHueCenter", "Hautton-Zentrum", 30.0, 360.0, "°"),
              bandSlider("tolerance", "Toleranz", 0.12, 0.5), bandSlider("feather", "Weiche Kante", 0.08, 0.5),
              bandSlider("alignment", "Angleichung", 0.0, 1.0),
              bandSlider("saturationLimiting", "Sättigungsbegrenzung", 0.0, 1.0)};
  return registry.registerNode(d, runtime::makeNodeFactory<SkinToneNode>(d));
}

}  // namespace velto::nodes::detail

// velto.adjust.bwmixer: black and white through one lightness curve per OKLCh
// hue zone (red, orange, yellow, green, cyan, blue, magenta and a neutral zone
// for low chroma) and a master curve; zone weights blend across the hue circle.
// "Keep colour" changes only the lightness, "volume" lifts a chosen subject hue
// in the mid-tones; the grey result can be split-toned.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/gamut_mapper.h"
#include "core/split_toning.h"
#include "nodes/basic/curve_table.h"
#include "nodes/basic/rgb_curves.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/grading_params.h"
#include "nodes/grading/hue_space.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::size_t kZoneCount = 7;       // the coloured zones
constexpr std::size_t kNeutralCurve = 7;
constexpr std::size_t kMasterCurve = 8;
constexpr std::size_t kCurveCount = 9;
constexpr float kPi = 3.1415927f;

constexpr const char* kCurveKeys[kCurveCount] = {"zoneRed",  "zoneOrange",  "zoneYellow",  "zoneGreen", "zoneCyan",
                                                 "zoneBlue", "zoneMagenta", "zoneNeutral", "master"};
constexpr const char* kCurveLabels[kCurveCount] = {"Rot",  "Orange",  "Gelb",    "Grün",  "Cyan",
                                                   "Blau", "Magenta", "Neutral", "Gesamt"};
// OKLCh hue of each coloured zone's centre, in degrees.
constexpr float kZoneCentres[kZoneCount] = {29.0f, 55.0f, 110.0f, 142.0f, 195.0f, 264.0f, 328.0f};

struct BwMixerParams {
  std::uint32_t mode = 0;  // 0 black and white, 1 keep colour, 2 volume
  float range = 25.0f;
  float softness = 20.0f;
  float neutralRange = 0.04f;
  float pickHue = 55.0f;
  float volumeAmount = 0.5f;
  float volumeSurround = -0.2f;
  bool gamutMap = true;
  std::array<core::Curve, kCurveCount> curves;
  SplitToneParams toning;
  bool toningOn = false;

  bool passesThrough() const {
    if (mode == 0) return false;
    for (const core::Curve& c : curves) {
      if (!isIdentityCurve(c)) return false;
    }
    return mode == 1 || (volumeAmount == 0.0f && volumeSurround == 0.0f);
  }
};

BwMixerParams readBwMixerParams(const runtime::EvalContext& ctx) {
  const auto number = [&](const char* key) { return std::get<double>(ctx.param(key)); };
  BwMixerParams p;
  p.mode = static_cast<std::uint32_t>(static_cast<unsigned long long>(std::get<long long>(ctx.param("mode"))));
  p.range = static_cast<float>(number("range"));
  p.softness = static_cast<float>(number("softness"));
  p.neutralRange = static_cast<float>(number("neutralRange"));
  p.pickHue = static_cast<float>(number("pickHue"));
  p.volumeAmount = static_cast<float>(number("volumeAmount"));
  p.volumeSurround = static_cast<float>(number("volumeSurround"));
  p.gamutMap = std::get<bool>(ctx.param("gamutMap"));
  for (std::size_t k = 0; k < kCurveCount; ++k) p.curves[k] = std::get<core::Curve>(ctx.param(kCurveKeys[k]));
  const double shadowHue = number("shadowHue");
  const double shadowSaturation = number("shadowSaturation");
  const double highlightHue = number("highlightHue");
  const double highlightSaturation = number("highlightSaturation");
  const double balance = number("balance");
  p.toning = makeSplitToneParams(shadowHue, shadowSaturation, highlightHue, highlightSaturation, balance);
  p.toningOn = p.mode == 0 && (shadowSaturation > 0.0 || highlightSaturation > 0.0);
  return p;
}

// Distance of two hues in degrees, 0 to 180.
inline float hueDistance(float h, float centre) {
  const float d = std::fabs(std::fmod(h - centre, 360.0f));
  return d > 180.0f ? 360.0f - d : d;
}

// hueDistance from a hue of [0, 360] (or NaN) to a centre of [0, 360): the
// difference lies within ±360, where the remainder by 360 is the difference
// itself, so it needs no division.
inline float hueDistanceInCircle(float h, float centre) {
  const float d = std::fabs(h - centre);
  return d > 180.0f ? 360.0f - d : d;
}

struct BwMixerPixel {
  const float* tables[kCurveCount];
  const BwMixerParams* p;
  const ColorSpaceConverter* oklab;
  const GamutMapper* mapper;

  float offset(std::size_t curve, float x) const { return lookupCurveTable(tables[curve], kCurveTableSize, x) - x; }

  // Full weight within `range` of the centre, a raised cosine over `softness`.
  float zoneWeight(float d) const {
    if (d <= p->range) return 1.0f;
    if (p->softness <= 0.0f || !(d < p->range + p->softness)) return 0.0f;
    return (std::cos((d - p->range) * kPi / p->softness) + 1.0f) * 0.5f;
  }

  // The result for colour c whose OKLab coordinates are lab.
  ColorTriple operator()(const ColorTriple& c, const float* lab) const {
    const float L = lab[0];
    const float chroma = std::hypot(lab[1], lab[2]);
    float h = std::atan2(lab[2], lab[1]) * 180.0f / kPi;
    if (h < 0.0f) h += 360.0f;

    float wN;
    if (p->neutralRange > 0.0f) {
      const float t = clampUnit(chroma / p->neutralRange);
      wN = 1.0f - t * t * (3.0f - 2.0f * t);
    } else {
      wN = chroma <= 0.0f ? 1.0f : 0.0f;
    }
    const float wC = 1.0f - wN;
    const float x = clampUnit(L);
    float delta = wN * offset(kNeutralCurve, x);
    float sumW = wN;
    if (wC > 0.0f) {
      for (std::size_t k = 0; k < kZoneCount; ++k) {
        const float w = wC * zoneWeight(hueDistanceInCircle(h, kZoneCentres[k]));
        if (w > 0.0f) {
          sumW += w;
          delta += w * offset(k, x);
        }
      }
    }
    return finish(c, lab, h, wC, L + delta / std::max(sumW, 1.0f));
  }

  // What follows the zone curves for colour c whose OKLab coordinates are lab,
  // hue h and chroma weight wC, from lightness L1: the volume, the master
  // curve and the output.
  ColorTriple finish(const ColorTriple& c, const float* lab, float h, float wC, float L1) const {
    const float L = lab[0];
    if (p->mode == 2 && wC > 0.0f) {
      const float s = zoneWeight(hueDistance(h, p->pickHue));
      const float m = 4.0f * L * (1.0f - L);
      const float mw = m < 0.0f ? 0.0f : std::min(m, 1.0f) * 0.25f;
      L1 += (p->volumeAmount * wC * s + p->volumeSurround * (wC - wC * s)) * mw;
    }
    const float x2 = clampUnit(L1);
    const float L2 = L1 + offset(kMasterCurve, x2);
    if (p->mode == 0) {
      const float Y = L2 * L2 * L2;
      if (!p->toningOn) return {Y, Y, Y};
      ColorTriple toned{};
      applySplitTone(p->toning, Y, Y, Y, toned[0], toned[1], toned[2]);
      return toned;
    }
    const float adjusted[3] = {L2, lab[1], lab[2]};
    ColorTriple rgb{};
    oklab->toLinearRgb(adjusted, rgb.data());
    if (p->gamutMap && colorInUnitCube(c) && colorLeavesUnitCube(rgb)) rgb = mapper->mapPixel(rgb.data());
    return rgb;
  }
};

#if defined(__AVX2__) && defined(__FMA__)

// BwMixerPixel on eight pixels at a time: the neutral and zone weights, the
// sums and the lightness L1 = L + delta / max(sumW, 1) with the same float
// operations in the same order per lane, a zone a lane does not take leaving
// its sums as they are (the addition the pixel skips), the curves looked up
// by curveLookUp (bit for bit lookupCurveTable) and hypot, atan2 and cos from
// the C library per lane. A curve whose table equals an earlier one's is
// looked up once. Black and white without toning ends here too; the other
// modes finish pixel by pixel.
struct BwMixerLanes {
  const BwMixerPixel* pixel;
  const float* entries[kCurveCount];   // CurveSteps::entries of each curve
  std::size_t lookedUpAs[kCurveCount];  // the first neutral or zone curve with the same table

  // The zone weight of eight hue distances d.
  __m256 zoneWeight(__m256 d) const {
    const BwMixerParams& p = *pixel->p;
    const __m256 full = _mm256_cmp_ps(d, _mm256_set1_ps(p.range), _CMP_LE_OQ);
    __m256 weight = _mm256_and_ps(full, _mm256_set1_ps(1.0f));
    if (!(p.softness > 0.0f)) return weight;
    const __m256 soft = _mm256_andnot_ps(full, _mm256_cmp_ps(d, _mm256_set1_ps(p.range + p.softness), _CMP_LT_OQ));
    const int lanes = _mm256_movemask_ps(soft);
    if (lanes == 0) return weight;
    alignas(32) float angle[8];
    _mm256_store_ps(angle, _mm256_div_ps(_mm256_mul_ps(_mm256_sub_ps(d, _mm256_set1_ps(p.range)), _mm256_set1_ps(kPi)),
                                         _mm256_set1_ps(p.softness)));
    alignas(32) float raised[8] = {};
    for (int k = 0; k < 8; ++k) {
      if ((lanes >> k) & 1) raised[k] = (std::cos(angle[k]) + 1.0f) * 0.5f;
    }
    return _mm256_or_ps(weight, _mm256_and_ps(soft, _mm256_load_ps(raised)));
  }

  // The results of eight colours (three floats each) whose OKLab coordinates
  // are lab.
  void operator()(const float* colours, const float* lab, ColorTriple* out) const {
    const BwMixerParams& p = *pixel->p;
    alignas(32) float lightness[8];
    alignas(32) float chroma[8];
    alignas(32) float hue[8];
    for (std::size_t k = 0; k < 8; ++k) {
      const float* q = lab + k * 3;
      lightness[k] = q[0];
      chroma[k] = std::hypot(q[1], q[2]);
      float h = std::atan2(q[2], q[1]) * 180.0f / kPi;
      if (h < 0.0f) h += 360.0f;
      hue[k] = h;
    }
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 L = _mm256_load_ps(lightness);
    __m256 wN;
    if (p.neutralRange > 0.0f) {
      const __m256 t = clampUnitLanes(_mm256_div_ps(_mm256_load_ps(chroma), _mm256_set1_ps(p.neutralRange)));
      wN = _mm256_sub_ps(one, _mm256_mul_ps(_mm256_mul_ps(t, t), _mm256_sub_ps(_mm256_set1_ps(3.0f),
                                                                              _mm256_mul_ps(_mm256_set1_ps(2.0f), t))));
    } else {
      wN = _mm256_and_ps(one, _mm256_cmp_ps(_mm256_load_ps(chroma), zero, _CMP_LE_OQ));
    }
    const __m256 wC = _mm256_sub_ps(one, wN);
    const __m256 x = clampUnitLanes(L);
    alignas(32) std::int32_t index[8];
    alignas(32) float fraction[8];
    curveIndexAndFractionInUnit(x, index, fraction);
    __m256 offsets[kNeutralCurve + 1];
    bool looked[kNeutralCurve + 1] = {};
    const auto offset = [&](std::size_t curve) {
      const std::size_t as = lookedUpAs[curve];
      if (!looked[as]) {
        offsets[as] = _mm256_sub_ps(curveLookUp(entries[as], index, fraction), x);
        looked[as] = true;
      }
      return offsets[as];
    };
    __m256 delta = _mm256_mul_ps(wN, offset(kNeutralCurve));
    __m256 sumW = wN;
    const __m256 coloured = _mm256_cmp_ps(wC, zero, _CMP_GT_OQ);
    if (_mm256_movemask_ps(coloured) != 0) {
      const __m256 h = _mm256_load_ps(hue);
      const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
      for (std::size_t k = 0; k < kZoneCount; ++k) {
        __m256 d = _mm256_and_ps(_mm256_sub_ps(h, _mm256_set1_ps(kZoneCentres[k])), magnitude);
        d = _mm256_blendv_ps(d, _mm256_sub_ps(_mm256_set1_ps(360.0f), d),
                             _mm256_cmp_ps(d, _mm256_set1_ps(180.0f), _CMP_GT_OQ));
        const __m256 w = _mm256_mul_ps(wC, zoneWeight(d));
        const __m256 taken = _mm256_and_ps(coloured, _mm256_cmp_ps(w, zero, _CMP_GT_OQ));
        if (_mm256_movemask_ps(taken) == 0) continue;
        sumW = _mm256_blendv_ps(sumW, _mm256_add_ps(sumW, w), taken);
        delta = _mm256_blendv_ps(delta, _mm256_add_ps(delta, _mm256_mul_ps(w, offset(k))), taken);
      }
    }
    const __m256 divisor = _mm256_blendv_ps(sumW, one, _mm256_cmp_ps(sumW, one, _CMP_LT_OQ));
    const __m256 L1 = _mm256_add_ps(L, _mm256_div_ps(delta, divisor));
    if (p.mode == 0 && !p.toningOn) {
      const __m256 x2 = clampUnitLanes(L1);
      curveIndexAndFractionInUnit(x2, index, fraction);
      const __m256 L2 = _mm256_add_ps(L1, _mm256_sub_ps(curveLookUp(entries[kMasterCurve], index, fraction), x2));
      alignas(32) float grey[8];
      _mm256_store_ps(grey, _mm256_mul_ps(_mm256_mul_ps(L2, L2), L2));
      for (std::size_t k = 0; k < 8; ++k) out[k] = {grey[k], grey[k], grey[k]};
      return;
    }
    alignas(32) float lightness1[8];
    alignas(32) float chromaWeight[8];
    _mm256_store_ps(lightness1, L1);
    _mm256_store_ps(chromaWeight, wC);
    for (std::size_t k = 0; k < 8; ++k) {
      const ColorTriple c = {colours[k * 3], colours[k * 3 + 1], colours[k * 3 + 2]};
      out[k] = pixel->finish(c, lab + k * 3, hue[k], chromaWeight[k], lightness1[k]);
    }
  }
};

#endif

class BwMixerNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const BwMixerParams p = readBwMixerParams(ctx);
    if (p.passesThrough()) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    std::vector<std::vector<float>> tables;
    tables.reserve(kCurveCount);
    for (const core::Curve& c : p.curves) tables.push_back(sampleCurveTable(c));
    const ColorSpaceSettings settings = gradingColorSettings();
    const ColorSpaceConverter oklab(6, settings);
    const GamutMapper mapper(GamutMapperParams{}, settings);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // Every sample inside the image is written below, so the tiles need no
    // zero fill first.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    BwMixerPixel pixel{};
    for (std::size_t k = 0; k < kCurveCount; ++k) pixel.tables[k] = tables[k].data();
    pixel.p = &p;
    pixel.oklab = &oklab;
    pixel.mapper = &mapper;
#if defined(__AVX2__) && defined(__FMA__)
    std::vector<CurveSteps> steps;
    steps.reserve(kCurveCount);
    for (const std::vector<float>& t : tables) steps.push_back(curveSteps(t.data(), t.size()));
    BwMixerLanes lanes{};
    lanes.pixel = &pixel;
    for (std::size_t k = 0; k < kCurveCount; ++k) {
      lanes.entries[k] = steps[k].entries.data();
      lanes.lookedUpAs[k] = k;
      if (k > kNeutralCurve) continue;
      for (std::size_t j = 0; j < k; ++j) {
        if (std::memcmp(tables[j].data(), tables[k].data(), kCurveTableSize * sizeof(float)) == 0) {
          lanes.lookedUpAs[k] = j;
          break;
        }
      }
    }
#endif
    // Each tile row's OKLab colours converted together, then the pixels.
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
          float colours[core::kTileSize * 3];
          float labs[core::kTileSize * 3];
          const float* in = src->tiles[tile.index]->data;
          const auto columns = static_cast<std::size_t>(tile.columns);
          for (int y = 0; y < tile.rows; ++y) {
            const float* from = in + tileOffset(0, y, N);
            float* to = tile.out + tileOffset(0, y, N);
            for (std::size_t x = 0; x < columns; ++x) {
              const ColorTriple c = readColor<N>(from + x * N);
              for (std::size_t k = 0; k < 3; ++k) colours[x * 3 + k] = c[k];
            }
            oklab.fromLinearRgbRow(colours, labs, columns);
            std::size_t x = 0;
#if defined(__AVX2__) && defined(__FMA__)
            for (; x + 8 <= columns; x += 8) {
              ColorTriple results[8];
              lanes(colours + x * 3, labs + x * 3, results);
              for (std::size_t k = 0; k < 8; ++k) writeColor<N>(results[k], from + (x + k) * N, to + (x + k) * N);
            }
#endif
            for (; x < columns; ++x) {
              const ColorTriple c = {colours[x * 3], colours[x * 3 + 1], colours[x * 3 + 2]};
              writeColor<N>(pixel(c, labs + x * 3), from + x * N, to + x * N);
            }
          }
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  // The kernel's word block would carry the converter's and the gamut mapper's
  // state, whose layout no backend has fixed yet: only the pass-through runs on
  // a GPU, everything else on the CPU.
  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (ctx.gpuBackend() == nullptr) return false;
    if (readBwMixerParams(ctx).passesThrough()) return forwardGpuInput(ctx, 0);
    return false;
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

runtime::ParamSpec zoneCurve(std::size_t k) { return gradingCurve(kCurveKeys[k], kCurveLabels[k], "lumcurve"); }

}  // namespace

bool registerBwMixerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.adjust.bwmixer";
  d.displayName = "S/W-Mischer";
  d.category = "Adjust";
  d.description =
      "Schwarzweiß-Umsetzung mit einer eigenen Tonkurve je Farbzone (Rot, Orange, Gelb, Grün, Cyan, Blau, Magenta "
      "und Neutral) in OKLCh, statt sechs linearer Regler. Haut aufhellen, Himmel abdunkeln, ohne Übergänge zu "
      "zerreißen. Im Modus „Farbe erhalten“ ändert sich nur die Helligkeit, die Farbe bleibt; „Volume“ hebt ein "
      "per Pipette gewähltes Motiv heraus.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = "mode", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Schwarzweiß", "Farbe erhalten", "Volume (Motiv betonen)"}, .uiHint = "segmented"},
      gradingSlider("range", "Bereich ±", 25.0, 10.0, 60.0, "°"),
      gradingSlider("softness", "Weich", 20.0, 0.0, 60.0, "°"),
      gradingSlider("neutralRange", "Neutral-Breite", 0.04, 0.0, 0.2),
  };
  for (std::size_t k = 0; k < kCurveCount; ++k) d.params.push_back(zoneCurve(k));
  d.params.push_back(gradingHue("pickHue", "Motiv-Farbton", 55.0));
  d.params.push_back(gradingSlider("volumeAmount", "Motiv heben", 0.5, -1.0, 1.0));
  d.params.push_back(gradingSlider("volumeSurround", "Umfeld absenken", -0.2, -1.0, 1.0));
  d.params.push_back(gradingCheckbox("gamutMap", "Gamut begrenzen", true));
  d.params.push_back(gradingHue("shadowHue", "Farbton Tiefen", 210.0));
  d.params.push_back(gradingSlider("shadowSaturation", "Sättigung Tiefen", 0.0, 0.0, 1.0));
  d.params.push_back(gradingHue("highlightHue", "Farbton Lichter", 45.0));
  d.params.push_back(gradingSlider("highlightSaturation", "Sättigung Lichter", 0.0, 0.0, 1.0));
  d.params.push_back(gradingSlider("balance", "Balance Tonung", 0.0, -1.0, 1.0));
  return registry.registerNode(d, runtime::makeNodeFactory<BwMixerNode>(d));
}

}  // namespace velto::nodes::detail

// velto.adjust.selectivecolorcurves: seven colour-difference curves at once
// (hue against hue, saturation and luminance; luminance against saturation and
// luminance; saturation against saturation and luminance), each acting by its
// offset from the diagonal. The plain HSV case converts inline; the other
// spaces and the options go through the colour-space converter.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/color/gamut_mapper.h"
#include "core/rgba_lanes.h"
#include "nodes/basic/curve_table.h"
#include "nodes/basic/rgb_curves.h"
#include "nodes/common/color_space_param.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/color_pixels.h"
#include "nodes/grading/grading_gpu.h"
#include "nodes/grading/grading_params.h"
#include "nodes/grading/hue_seam.h"
#include "nodes/grading/hue_space.h"
#include "nodes/grading/planar_color_rows.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Seven curves, in the order of their tables and of the descriptor.
enum CurveIndex : std::size_t { kHueHue, kHueSat, kHueLum, kLumSat, kLumLum, kSatSat, kSatLum, kCurveCount };
constexpr std::size_t kHueCurves = 3;  // the first three are periodic in hue

struct SixCurves {
  std::array<core::Curve, kCurveCount> curves;
  std::uint32_t colorSpace = 1;
  bool adv = false;
  bool keepLightness = false;
  bool gamutMap = false;

  bool allIdentity() const {
    for (const core::Curve& c : curves) {
      if (!isIdentityCurve(c)) return false;
    }
    return true;
  }

  bool fastPath() const {
    return colorSpace == 1 && !adv && !keepLightness && !gamutMap && isIdentityCurve(curves[kSatLum]);
  }
};

constexpr const char* kCurveKeys[kCurveCount] = {"hueVsHue", "hueVsSat", "hueVsLum", "lumVsSat",
                                                 "lumVsLum", "satVsSat", "satVsLum"};

SixCurves readSixCurves(const runtime::EvalContext& ctx) {
  SixCurves s;
  for (std::size_t k = 0; k < kCurveCount; ++k) s.curves[k] = std::get<core::Curve>(ctx.param(kCurveKeys[k]));
  s.colorSpace = hueSpaceOfChoice(std::get<long long>(ctx.param("colorSpace")));
  s.adv = std::get<bool>(ctx.param("adv"));
  s.keepLightness = std::get<bool>(ctx.param("keepLightness"));
  s.gamutMap = std::get<long long>(ctx.param("gamutMap")) != 0;
  return s;
}

// The first `count` curves sampled, the hue tables seam-coupled.
std::vector<std::vector<float>> sampleTables(const SixCurves& s, std::size_t count) {
  std::vector<std::vector<float>> tables;
  tables.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    tables.push_back(sampleCurveTable(s.curves[k]));
    if (k < kHueCurves) coupleHueSeam(tables.back().data(), kCurveTableSize);
  }
  return tables;
}

inline float lookup(const float* table, float x) { return lookupCurveTable(table, kCurveTableSize, x); }

// HSV of the colour clipped to [0, 1], the curves applied and back, inline.
struct FastHsvPixel {
  const float* t[6];

  ColorTriple operator()(const ColorTriple& in) const {
    const auto [H, S, V] = linearRgbToHsv(in[0], in[1], in[2]);
    const float Hc = clampUnit(H);
    const float S1 = clampUnit(
        S * (1.0f + (lookup(t[kHueSat], Hc) - H) + (lookup(t[kLumSat], V) - V) + (lookup(t[kSatSat], S) - S)));
    const float V1 = clampUnit(V + (lookup(t[kHueLum], Hc) - H) + (lookup(t[kLumLum], V) - V));
    if (!(S1 > 0.0f)) return {V1, V1, V1};
    float H1 = H + (lookup(t[kHueHue], Hc) - H);
    H1 -= std::floor(H1);
    return hsvToLinearRgb(H1, S1, V1);
  }
};

#if defined(__AVX2__) && defined(__FMA__)

// FastHsvPixel eight pixels at a time: the HSV by linearRgbToHsvRow and the
// curves by curveLookUp (both bit for bit the one-pixel functions), the rest
// with FastHsvPixel's and hsvToLinearRgb's operations in their order,
// branches turned into selects. The minimum and maximum hand on their second
// operand where a comparison fails, as clampUnit does (NaN and −0 included).
struct FastHsvRows {
  const float* entries[6];  // CurveSteps::entries of the six tables

  static __m256 clamp(__m256 v) {
    return _mm256_min_ps(_mm256_set1_ps(1.0f), _mm256_max_ps(_mm256_setzero_ps(), v));
  }

  // The red, green and blue of eight pixels of HSV (H, S, V).
  [[gnu::always_inline]] void eight(__m256 H, __m256 S, __m256 V, __m256& red, __m256& green, __m256& blue) const {
    alignas(32) std::int32_t index[3][8];
    alignas(32) float fraction[3][8];
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    curveIndexAndFraction(clamp(H), index[0], fraction[0]);
    curveIndexAndFraction(V, index[1], fraction[1]);
    curveIndexAndFraction(S, index[2], fraction[2]);
    const __m256 hueHue = curveLookUp(entries[kHueHue], index[0], fraction[0]);
    const __m256 hueSat = curveLookUp(entries[kHueSat], index[0], fraction[0]);
    const __m256 hueLum = curveLookUp(entries[kHueLum], index[0], fraction[0]);
    const __m256 lumSat = curveLookUp(entries[kLumSat], index[1], fraction[1]);
    const __m256 lumLum = curveLookUp(entries[kLumLum], index[1], fraction[1]);
    const __m256 satSat = curveLookUp(entries[kSatSat], index[2], fraction[2]);
    __m256 gain = _mm256_add_ps(one, _mm256_sub_ps(hueSat, H));
    gain = _mm256_add_ps(gain, _mm256_sub_ps(lumSat, V));
    gain = _mm256_add_ps(gain, _mm256_sub_ps(satSat, S));
    const __m256 S1 = clamp(_mm256_mul_ps(S, gain));
    const __m256 V1 = clamp(_mm256_add_ps(_mm256_add_ps(V, _mm256_sub_ps(hueLum, H)), _mm256_sub_ps(lumLum, V)));
    __m256 H1 = _mm256_add_ps(H, _mm256_sub_ps(hueHue, H));
    H1 = _mm256_sub_ps(H1, _mm256_floor_ps(H1));
    // hsvToLinearRgb(H1, S1, V1) where S1 > 0.
    const __m256 s = clamp(S1);
    const __m256 v = clamp(V1);
    const __m256 h6 = _mm256_mul_ps(_mm256_set1_ps(6.0f), clamp(H1));
    const __m256 whole = _mm256_floor_ps(h6);
    // Sectors 1 to 5; 0, 6, −0 and NaN take sector 0.
    const auto sector = [&](float k) { return _mm256_cmp_ps(whole, _mm256_set1_ps(k), _CMP_EQ_OQ); };
    const __m256 in1 = sector(1.0f);
    const __m256 in2 = sector(2.0f);
    const __m256 in3 = sector(3.0f);
    const __m256 in4 = sector(4.0f);
    const __m256 in5 = sector(5.0f);
    const __m256 f = _mm256_sub_ps(h6, _mm256_and_ps(whole, _mm256_cmp_ps(whole, zero, _CMP_GE_OQ)));
    const __m256 p = _mm256_mul_ps(_mm256_sub_ps(one, s), v);
    const __m256 q = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(s, f)), v);
    const __m256 t = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(s, _mm256_sub_ps(one, f))), v);
    __m256 r = _mm256_blendv_ps(v, q, in1);
    r = _mm256_blendv_ps(r, p, _mm256_or_ps(in2, in3));
    r = _mm256_blendv_ps(r, t, in4);
    __m256 g = _mm256_blendv_ps(t, v, _mm256_or_ps(in1, in2));
    g = _mm256_blendv_ps(g, q, in3);
    g = _mm256_blendv_ps(g, p, _mm256_or_ps(in4, in5));
    __m256 b = _mm256_blendv_ps(p, t, in2);
    b = _mm256_blendv_ps(b, v, _mm256_or_ps(in3, in4));
    b = _mm256_blendv_ps(b, q, in5);
    // Grey where !(S1 > 0).
    const __m256 coloured = _mm256_cmp_ps(S1, zero, _CMP_GT_OQ);
    red = _mm256_blendv_ps(V1, r, coloured);
    green = _mm256_blendv_ps(V1, g, coloured);
    blue = _mm256_blendv_ps(V1, b, coloured);
  }

  // Planar rows of `count` pixels, a multiple of 8, which become the red,
  // green and blue rows.
  void operator()(float* red, float* green, float* blue, std::size_t count) const {
    alignas(32) float hue[core::kTileSize];
    alignas(32) float sat[core::kTileSize];
    alignas(32) float val[core::kTileSize];
    linearRgbToHsvRow(red, green, blue, count, hue, sat, val);
    for (std::size_t i = 0; i < count; i += 8) {
      __m256 r, g, b;
      eight(_mm256_load_ps(hue + i), _mm256_load_ps(sat + i), _mm256_load_ps(val + i), r, g, b);
      _mm256_store_ps(red + i, r);
      _mm256_store_ps(green + i, g);
      _mm256_store_ps(blue + i, b);
    }
  }

  // `columns` RGBA pixels from `from` to `to`, eight at a time in registers
  // (the last ones of a row through a buffer padded with black), alpha handed
  // on as it stands. `to` lies on a 32-byte boundary (a tile's row); whole
  // groups go past the caches in two whole lines, so an output too large for
  // them is not read from memory before it is overwritten (the caller fences).
  [[gnu::flatten]] void rgbaRow(const float* from, float* to, std::size_t columns) const {
    for (std::size_t x = 0; x < columns; x += 8) {
      alignas(32) float pixels[32];
      const std::size_t count = std::min<std::size_t>(8, columns - x);
      const float* in = from + x * 4;
      if (count < 8) {
        std::fill(std::copy(in, in + count * 4, pixels), pixels + 32, 0.0f);
        in = pixels;
      }
      core::RgbaEight p(in);
      alignas(32) float rgb[3][8];
      alignas(32) float hsv[3][8];
      _mm256_store_ps(rgb[0], p.r);
      _mm256_store_ps(rgb[1], p.g);
      _mm256_store_ps(rgb[2], p.b);
      linearRgbToHsvRow(rgb[0], rgb[1], rgb[2], 8, hsv[0], hsv[1], hsv[2]);
      eight(_mm256_load_ps(hsv[0]), _mm256_load_ps(hsv[1]), _mm256_load_ps(hsv[2]), p.r, p.g, p.b);
      if (count == 8) {
        core::transposeRgbaEight(p.r, p.g, p.b, p.a);
        _mm256_stream_ps(to + x * 4, p.r);
        _mm256_stream_ps(to + x * 4 + 8, p.g);
        _mm256_stream_ps(to + x * 4 + 16, p.b);
        _mm256_stream_ps(to + x * 4 + 24, p.a);
      } else {
        p.store(pixels);
        std::copy(pixels, pixels + count * 4, to + x * 4);
      }
    }
  }
};

// The fast path a tile row at a time, the pixels read as FastHsvPixel reads
// them (missing channels 0).
template <int N>
void mapFastHsvTiles(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                     const FastHsvRows& rows) {
  if constexpr (N == 4) {
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      const float* in = src.tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        rows.rgbaRow(in + tileOffset(0, y, N), tile.out + tileOffset(0, y, N), static_cast<std::size_t>(tile.columns));
      }
      // The streamed stores are seen by other threads before the tile counts as done.
      _mm_sfence();
    });
  } else {
    forEachPlanarColorRow<N, PixelReading::ZeroFill>(ctx, src, out, [&](const TileSpan& tile, int y, auto& rgb,
                                                                        std::size_t padded) {
      rows(rgb[0], rgb[1], rgb[2], padded);
      float* __restrict to = tile.out + tileOffset(0, y, N);
      for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
        to[x * N] = rgb[0][x];
        if constexpr (N >= 2) to[x * N + 1] = rgb[1][x];
        if constexpr (N >= 3) to[x * N + 2] = rgb[2][x];
      }
    });
  }
}

#endif

// Offset of a curve from the diagonal; offsets below 1e-6 count as none.
inline float curveOffset(const float* table, float at, float from) {
  const float o = lookup(table, at) - from;
  return std::fabs(o) < 0.000001f ? 0.0f : o;
}

// The general path through the colour-space converter.
struct GeneralPixel {
  const float* t[kCurveCount];
  const ColorSpaceConverter* converter;
  const GamutMapper* gamutMapper;  // null: no gamut mapping
  const ColorSpaceInfo* info;
  std::uint32_t colorSpace;
  int hueIndex;
  int chromaIndex;
  int lightnessIndex;
  bool rgbModel;
  bool adv;
  bool keepLightness;

  ColorTriple toRgb(const ColorTriple& z) const {
    const ColorTriple k = denormalizeCoords(*info, z);
    ColorTriple rgb{};
    converter->toLinearRgb(k.data(), rgb.data());
    return rgb;
  }

  ColorTriple operator()(const ColorTriple& c) const {
    float k[3] = {0.0f, 0.0f, 0.0f};
    converter->fromLinearRgb(c.data(), k);
    const ColorTriple z = normalizeCoords(*info, k);
    const float h = z[hueIndex];
    const float s = z[chromaIndex];
    const float l = z[lightnessIndex];
    const float w = clampUnit(s / 0.02f);
    const float hf = h - std::floor(h);
    const float hc = clampUnit(hf);
    const float lc = clampUnit(l);
    const float sc = clampUnit(s);
    const float dHH = curveOffset(t[kHueHue], hc, hf);
    const float dHS = curveOffset(t[kHueSat], hc, hf);
    const float dHL = curveOffset(t[kHueLum], hc, hf);
    const float dLS = curveOffset(t[kLumSat], lc, lc);
    const float dLL = curveOffset(t[kLumLum], lc, lc);
    const float dSS = curveOffset(t[kSatSat], sc, sc);
    const float dSL = curveOffset(t[kSatLum], sc, sc);
    float H1 = h + w * dHH;
    H1 -= std::floor(H1);
    float gain = 1.0f + w * dHS + dLS + dSS;
    if (adv && gain > 1.0f) gain = 1.0f + (gain - 1.0f) * (1.0f - sc);
    float S1 = std::max(s * gain, 0.0f);
    if (rgbModel && S1 > 1.0f) S1 = 1.0f;
    const float L1 = l + w * dHL + dLL + dSL;
    if (H1 == h && S1 == s && L1 == l) return c;
    ColorTriple zNew = z;
    zNew[hueIndex] = H1;
    zNew[chromaIndex] = S1;
    zNew[lightnessIndex] = L1;
    ColorTriple rgb = toRgb(zNew);
    if (keepLightness && H1 != h && (colorSpace == 1 || colorSpace == 2)) {
      ColorTriple zRef = zNew;
      zRef[hueIndex] = h;
      const ColorTriple ref = toRgb(zRef);
      const float yRgb = luminance709(rgb);
      const float yRef = luminance709(ref);
      if (yRgb > 0.000001f && yRef > 0.0f) {
        const float scale = yRef / yRgb;
        for (float& v : rgb) v *= scale;
      }
    }
    if (gamutMapper != nullptr) rgb = gamutMapper->mapPixel(rgb.data());
    return rgb;
  }
};

class SelectiveColorCurvesNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const SixCurves s = readSixCurves(ctx);
    if (s.allIdentity()) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // Both paths write every sample of every pixel inside the image.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    if (s.fastPath()) {
      const std::vector<std::vector<float>> tables = sampleTables(s, kSatLum);
#if defined(__AVX2__) && defined(__FMA__)
      std::vector<CurveSteps> steps;
      FastHsvRows rows{};
      for (std::size_t k = 0; k < kSatLum; ++k) steps.push_back(curveSteps(tables[k].data(), kCurveTableSize));
      for (std::size_t k = 0; k < kSatLum; ++k) rows.entries[k] = steps[k].entries.data();
      withChannelCount(src->desc.channels, [&](auto channels) {
        constexpr int N = decltype(channels)::value;
        if constexpr (N >= 1) mapFastHsvTiles<N>(ctx, *src, *out, rows);
      });
#else
      FastHsvPixel pixel{};
      for (std::size_t k = 0; k < kSatLum; ++k) pixel.t[k] = tables[k].data();
      mapColorPixels<PixelReading::ZeroFill>(ctx, *src, *out, pixel);
#endif
    } else {
      evaluateGeneric(ctx, s, *src, *out);
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (ctx.gpuBackend() == nullptr) return false;
    const SixCurves s = readSixCurves(ctx);
    if (s.allIdentity()) return forwardGpuInput(ctx, 0);
    // The general kernel needs the converter's state in its word block, whose
    // layout no backend has fixed yet: that case stays on the CPU.
    if (!s.fastPath()) return false;
    const core::Curve* curves[kSatLum];
    for (std::size_t k = 0; k < kSatLum; ++k) curves[k] = &s.curves[k];
    std::vector<float> table = sampleCurvesCached(cache_, curves, kSatLum);
    coupleHueSeamBlocks(table, kHueCurves);
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.selectivecolorcurves", selectiveCurvesFastGpuWords(),
                            nullptr, 0, table.data(), table.size());
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }

 private:
  void evaluateGeneric(runtime::EvalContext& ctx, const SixCurves& s, const core::ImageBuffer& src,
                       core::ImageBuffer& out) const {
    const std::vector<std::vector<float>> tables = sampleTables(s, kCurveCount);
    const ColorSpaceSettings settings = gradingColorSettings();
    const ColorSpaceConverter converter(s.colorSpace, settings);
    std::optional<GamutMapper> mapper;
    if (s.gamutMap) mapper.emplace(GamutMapperParams{}, settings);
    const ColorSpaceInfo& info = colorSpaceInfo(s.colorSpace);
    GeneralPixel pixel{};
    for (std::size_t k = 0; k < kCurveCount; ++k) pixel.t[k] = tables[k].data();
    pixel.converter = &converter;
    pixel.gamutMapper = mapper ? &*mapper : nullptr;
    pixel.info = &info;
    pixel.colorSpace = s.colorSpace;
    pixel.hueIndex = info.hueChannel;
    pixel.chromaIndex = info.chromaChannel;
    pixel.lightnessIndex = info.lightnessChannel;
    pixel.rgbModel = s.colorSpace >= 1 && s.colorSpace <= 3;
    pixel.adv = s.adv;
    pixel.keepLightness = s.keepLightness;
    mapColorPixels(ctx, src, out, pixel);
  }

  CurveTableCache cache_;
};

}  // namespace

bool registerSelectiveColorCurvesNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.adjust.selectivecolorcurves";
  d.displayName = "Selektive Farbkurven";
  d.category = "Adjust";
  d.description =
      "Sechs Farbdifferenz-Kurven (Farbton, Sättigung und Luminanz, jeweils gegeneinander) wirken gleichzeitig, "
      "so dass sich selektive Korrekturen in einem Knoten kombinieren lassen. Standard ist HSV; wahlweise "
      "arbeiten die Kurven in HSP, HSL, LCh, OKLCh oder JzCzHz. Dazu Sättigung gegen Luminanz, die gekoppelte "
      "Farbton-Naht, dosierte Anhebung (Adv) und Gamut-Mapping. Solange alle Kurven auf der Diagonalen liegen, "
      "bleibt das Bild unverändert.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      gradingCurve("hueVsHue", "Farbton vs Farbton", "huecurve:yhue:seam"),
      gradingCurve("hueVsSat", "Farbton vs Sättigung", "huecurve:seam"),
      gradingCurve("hueVsLum", "Farbton vs Luminanz", "huecurve:seam"),
      gradingCurve("lumVsSat", "Luminanz vs Sättigung", "lumcurve"),
      gradingCurve("lumVsLum", "Luminanz vs Luminanz", "lumcurve"),
      gradingCurve("satVsSat", "Sättigung vs Sättigung", "satcurve"),
      gradingCurve("satVsLum", "Sättigung vs Luminanz", "satcurve"),
      makeColorSpaceParam("colorSpace", "Farbraum", kHueSpaceChoices.data(), kHueSpaceChoices.size(), 1),
      {.key = "adv", .label = "Adv (Anhebung dosieren)", .kind = runtime::ParamKind::Bool, .defaultValue = false},
      {.key = "keepLightness", .label = "Helligkeit bei Farbton erhalten", .kind = runtime::ParamKind::Bool,
       .defaultValue = false},
      {.key = "gamutMap", .label = "Gamut-Mapping", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Aus", "Chroma reduzieren (OKLCh)"}},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<SelectiveColorCurvesNode>(d));
}

}  // namespace velto::nodes::detail

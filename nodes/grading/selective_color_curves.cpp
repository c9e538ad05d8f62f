// velto.adjust.selectivecolorcurves: seven colour-difference curves at once
// (hue against hue, saturation and luminance; luminance against saturation and
// luminance; saturation against saturation and luminance), each acting by its
// offset from the diagonal. The plain HSV case converts inline; the other
// spaces and the options go through the colour-space converter.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/gamut_mapper.h"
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
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc);
    if (!out) return;
    if (s.fastPath()) {
      const std::vector<std::vector<float>> tables = sampleTables(s, kSatLum);
      FastHsvPixel pixel{};
      for (std::size_t k = 0; k < kSatLum; ++k) pixel.t[k] = tables[k].data();
      mapColorPixels<PixelReading::ZeroFill>(ctx, *src, *out, pixel);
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

// velto.adjust.huesat: hue rotation, saturation gain and lightness towards
// white or black, in HSV or in one of five other colour models.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "core/color/cube_root_lanes.h"
#include "core/rgba_lanes.h"
#include "nodes/adjust/adjust_nodes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/hsv.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velto::nodes::detail {

namespace {

struct HueSatSettings {
  float h;  // turns
  float s;  // saturation factor
  float l;
  bool neutral;
};

HueSatSettings readSettings(runtime::EvalContext& ctx) {
  const double hue = paramDouble(ctx, "hue");
  const double saturation = paramDouble(ctx, "saturation");
  const double lightness = paramDouble(ctx, "lightness");
  return {static_cast<float>(hue) / 360.0f, static_cast<float>(saturation) + 1.0f, static_cast<float>(lightness),
          hue == 0.0 && saturation == 0.0 && lightness == 0.0};
}

// Lightness towards 1 for positive l, towards 0 for negative l (F is float
// or a vector of floats).
template <class F>
inline F towardsEnd(F u, float l) {
  return l > 0.0f ? u + l * (1.0f - u) : u + l * u;
}

using Floats = core::FloatLanes;
using Ints = core::IntLanes;

// a < b ? a : b and a > b ? a : b, lane by lane: the processor's minimum and
// maximum, which hand back the second operand wherever the comparison fails
// (a NaN included), exactly as the conditionals do. (The lanes are the
// intrinsics' own vector type.)
[[gnu::always_inline]] inline Floats lessOr(Floats a, Floats b) {
#if defined(__AVX2__)
  return _mm256_min_ps(a, b);
#else
  return a < b ? a : b;
#endif
}

[[gnu::always_inline]] inline Floats greaterOr(Floats a, Floats b) {
#if defined(__AVX2__)
  return _mm256_max_ps(a, b);
#else
  return a > b ? a : b;
#endif
}

// a where the mask's lane has its sign bit set (a comparison's true), else b,
// as one blend: a select in vector notation lets GCC move an operation on its
// result into both of its arms.
[[gnu::always_inline]] inline Floats selectLanes(Ints mask, Floats a, Floats b) {
#if defined(__AVX2__)
  return _mm256_blendv_ps(b, a, reinterpret_cast<__m256>(mask));
#else
  return mask < 0 ? a : b;
#endif
}

// The lanes whose sector (0 to 6, 6 meaning 0) is in `sectors` (bit i for
// sector i), as sign bits: a variable shift instead of a comparison per sector.
[[gnu::always_inline]] inline Ints sectorMask(int sectors, Ints shift) {
  const Ints bits = Ints{} + (sectors | (sectors & 1) << 6);
  return bits << shift;
}

[[gnu::always_inline]] inline Floats floorLanes(Floats a) {
#if defined(__AVX2__)
  return _mm256_floor_ps(a);
#else
  for (std::size_t i = 0; i < core::kFloatLanes; ++i) a[i] = std::floor(a[i]);
  return a;
#endif
}

// The HSV rule on eight pixels: hsvFromRgb, the settings and rgbFromHsv with
// every branch written as a select (each candidate computed, the one the
// branch would take kept), so every pixel gets the per-pixel functions'
// result. After the clamp no sample is NaN or −0, where max and min by
// comparison equal fmax and fmin.
[[gnu::always_inline]] inline void hueSatHsvLanes(const HueSatSettings& k, Floats& red, Floats& green, Floats& blue) {
  const Floats zero = {};
  const Floats one = zero + 1.0f;
  const Floats r = lessOr(greaterOr(red, zero), one);  // red > 0 ? min(red, 1) : 0, NaN to 0
  const Floats g = lessOr(greaterOr(green, zero), one);
  const Floats b = lessOr(greaterOr(blue, zero), one);
  const Floats max = greaterOr(r, greaterOr(g, b));
  const Floats min = lessOr(r, lessOr(g, b));
  const Floats d = max - min;
  const Floats saturation = max > 0.0f ? d / max : zero;
  // The hue of core::hsvHueSelected with the numerator and the offset picked
  // before one division instead of three divisions picked after: each lane
  // still computes its own branch's expression (red's without an added 0).
  const Ints maxIsRed = max == r;
  const Ints maxIsGreen = max == g;
  const Floats numerator = maxIsRed ? g - b : (maxIsGreen ? b - r : r - g);
  const Floats offset = maxIsGreen ? zero + 2.0f : zero + 4.0f;
  const Floats ratio = numerator / d;
  Floats hue = selectLanes(maxIsRed, ratio, ratio + offset) / 6.0f;
  hue = hue < 0.0f ? hue + 1.0f : hue;
  hue = d > 0.0f ? hue : zero;

  // std::clamp(s, 0, 1) with a NaN sent to 0: where rgbFromHsv gives grey (s
  // not above 0), p, q and t below all equal v with s = 0, so no select for it.
  const Floats s = greaterOr(lessOr(one, saturation * k.s), zero);
  const Floats v = greaterOr(zero, lessOr(one, towardsEnd(max, k.l)));
  Floats h = hue + k.h;
  h -= floorLanes(h);

  // fmin: a NaN hue gives 1. h − floor(h) is never below 0, so whole is 0 to
  // 6 and rgbFromHsv's range test always passes.
  const Floats x = 6.0f * lessOr(h, one);
  const Floats whole = floorLanes(x);
  const Floats f = x - whole;
  // Every sector gives one channel v, one p and one t (even sectors) or q
  // (odd ones). t = v (1 − s (1 − f)) and q = v (1 − s f) differ only in one
  // operand, so each lane computes the one its sector needs, and each channel
  // picks from v, p and that one.
  const Ints shift = 31 - __builtin_convertvector(whole, Ints);  // sector i to the sign bit
  const Floats p = v * (1.0f - s);
  const Floats ramp = selectLanes(sectorMask(0b010101, shift), 1.0f - f, f);
  const Floats tq = v * (1.0f - s * ramp);
  red = selectLanes(sectorMask(0b100001, shift), v, selectLanes(sectorMask(0b010010, shift), tq, p));
  green = selectLanes(sectorMask(0b000110, shift), v, selectLanes(sectorMask(0b001001, shift), tq, p));
  blue = selectLanes(sectorMask(0b011000, shift), v, selectLanes(sectorMask(0b100100, shift), tq, p));
}

// The HSV rule over planar rows, eight pixels at a time (a short end padded).
void hueSatHsvRow(const HueSatSettings& k, float* __restrict red, float* __restrict green, float* __restrict blue,
                  std::size_t count) {
  std::size_t i = 0;
  for (; i + core::kFloatLanes <= count; i += core::kFloatLanes) {
    Floats r = core::loadLanes(red + i);
    Floats g = core::loadLanes(green + i);
    Floats b = core::loadLanes(blue + i);
    hueSatHsvLanes(k, r, g, b);
    core::storeLanes(red + i, r);
    core::storeLanes(green + i, g);
    core::storeLanes(blue + i, b);
  }
  if (i == count) return;
  const std::size_t n = count - i;
  float lanes[3][core::kFloatLanes] = {};
  std::copy_n(red + i, n, lanes[0]);
  std::copy_n(green + i, n, lanes[1]);
  std::copy_n(blue + i, n, lanes[2]);
  Floats r = core::loadLanes(lanes[0]);
  Floats g = core::loadLanes(lanes[1]);
  Floats b = core::loadLanes(lanes[2]);
  hueSatHsvLanes(k, r, g, b);
  core::storeLanes(lanes[0], r);
  core::storeLanes(lanes[1], g);
  core::storeLanes(lanes[2], b);
  std::copy_n(lanes[0], n, red + i);
  std::copy_n(lanes[1], n, green + i);
  std::copy_n(lanes[2], n, blue + i);
}

#if defined(__AVX2__)
// The HSV rule on eight RGBA pixels turned into one register per channel and
// back: alpha passes through both shuffles untouched.
[[gnu::always_inline]] inline void hueSatHsvRgbaEight(const HueSatSettings& k, const float* in, float* out) {
  core::RgbaEight p(in);
  hueSatHsvLanes(k, p.r, p.g, p.b);
  p.store(out);
}

// The HSV rule over `count` RGBA pixels from `from` into `to`, so no planar
// row goes through memory; a short end padded with zeros.
void hueSatHsvRgbaRow(const HueSatSettings& k, const float* __restrict from, float* __restrict to,
                      std::size_t count) {
  std::size_t x = 0;
  for (; x + 8 <= count; x += 8) hueSatHsvRgbaEight(k, from + x * 4, to + x * 4);
  if (x == count) return;
  const std::size_t n = (count - x) * 4;
  float pixels[32] = {};
  std::copy_n(from + x * 4, n, pixels);
  hueSatHsvRgbaEight(k, pixels, pixels);
  std::copy_n(pixels, n, to + x * 4);
}
#endif

// The HSV rule from `src` into `out`: four-channel rows straight from their
// pixels, other channel counts through planar rows.
void mapHueSatHsv(core::ComputeContext& ctx, const HueSatSettings& k, const core::ImageBuffer& src,
                  core::ImageBuffer& out) {
#if defined(__AVX2__)
  if (src.desc.channels == 4) {
    forEachOutputTileDealt(ctx, out, [&](const TileSpan& tile) {
      const float* in = src.tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        hueSatHsvRgbaRow(k, in + tileOffset(0, y, 4), tile.out + tileOffset(0, y, 4),
                         static_cast<std::size_t>(tile.columns));
      }
    });
    return;
  }
#endif
  mapTripleRows(ctx, src, out, [k](const TileSpan&, int, float* r, float* g, float* b, std::size_t columns) {
    hueSatHsvRow(k, r, g, b, columns);
  });
}

class HueSatNode final : public AdjustNode {
 public:
  using AdjustNode::AdjustNode;

  void evaluate(runtime::EvalContext& ctx) override {
    const HueSatSettings k = readSettings(ctx);
    if (k.neutral) return passInputThrough(ctx);
    const std::optional<ColorSpaceConverter> converter = hueSatConverter(paramIndex(ctx, "colorSpace"));
    if (!converter) {
      const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
      if (!src) return;
      std::optional<core::ImageBuffer> out =
          makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
      if (!out) return;
      mapHueSatHsv(ctx, k, *src, *out);
      setImageOutput(ctx, descriptor(), 0, std::move(*out));
      return;
    }
    const ColorSpaceConverter& cs = *converter;
    const ColorSpaceInfo& row = colorSpaceInfo(cs.space);
    const int L = row.lightnessChannel, C = row.chromaChannel, H = row.hueChannel;
    const bool unitChroma = cs.space >= 1 && cs.space <= 3;
    const float lo = row.rangeMin[static_cast<std::size_t>(L)];
    const float hi = row.rangeMax[static_cast<std::size_t>(L)];
    adjustTriples(ctx, descriptor(), [&cs, k, L, C, H, unitChroma, lo, hi](float& r, float& g, float& b) {
      inColorSpace(cs, r, g, b, [&](float c[3]) {
        const float x = c[H] + 360.0f * k.h;
        c[H] = x - 360.0f * std::floor(x / 360.0f);
        float chroma = std::max(c[C] * k.s, 0.0f);
        if (unitChroma) chroma = std::min(chroma, 1.0f);
        c[C] = chroma;
        if (k.l != 0.0f) c[L] = lo + (hi - lo) * towardsEnd((c[L] - lo) / (hi - lo), k.l);
      });
    });
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    const HueSatSettings k = readSettings(ctx);
    if (k.neutral) return forwardGpuInput(ctx, 0);
    if (paramIndex(ctx, "colorSpace") != 0) return false;
    return adjustGpu(ctx, descriptor(), false, {k.h, k.s, k.l});
  }
};

}  // namespace

bool registerHueSatNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<HueSatNode>(
      registry, types, "velto.adjust.huesat", "Farbton/Sättigung",
      "Dreht den Farbton, verstärkt oder schwächt die Sättigung ab und hellt auf/dunkelt ab, alles über HSV "
      "(Standard) oder wahlweise in HSL, HSP, OKLCh, CIE LCh oder JzCzHz (Parameter Farbraum). Lightness folgt "
      "Photoshops Konvention: positive Werte interpolieren gegen Weiß, negative gegen Schwarz.",
      {adjustSlider("hue", "Farbton", 0.0, -180.0, 180.0, "huering"),
       adjustSlider("saturation", "Sättigung", 0.0, -1.0, 1.0), adjustSlider("lightness", "Helligkeit", 0.0, -1.0, 1.0),
       makeHueSatColorSpaceParam()});
}

}  // namespace velto::nodes::detail

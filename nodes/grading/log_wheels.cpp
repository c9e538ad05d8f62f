// velto.adjust.logwheels: shadow, midtone and highlight wheels that add a
// weighted offset to sign-preserving sRGB-encoded values. Two edges on the
// encoded luma divide the zones; the weights meet in smoothsteps and sum to one.
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/rgba_lanes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"
#include "nodes/grading/color_wheels.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

struct ZoneWheels {
  std::array<double, 3> shadow, midtone, highlight;

  bool neutral() const {
    for (int c = 0; c < 3; ++c) {
      if (shadow[c] != 0.0 || midtone[c] != 0.0 || highlight[c] != 0.0) return false;
    }
    return true;
  }
};

ZoneWheels readZoneWheels(runtime::EvalContext const& ctx) {
  return {readColorWheel(ctx, "shadowColor", "shadowMaster"), readColorWheel(ctx, "midtoneColor", "midtoneMaster"),
          readColorWheel(ctx, "highlightColor", "highlightMaster")};
}

struct ZoneEdges {
  double lo, hi;
};

// The upper edge stays at least 0.0001 above the lower one, and both stay
// inside 0 to 1: an edge above 1 would push the highlight weight past 1 and
// the midtone weight below 0.
ZoneEdges readZoneEdges(runtime::EvalContext& ctx) {
  double const lo = std::min(paramDouble(ctx, "lowRange"), 0.9999);
  double hi = paramDouble(ctx, "highRange");
  if (hi < lo + 0.0001) hi = lo + 0.0001;
  return {lo, std::min(hi, 1.0)};
}

inline double smoothstep01(double t) {
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  return t * t * (3.0 - 2.0 * t);
}

// The wheels' offset on an encoded colour, weighted by the zones of its luma.
struct ZoneShift {
  ZoneWheels w;
  ZoneEdges edges;

  void operator()(float& er, float& eg, float& eb) const {
    double const y = 0.2126 * er + 0.7152 * eg + 0.0722 * eb;
    double const ws = edges.lo == 0.0 ? (y < 0.0 ? 1.0 : 0.0) : smoothstep01((y - edges.lo) / (0.0 - edges.lo));
    double const wh = edges.hi == 1.0 ? (y > 1.0 ? 1.0 : 0.0) : smoothstep01((y - edges.hi) / (1.0 - edges.hi));
    double const wm = 1.0 - ws - wh;
    auto shift = [&](float e, int c) {
      return static_cast<float>(e + 0.3 * (w.shadow[c] * ws + w.midtone[c] * wm + w.highlight[c] * wh));
    };
    er = shift(er, 0);
    eg = shift(eg, 1);
    eb = shift(eb, 2);
  }

#if defined(__AVX2__)
  // smoothstep01 in four lanes: the clamp by the same comparisons (NaN and -0
  // pass), then the same products.
  static __m256d smoothstepLanes(__m256d t) {
    __m256d const one = _mm256_set1_pd(1.0);
    __m256d const zero = _mm256_setzero_pd();
    t = _mm256_blendv_pd(t, one, _mm256_cmp_pd(t, one, _CMP_GT_OQ));
    t = _mm256_blendv_pd(t, zero, _mm256_cmp_pd(t, zero, _CMP_LT_OQ));
    return _mm256_mul_pd(_mm256_mul_pd(t, t), _mm256_sub_pd(_mm256_set1_pd(3.0), _mm256_mul_pd(_mm256_set1_pd(2.0), t)));
  }

  // The zone weight of a luma for an edge `from` at which it is 0 and `to` at
  // which it is 1, a step where the edge sits on `to`.
  static __m256d weightLanes(__m256d y, double from, double to) {
    if (from == to) return zeroOrOne(y, to);
    return smoothstepLanes(_mm256_div_pd(_mm256_sub_pd(y, _mm256_set1_pd(from)), _mm256_set1_pd(to - from)));
  }

  static __m256d zeroOrOne(__m256d y, double to) {
    __m256d const side = to == 0.0 ? _mm256_cmp_pd(y, _mm256_setzero_pd(), _CMP_LT_OQ)
                                   : _mm256_cmp_pd(y, _mm256_set1_pd(1.0), _CMP_GT_OQ);
    return _mm256_and_pd(side, _mm256_set1_pd(1.0));
  }

  // Four encoded colours (as doubles) shifted, rounded to float.
  void shiftFour(__m256d r, __m256d g, __m256d b, __m128& outR, __m128& outG, __m128& outB) const {
    __m256d const y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.2126), r),
                                                  _mm256_mul_pd(_mm256_set1_pd(0.7152), g)),
                                    _mm256_mul_pd(_mm256_set1_pd(0.0722), b));
    __m256d const ws = weightLanes(y, edges.lo, 0.0);
    __m256d const wh = weightLanes(y, edges.hi, 1.0);
    __m256d const wm = _mm256_sub_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), ws), wh);
    auto shift = [&](__m256d e, int c) {
      __m256d const sum = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(w.shadow[c]), ws),
                                                      _mm256_mul_pd(_mm256_set1_pd(w.midtone[c]), wm)),
                                        _mm256_mul_pd(_mm256_set1_pd(w.highlight[c]), wh));
      return _mm256_cvtpd_ps(_mm256_add_pd(e, _mm256_mul_pd(_mm256_set1_pd(0.3), sum)));
    };
    outR = shift(r, 0);
    outG = shift(g, 1);
    outB = shift(b, 2);
  }
#endif

  // operator() on each pixel of a row of encoded RGBA pixels, alpha left
  // alone: eight at a time where the machine allows, each lane with the
  // pixel's own double operations.
  void applyRow(float* row, int columns) const {
    int x = 0;
#if defined(__AVX2__)
    for (; x + 8 <= columns; x += 8) {
      float* const at = row + static_cast<std::size_t>(x) * 4;
      core::RgbaEight p(at);
      __m128 lowR, lowG, lowB, highR, highG, highB;
      shiftFour(_mm256_cvtps_pd(_mm256_castps256_ps128(p.r)), _mm256_cvtps_pd(_mm256_castps256_ps128(p.g)),
                _mm256_cvtps_pd(_mm256_castps256_ps128(p.b)), lowR, lowG, lowB);
      shiftFour(_mm256_cvtps_pd(_mm256_extractf128_ps(p.r, 1)), _mm256_cvtps_pd(_mm256_extractf128_ps(p.g, 1)),
                _mm256_cvtps_pd(_mm256_extractf128_ps(p.b, 1)), highR, highG, highB);
      p.r = _mm256_set_m128(highR, lowR);
      p.g = _mm256_set_m128(highG, lowG);
      p.b = _mm256_set_m128(highB, lowB);
      p.store(at);
    }
#endif
    for (; x < columns; ++x) {
      float* const p = row + static_cast<std::size_t>(x) * 4;
      (*this)(p[0], p[1], p[2]);
    }
  }
};

class LogWheelsNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    ZoneWheels const w = readZoneWheels(ctx);
    if (w.neutral()) return passInputThrough(ctx);
    ZoneEdges const edges = readZoneEdges(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // The encoded rows are written whole, so the tiles need no zero fill.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    ZoneShift const shift{w, edges};
    withChannelCount(src->desc.channels, [&](auto channels) {
      if constexpr (decltype(channels)::value == 4) {
        mapEncodedRows(ctx, *src, *out, [&shift](auto, float* row, int columns) { shift.applyRow(row, columns); });
      } else {
        // A channel the image lacks arrives as 0 and encodes to 0.
        mapEncodedTriples(ctx, *src, *out, shift);
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    ZoneWheels const w = readZoneWheels(ctx);
    if (w.neutral()) return forwardGpuInput(ctx, 0);
    ZoneEdges const edges = readZoneEdges(ctx);
    std::vector<float> uniforms;
    for (auto const* zone : {&w.shadow, &w.midtone, &w.highlight}) {
      for (double v : *zone) uniforms.push_back(static_cast<float>(v));
      uniforms.push_back(0.0f);
    }
    uniforms.insert(uniforms.end(), {static_cast<float>(edges.lo), static_cast<float>(edges.hi), 0.0f, 0.0f});
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.logwheels", uniforms);
  }
};

runtime::ParamSpec grouped(runtime::ParamSpec spec, char const* group) {
  spec.auxTextB = group;
  return spec;
}

}  // namespace

bool registerLogWheelsNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  char const* const wheels = "Farbräder";
  char const* const range = "Bereich";
  return registerPointNode<LogWheelsNode>(
      registry, types,
      {"velto.adjust.logwheels", "Log-Farbräder", "Adjust",
       "Farbkorrektur getrennt nach Tiefen, Mitteltönen und Lichtern. Jede Zone hat einen Farbvektor und einen "
       "Luma-Regler; die Zonen gehen mit einem harten, aber weichen Übergang ineinander über. Bei neutralen Werten "
       "bleibt das Bild unverändert.",
       {0, 1, 1}},
      {grouped(makeColorWheelParam("shadowColor", "Tiefen Farbe"), wheels),
       grouped(makeWheelMasterParam("shadowMaster", "Tiefen Luma"), wheels),
       grouped(makeColorWheelParam("midtoneColor", "Mitteltöne Farbe"), wheels),
       grouped(makeWheelMasterParam("midtoneMaster", "Mitteltöne Luma"), wheels),
       grouped(makeColorWheelParam("highlightColor", "Lichter Farbe"), wheels),
       grouped(makeWheelMasterParam("highlightMaster", "Lichter Luma"), wheels),
       grouped(adjustSlider("lowRange", "Bereich unten", 1.0 / 3.0, 0.0, 1.0), range),
       grouped(adjustSlider("highRange", "Bereich oben", 2.0 / 3.0, 0.0, 1.0), range)});
}

}  // namespace velto::nodes::detail

// velto.adjust.sigmoidcontrast: an S-curve on sRGB-encoded values around a
// pivot in IRE, with separate steepness below (toe) and above (shoulder).
// Black, the pivot and white stay fixed; outside 0 to 1 the curve continues.
#include <algorithm>
#include <cmath>
#include <optional>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/rgba_lanes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/encoded_rows.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// a^k with the sign of a.
inline float signedPow(float a, float k) { return a >= 0.0f ? std::pow(a, k) : -std::pow(-a, k); }

struct SigmoidCurve {
  float pivot, toe, shoulder;

  // t^k / (t^k + (1 - t)^k): 0 at the pivot, 1 at white or black.
  static float blend(float t, float k) {
    float const a = signedPow(1.0f - t, k);
    float const b = std::pow(t, k);
    float const sum = a + b;
    return sum == 0.0f ? 0.0f : b / sum;
  }

  float operator()(float v) const {
    if (v >= pivot) return pivot + (1.0f - pivot) * blend((v - pivot) / (1.0f - pivot), shoulder);
    return pivot - pivot * blend((pivot - v) / pivot, toe);
  }

  // The encoded colour scaled by curve(y) / y of its luma y, which keeps its
  // saturation; channel by channel where y is 0 and the ratio undefined.
  void keepSaturation(float& er, float& eg, float& eb) const {
    float const y = eg + 0.2126f * (er - eg) + 0.0722f * (eb - eg);
    if (y == 0.0f) {
      er = (*this)(er);
      eg = (*this)(eg);
      eb = (*this)(eb);
      return;
    }
    float const ratio = (*this)(y) / y;
    er *= ratio;
    eg *= ratio;
    eb *= ratio;
  }

  // keepSaturation on each pixel of a row of encoded RGBA pixels, alpha left
  // alone. Eight pixels at a time where the machine allows, each lane with
  // the pixel's own float operations: the lumas, the side of the pivot, the
  // blend's position and steepness, then the two powers of every pixel one by
  // one (the same std::pow calls), then the blend, the ratio and the scaled
  // colour; the pixels of luma 0 go channel by channel as above.
  void keepSaturationRow(float* row, int columns) const {
    int x = 0;
#if defined(__AVX2__)
    constexpr int kBatch = 64;
    alignas(32) float position[kBatch];
    alignas(32) float steepness[kBatch];
    alignas(32) float below[kBatch];
    alignas(32) float above[kBatch];
    __m256 const vPivot = _mm256_set1_ps(pivot);
    __m256 const vUpper = _mm256_set1_ps(1.0f - pivot);
    __m256 const vToe = _mm256_set1_ps(toe);
    __m256 const vShoulder = _mm256_set1_ps(shoulder);
    __m256 const zero = _mm256_setzero_ps();
    auto const luma = [](core::RgbaEight const& p) {
      __m256 const y = _mm256_add_ps(p.g, _mm256_mul_ps(_mm256_set1_ps(0.2126f), _mm256_sub_ps(p.r, p.g)));
      return _mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(0.0722f), _mm256_sub_ps(p.b, p.g)));
    };
    while (columns - x >= 8) {
      int const n = std::min(kBatch, (columns - x) / 8 * 8);
      for (int i = 0; i < n; i += 8) {
        core::RgbaEight const p(row + static_cast<std::size_t>(x + i) * 4);
        __m256 const y = luma(p);
        __m256 const upper = _mm256_cmp_ps(y, vPivot, _CMP_GE_OQ);
        __m256 const up = _mm256_div_ps(_mm256_sub_ps(y, vPivot), vUpper);
        __m256 const down = _mm256_div_ps(_mm256_sub_ps(vPivot, y), vPivot);
        _mm256_store_ps(position + i, _mm256_blendv_ps(down, up, upper));
        _mm256_store_ps(steepness + i, _mm256_blendv_ps(vToe, vShoulder, upper));
      }
      for (int i = 0; i < n; ++i) {
        below[i] = signedPow(1.0f - position[i], steepness[i]);
        above[i] = std::pow(position[i], steepness[i]);
      }
      for (int i = 0; i < n; i += 8) {
        float* const at = row + static_cast<std::size_t>(x + i) * 4;
        core::RgbaEight p(at);
        __m256 const y = luma(p);
        __m256 const upper = _mm256_cmp_ps(y, vPivot, _CMP_GE_OQ);
        __m256 const b = _mm256_load_ps(above + i);
        __m256 const sum = _mm256_add_ps(_mm256_load_ps(below + i), b);
        __m256 const blended = _mm256_blendv_ps(_mm256_div_ps(b, sum), zero, _mm256_cmp_ps(sum, zero, _CMP_EQ_OQ));
        __m256 const up = _mm256_add_ps(vPivot, _mm256_mul_ps(vUpper, blended));
        __m256 const down = _mm256_sub_ps(vPivot, _mm256_mul_ps(vPivot, blended));
        __m256 const ratio = _mm256_div_ps(_mm256_blendv_ps(down, up, upper), y);
        int const black = _mm256_movemask_ps(_mm256_cmp_ps(y, zero, _CMP_EQ_OQ));
        alignas(32) float colour[3][8];
        if (black != 0) {
          _mm256_store_ps(colour[0], p.r);
          _mm256_store_ps(colour[1], p.g);
          _mm256_store_ps(colour[2], p.b);
        }
        p.r = _mm256_mul_ps(p.r, ratio);
        p.g = _mm256_mul_ps(p.g, ratio);
        p.b = _mm256_mul_ps(p.b, ratio);
        p.store(at);
        for (int lane = 0; lane < 8; ++lane) {
          if ((black >> lane & 1) == 0) continue;
          float* const pixel = at + core::rgbaEightPixel(lane) * 4;
          for (int c = 0; c < 3; ++c) pixel[c] = (*this)(colour[c][lane]);
        }
      }
      x += n;
    }
#endif
    for (; x < columns; ++x) {
      float* const p = row + static_cast<std::size_t>(x) * 4;
      keepSaturation(p[0], p[1], p[2]);
    }
  }
};

struct SigmoidSettings {
  double pivot, contrastLow, contrastHigh;
  bool preserveSaturation;

  bool identity() const { return contrastLow == 1.0 && contrastHigh == 1.0; }
};

SigmoidSettings readSigmoid(runtime::EvalContext& ctx) {
  return {paramDouble(ctx, "pivot"), paramDouble(ctx, "contrastLow"), paramDouble(ctx, "contrastHigh"),
          std::get<bool>(ctx.param("preserveSaturation"))};
}

class SigmoidContrastNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    SigmoidSettings const s = readSigmoid(ctx);
    if (s.identity()) return passInputThrough(ctx);
    SigmoidCurve const curve{static_cast<float>(s.pivot / 100.0), static_cast<float>(s.contrastLow),
                             static_cast<float>(s.contrastHigh)};
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // The encoded rows are written whole, so the tiles need no zero fill.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    int const colours = colourChannelCount(src->desc.channels);
    if (!s.preserveSaturation || colours < 2) {
      // Each colour sample through the curve on its encoded value.
      mapEncodedRows(ctx, *src, *out, [curve](auto channels, float* row, int columns) {
        constexpr int N = decltype(channels)::value;
        for (int x = 0; x < columns; ++x) {
          for (int c = 0; c < (N < 3 ? N : 3); ++c) row[x * N + c] = curve(row[x * N + c]);
        }
      });
    } else {
      // Two channels read green for the missing blue.
      mapEncodedRows(ctx, *src, *out, [curve](auto channels, float* row, int columns) {
        constexpr int N = decltype(channels)::value;
        if constexpr (N == 4) {
          curve.keepSaturationRow(row, columns);
        } else if constexpr (N >= 2) {
          for (int x = 0; x < columns; ++x) {
            float* const p = row + static_cast<std::size_t>(x) * N;
            float blue = p[N - 1];
            curve.keepSaturation(p[0], p[1], blue);
            if constexpr (N == 3) p[2] = blue;
          }
        }
      });
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    SigmoidSettings const s = readSigmoid(ctx);
    if (s.identity()) return forwardGpuInput(ctx, 0);
    if (s.contrastLow < 0.5 || s.contrastHigh < 0.5) return false;
    return runGpuNodeKernel(ctx, descriptor(), "velto.adjust.sigmoidcontrast",
                            {static_cast<float>(s.pivot / 100.0), static_cast<float>(s.contrastLow),
                             static_cast<float>(s.contrastHigh), s.preserveSaturation ? 1.0f : 0.0f});
  }
};

}  // namespace

bool registerSigmoidContrastNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  return registerPointNode<SigmoidContrastNode>(
      registry, types,
      {"velto.adjust.sigmoidcontrast", "Sigmoid-Kontrast", "Adjust",
       "S-Kurven-Kontrast mit wählbarem IRE-Drehpunkt und getrennter Steilheit für Tiefen (Toe) und Lichter "
       "(Shoulder). Der Drehpunkt bleibt dabei exakt fix, keine harte Kappung.",
       {0, 1, 0}},
      {adjustSlider("pivot", "IRE-Drehpunkt", 50.0, 1.0, 99.0),
       adjustSlider("contrastLow", "Kontrast Tiefen", 1.0, 0.1, 10.0),
       adjustSlider("contrastHigh", "Kontrast Lichter", 1.0, 0.1, 10.0),
       runtime::ParamSpec{.key = "preserveSaturation", .label = "Sättigung erhalten",
                          .kind = runtime::ParamKind::Bool, .defaultValue = true}});
}

}  // namespace velto::nodes::detail

// velto.color.acesoutput: scene-linear to display values by a compact fit of
// the ACES rendering and output transforms: one matrix into the tone curve's
// space (exposure and working space folded in), a rational tone curve per
// channel, one matrix onto the display primaries, then clamp and encoding.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"
#include "nodes/common/adjust_node.h"
#include "nodes/grading/aces_output_params.h"
#include "nodes/grading/grading_point_node.h"
#include "nodes/grading/transfer_curves.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The fitted tone curve; slightly below 0 at black, towards 1.0165 far up.
inline double acesToneCurve(double v) {
  v = v < 0.0 ? 0.0 : v;
  return (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.432951) + 0.238081);
}

enum class DisplayEncoding { Linear, Srgb, Pq };

template <DisplayEncoding E>
inline float encodeDisplay(double v, bool clamp) {
  if (clamp) v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
  if constexpr (E == DisplayEncoding::Srgb) return encodeSrgbMirrored(static_cast<float>(v));
  if constexpr (E == DisplayEncoding::Pq) return static_cast<float>(encodePq(v));
  return static_cast<float>(v);
}

// One pixel: the input matrix, the tone curve, the output matrix, the clamp
// and, but for the sRGB curve (applied afterwards, a row at a time), the
// encoding.
template <DisplayEncoding E>
inline void renderPixel(Matrix3 const& a, Matrix3 const& b, bool clamp, float& r, float& g, float& bl) {
  constexpr DisplayEncoding kHere = E == DisplayEncoding::Srgb ? DisplayEncoding::Linear : E;
  double const x = acesToneCurve(a[0] * r + a[1] * g + a[2] * bl);
  double const y = acesToneCurve(a[3] * r + a[4] * g + a[5] * bl);
  double const z = acesToneCurve(a[6] * r + a[7] * g + a[8] * bl);
  r = encodeDisplay<kHere>(b[0] * x + b[1] * y + b[2] * z, clamp);
  g = encodeDisplay<kHere>(b[3] * x + b[4] * y + b[5] * z, clamp);
  bl = encodeDisplay<kHere>(b[6] * x + b[7] * y + b[8] * z, clamp);
}

#if defined(__AVX2__)
// Four pixels of renderPixel without an encoding, each lane with the same
// operations in the same order in double.
struct RenderLanes {
  __m256d a[9];
  __m256d b[9];
};

inline __m256d toneFour(__m256d v) {
  __m256d const zero = _mm256_setzero_pd();
  v = _mm256_blendv_pd(v, zero, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
  __m256d const num = _mm256_sub_pd(_mm256_mul_pd(v, _mm256_add_pd(v, _mm256_set1_pd(0.0245786))),
                                    _mm256_set1_pd(0.000090537));
  __m256d const den = _mm256_add_pd(
      _mm256_mul_pd(v, _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.983729), v), _mm256_set1_pd(0.432951))),
      _mm256_set1_pd(0.238081));
  return _mm256_div_pd(num, den);
}

// m[k] r + m[k + 1] g + m[k + 2] b, added from the left.
inline __m256d rowOf(__m256d const* m, __m256d r, __m256d g, __m256d b) {
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m[0], r), _mm256_mul_pd(m[1], g)), _mm256_mul_pd(m[2], b));
}

template <bool Clamp>
inline __m128 displayFour(__m256d v) {
  if constexpr (Clamp) {
    __m256d const zero = _mm256_setzero_pd();
    __m256d const one = _mm256_set1_pd(1.0);
    __m256d const high = _mm256_blendv_pd(v, one, _mm256_cmp_pd(v, one, _CMP_GT_OQ));
    v = _mm256_blendv_pd(high, zero, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
  }
  return _mm256_cvtpd_ps(v);
}

// The row's pixels four at a time; returns how many were done.
template <bool Clamp>
std::size_t renderFours(RenderLanes const& m, float* r, float* g, float* bl, std::size_t columns) {
  std::size_t x = 0;
  for (; x + 4 <= columns; x += 4) {
    __m256d const rr = _mm256_cvtps_pd(_mm_loadu_ps(r + x));
    __m256d const gg = _mm256_cvtps_pd(_mm_loadu_ps(g + x));
    __m256d const bb = _mm256_cvtps_pd(_mm_loadu_ps(bl + x));
    __m256d const tx = toneFour(rowOf(m.a, rr, gg, bb));
    __m256d const ty = toneFour(rowOf(m.a + 3, rr, gg, bb));
    __m256d const tz = toneFour(rowOf(m.a + 6, rr, gg, bb));
    _mm_storeu_ps(r + x, displayFour<Clamp>(rowOf(m.b, tx, ty, tz)));
    _mm_storeu_ps(g + x, displayFour<Clamp>(rowOf(m.b + 3, tx, ty, tz)));
    _mm_storeu_ps(bl + x, displayFour<Clamp>(rowOf(m.b + 6, tx, ty, tz)));
  }
  return x;
}
#endif

// A tile row's red, green and blue through renderPixel, the sRGB curve after
// it on the `kept` rows the image has.
template <DisplayEncoding E>
void renderRow(Matrix3 const& a, Matrix3 const& b, bool clamp, float* r, float* g, float* bl, std::size_t columns,
               int kept) {
  std::size_t x = 0;
#if defined(__AVX2__)
  if constexpr (E != DisplayEncoding::Pq) {
    RenderLanes m;
    for (std::size_t i = 0; i < 9; ++i) {
      m.a[i] = _mm256_set1_pd(a[i]);
      m.b[i] = _mm256_set1_pd(b[i]);
    }
    x = clamp ? renderFours<true>(m, r, g, bl, columns) : renderFours<false>(m, r, g, bl, columns);
  }
#endif
  for (; x < columns; ++x) renderPixel<E>(a, b, clamp, r[x], g[x], bl[x]);
  if constexpr (E == DisplayEncoding::Srgb) {
    encodeSrgbMirroredRow(r, r, columns);
    if (kept >= 2) encodeSrgbMirroredRow(g, g, columns);
    if (kept >= 3) encodeSrgbMirroredRow(bl, bl, columns);
  }
}

template <DisplayEncoding E>
void renderImage(runtime::EvalContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out,
                 AcesOutputParams const& p) {
  Matrix3 const a = p.inputMatrix;
  Matrix3 const b = p.outputMatrix;
  bool const clamp = p.clampOutput;
  int const kept = std::min(src.desc.channels, 3);
  mapTripleRows(ctx, src, out, [&](TileSpan const&, int, float* r, float* g, float* bl, std::size_t columns) {
    renderRow<E>(a, b, clamp, r, g, bl, columns, kept);
  });
}

class AcesOutputNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    AcesOutputParams const p = readAcesOutputParams(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    switch (p.encoding) {
      case 1: renderImage<DisplayEncoding::Srgb>(ctx, *src, *out, p); break;
      case 2: renderImage<DisplayEncoding::Pq>(ctx, *src, *out, p); break;
      default: renderImage<DisplayEncoding::Linear>(ctx, *src, *out, p); break;
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    AcesOutputParams const p = readAcesOutputParams(ctx);
    std::vector<float> uniforms;
    for (double v : p.inputMatrix) uniforms.push_back(static_cast<float>(v));
    for (double v : p.outputMatrix) uniforms.push_back(static_cast<float>(v));
    for (std::uint32_t word : {p.encoding, p.clampOutput ? 1u : 0u, 0u, 0u}) {
      uniforms.push_back(std::bit_cast<float>(word));
    }
    return runGpuNodeKernel(ctx, descriptor(), "velto.color.acesoutput", uniforms);
  }
};

}  // namespace

bool registerAcesOutputNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  runtime::ParamSpec exposure = adjustSlider("exposure", "Belichtung", 0.0, -10.0, 10.0);
  exposure.unit = "EV";
  return registerPointNode<AcesOutputNode>(
      registry, types,
      {"velto.color.acesoutput", "ACES-Ausgabe-Transform", "Color",
       "Rechnet szenenlineare Werte mit einer Näherung von ACES-RRT und -ODT in anzeigefertige Werte für sRGB, "
       "Display P3 oder Rec.2020 um.",
       {0, 1, 0}},
      {enumParam("inputSpace", "Arbeitsraum", 0, {"ACEScg (AP1)", "Rec.709 linear", "ACES2065-1 (AP0)"}),
       enumParam("display", "Anzeige", 0, {"Rec.709 / sRGB", "Display P3", "Rec.2020"}),
       enumParam("encoding", "Kodierung", 0, {"Linear", "sRGB-Kurve", "PQ (ST 2084)"}), std::move(exposure),
       runtime::ParamSpec{.key = "clampOutput", .label = "Auf Anzeigebereich begrenzen",
                          .kind = runtime::ParamKind::Bool, .defaultValue = true}});
}

}  // namespace velto::nodes::detail

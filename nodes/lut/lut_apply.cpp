// velto.lut.apply: every pixel's colour through a 3D LUT, on sRGB-encoded
// values (what most looks expect) or on the linear ones; alpha and further
// channels pass through. A point operation, so the engine may bake it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "core/color/srgb_transfer.h"
#include "core/lut3d.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/lut/lut_apply.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

std::vector<float> packLutApplyWords(std::int32_t lutSize, bool linear) {
  return {std::bit_cast<float>(static_cast<std::uint32_t>(lutSize)),
          std::bit_cast<float>(static_cast<std::uint32_t>(linear ? 1 : 0))};
}

namespace {

// Clamped to [0, 1]; NaN as 0.
inline float unit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

#if defined(__AVX2__) && defined(__FMA__)

// The sRGB curve eight samples at a time. The power runs as 2^(p·log2 x): the
// logarithm from the exponent bits and an odd series in (m - 1) / (m + 1) for
// the mantissa m in [√½, √2), the power of two from the exponent bits and a
// degree-7 series on [-½, ½]. Both series stop where their remainder is far
// below a float's resolution, so the result is within a few units in the last
// place of std::pow, at a fraction of its cost.
inline __m256 log2Positive(__m256 x) {
  const __m256i bits = _mm256_castps_si256(x);
  __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127)));
  __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F800000)));
  const __m256 high = _mm256_cmp_ps(m, _mm256_set1_ps(1.41421356f), _CMP_GT_OQ);
  m = _mm256_blendv_ps(m, _mm256_mul_ps(m, _mm256_set1_ps(0.5f)), high);
  e = _mm256_add_ps(e, _mm256_and_ps(high, _mm256_set1_ps(1.0f)));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 t = _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one));
  const __m256 t2 = _mm256_mul_ps(t, t);
  // 2 / (k ln 2) for k = 1, 3, 5, 7, 9.
  __m256 p = _mm256_set1_ps(0.32059889f);
  p = _mm256_fmadd_ps(p, t2, _mm256_set1_ps(0.41219857f));
  p = _mm256_fmadd_ps(p, t2, _mm256_set1_ps(0.57707801f));
  p = _mm256_fmadd_ps(p, t2, _mm256_set1_ps(0.96179669f));
  p = _mm256_fmadd_ps(p, t2, _mm256_set1_ps(2.88539008f));
  return _mm256_fmadd_ps(p, t, e);
}

inline __m256 exp2Any(__m256 y) {
  y = _mm256_min_ps(_mm256_max_ps(y, _mm256_set1_ps(-125.0f)), _mm256_set1_ps(128.0f));
  const __m256 n = _mm256_round_ps(y, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_sub_ps(y, n);
  // (ln 2)^k / k! for k = 7 down to 0.
  __m256 p = _mm256_set1_ps(1.5252734e-5f);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.5403530e-4f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.3333558e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(9.6181291e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.5504109e-2f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.24022651f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(0.69314718f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  // 2^(n - 1) · 2 keeps n = 128 (an overflow to infinity) inside the exponent field.
  const __m256i half = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(126)), 23);
  return _mm256_mul_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(half)), _mm256_set1_ps(2.0f));
}

// sRGB-encoded and clamped to [0, 1] (negative and NaN as 0).
inline __m256 encodeClamped(__m256 x) {
  const __m256 a = _mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  const __m256 linear = _mm256_mul_ps(a, _mm256_set1_ps(12.92f));
  const __m256 power = _mm256_fmsub_ps(exp2Any(_mm256_mul_ps(log2Positive(a), _mm256_set1_ps(1.0f / 2.4f))),
                                       _mm256_set1_ps(1.055f), _mm256_set1_ps(0.055f));
  const __m256 e = _mm256_blendv_ps(power, linear, _mm256_cmp_ps(a, _mm256_set1_ps(0.0031308f), _CMP_LE_OQ));
  return _mm256_min_ps(_mm256_max_ps(e, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

// Linear from sRGB-encoded, mirrored for negative values, not clamped; NaN stays NaN.
inline __m256 decodeMirrored(__m256 v) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 a = _mm256_andnot_ps(sign, v);
  const __m256 linear = _mm256_mul_ps(a, _mm256_set1_ps(1.0f / 12.92f));
  const __m256 base = _mm256_fmadd_ps(a, _mm256_set1_ps(1.0f / 1.055f), _mm256_set1_ps(0.055f / 1.055f));
  const __m256 power = exp2Any(_mm256_mul_ps(log2Positive(base), _mm256_set1_ps(2.4f)));
  __m256 d = _mm256_blendv_ps(power, linear, _mm256_cmp_ps(a, _mm256_set1_ps(0.04045f), _CMP_LE_OQ));
  d = _mm256_or_ps(d, _mm256_and_ps(v, sign));
  return _mm256_blendv_ps(d, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

// fn over `count` contiguous samples, eight at a time; the tail through masked
// loads and stores, so every sample takes the same arithmetic.
template <class Fn>
inline void mapRow(const float* from, float* to, int count, Fn fn) {
  int i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(to + i, fn(_mm256_loadu_ps(from + i)));
  if (i < count) {
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_maskstore_ps(to + i, mask, fn(_mm256_maskload_ps(from + i, mask)));
  }
}

// The table and what every lookup in it needs, settled once per evaluation:
// the scale to the grid, the last cell and the steps between grid points,
// each in all lanes.
struct LutGrid {
  const float* table = nullptr;
  std::size_t greenStep = 0;  // floats from one grid point to the next along green
  std::size_t blueStep = 0;   // and along blue
  __m256 scale;               // size - 1
  __m256i lastCell;           // size - 2
  __m256i stride;             // 3, 3·size, 3·size², 0 in each half: a cell's first float

  explicit LutGrid(const core::Lut3d& lut)
      : table(lut.data.data()),
        greenStep(static_cast<std::size_t>(lut.size) * 3),
        blueStep(static_cast<std::size_t>(lut.size) * static_cast<std::size_t>(lut.size) * 3),
        scale(_mm256_set1_ps(static_cast<float>(lut.size - 1))),
        lastCell(_mm256_set1_epi32(lut.size - 2)),
        stride(_mm256_setr_epi32(3, lut.size * 3, lut.size * lut.size * 3, 0, 3, lut.size * 3,
                                 lut.size * lut.size * 3, 0)) {}
};

// The trilinear lookup of core::sampleCompleteLut for two pixels at once, one
// in each half of the vector with its three channels in the half's first
// three lanes: the same clamps (max against 0, then min against 1, so NaN and
// -0 read as +0), cell and weights and the same fused steps in the same order
// in every lane, so each half gives the bits of the one-pixel lookup. The
// fourth lane of each half is undefined. A half's fourth input lane may hold
// anything: it is clamped and its stride is 0, so it never moves the cell.
// Each corner loads four floats, the fourth from the next grid point; the
// table's last point has none, so the far corner is loaded one float early
// and moved down a lane.
[[gnu::always_inline]] inline __m256 samplePair(const LutGrid& grid, __m256 rgb) {
  const __m256 v = _mm256_min_ps(_mm256_max_ps(rgb, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  const __m256 f = _mm256_mul_ps(v, grid.scale);
  const __m256i cell = _mm256_min_epi32(_mm256_cvttps_epi32(f), grid.lastCell);
  const __m256 w = _mm256_sub_ps(f, _mm256_cvtepi32_ps(cell));
  __m256i at = _mm256_mullo_epi32(cell, grid.stride);
  at = _mm256_add_epi32(at, _mm256_shuffle_epi32(at, _MM_SHUFFLE(1, 0, 3, 2)));
  at = _mm256_add_epi32(at, _mm256_shuffle_epi32(at, _MM_SHUFFLE(2, 3, 0, 1)));
  const float* low = grid.table + static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(at)));
  const float* high = grid.table + static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(at, 1)));
  auto corners = [&](std::size_t offset) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low + offset)), _mm_loadu_ps(high + offset), 1);
  };
  const __m256 wr = _mm256_permute_ps(w, 0x00);
  const __m256 wg = _mm256_permute_ps(w, 0x55);
  const __m256 wb = _mm256_permute_ps(w, 0xAA);
  const std::size_t dg = grid.greenStep;
  const std::size_t db = grid.blueStep;
  auto lerp = [](__m256 a, __m256 b, __m256 u) { return _mm256_fmadd_ps(_mm256_sub_ps(b, a), u, a); };
  const __m256 e00 = lerp(corners(0), corners(3), wr);
  const __m256 e10 = lerp(corners(dg), corners(dg + 3), wr);
  const __m256 e01 = lerp(corners(db), corners(db + 3), wr);
  const __m256 c111 = _mm256_permute_ps(corners(db + dg + 2), _MM_SHUFFLE(3, 3, 2, 1));
  const __m256 e11 = lerp(corners(db + dg), c111, wr);
  return lerp(lerp(e00, e10, wg), lerp(e01, e11, wg), wb);
}

// The table on every pixel of one row of `columns` pixels, two at a time, an
// odd last pixel in both halves. Four-channel pixels keep their fourth sample
// from `from`; three-channel pixels are read and written so that nothing past
// the row's samples is touched.
template <int Channels>
inline void lookUpRow(const LutGrid& tableGrid, const float* from, float* to, int columns) {
  const LutGrid grid = tableGrid;  // held in registers: the stores below cannot change it
  int x = 0;
  if constexpr (Channels == 4) {
    for (; x + 2 <= columns; x += 2, from += 8, to += 8) {
      const __m256 in = _mm256_loadu_ps(from);
      _mm256_storeu_ps(to, _mm256_blend_ps(samplePair(grid, in), in, 0x88));
    }
    if (x < columns) {
      const __m128 in = _mm_loadu_ps(from);
      const __m256 out = samplePair(grid, _mm256_set_m128(in, in));
      _mm_storeu_ps(to, _mm_blend_ps(_mm256_castps256_ps128(out), in, 0x8));
    }
  } else {
    const __m256i six = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 6, 3, 4, 5, 7);
    const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    for (; x + 2 <= columns; x += 2, from += 6, to += 6) {
      const __m256 in = _mm256_permutevar8x32_ps(_mm256_maskload_ps(from, six), spread);
      const __m256 out = _mm256_permutevar8x32_ps(samplePair(grid, in), pack);
      _mm_storeu_ps(to, _mm256_castps256_ps128(out));
      _mm_storel_pi(reinterpret_cast<__m64*>(to + 4), _mm256_extractf128_ps(out, 1));
    }
    if (x < columns) {
      const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
      const __m128 in = _mm_maskload_ps(from, three);
      _mm_maskstore_ps(to, three, _mm256_castps256_ps128(samplePair(grid, _mm256_set_m128(in, in))));
    }
  }
}

// The table on every pixel of one row, `Channels` samples a pixel; on
// sRGB-encoded values the row is encoded into `scratch` first and the looked-up
// row decoded in place.
template <int Channels, bool Linear>
void applyLutRow(const LutGrid& grid, const float* __restrict from, float* __restrict to, int columns,
                 float* scratch) {
  if constexpr (Linear) {
    lookUpRow<Channels>(grid, from, to, columns);
  } else {
    const int count = columns * Channels;
    mapRow(from, scratch, count, encodeClamped);
    lookUpRow<Channels>(grid, scratch, to, columns);
    mapRow(to, to, count, [](__m256 v) { return decodeMirrored(v); });
    if constexpr (Channels == 4) {
      for (int x = 3; x < count; x += 4) to[x] = from[x];
    }
  }
}

#else

struct LutGrid {
  const float* table = nullptr;
  int size = 0;

  explicit LutGrid(const core::Lut3d& lut) : table(lut.data.data()), size(lut.size) {}
};

// The same row without vector instructions, through the exact transfer.
template <int Channels, bool Linear>
void applyLutRow(const LutGrid& grid, const float* __restrict from, float* __restrict to, int columns, float*) {
  const float* table = grid.table;
  const int size = grid.size;
  for (int x = 0; x < columns; ++x, from += Channels, to += Channels) {
    if constexpr (Linear) {
      // Clamped as the vector rows clamp, so -0 reads as +0 here too.
      core::sampleCompleteLut(table, size, unit(from[0]), unit(from[1]), unit(from[2]), to);
    } else {
      float out[3];
      core::sampleCompleteLut(table, size, unit(encodeSrgbMirrored(from[0])), unit(encodeSrgbMirrored(from[1])),
                              unit(encodeSrgbMirrored(from[2])), out);
      for (int c = 0; c < 3; ++c) to[c] = decodeSrgbMirrored(out[c]);
    }
    if constexpr (Channels == 4) to[3] = from[3];
  }
}

#endif

template <int Channels, bool Linear>
void applyLut(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::Lut3d& lut, core::ImageBuffer& out) {
  const LutGrid grid(lut);
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    float scratch[core::kTileSize * Channels];
    for (int y = 0; y < tile.rows; ++y) {
      applyLutRow<Channels, Linear>(grid, in + tileOffset(0, y, Channels), tile.out + tileOffset(0, y, Channels),
                                    tile.columns, scratch);
    }
  });
}

class LutApplyNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const core::Lut3d* lut = requireLutInput(ctx, descriptor(), 1);
    if (!lut) return;
    const bool linear = std::get<long long>(ctx.param("domain")) != 0;
    const int channels = src->desc.channels;
    // Grey and grey-with-alpha images carry no colour to map.
    if (channels < 3) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    // Every sample inside the image is written below, so the tiles need no zero fill.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    if (channels == 3) {
      linear ? applyLut<3, true>(ctx, *src, *lut, *out) : applyLut<3, false>(ctx, *src, *lut, *out);
    } else {
      linear ? applyLut<4, true>(ctx, *src, *lut, *out) : applyLut<4, false>(ctx, *src, *lut, *out);
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    if (ctx.gpuBackend() == nullptr) return false;
    const core::Lut3d* lut = ctx.input(1).getIf<core::Lut3d>();
    if (lut == nullptr || lut->data.empty()) return false;
    const std::vector<float> words = packLutApplyWords(lut->size, std::get<long long>(ctx.param("domain")) != 0);
    return runGpuNodeKernel(ctx, descriptor(), "velto.lut.apply", words, nullptr, 0, lut->data.data(),
                            lut->data.size());
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }
};

}  // namespace

bool registerLutApplyNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.lut.apply";
  d.displayName = "LUT anwenden";
  d.category = "LUT";
  d.description =
      "Wendet eine 3D-Farbtabelle auf das Bild an, wahlweise auf sRGB-kodierte oder direkt auf lineare Werte, "
      "reale .cube-Looks erwarten meist kodierte Eingaben. Alpha bleibt unangetastet.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"lut", types.lut.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {{.key = "domain", .label = "Bereich", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
               .enumLabels = {"sRGB-kodiert", "Linear"}}};
  return registry.registerNode(d, runtime::makeNodeFactory<LutApplyNode>(d));
}

}  // namespace velto::nodes::detail

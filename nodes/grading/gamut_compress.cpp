// velto.color.gamutcompress: per channel, the distance above the pixel's
// Rec.709 luminance beyond a threshold rolls off along an exponential shoulder
// towards 1 instead of being clipped. A first pass looks for any channel over
// the threshold, so an image with none is handed on untouched.
#include <atomic>
#include <cmath>
#include <cstddef>

#include "core/rgba_lanes.h"
#include "nodes/common/adjust_node.h"
#include "nodes/grading/exp_row.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The luminance of the first K channels (the others count 0), fused as the
// shoulder's tests expect it bit for bit.
template <int K>
inline float compressLuminance(float c0, float c1, float c2) {
  // The green product is rounded first, then red and blue are fused onto it. compressEight uses
  // the same order; regrouping one of them could change the last bit. With one channel, 1.0 has
  // luminance 0.2126 and so a distance of 0.7874.
  if constexpr (K == 1) return c0 * 0.2126f;
  if constexpr (K == 2) return std::fma(c0, 0.2126f, c1 * 0.7152f);
  return std::fma(c2, 0.0722f, std::fma(c0, 0.2126f, c1 * 0.7152f));
}

// The curve itself, shared by the scan in anyOver, the one-pixel loop and the fallback lanes of
// compressEight.
struct Shoulder {
  float threshold, power;

  // The same strict comparison as in operator(). A pixel the scan does not report is therefore one
  // that compress would return unchanged, which is what allows the input to be passed on.
  bool over(float v, float y) const { return v - y > threshold; }
  float operator()(float v, float y) const {
    float const d = v - y;
    // Written as a negation so that a NaN distance also returns v.
    if (!(d > threshold)) return v;
    // At the threshold the exponential is 1 and the result is y + threshold, so the curve joins
    // without a jump. With threshold 0.8, power 1.2, y = 0.2 and v = 2.2, the distance 2.0 gives
    // exp(-1.44) = 0.237, a new distance of 0.8 + 0.2 * 0.763 = 0.953 and the value 1.153.
    return y + std::fma(1.0f - threshold, 1.0f - std::exp(-(d - threshold) * power), threshold);
  }
};

#if defined(__AVX2__)
// The shoulder of RGBA pixels eight at a time, lane by lane the operations
// of the one-pixel form; a lane whose exponential expLanes leaves to std::exp
// goes through the one-pixel form. Returns the pixels done.
std::size_t compressEight(Shoulder const& shoulder, float const* from, float* to, std::size_t columns) {
  const __m256 threshold = _mm256_set1_ps(shoulder.threshold);
  const __m256 power = _mm256_set1_ps(shoulder.power);
  const __m256 keep = _mm256_set1_ps(1.0f - shoulder.threshold);
  const __m256 one = _mm256_set1_ps(1.0f);
  // Only the sign bit is set, so the xor below negates a lane as the unary minus does in Shoulder.
  const __m256 sign = _mm256_set1_ps(-0.0f);
  std::size_t x = 0;
  // Only whole groups of eight pixels (32 floats) are done; the caller finishes from the returned
  // count.
  for (; x + 8 <= columns; x += 8) {
    float const* p = from + 4 * x;
    __m256 c[4] = {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _mm256_loadu_ps(p + 16), _mm256_loadu_ps(p + 24)};
    // Turns interleaved pixels into one register per channel. The same call before the stores
    // turns them back, and c[3] is not changed in between, so alpha comes out as it went in.
    core::transposeRgbaEight(c[0], c[1], c[2], c[3]);
    const __m256 lum = _mm256_fmadd_ps(c[2], _mm256_set1_ps(0.0722f),
                                       _mm256_fmadd_ps(c[0], _mm256_set1_ps(0.2126f),
                                                       _mm256_mul_ps(c[1], _mm256_set1_ps(0.7152f))));
    int exact[3];
    // The loop overwrites c[k], but the fallback must start from the original values. The
    // luminance is likewise fixed before the loop, so no channel is measured against a compressed
    // neighbour.
    const __m256 source[3] = {c[0], c[1], c[2]};
    for (int k = 0; k < 3; ++k) {
      const __m256 d = _mm256_sub_ps(c[k], lum);
      const __m256 over = _mm256_cmp_ps(d, threshold, _CMP_GT_OQ);
      // -(d - t) * power where over, 0 (whose exponential is exact) elsewhere.
      const __m256 z = _mm256_and_ps(_mm256_mul_ps(_mm256_xor_ps(_mm256_sub_ps(d, threshold), sign), power), over);
      const __m256 e = expLanes(z, exact[k]);
      // Lanes at or below the threshold keep their input, so they need no fallback. One that does:
      // threshold 0.8, power 10 and a distance of 10 give z = -92, below the range expLanes
      // covers.
      exact[k] &= _mm256_movemask_ps(over);
      const __m256 rolled = _mm256_add_ps(lum, _mm256_fmadd_ps(keep, _mm256_sub_ps(one, e), threshold));
      c[k] = _mm256_blendv_ps(c[k], rolled, over);
    }
    if ((exact[0] | exact[1] | exact[2]) != 0) {
      alignas(32) float value[8], luminance[8], result[8];
      _mm256_store_ps(luminance, lum);
      for (int k = 0; k < 3; ++k) {
        if (exact[k] == 0) continue;
        _mm256_store_ps(value, source[k]);
        // Starts from the vector result, so only the flagged lanes are replaced.
        _mm256_store_ps(result, c[k]);
        for (int i = 0; i < 8; ++i)
          if ((exact[k] >> i) & 1) result[i] = shoulder(value[i], luminance[i]);
        c[k] = _mm256_load_ps(result);
      }
    }
    core::transposeRgbaEight(c[0], c[1], c[2], c[3]);
    float* q = to + 4 * x;
    _mm256_storeu_ps(q, c[0]);
    _mm256_storeu_ps(q + 8, c[1]);
    _mm256_storeu_ps(q + 16, c[2]);
    _mm256_storeu_ps(q + 24, c[3]);
  }
  return x;
}
#endif

// True when any channel of any pixel lies more than the threshold above its
// pixel's luminance; workers stop taking tiles once one is found.
template <int N>
bool anyOver(runtime::EvalContext& ctx, core::ImageBuffer const& src, Shoulder shoulder) {
  // At most three channels take part; a fourth, alpha, is neither tested nor counted in the
  // luminance.
  constexpr int K = N < 3 ? N : 3;
  // Relaxed access is enough: the flag carries no other data, and a worker that sees it late
  // merely scans one more tile.
  std::atomic<bool> found{false};
  int const across = src.tilesAcross();
  std::size_t const count = static_cast<std::size_t>(across) * static_cast<std::size_t>(src.tilesDown());
  ctx.parallelFor(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end && !found.load(std::memory_order_relaxed); ++t) {
      // Tiles are numbered row by row: with 4 across, tile 6 is row 1, column 2.
      int const ty = static_cast<int>(t / static_cast<std::size_t>(across));
      int const tx = static_cast<int>(t % static_cast<std::size_t>(across));
      // Tiles at the right and bottom edge may be only partly filled; the rest of their storage is
      // not image and must not be tested.
      int const columns = std::min(core::kTileSize, src.desc.width - tx * core::kTileSize);
      int const rows = std::min(core::kTileSize, src.desc.height - ty * core::kTileSize);
      float const* data = src.tiles[t]->data;
      bool over = false;
      for (int y = 0; y < rows && !over; ++y) {
        float const* row = data + tileOffset(0, y, N);
        for (int x = 0; x < columns && !over; ++x) {
          float const* p = row + static_cast<std::size_t>(x) * N;
          // The inner choice keeps the index within the pixel even in the branch that is not taken
          // when there are fewer channels.
          float const c1 = K >= 2 ? p[K >= 2 ? 1 : 0] : 0.0f;
          float const c2 = K >= 3 ? p[K >= 3 ? 2 : 0] : 0.0f;
          float const lum = compressLuminance<K>(p[0], c1, c2);
          over = shoulder.over(p[0], lum) || (K >= 2 && shoulder.over(c1, lum)) || (K >= 3 && shoulder.over(c2, lum));
        }
      }
      if (over) found.store(true, std::memory_order_relaxed);
    }
  });
  return found.load();
}

// src and out must share size and channel count, since one tile index and one offset address both,
// and must be separate buffers because the row pointers are __restrict. evaluate ensures the first
// by creating out from src->desc.
template <int N>
void compress(runtime::EvalContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out, Shoulder shoulder) {
  constexpr int K = N < 3 ? N : 3;
  forEachOutputTile(ctx, out, [&](TileSpan const& tile) {
    float const* in = src.tiles[tile.index]->data;
    auto const columns = static_cast<std::size_t>(tile.columns);
    for (int y = 0; y < tile.rows; ++y) {
      float const* __restrict from = in + tileOffset(0, y, N);
      float* __restrict to = tile.out + tileOffset(0, y, N);
      std::size_t x = 0;
#if defined(__AVX2__)
      // Returns a multiple of 8: of 20 columns it does 16, and the loop below does the last 4.
      if constexpr (N == 4) x = compressEight(shoulder, from, to, columns);
#endif
      for (; x < columns; ++x) {
        float const c0 = from[x * N];
        float const c1 = K >= 2 ? from[x * N + (K >= 2 ? 1 : 0)] : 0.0f;
        float const c2 = K >= 3 ? from[x * N + (K >= 3 ? 2 : 0)] : 0.0f;
        float const lum = compressLuminance<K>(c0, c1, c2);
        to[x * N] = shoulder(c0, lum);
        if constexpr (K >= 2) to[x * N + 1] = shoulder(c1, lum);
        if constexpr (K >= 3) to[x * N + 2] = shoulder(c2, lum);
        // The output is created for overwriting, so alpha has to be written too, although it is
        // not compressed.
        if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
      }
    }
  });
}

// Filled by position; both members are float, so a swapped order would still compile.
Shoulder readShoulder(runtime::EvalContext& ctx) { return {paramFloat(ctx, "threshold"), paramFloat(ctx, "power")}; }

class GamutCompressNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    Shoulder const shoulder = readShoulder(ctx);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        // The scan runs before the output is created, so an image within the threshold costs no
        // new buffer.
        if (!anyOver<N>(ctx, *src, shoulder)) return passInputThrough(ctx);
        std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
        if (!out) return;
        compress<N>(ctx, *src, *out, shoulder);
        setImageOutput(ctx, descriptor(), 0, std::move(*out));
      } else {
        passInputThrough(ctx);
      }
    });
  }

  // Unlike evaluate this makes no scan first. The two words go to the kernel in the order
  // threshold, power.
  bool evaluateGpu(runtime::EvalContext& ctx) override {
    Shoulder const shoulder = readShoulder(ctx);
    return runGpuNodeKernel(ctx, descriptor(), "velto.color.gamutcompress", {shoulder.threshold, shoulder.power});
  }
};

}  // namespace

// The slider ranges matter to the curve: a threshold up to 1 keeps 1 - threshold from going
// negative, and a positive power keeps the exponent at or below 0.
bool registerGamutCompressNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  return registerPointNode<GamutCompressNode>(
      registry, types,
      {"velto.color.gamutcompress", "Gamut-Kompression", "Color",
       "Staucht je Kanal die Distanz zur Rec.709-Luminanz oberhalb eines Schwellenwerts mit einer weichen "
       "Schulterkurve (ACES-inspiriertes Highlight-Roll-off) statt hart zu clippen, gedacht für den linearen "
       "Arbeitsraum vor einer Farbraum-Transformation oder dem Export.",
       {0, 1, 0}},
      {adjustSlider("threshold", "Schwellenwert", 0.8, 0.0, 1.0), adjustSlider("power", "Stärke", 1.2, 0.1, 10.0)});
}

}  // namespace velto::nodes::detail

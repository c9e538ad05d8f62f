#pragma once

// Curves sampled into tables: the curve apply and RGB curves nodes never
// evaluate the spline per pixel but look samples up in 1024 values with
// linear interpolation. GPU paths of curve-driven nodes hand several such
// tables to their kernels end to end, kept per node in a CurveTableCache.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "core/curve.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail {

inline constexpr std::size_t kCurveTableSize = 1024;

// T[i] = curve.evaluate(i / 1023) for i = 0 … 1023.
std::vector<float> sampleCurveTable(const core::Curve& curve);

// The sample v (clamped to [0, 1]) looked up in a table of n >= 2 entries,
// interpolated linearly between its two neighbours. NaN takes index 0 and
// comes out NaN; it never becomes an index.
inline float lookupCurveTable(const float* table, std::size_t n, float v) {
  v = v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v);
  const float f = v * static_cast<float>(n - 1);
  const std::size_t i = f >= 0.0f ? static_cast<std::size_t>(f) : 0;
  const std::size_t j = std::min(n - 1, i + 1);
  return std::fma(table[j] - table[i], f - static_cast<float>(i), table[i]);
}

// A sampled curve prepared for looking up whole rows: its n entries and the
// last one once more, so that entry i and the neighbour table[min(n − 1, i + 1)]
// lookupCurveTable interpolates towards lie side by side for every index and
// one 64-bit load reads both. The step between them is taken after the load,
// as lookupCurveTable takes it: a table of steps beside the entries would be
// twice the size, and four of those crowd a row's pixels out of the
// first-level cache.
struct CurveSteps {
  std::vector<float> entries;  // n + 1
  std::size_t n = 0;
};

// The steps of a table of n >= 2 entries.
CurveSteps curveSteps(const float* table, std::size_t n);

// lookupCurveTable(table, n, in[i]) into out[i] for a row of `count`
// samples, eight at a time where the processor gathers (one gather of entry
// and step), with the same operations per sample, so every result is the same
// bit for bit. `in` and `out` may be the same row.
void lookupCurveStepsRow(const CurveSteps& steps, const float* in, float* out, std::size_t count);

#if defined(__AVX2__) && defined(__FMA__)

// The indices and fractions of one row's red, green and blue samples, one
// channel after the other (kTileSize apart).
struct RowLookups {
  alignas(32) std::int32_t index[3 * core::kTileSize];
  alignas(32) float fraction[3 * core::kTileSize];
};

// lookupCurveTable's index and fraction of eight samples for a table of
// kCurveTableSize entries, where every sample is NaN or in [0, 1] (−0
// included), so that the clamp would hand it on as it stands. A NaN converts
// to the most negative integer, which the integer maximum with 0 turns into
// index 0; every other f converts to 0 … 1023 as it is.
inline void curveIndexAndFractionInUnit(__m256 v, std::int32_t* index, float* fraction) {
  const __m256 f = _mm256_mul_ps(v, _mm256_set1_ps(static_cast<float>(kCurveTableSize - 1)));
  const __m256i k = _mm256_max_epi32(_mm256_cvttps_epi32(f), _mm256_setzero_si256());
  _mm256_store_si256(reinterpret_cast<__m256i*>(index), k);
  _mm256_store_ps(fraction, _mm256_sub_ps(f, _mm256_cvtepi32_ps(k)));
}

// lookupCurveTable's clamp, index and fraction of eight samples for a table
// of kCurveTableSize entries. The maximum and minimum hand on their second
// operand when it is NaN and keep a −0 as it is, as the clamp does.
inline void curveIndexAndFraction(__m256 v, std::int32_t* index, float* fraction) {
  const __m256 clamped = _mm256_min_ps(_mm256_set1_ps(1.0f), _mm256_max_ps(_mm256_setzero_ps(), v));
  curveIndexAndFractionInUnit(clamped, index, fraction);
}

// Eight lookups in CurveSteps::entries from their indices and fractions: each
// entry and its neighbour are read with one 64-bit load into a half of a
// register (a vector gather is slower on some processors than the loads it
// stands for, and going through a buffer of pairs costs a store and a load
// more per sample). The callers hold `entries` in a local: read through the
// vector at each call, it is loaded again after every vector store, which may
// alias it.
inline __m256 curveLookUp(const float* entries, const std::int32_t* index, const float* fraction) {
  const auto pairOf = [&](std::size_t j) {
    return reinterpret_cast<const __m64*>(entries + static_cast<std::size_t>(index[j]));
  };
  const auto twoPairs = [&](std::size_t j) {
    return _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairOf(j)))), pairOf(j + 1));
  };
  // The pairs of samples 0 1 4 5 and of 2 3 6 7: the shuffles then give
  // entries and neighbours in lane order.
  const __m256 low = _mm256_set_m128(twoPairs(4), twoPairs(0));
  const __m256 high = _mm256_set_m128(twoPairs(6), twoPairs(2));
  const __m256 entry = _mm256_shuffle_ps(low, high, 0x88);
  const __m256 step = _mm256_sub_ps(_mm256_shuffle_ps(low, high, 0xDD), entry);
  return _mm256_fmadd_ps(step, _mm256_load_ps(fraction), entry);
}

#endif

inline float lookupCurveTable(const std::vector<float>& table, float v) {
  return lookupCurveTable(table.data(), table.size(), v);
}

// The last table sampled for one node's curves, with the key of those curves.
struct CurveTableCache {
  std::mutex mutex;
  std::uint64_t key = 0;     // 0: nothing cached
  std::vector<float> table;  // count × 1024 samples, curve after curve
};

// The key of a list of curves: FNV-1a over the curves' parameter-value hashes
// in list order.
std::uint64_t curveListKey(const core::Curve* const* curves, std::size_t count);

// The tables of `curves` end to end (curve k at [k × 1024, k × 1024 + 1023]),
// from the cache when the key matches, else sampled and cached. A copy.
std::vector<float> sampleCurvesCached(CurveTableCache& cache, const core::Curve* const* curves, std::size_t count);

}  // namespace velto::nodes::detail

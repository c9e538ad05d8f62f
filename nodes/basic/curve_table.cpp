#include "nodes/basic/curve_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "core/hash.h"
#include "runtime/param_value.h"

namespace velto::nodes::detail {

namespace {

void appendCurveTable(const core::Curve& curve, std::vector<float>& table) {
  for (std::size_t i = 0; i < kCurveTableSize; ++i) {
    table.push_back(curve.evaluate(static_cast<float>(i) / 1023.0f));
  }
}

}  // namespace

CurveSteps curveSteps(const float* table, std::size_t n) {
  CurveSteps steps;
  steps.n = n;
  steps.entries.assign(table, table + n);
  steps.entries.push_back(table[n - 1]);
  return steps;
}

void lookupCurveStepsRow(const CurveSteps& steps, const float* in, float* out, std::size_t count) {
  const float* entries = steps.entries.data();
  const float top = static_cast<float>(steps.n - 1);
  std::size_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  // A chunk at a time in three passes: the indices and fractions eight at a
  // time, each entry with its neighbour read by a single load (a vector
  // gather is slower on some processors than the loads it stands for), then
  // the interpolations eight at a time.
  constexpr std::size_t kChunk = 256;
  alignas(32) std::int32_t index[kChunk];
  alignas(32) float fraction[kChunk];
  alignas(32) float pairOf[2 * kChunk];  // entry, neighbour, entry, neighbour, …
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 scale = _mm256_set1_ps(top);
  while (count - i >= 8) {
    const std::size_t n = std::min(kChunk, (count - i) & ~std::size_t{7});
    for (std::size_t j = 0; j < n; j += 8) {
      const __m256 v = _mm256_loadu_ps(in + i + j);
      // v > 1 ? 1 : (v < 0 ? 0 : v); NaN stays.
      __m256 clamped = _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
      clamped = _mm256_blendv_ps(clamped, one, _mm256_cmp_ps(v, one, _CMP_GT_OQ));
      const __m256 f = _mm256_mul_ps(clamped, scale);
      // f >= 0 ? index of f : 0 (NaN takes 0).
      const __m256i k =
          _mm256_and_si256(_mm256_cvttps_epi32(f), _mm256_castps_si256(_mm256_cmp_ps(f, zero, _CMP_GE_OQ)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(index + j), k);
      _mm256_store_ps(fraction + j, _mm256_sub_ps(f, _mm256_cvtepi32_ps(k)));
    }
    for (std::size_t j = 0; j < n; ++j) {
      std::memcpy(pairOf + 2 * j, entries + static_cast<std::size_t>(index[j]), 2 * sizeof(float));
    }
    for (std::size_t j = 0; j < n; j += 8) {
      // Entry and neighbour of lanes 0-3 and of lanes 4-7, 64 bits a lane.
      const __m256 low = _mm256_load_ps(pairOf + 2 * j);
      const __m256 high = _mm256_load_ps(pairOf + 2 * j + 8);
      // Entries 0 1 4 5 2 3 6 7 and neighbours likewise, then back in lane
      // order.
      const __m256d entriesOf = _mm256_castps_pd(_mm256_shuffle_ps(low, high, 0x88));
      const __m256d neighbours = _mm256_castps_pd(_mm256_shuffle_ps(low, high, 0xDD));
      const __m256 entry = _mm256_castpd_ps(_mm256_permute4x64_pd(entriesOf, 0xD8));
      const __m256 step = _mm256_sub_ps(_mm256_castpd_ps(_mm256_permute4x64_pd(neighbours, 0xD8)), entry);
      _mm256_storeu_ps(out + i + j, _mm256_fmadd_ps(step, _mm256_load_ps(fraction + j), entry));
    }
    i += n;
  }
#endif
  for (; i < count; ++i) {
    float v = in[i];
    v = v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v);
    const float f = v * top;
    const std::size_t k = f >= 0.0f ? static_cast<std::size_t>(f) : 0;
    out[i] = std::fma(entries[k + 1] - entries[k], f - static_cast<float>(k), entries[k]);
  }
}

std::vector<float> sampleCurveTable(const core::Curve& curve) {
  std::vector<float> table;
  table.reserve(kCurveTableSize);
  appendCurveTable(curve, table);
  return table;
}

std::uint64_t curveListKey(const core::Curve* const* curves, std::size_t count) {
  // A curve's hash as a parameter value: the curve alternative's index folded
  // first, then the curve.
  const std::uint64_t start = core::fnvStep(core::kFnvOffsetBasis, runtime::kParamCurve);
  std::uint64_t key = core::kFnvOffsetBasis;
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t h = start;
    runtime::mixParamValueHash(h, runtime::ParamValue(*curves[k]));
    key = core::fnvStep(key, h);
  }
  return key;
}

std::vector<float> sampleCurvesCached(CurveTableCache& cache, const core::Curve* const* curves, std::size_t count) {
  const std::uint64_t key = curveListKey(curves, count);
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (key == cache.key && !cache.table.empty()) return cache.table;
  cache.table.clear();
  if (cache.table.capacity() < count * kCurveTableSize) {
    std::vector<float> fresh;
    fresh.reserve(count * kCurveTableSize);
    cache.table.swap(fresh);
  }
  for (std::size_t k = 0; k < count; ++k) appendCurveTable(*curves[k], cache.table);
  cache.key = key;
  return cache.table;
}

}  // namespace velto::nodes::detail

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

#include "core/curve.h"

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

// A sampled curve prepared for looking up whole rows: entry i beside the step
// table[j] − table[i] to its neighbour, as lookupCurveTable computes it.
struct CurveSteps {
  std::vector<float> pairs;  // entry, step, entry, step, …
  std::size_t n = 0;
};

// The steps of a table of n >= 2 entries.
CurveSteps curveSteps(const float* table, std::size_t n);

// lookupCurveTable(table, n, in[i]) into out[i] for a row of `count`
// samples, eight at a time where the processor gathers (one gather of entry
// and step), with the same operations per sample, so every result is the same
// bit for bit. `in` and `out` may be the same row.
void lookupCurveStepsRow(const CurveSteps& steps, const float* in, float* out, std::size_t count);

// A row of `pixels` RGBA pixels: red, green and blue as lookupCurveStepsRow
// gives them, alpha copied as it stands, in the same pass. `in` and `out` may
// be the same row.
void lookupCurveStepsRgbaRow(const CurveSteps& steps, const float* in, float* out, std::size_t pixels);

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

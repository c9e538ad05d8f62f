#include "nodes/basic/curve_table.h"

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

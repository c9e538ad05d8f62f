#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/fresh_vector.h"

namespace velto::testing {

// The index of the first of `count` expected samples whose bits differ from
// the one got, or `count` when none does; `gotCount` samples are there to
// compare. Two NaNs count as equal: which of two NaN operands an addition or
// product passes on is the processor's pick by operand order, and a compiler
// may swap the operands of either.
inline std::size_t firstDifferentSample(const float* got, std::size_t gotCount, const float* expected,
                                        std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= gotCount) return i;
    if (std::isnan(got[i]) && std::isnan(expected[i])) continue;
    if (std::memcmp(&got[i], &expected[i], sizeof(float)) != 0) return i;
  }
  return count;
}

inline std::size_t firstDifferentSample(const std::vector<float>& got, const std::vector<float>& expected) {
  return firstDifferentSample(got.data(), got.size(), expected.data(), expected.size());
}

// The same for samples held where a vector leaves them unwritten until set.
inline std::size_t firstDifferentSample(const core::UninitVector<float>& got,
                                        const core::UninitVector<float>& expected) {
  return firstDifferentSample(got.data(), got.size(), expected.data(), expected.size());
}

}  // namespace velto::testing

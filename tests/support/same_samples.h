#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace velto::testing {

// The index of the first sample whose bits differ from the expected one, or
// expected.size() when none does. Two NaNs count as equal: which of two NaN
// operands an addition or product passes on is the processor's pick by
// operand order, and a compiler may swap the operands of either.
inline std::size_t firstDifferentSample(const std::vector<float>& got, const std::vector<float>& expected) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i >= got.size()) return i;
    if (std::isnan(got[i]) && std::isnan(expected[i])) continue;
    if (std::memcmp(&got[i], &expected[i], sizeof(float)) != 0) return i;
  }
  return expected.size();
}

}  // namespace velto::testing

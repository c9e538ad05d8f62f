#pragma once

// The one order every filter that sorts or selects samples uses (median,
// rank, Kuwahara, percentiles, masks): ascending, with NaN after every number.
// Plain less-than is no strict weak order once a NaN is among the samples, and
// std::sort or std::nth_element may then read past the range; this one is, so
// a window holding NaN is sorted in bounds and its NaNs gather at the end.

namespace velto::nodes::detail {

struct NanLastLess {
  constexpr bool operator()(float a, float b) const noexcept {
    // a == a is false exactly for NaN.
    return a < b || (a == a && !(b == b));
  }
};

}  // namespace velto::nodes::detail

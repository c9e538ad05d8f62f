#pragma once

#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velto::nodes::detail {

// out[i] = std::exp(in[i]) (the float function) for i < count, bit for bit,
// only faster for the arguments from -87 to 0, where the shoulder curves
// live. `in` and `out` may be the same array but must not overlap otherwise.
void expRow(const float* in, float* out, std::size_t count);

#if defined(__AVX2__)
// e^z of eight lanes as expRow computes them; `exactLanes` gets the bit of
// every lane whose result must be std::exp itself instead (the lanes outside
// -87 to 0, NaN, and those next to a point halfway between two floats).
__m256 expLanes(__m256 z, int& exactLanes);
#endif

}  // namespace velto::nodes::detail

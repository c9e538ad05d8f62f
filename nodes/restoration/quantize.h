#pragma once

// The ordered-dither table of the colour quantisation node.

#include <vector>

namespace velto::nodes::detail {

// The Bayer index matrix of size n (a power of two, at least 2), row-major:
// M(2k)[y][x] = 4 M(k)[y mod k][x mod k] + M2[y div k][x div k] with
// M2 = [[0, 2], [3, 1]].
std::vector<int> bayerIndexMatrix(int n);

}  // namespace velto::nodes::detail

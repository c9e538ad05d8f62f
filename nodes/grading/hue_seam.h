#pragma once

// The hue curves of the grading nodes are periodic: their ends at hue 0 and
// hue 1 are made to agree, so a correction is continuous across the red seam.

#include <cstddef>

namespace velto::nodes::detail {

// Couples a sampled hue table of n >= 2 entries: the end whose offset from the
// diagonal is larger (the left one on a tie) wins, and the other end's
// correction fades out with a smoothstep over the outer twelfth of the range.
void coupleHueSeam(float* table, std::size_t n);

}  // namespace velto::nodes::detail

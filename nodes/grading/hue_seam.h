#pragma once

// The hue curves of the grading nodes are periodic: their ends at hue 0 and
// hue 1 are made to agree, so a correction is continuous across the red seam.

#include <cstddef>

namespace velto::nodes::detail {

// Couples a sampled hue table of n >= 2 entries: the end whose offset from the
// diagonal is larger (the left one on a tie) wins, and the other end's
// correction fades out with a smoothstep over the outer twelfth of the range.
// The last entry's offset is measured from `endValue`: 1 for a curve that maps
// hue to hue (the diagonal), 0 for one whose ends must simply agree (a mask).
void coupleHueSeam(float* table, std::size_t n, float endValue = 1.0f);

}  // namespace velto::nodes::detail

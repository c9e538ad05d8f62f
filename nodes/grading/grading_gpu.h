#pragma once

// The parameter blocks and curve tables the GPU paths of the curve grading
// nodes hand to their kernels. Integers travel by their bit pattern in a float
// word. Pure functions, so a test pins the layouts without a GPU.

#include <cstddef>
#include <vector>

namespace velto::nodes::detail {

// 2D curves: table length, protectNeutral (integers), strength, protectWidth.
std::vector<float> curves2dGpuWords(float strength, bool protectNeutral, float protectWidth);

// Selective colour curves on the HSV path: the table length alone.
std::vector<float> selectiveCurvesFastGpuWords();

// Couples the hue seam of each of the first `hueBlocks` 1024-entry blocks of a
// table of curves laid end to end (the hue curves come first).
void coupleHueSeamBlocks(std::vector<float>& table, std::size_t hueBlocks);

}  // namespace velto::nodes::detail

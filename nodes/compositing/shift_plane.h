#pragma once

#include <vector>

namespace velto::nodes::detail {

// A copy of an interleaved width x height plane read at (x + dx, y + dy),
// positions clamped into the plane: the content moves by (-dx, -dy) and the
// rows and columns that move in repeat the nearest edge pixel. An exact copy
// for (0, 0); zeros when a size is below 1.
std::vector<float> shiftPlaneClamped(const std::vector<float>& plane, int width, int height, int channels, int dx,
                                     int dy);

}  // namespace velto::nodes::detail

#pragma once

#include <cstdint>
#include <vector>

namespace velto::nodes::detail {

// Floods a width x height relief from a foreground marker at (sx, sy) and a
// background marker at (bx, by), four-connected. The pixel taken next is the
// unlabelled pixel next to a labelled one with the lowest relief, the lower
// pixel index on equal relief; it takes label 1 when a neighbour labelled
// before it holds 1, otherwise 2. A relief value that is not a number counts
// as +infinity and -0 as +0. Returns one label per pixel, row-major: 1 for the
// foreground's region, 2 for the background's. Both markers must lie inside
// the relief; when they coincide every pixel is foreground.
std::vector<std::uint8_t> floodFromMarkers(const float* relief, int width, int height, int sx, int sy, int bx, int by);

}  // namespace velto::nodes::detail

#pragma once

// The global translation between two planes of one scene, for lining up the
// shots of a stack before they are combined. The estimate works on fixed
// 256 x 256 copies of the planes, so its cost does not depend on the image
// size, and answers in whole pixels of the input planes.

#include <optional>
#include <utility>
#include <vector>

namespace velto::nodes::detail {

// (dx, dy) such that moving(x, y) is close to reference(x - dx, y - dy): a
// caller that wants the moving image in the reference's frame reads it at
// (x + dx, y + dy). Both planes are width x height floats, row-major. No value
// when a side is below 1 or a plane does not hold width x height values.
// The correlation is circular and unwindowed, with no sub-pixel refinement:
// the answer moves in steps of width / 256 and height / 256 pixels, and
// displacements beyond about half the image wrap to the other sign.
std::optional<std::pair<int, int>> estimatePhaseCorrelationShift(const std::vector<float>& reference,
                                                                 const std::vector<float>& moving, int width,
                                                                 int height);

// The 256 x 256 bilinear resample of a width x height plane (pixel centres
// aligned, positions clamped to the plane) into `out`, which is replaced.
void resamplePlane256(std::vector<float>& out, const float* plane, int width, int height);

}  // namespace velto::nodes::detail

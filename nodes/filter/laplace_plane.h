#pragma once

// The discrete Laplacian of one float plane, shared by the Laplace,
// difference-of-Gaussians and shock filter nodes.

#include <vector>

#include "core/compute_context.h"

namespace velto::nodes::detail {

// The Laplacian of a width × height row-major plane: the 1-D second-derivative
// stencil applied along x and along y and the two sums added. Kernel size 5
// takes the fourth-order stencil −1/12, 4/3, −5/2, 4/3, −1/12; any other size
// the three taps 1, −2, 1 (the five-point Laplacian). Samples beyond the
// borders repeat the edge sample along the axis of each sum. The result has
// the plane's element count; it stays zero when the plane is smaller than
// width × height or a size is below 1.
std::vector<float> laplacePlane(core::ComputeContext& ctx, const std::vector<float>& plane, int width, int height,
                                int kernelSize);

}  // namespace velto::nodes::detail

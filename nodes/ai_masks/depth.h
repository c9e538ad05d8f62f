#pragma once

// The depth node's post-processing of a model plane, callable on its own.

#include <vector>

namespace velto::nodes::detail {

// Normalisation 0 (Min/Max), 1 (Percentile 1-99) or another value (Off, the
// range [0, 1]), then the inversion when near is not bright and the gamma.
// Values that are not finite take no part in the bounds and come out as the
// neutral 0.5 (before the inversion and the gamma).
std::vector<float> normalizeDepthPlane(const std::vector<float>& values, long long normalize, bool nearIsBright,
                                       float gamma);

// The guided-filter radius of "edgeSmooth" at a render scale: the value (below
// 0 taken as 0) times the scale, rounded half away from zero.
int depthSmoothRadius(double edgeSmooth, float renderScale);

}  // namespace velto::nodes::detail

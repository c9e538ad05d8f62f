#pragma once

// The auto-align node's analysis: the input reduced to a small, slightly
// blurred plane of display-encoded luminance (at most about 1024 pixels on
// its longer side), the strong Sobel edge points of that plane, and the skew
// angle at which those edges line up best with the axes.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/compute_context.h"
#include "core/dense_image.h"

namespace velto::nodes::detail {

// Plane pixel (X, Y) covers input pixels X·factor … X·factor + factor − 1 and
// the same rows; values row-major, nominally 0 … 1.
struct AnalysisPlane {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t factor = 1;
  std::vector<float> values;
};

// An edge point: position (plane pixel indices, or working-frame pixels once
// turned), Sobel gradient (gx towards +x, gy downwards) and its magnitude.
struct FrameEdgePoint {
  float x = 0.0f;
  float y = 0.0f;
  float gx = 0.0f;
  float gy = 0.0f;
  float magnitude = 0.0f;
};

// The sRGB-encoded Rec. 709 luminance of one pixel of n channels (green and
// blue fall back to channel 0 where absent); negative and NaN luminance
// count as 0.
float encodedLuminance(const float* pixel, int channels) noexcept;

// The plane of `input` (which needs pixels): factor ceil(max(W, H) / 1024),
// box means of the encoded luminance, then a [1 4 6 4 1]/16 blur along rows
// and columns. Rows of the plane are spread over ctx.parallelFor.
AnalysisPlane buildAnalysisPlane(core::ComputeContext& ctx, const DenseImage& input);

// The interior points whose finite Sobel magnitude reaches the histogram bin
// at the given percentile of all points above 1e-6, in scan order.
std::vector<FrameEdgePoint> collectEdgePoints(const AnalysisPlane& plane, double edgePercentile);

// The skew in degrees from a projection-profile search over candidate angles
// −angleRange … angleRange in steps of 0.1°, refined by a parabola; none when
// no angle is clearly sharper than the mean. The node turns by −estimate.
std::optional<double> estimateSkewAngle(const std::vector<FrameEdgePoint>& points, int width, int height,
                                        double angleRange);

}  // namespace velto::nodes::detail

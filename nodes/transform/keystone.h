#pragma once

// The perspective node's automatic corners: the dominant near-vertical line
// in each half of a small linear luminance plane (and in mode 2 the dominant
// near-horizontal line in each half), found as weighted medians of the edge
// directions and positions of the strongest gradient samples, intersected to
// corners and blended with the image corners by the strength. A line that is
// not found is replaced by the plane's border.

#include <vector>

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "nodes/transform/geometry.h"

namespace velto::nodes::detail {

// A Sobel response at an integer position of the analysis plane; gx grows
// towards +x, gy downwards.
struct KeystoneEdgeSample {
  double x = 0.0;
  double y = 0.0;
  double gx = 0.0;
  double gy = 0.0;
  double magnitude = 0.0;
};

// A vertical line is x = offset + (y − yRef)·tan(angle), a horizontal one
// y = offset + (x − xRef)·tan(angle). Not found: angle 0, offset 0.
struct LineEstimate {
  bool found = false;
  double angle = 0.0;
  double offset = 0.0;
};

// Lines from samples with xFrom ≤ x < xTo whose luminance rises to the
// right within 20° of the horizontal gradient direction; at least 20 needed.
LineEstimate estimateVerticalLine(const KeystoneEdgeSample* begin, const KeystoneEdgeSample* end, double xFrom,
                                  double xTo, double yRef);
// The mirror: yFrom ≤ y < yTo, luminance rising downwards.
LineEstimate estimateHorizontalLine(const KeystoneEdgeSample* begin, const KeystoneEdgeSample* end, double yFrom,
                                    double yTo, double xRef);

// The analysis plane: the linear luminance of the input reduced by the
// factor f = ceil(max(W, H) / 1024) to dw × dh (at least 1 × 1).
struct KeystonePlane {
  int factor = 1;
  int width = 1;   // dw
  int height = 1;  // dh
  bool sampled = false;  // the unclamped reduced sides are both at least 3
  std::vector<float> values;
};
KeystonePlane buildKeystonePlane(core::ComputeContext& ctx, const DenseImage& image);

// The strongest tenth of the plane's Sobel samples, in scan order.
std::vector<KeystoneEdgeSample> keystoneSamples(const KeystonePlane& plane);

// The four source corners TL, TR, BR, BL in input pixels for mode 1
// (vertical lines only) or 2 (vertical and horizontal), blended with the
// image corners by strength (clamped to 0 … 1). The image needs pixels.
Quad estimateKeystoneCorners(core::ComputeContext& ctx, const DenseImage& image, long long mode, double strength);

}  // namespace velto::nodes::detail

#pragma once

// The colour of the border around the auto-align node's found frame: the
// per-channel median of a thin band just outside the frame, or, when no
// frame was found or the band leaves the image, the 98th percentile of a
// sample of the whole image.

#include "core/color.h"
#include "core/dense_image.h"
#include "nodes/transform/autoalign/frame_geometry.h"

namespace velto::nodes::detail {

struct BorderColour {
  core::Color colour{0.0f, 0.0f, 0.0f, 1.0f};
  bool measured = false;  // from the band around the frame
};

// `rect` is minX, minY, maxX, maxY in the straightened frame of `frame`.
// Non-finite samples are left out of every list.
BorderColour measureBorderColor(bool found, const std::array<double, 4>& rect, const WorkingFrame& frame,
                                const DenseImage& input);

}  // namespace velto::nodes::detail

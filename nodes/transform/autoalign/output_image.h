#pragma once

// The auto-align node's output image: the input turned upright and cut to the
// found rectangle plus margin (or whole in mode 1), or, in mode 3 with a valid
// quad, the quad mapped onto an upright rectangle. Resampled once from the
// dense copy; positions off the input are zero in every channel.

#include <array>
#include <cstdint>
#include <optional>

#include "core/dense_image.h"
#include "core/image_buffer.h"
#include "nodes/transform/autoalign/frame_geometry.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// Output size and placement of the straightened output: origin (ox, oy) in
// the straightened frame and the size.
struct StraightenedWindow {
  std::int64_t ox = 0;
  std::int64_t oy = 0;
  std::int64_t width = 1;
  std::int64_t height = 1;
};
StraightenedWindow straightenedWindow(long long mode, const FrameFindings& findings, const WorkingFrame& frame,
                                      double marginPx);

// The perspective output's quad size (width and height, whole pixels) for a
// quad TL, TR, BR, BL, kept at its area and set to the ratio when enabled.
std::array<std::int64_t, 2> perspectiveQuadSize(const std::array<double, 8>& quad, const AspectSpec& aspect);

// The image for output 0, made from `input`'s description with the node's
// interpolation. No value, with the error set, when the size cannot be held.
std::optional<core::ImageBuffer> alignedImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                              const core::ImageBuffer& input, const DenseImage& dense, long long mode,
                                              const FrameFindings& findings, const WorkingFrame& frame,
                                              const AspectSpec& aspect, double marginPx, long long interpolation);

}  // namespace velto::nodes::detail

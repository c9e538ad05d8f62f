#pragma once

// The auto-align node's two visual checks, both at the input's size and
// orientation: the overlay (the input with the found outline in green) and
// the diagnose image (the input darkened to a quarter with every candidate
// line of the search, the chosen frame and the quad drawn over it).

#include <cstdint>
#include <vector>

#include "core/dense_image.h"
#include "core/image_buffer.h"
#include "nodes/transform/autoalign/frame_geometry.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// The outline mask (1 where the outline covers a pixel), W × H row-major.
std::vector<std::uint8_t> outlineMask(const FrameFindings& findings, const WorkingFrame& frame);

// The diagnose canvas (0xAARRGGBB, 0 where nothing is drawn), W × H.
std::vector<std::uint32_t> diagnoseCanvas(const FrameFindings& findings, const WorkingFrame& frame);

// The input's pixels, green (channels 1 and 3 at 1, the others 0) under the mask.
void composeOverlay(core::ComputeContext& ctx, core::ImageBuffer& out, const DenseImage& input,
                    const std::vector<std::uint8_t>& mask);
// The canvas colour where drawn (channels beyond the third at 1), the input
// times 0.25 elsewhere.
void composeDiagnose(core::ComputeContext& ctx, core::ImageBuffer& out, const DenseImage& input,
                     const std::vector<std::uint32_t>& canvas);

}  // namespace velto::nodes::detail

#pragma once

// Puts a colourisation model's chroma prediction onto the full-size image:
// the a*, b* grid enlarged bilinearly, scaled by the strength and combined
// with each pixel's own luminance inside the gamut. Only colour is added; the
// input's own chroma is never used.

#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail::colorize {

// `ab`: a and b interleaved for a modelSize × modelSize grid, row-major.
// Three output channels, four when the input has alpha (copied). Empty for
// invalid input or a prediction shorter than the grid.
core::ImageBuffer composeColorized(core::ImageBuffer const& input, std::vector<float> const& ab, int modelSize,
                                   float strength, core::BufferPool& pool, core::ParallelForFn const& parallelFor);

}  // namespace velto::nodes::detail::colorize

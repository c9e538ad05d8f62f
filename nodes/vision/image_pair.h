#pragma once

// What the optical-flow and registration nodes share: their usable image
// inputs and the bilinear resampling of the second image to the size of the
// first.

#include "core/image_buffer.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// The image of input `index` when it is usable (well formed, width and
// height at least 1, 1 to 4 channels, tiles present); null otherwise.
const core::ImageBuffer* usableVisionInput(const runtime::EvalContext& ctx, int index);

// A new four-channel width × height image sampled bilinearly from `source`
// at pixel centres (positions clamped to the source): one or two channels
// give grey from the first one with alpha 1, three give alpha 1, four are
// kept. width and height are at least 1.
core::ImageBuffer resampleToSize(runtime::EvalContext& ctx, const core::ImageBuffer& source, int width, int height);

}  // namespace velto::nodes::detail

#pragma once

// The hair cut-out: the image's colours with the hair mask as straight alpha,
// where partly covered pixels get an estimate of the pure hair colour so the
// old background does not shine through. The estimate is local and coarse:
// mask-weighted foreground and background colour sums per grid cell of
// radius ÷ 4 pixels, averaged over neighbouring cells, refined once with the
// partly covered pixels unmixed against the first estimate.

#include <cstdint>

#include "core/image_buffer.h"
#include "nodes/ai_masks/hair_planes.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail::hair_detail {

// The eight per-cell sums of one estimate pass, each Σ over the cell's pixels:
// a·F per channel, a, (1 − a)·B per channel, (1 − a).
struct EstSums {
  Plane fgR;
  Plane fgG;
  Plane fgB;
  Plane fgWeight;
  Plane bgR;
  Plane bgG;
  Plane bgB;
  Plane bgWeight;
};

// image: one to four channels (a channel it lacks repeats its last); mask:
// the image's size, channel 0 read and limited to [0, 1]; radius ≥ 4.
core::ImageBuffer decontaminatedCutout(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                       const core::ImageBuffer& mask, std::int32_t radius, bool decontaminate);

}  // namespace velto::nodes::detail::hair_detail

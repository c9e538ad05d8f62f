#pragma once

// Face-landmark outlines as an anti-aliased mask: closed polygons (eyes,
// lips) and thick open polylines (brows), grown outwards and faded over a soft
// edge. The skin mask cuts eyes, brows and lips out of the skin with it when
// it has no face parsing to go by.

#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// A point in image pixels, origin top left, pixel centres at whole + 0.5.
struct PathPoint {
  float x = 0.0f;
  float y = 0.0f;
};

// A blank mask of `desc` (four channels) into which every polygon (closed)
// and stroke (open, `strokeRadius` thick on each side) is drawn, grown by
// `grow` pixels and faded over `feather` pixels with 1 − smoothstep; shapes
// combine by maximum. Lists of fewer than 2 points draw nothing.
core::ImageBuffer rasterCutout(runtime::EvalContext& ctx, const core::ImageDesc& desc,
                               const std::vector<std::vector<PathPoint>>& polygons,
                               const std::vector<std::vector<PathPoint>>& strokes, float strokeRadius, float grow,
                               float feather);

}  // namespace velto::nodes::detail

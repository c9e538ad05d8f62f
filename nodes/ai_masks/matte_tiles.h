#pragma once

// The matte mask node's tile pass for large images: the single-pass alpha is
// enlarged to a working size with a long side of 2048, the model runs again
// on overlapping tiles that touch the uncertain edge band, and the tile
// results are blended back only inside that band and only where their local
// mean agrees with the single pass.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/ai_masks/matte_planes.h"
#include "runtime/eval_context.h"
#include "vision/model_cache.h"

namespace velto::nodes::detail::matte_detail {

struct TileRefineResult {
  Plane alpha;            // at the working size, valid when ok
  bool ok = false;
  bool cancelled = false;
  std::int32_t tilesRun = 0;
  double prepareSeconds = 0.0;
  std::string error;      // of the first failed tile run
};

TileRefineResult refineWithTiles(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                 const std::string& modelPath, const Plane& singlePass, vision::ComputeUnits units);

// The working size: the long side 2048, the other in proportion (rounded half
// away from zero, at least 1).
std::array<int, 2> tileWorkingSize(int width, int height);

// Origins of tiles of side `tile` along an axis of `length`: 0, step, 2 step,
// … below length − tile, then length − tile; only 0 when length ≤ tile.
std::vector<int> tileOrigins(int length, int tile, int step);

}  // namespace velto::nodes::detail::matte_detail

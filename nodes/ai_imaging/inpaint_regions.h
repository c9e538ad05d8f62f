#pragma once

// Removing what a mask selects: the grown hole is split into 8-connected
// pieces, nearby pieces are grouped into regions, and each region is filled
// through a 512 × 512 sRGB tile, by the caller's tile function (a model) or
// by the pull-push fill, then corrected to meet its surroundings without a
// seam and blended in through a feathered alpha.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/image_buffer.h"

namespace velto::nodes::detail::inpaint {

struct InpaintParams {
  float grow = 6.0f;      // hole dilation radius in pixels
  float feather = 3.0f;   // width of the soft edge inside the hole
  float context = 0.5f;   // padding around a region, as a fraction of its larger side
  float scale = 1.0f;     // render scale: sets the minimum padding and the seam band
};

struct InpaintStats {
  std::int32_t componentCount = 0;
  std::int32_t tileCount = 0;
  std::int32_t classicFillCount = 0;
  bool aborted = false;
};

// rgb: 512 × 512 × 3 sRGB values (0 where to fill); mask: 512 × 512, 1 where
// to fill. True with 512 × 512 × 3 values in `out` is a fill; anything else
// makes the tile take the pull-push fill.
using InpaintTileFn =
    std::function<bool(const std::vector<float>& rgb, const std::vector<float>& mask, std::vector<float>& out)>;

inline constexpr int kInpaintTileSize = 512;

// The image with the selected parts filled (colour channels only), or the
// empty image for an invalid image or mask, an empty selection or a cancel.
core::ImageBuffer inpaintRegions(const core::ImageBuffer& image, const core::ImageBuffer& mask,
                                 const InpaintParams& params, const InpaintTileFn& tileFn, core::BufferPool& pool,
                                 const std::function<bool()>& isCancelled, InpaintStats* stats);

}  // namespace velto::nodes::detail::inpaint

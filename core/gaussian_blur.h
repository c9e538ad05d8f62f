#pragma once

#include <cstddef>
#include <vector>

#include "core/image_buffer.h"

namespace velto::core {
class ComputeContext;
}

namespace velto::nodes::detail {

// Separable blur of every channel of an image with the caller's weights:
// kernel[0 .. 2 * radius], index radius at the output position, applied as a
// correlation (not flipped, not normalised) along rows and then columns, with
// the edge samples repeated beyond the borders. The result has the source's
// size and channel count and fresh tiles from ctx.bufferPool(). An image
// without pixels, a negative radius or a kernel shorter than 2 * radius + 1
// give a copy of the source that shares its tiles.
core::ImageBuffer applyGaussianBlur(core::ComputeContext& ctx, const core::ImageBuffer& src,
                                    const std::vector<float>& kernel, int radius);

// Makes a kernel that is meant to sum to 1 sum to exactly 1 in the blur's own
// single-precision accumulation: every weight but the centre one (index
// size / 2) is rounded to a whole multiple of 2^-24, and the centre one
// becomes 1 minus the others. Every partial sum of such weights is a float,
// so the blur adds them without rounding, in any order, and a line of ones
// passes unchanged. The change per weight, at most 2^-25, is no more than
// the blur's own sums lose near 1 at each step; a symmetric kernel stays
// symmetric.
void roundKernelToExactSum(std::vector<float>& kernel);

// One pass over a dense interleaved array into another of the same shape:
// along rows (lines of length width) when horizontal, else along columns.
void gaussianBlurPass(core::ComputeContext& ctx, const std::vector<float>& src,
                      std::vector<float>& dst, const std::vector<float>& kernel, int width,
                      int height, int channels, int radius, bool horizontal);

// The two passes' result (along rows, then along columns) at the even
// columns and rows alone, into dst of (width + 1) / 2 x (height + 1) / 2
// pixels: sample (x, y) is sample (2x, 2y) of the whole blur, through the
// very same sums, without the other three quarters being computed or held.
// The row pass's even columns go to `rows`, grown to (width + 1) / 2 x height
// pixels when smaller and kept for the caller's next call.
void gaussianBlurEvenSamples(core::ComputeContext& ctx, const std::vector<float>& src, std::vector<float>& rows,
                             std::vector<float>& dst, const std::vector<float>& kernel, int width, int height,
                             int channels, int radius);

// Tile-range body that writes a dense interleaved array (the image's full
// width) into the tiles of `image`: tile t is column t mod tilesAcross, row
// t div tilesAcross. Each written tile's content hash is reset.
struct CopyDenseToTiles {
  int tilesAcross = 0;
  core::ImageBuffer* image = nullptr;
  int width = 0;
  int channels = 0;
  const float* dense = nullptr;  // width x height x channels samples

  void operator()(std::size_t begin, std::size_t end) const;
};

}  // namespace velto::nodes::detail

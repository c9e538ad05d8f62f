#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/image_buffer.h"
#include "platform/fresh_memory.h"

namespace velto::core {
class ComputeContext;
}  // namespace velto::core

namespace velto::nodes::detail {

// A flat interleaved copy of an image, for reading at arbitrary positions:
// sample (x, y, c) at (y * width + x) * channels + c.
struct DenseImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::vector<float> pixels;

  DenseImage() = default;
  // Copies every pixel of the image (single-threaded). An image without a
  // valid size or channel count gives an empty pixel vector.
  explicit DenseImage(const core::ImageBuffer& image);
  // The same copy with bands of rows run through ctx.parallelFor; throws
  // std::bad_alloc when the samples cannot be held.
  DenseImage(core::ComputeContext& ctx, const core::ImageBuffer& image);
};

// Interpolation codes of sampleDenseImage.
inline constexpr int kInterpolationBilinear = 0;
inline constexpr int kInterpolationBicubic = 1;
inline constexpr int kInterpolationNearest = 2;

// Writes image.channels samples at position (x, y) in source pixel units to
// out: 1 bicubic (Keys, a = -0.5), 2 nearest, anything else bilinear. Taps
// outside the image repeat the edge pixels. Writes nothing for an image
// without pixels. Safe to call from many threads on the same image.
void sampleDenseImage(const DenseImage& image, int interpolation, float* out, double x, double y);

// Number of samples of a width x height x channels dense array: 0 when a
// size is below 1; throws std::bad_alloc when the count cannot be addressed.
std::size_t denseSampleCount(std::int64_t width, std::int64_t height, std::int64_t channels);

// A vector of `count` zeros for an image-sized result, its memory mapped in
// large pages at once before the zeros are written (a fresh vector of that
// size otherwise pays a page fault per 4 KiB on its first write).
std::vector<float> freshSampleVector(std::size_t count);

// The context's parallel loop in the form core::freshVector maps pages with:
// the system zeroes every page it maps, and at image sizes one thread doing
// that for a buffer costs more than the work that then fills it.
platform::PageLoop workerPages(core::ComputeContext& ctx);
// freshSampleVector with the pages mapped on the context's workers.
std::vector<float> freshSampleVector(core::ComputeContext& ctx, std::size_t count);

// Runs body over [0, count) through ctx.parallelFor, then `skipped` on the
// calling thread over each range a cancelled loop left out: for a result of
// unwritten memory whose ranges each write their own part, so that the parts
// left out still read as zeros.
void parallelForEveryRange(core::ComputeContext& ctx, std::size_t count,
                           const std::function<void(std::size_t, std::size_t)>& body,
                           const std::function<void(std::size_t, std::size_t)>& skipped);

// Copies rows [y0, y1) of an image into a dense interleaved array that holds
// the whole image (rows at their own offsets).
void copyTilesToDense(const core::ImageBuffer& image, float* dense, int y0, int y1);
// Copies row y of an image (width x channels samples) to row.
void copyImageRow(const core::ImageBuffer& image, int y, float* row);

// The image ImageBuffer(desc, ctx.bufferPool()) makes for reference's
// descriptor with `channels` channels (origin path empty, placement 0, zeroed
// tiles), with the tiles taken from the pool on ctx.parallelFor: at image
// sizes zeroing them on one thread costs as much as the work done in them.
core::ImageBuffer newImageLike(core::ComputeContext& ctx, const core::ImageBuffer& reference, int channels,
                               core::TileFill fill = core::TileFill::Zeroed);

// Whether an image has a size, 1 to 4 channels and all of its tiles.
bool imageHasTiles(const core::ImageBuffer& image) noexcept;

// Runs fn over every tile of `out` through ctx.parallelFor (tile t is column
// t mod tilesAcross, row t div tilesAcross). Each tile is taken through
// mutableTile with its content hash reset; fn gets its samples, its tile
// column and row, and how many of its rows and columns lie inside the image.
using OutputTileBody = std::function<void(float* data, int tx, int ty, int rows, int cols)>;
void forEachOutputTile(core::ComputeContext& ctx, core::ImageBuffer& out, const OutputTileBody& fn);

}  // namespace velto::nodes::detail

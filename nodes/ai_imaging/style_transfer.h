#pragma once

// The image work around a style model: the reduced sRGB working copy (a
// separable tent resampler), overlapping mirror-padded tiles blended back
// with raised-cosine weights, the bilinear row source that brings the
// stylised copy back to full size, and the composition that mixes a row
// source into the input image, optionally keeping the input's luminance.
// Invalid input gives an empty result and no message: the callers warn.

#include <array>
#include <functional>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail::styletransfer {

// width × height pixels, three interleaved sRGB-encoded values in [0, 1] per
// pixel, row-major. The empty image has size 0 and no values.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<float> rgb;
};

// Writes row `row` as 3 × width interleaved R, G, B floats into `out`.
using RowSource = std::function<void(int row, float* out)>;

// Gets one tile (tileSize² interleaved RGB pixels) and fills `out` with the
// processed tile of the same layout; false stops the tiling.
using TileFunction = std::function<bool(std::vector<float> const& in, std::vector<float>& out)>;

// The weights of one output sample: one per consecutive source index from
// `first`, summing to 1.
struct WeightSpan {
  int first = 0;
  std::vector<float> weights;
};

// A bilinear tap: source indices i0 and i1, `t` the weight of i1.
struct BilinearTap {
  int i0 = 0;
  int i1 = 0;
  float t = 0.0f;
};

// The tent-filter spans from `sourceSize` to `destinationSize` samples, one
// per destination index: an average under a tent of the scale's width when
// reducing, linear interpolation when enlarging.
std::vector<WeightSpan> buildTentWeights(int sourceSize, int destinationSize);

// Resamples the image that `rows` reads (called once per source row, in
// order, on this thread) to the destination size; empty for a size below 1.
RgbImage resampleRows(int sourceWidth, int sourceHeight, RowSource const& rows, int destinationWidth,
                      int destinationHeight);

struct ImageSize {
  int width = 0;
  int height = 0;
  friend bool operator==(ImageSize const&, ImageSize const&) = default;
};

// The working copy's size: the longer side `longSide`, the other in
// proportion (half away from zero), neither below 1.
ImageSize workImageSize(int width, int height, int longSide);

// The working copy: the image's colours sRGB-encoded and clamped to [0, 1],
// resampled so that its longer side is `longSide`.
RgbImage workImage(core::ImageBuffer const& image, int longSide);

// The positions of tiles of `tileSize` with at least `overlap` pixels in
// common along an axis of `length`: the first at 0, the last ending at the
// end, evenly spread.
std::vector<int> tilePositions(int length, int tileSize, int overlap);

// Runs `tile` on overlapping tiles of `work` (mirrored past the edges) and
// writes the blend of the results to `out`. False (and `out` untouched) for
// invalid input, when `tile` answers false or a tile of another size.
bool stylizeTiled(RgbImage const& work, int tileSize, int overlap, TileFunction const& tile, RgbImage* out);

// The bilinear taps of `count` output samples over `sourceSize` samples,
// sample centres aligned.
std::vector<BilinearTap> bilinearTaps(int sourceSize, int count);

// A row source giving `styled` enlarged bilinearly to width × height, decoded
// to linear light. Borrows `styled`, which must outlive it unchanged; safe to
// call from several threads at once.
RowSource upsampledRows(RgbImage const& styled, int width, int height);

// Mixes the row colours into `input`: out = in + strength × (target − in),
// the target being the row colour, or with `keepLuminance` the row colour's
// chroma at the input's luminance. Three output channels, four when the
// input has alpha (copied). `rows` is called concurrently for different rows.
core::ImageBuffer composeStyled(core::ImageBuffer const& input, RowSource const& rows, float strength,
                                bool keepLuminance, core::BufferPool& pool, core::ParallelForFn const& parallelFor);

}  // namespace velto::nodes::detail::styletransfer

namespace velto::nodes::detail::colorize {

// The linear RGB colour of luminance Y and CIE a*, b* chroma, the chroma
// reduced (by bisection, to within 2^-14 of the largest scale) until no
// component is negative; what is left negative is set to 0.
std::array<float, 3> labChromaToLinearRgbInGamut(float luminance, float a, float b);

}  // namespace velto::nodes::detail::colorize

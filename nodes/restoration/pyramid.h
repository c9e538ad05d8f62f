#pragma once

// Multi-resolution routines for blending images band by band: a separable
// Gaussian blur of an interleaved float buffer, Gaussian and Laplacian
// pyramids, the collapse that rebuilds an image from a Laplacian pyramid and
// the bilinear level resize the last two share. They work on plain
// interleaved buffers (sample (x, y, c) at (y * width + x) * channels + c);
// callers copy pixels out of an image's tiles and write results back. The
// exposure fusion and focus stacking nodes use them, and so does multi-band
// blending when images are stitched.

#include <vector>

namespace velto::core {
class ComputeContext;
}

namespace velto::nodes::detail {

// One level of a pyramid. The channel count is not stored: every operation is
// given it, and all levels of one pyramid share it. Level 0 is the finest.
struct PyramidLevel {
  int width = 0;
  int height = 0;
  std::vector<float> pixels;  // width * height * channels samples
};

// A blurred copy of the source: radius ceil(3 sigma), the normalised sampled
// Gaussian, rows then columns, edge samples repeated. A sigma that gives no
// radius (0, negative, not a number) returns an unchanged copy. Only this
// routine spreads work over the context's workers.
std::vector<float> gaussianBlurInterleaved(core::ComputeContext& ctx, const std::vector<float>& source, int width,
                                           int height, int channels, double sigma);

// levels + 1 levels: level 0 holds `pixels` (taken over), each further level
// the previous one blurred with sigma 1 and decimated to its even columns and
// rows, sides halving rounded up (a side of 1 stays 1). A negative count
// counts as 0.
std::vector<PyramidLevel> buildGaussianPyramid(core::ComputeContext& ctx, std::vector<float> pixels, int width,
                                               int height, int channels, int levels);

// The buffer each level's blur keeps its row pass in (the even columns of
// every row, all a level's column pass reads), kept from one pyramid to the
// next: image-sized fresh buffers cost more to map than the blur costs to
// fill. Each level is blurred only at the even columns and rows it keeps.
struct PyramidScratch {
  std::vector<float> rows;
};
// The same pyramid, blurring in `scratch` (grown as needed).
std::vector<PyramidLevel> buildGaussianPyramid(core::ComputeContext& ctx, std::vector<float> pixels, int width,
                                               int height, int channels, int levels, PyramidScratch& scratch);

// The differences between neighbouring Gaussian levels (each level minus the
// next one resized to it), and a copy of the coarsest level last. Same count
// and sizes as the Gaussian pyramid; empty for an empty one.
std::vector<PyramidLevel> buildLaplacianPyramid(const std::vector<PyramidLevel>& gaussian, int channels);

// The image a Laplacian pyramid encodes: from the coarsest level down, each
// level plus the running result resized to it. An empty pyramid gives an
// empty level. Collapsing the Laplacian pyramid of an untouched Gaussian
// pyramid returns its level 0 up to float rounding.
PyramidLevel collapseLaplacianPyramid(const std::vector<PyramidLevel>& laplacian, int channels);

// A width x height bilinear resize of a level with pixel centres aligned:
// target row y samples source row (h / H)(y + 0.5) - 0.5 clamped to the
// level, likewise for columns; computed in double, stored as float. A level
// or target without pixels gives zeros.
std::vector<float> upsamplePyramidLevel(const PyramidLevel& level, int channels, int width, int height);

// Adds one shot's Laplacian bands, each weighted per pixel by the same level
// of the shot's Gaussian weight pyramid (one channel), to `result`:
// result[k][p * channels + c] += bands[k][p * channels + c] * weights[k][p],
// fused. A result level without samples first takes the band's size, zeroed.
void accumulateWeightedBands(std::vector<PyramidLevel>& result, const std::vector<PyramidLevel>& bands,
                             const std::vector<PyramidLevel>& weights, int channels);

// The same three with their rows (or blocks of samples) spread over the
// context's workers, for image-sized pyramids; every sample goes through the
// arithmetic of the serial forms, so the results are bit-identical.
std::vector<PyramidLevel> buildLaplacianPyramid(core::ComputeContext& ctx, const std::vector<PyramidLevel>& gaussian,
                                                int channels);
PyramidLevel collapseLaplacianPyramid(core::ComputeContext& ctx, const std::vector<PyramidLevel>& laplacian,
                                      int channels);
void accumulateWeightedBands(core::ComputeContext& ctx, std::vector<PyramidLevel>& result,
                             const std::vector<PyramidLevel>& bands, const std::vector<PyramidLevel>& weights,
                             int channels);

// buildLaplacianPyramid written over the Gaussian pyramid it is made from,
// and collapseLaplacianPyramid written over the bands (level 0 ends up
// holding the image, each other level the image's collapse down to it), on
// the context's workers: the same samples, without a buffer per level.
void makeLaplacianInPlace(core::ComputeContext& ctx, std::vector<PyramidLevel>& pyramid, int channels);
void collapseInPlace(core::ComputeContext& ctx, std::vector<PyramidLevel>& bands, int channels);

}  // namespace velto::nodes::detail

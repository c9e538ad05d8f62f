#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/compute_context.h"

namespace velto::nodes::detail {

// Dense images here are row-major with channels interleaved: sample (x, y, c)
// at (y * width + x) * channels + c. With exactly 4 channels the fourth is
// alpha, and bilinear and kernel resampling work on premultiplied colour when
// some alpha is below 1.
//
// A non-positive output size or channel count gives an empty result. A source
// that is empty or shorter than srcW * srcH * channels gives zeros of the output
// size. An output too large to address throws std::bad_alloc.

std::vector<float> resamplePixelsNearest(const std::vector<float>& src, int srcW, int srcH,
                                         int dstW, int dstH, int channels);

std::vector<float> resamplePixelsBilinear(const std::vector<float>& src, int srcW, int srcH,
                                          int dstW, int dstH, int channels);
// The window of width x height pixels whose top-left corner lies at (left,
// top) of the dstW x dstH bilinear result, pixel for pixel as that result
// holds it, without making the rest of it. The window must lie inside.
std::vector<float> resamplePixelsBilinearWindow(const std::vector<float>& src, int srcW, int srcH, std::int64_t dstW,
                                                std::int64_t dstH, int channels, std::int64_t left, std::int64_t top,
                                                int width, int height);

// Separable resampling with a kernel of the given support radius. Downscaling
// widens the kernel by the scale; weights are renormalised by their sum.
std::vector<float> resamplePixelsWithKernel(const std::vector<float>& src, int srcW, int srcH,
                                            int dstW, int dstH, int channels,
                                            const std::function<double(double)>& kernel,
                                            double support);

// The same resampling with bands of output rows run through ctx.parallelFor;
// the result is the same to the bit.
std::vector<float> resamplePixelsWithKernel(core::ComputeContext& ctx, const std::vector<float>& src, int srcW,
                                            int srcH, int dstW, int dstH, int channels,
                                            const std::function<double(double)>& kernel, double support);

// The same resampling from and to rows: source row y (srcW x channels
// samples) is read by `reader` into the buffer it is given, and each
// finished output row (dstW x channels samples) is handed to `sink`, so an
// image is resampled from its tiles into its tiles without a dense copy of
// either. The caller tells whether the alpha rule applies (with 4 channels:
// some source alpha below 1), or leaves it empty to have the rows searched
// as they are read: then the rows are made without the rule until one read
// shows an alpha below 1, and if one does, `startingOver` (when given) runs
// and every row is made and handed on again under the rule, so a row may
// reach `sink` twice, the last time with its samples. Rows go through bands
// run on `parallelFor` (empty: the calling thread), so `reader` and `sink`
// run concurrently for distinct rows; the samples handed to `sink` are valid
// only during the call. The values are resamplePixelsWithKernel's for the
// same source. False, calling neither, for a size or channel count below 1
// or an empty reader or sink.
using SourceRowReader = std::function<void(int y, float* samples)>;
using ResampledRowSink = std::function<void(int y, const float* samples)>;
bool resampleRowsWithKernel(const core::ParallelForFn& parallelFor, const SourceRowReader& reader, int srcW,
                            int srcH, int dstW, int dstH, int channels, std::optional<bool> alphaBelowOne,
                            const std::function<double(double)>& kernel, double support,
                            const ResampledRowSink& sink, const std::function<void()>& startingOver = {});

// Where the samples of source row y begin at column x, to be read, or of
// output row y, to be written: the columns from x up to the next multiple of
// the piece width (or the row's end) lie there side by side, as the row of a
// tile holds them.
using SourceRowPieces = std::function<const float*(int y, int x)>;
using ResultRowPieces = std::function<float*(int y, int x)>;

// resampleRowsWithKernel with the source rows read where they lie, piece by
// piece, and each output row written straight into its pieces, after which
// `rowDone` (when given) is called with its index; neither row is copied
// whole on the way. The same values, the same alpha rule and starting over,
// and false, writing nothing, in the same cases or for an empty `source` or
// `result` or a piece width below 1.
bool resamplePiecesWithKernel(const core::ParallelForFn& parallelFor, const SourceRowPieces& source, int pieceWidth,
                              int srcW, int srcH, const ResultRowPieces& result, int resultPieceWidth, int dstW,
                              int dstH, int channels, std::optional<bool> alphaBelowOne,
                              const std::function<double(double)>& kernel, double support,
                              const std::function<void(int y)>& rowDone = {},
                              const std::function<void()>& startingOver = {});

// Kernels for resamplePixelsWithKernel, with the support callers pass.
double triangleKernel(double x);  // support 1
double bicubicKernel(double x);   // Keys, a = -0.5; support 2
double lanczos3Kernel(double x);  // support 3
double mitchellKernel(double x);  // B = C = 1/3; support 2

}  // namespace velto::nodes::detail

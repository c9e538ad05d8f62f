#pragma once

// Grey-scale minimum and maximum over a window, on dense row-major arrays with
// channels interleaved (sample (x, y, c) at (y × width + x) × channels + c).
// The square window is the grow and shrink step of the morphology node and of
// the mask and matte nodes of other families, which link against it; the disc
// is the morphology node's round element.
//
// Samples outside the image repeat the nearest edge sample. The running value
// starts at the window's first sample and is replaced only by a strictly
// smaller (Min) or larger (Max) one, so a NaN never replaces a number, and a
// window whose first sample is NaN yields NaN.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/fresh_vector.h"
#include "nodes/filter/filter_lanes.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// 0 selects the minimum; every other value the maximum.
enum class MinMax : std::int32_t { Min = 0, Max = 1 };

// A new array of src.size() values: each sample's extremum over the square
// [x − radius, x + radius] × [y − radius, y + radius]. A radius below 1 copies
// the samples (a negative radius acts as 0). With channels, width or height
// below 1, or src shorter than width × height × channels, the result is all
// zeros; values past width × height × channels are 0 in the result.
//
// Samples is std::vector<float> or, for a caller that takes the result's
// samples as they are, core::UninitVector<float>: the same values without
// the zeros a std::vector writes into all of it first.
template <typename Samples = std::vector<float>>
Samples squareMinMaxFilter(runtime::EvalContext& ctx, const std::vector<float>& src, int width, int height,
                           int channels, int radius, MinMax mode);

extern template std::vector<float> squareMinMaxFilter(runtime::EvalContext&, const std::vector<float>&, int, int,
                                                      int, int, MinMax);
extern template core::UninitVector<float> squareMinMaxFilter(runtime::EvalContext&, const std::vector<float>&, int,
                                                             int, int, int, MinMax);

// One pass of that filter along the rows (horizontal) or the columns; dst must
// already hold src.size() values. Writes nothing for the cases above that give
// zeros.
void squareMinMaxPass(runtime::EvalContext& ctx, const std::vector<float>& src, std::vector<float>& dst,
                      int width, int height, int channels, int radius, bool horizontal, MinMax mode);

// The disc of a radius as (dx, dy) offsets, dy outer and dx inner, both
// ascending from −radius, each with dx² + dy² ≤ radius²: 5 for radius 1, 13 for
// 2, 29 for 3; only (0, 0) for radius 0 or below.
std::vector<std::pair<int, int>> discOffsets(int radius);

// The extremum over `offsets` around every pixel, in list order, from src into
// dst (same size as src); writes nothing for an empty list or the cases above.
void circleMinMaxPass(runtime::EvalContext& ctx, const std::vector<float>& src, std::vector<float>& dst,
                      int width, int height, int channels, const std::vector<std::pair<int, int>>& offsets,
                      MinMax mode);

// Shape 1: the disc of `radius`; any other shape: the square.
std::vector<float> minMaxFilter(runtime::EvalContext& ctx, const std::vector<float>& src, int width, int height,
                                int channels, int radius, long long shape, MinMax mode);

// The same passes on raw arrays, for nodes that keep their own buffers (the
// morphology node reads its rows straight from the input's tiles). dst holds
// height rows of source.width × source.channels samples; the caller checks the
// sizes. Each runs one parallel loop.
void minMaxRows(runtime::EvalContext& ctx, const RowSource& source, float* dst, int height, int radius,
                MinMax mode);
void minMaxColumns(runtime::EvalContext& ctx, const float* src, float* dst, int width, int height, int channels,
                   int radius, MinMax mode);
void minMaxDisc(runtime::EvalContext& ctx, const RowSource& source, float* dst, int height,
                const std::vector<std::pair<int, int>>& offsets, MinMax mode);

// The square filter, both passes at once, a block of pixels at a time: the
// same samples as minMaxRows followed by minMaxColumns, without the array
// between them. minMaxSquare writes dense rows into dst; minMaxSquareTiles
// writes every sample inside the image into the tiles of `out` (the source's
// size and channels; tiles may be taken without the zero fill, and those of a
// cancelled run's skipped ranges are zeroed), and with `alphaFrom` (tiles like
// out's) and four channels takes the fourth channel from alphaFrom's tiles
// instead. Each runs one parallel loop.
void minMaxSquare(runtime::EvalContext& ctx, const RowSource& source, float* dst, int height, int radius,
                  MinMax mode);
void minMaxSquareTiles(runtime::EvalContext& ctx, const RowSource& source, core::ImageBuffer& out, int radius,
                       MinMax mode, const core::ImageBuffer* alphaFrom);

}  // namespace velto::nodes::detail

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/compute_context.h"
#include "core/fresh_vector.h"
#include "core/resample.h"

namespace velto::engine {

// Reduces an interleaved float image (row-major, channels interleaved, 1 to 4
// channels) to dstW x dstH by area averaging: every output pixel is the mean of
// the source area it covers, with fractional weights for source pixels cut by
// its borders. With 4 channels the fourth is alpha and colour is averaged
// weighted by alpha, so transparent pixels lend no colour.
//
// Equal sizes give a copy of the source. A result of zero samples (a size or
// the channel count below 1) is empty. A source with a side below 1 or fewer
// samples than srcW x srcH x channels, and a channel count above 4, give zeros
// of the output size. An output too large to address throws std::bad_alloc.
//
// Large images are split into bands of output rows that run on short-lived
// threads. Code running inside a node must use the overload with the
// evaluation context instead, so that the bands run on the engine's job system
// and nested use never multiplies threads.
//
// Samples is std::vector<float> or, for a caller that takes the result's
// samples as they are, core::UninitVector<float>: the same values without
// the zeros a std::vector writes into all of it first.
template <typename Samples = std::vector<float>>
Samples areaDownsample(const std::vector<float>& source, int srcW, int srcH, int dstW, int dstH, int channels);

// The same reduction with the rows split into bands of a few rows each, run
// through ctx.parallelFor.
template <typename Samples = std::vector<float>>
Samples areaDownsample(core::ComputeContext& ctx, const std::vector<float>& source, int srcW, int srcH, int dstW,
                       int dstH, int channels);

extern template std::vector<float> areaDownsample(const std::vector<float>&, int, int, int, int, int);
extern template core::UninitVector<float> areaDownsample(const std::vector<float>&, int, int, int, int, int);
extern template std::vector<float> areaDownsample(core::ComputeContext&, const std::vector<float>&, int, int, int,
                                                  int, int);
extern template core::UninitVector<float> areaDownsample(core::ComputeContext&, const std::vector<float>&, int, int,
                                                         int, int, int);

// The same reduction from and to rows: source row y (srcW x channels
// samples) is read by `reader` into the buffer it is given, and each finished
// output row (dstW x channels samples) is handed to `sink`, so an image is
// reduced from its tiles into its tiles without a dense copy of either. The
// values are areaDownsample's for the same source, bit for bit (at equal
// sizes each row as read). Bands of a few
// output rows run through `parallelFor` (empty: the calling thread), so
// `reader` and `sink` run concurrently for distinct rows; the samples handed
// to `sink` are valid only during the call. False, calling neither, for a
// size or channel count below 1, more than 4 channels, or an empty reader or
// sink.
bool areaDownsampleRows(const core::ParallelForFn& parallelFor, const nodes::detail::SourceRowReader& reader,
                        int srcW, int srcH, int dstW, int dstH, int channels,
                        const nodes::detail::ResampledRowSink& sink);

// Where the samples of source row y begin at column x: the columns from x up
// to the next multiple of the piece width (or the row's end) lie there side
// by side, as the row of a tile holds them.
using SourceRowPiece = std::function<const float*(int y, int x)>;

// areaDownsampleRows with the source rows read where they lie, piece by
// piece, instead of copied out first, where the reduction can use them so
// (four channels halved on both sides, an even piece width); any other
// reduction puts each row together from its pieces. The same values, the
// same bands and calls of `sink`, and false in the same cases or for an
// empty `piece` or a piece width below 1.
bool areaDownsamplePieces(const core::ParallelForFn& parallelFor, const SourceRowPiece& piece, int pieceWidth,
                          int srcW, int srcH, int dstW, int dstH, int channels,
                          const nodes::detail::ResampledRowSink& sink);

// Where the samples of result row y begin at column x, to be written: the
// columns from x up to the next multiple of the piece width (or the row's
// end) lie there side by side.
using ResultRowPiece = std::function<float*(int y, int x)>;

// The reduction of a four-channel source to half its width and height read
// where it lies, piece by piece, and written straight into the pieces of the
// result, a block of pieceWidth x pieceWidth source pixels at a time, so a
// tile of that size is read from end to end. The values are areaDownsample's
// bit for bit. Blocks a cancelled loop skipped are written as zeros. False,
// writing nothing, for any other channel count or sizes (srcW == 2 dstW and
// srcH == 2 dstH, dstW and dstH at least 1), an odd or non-positive
// pieceWidth, a resultPieceWidth below 1, or an empty `piece` or `result`.
bool areaHalvePieces(const core::ParallelForFn& parallelFor, const SourceRowPiece& piece, int pieceWidth,
                     const ResultRowPiece& result, int resultPieceWidth, int dstW, int dstH, int channels);

// The reduction fed with its source rows from top to bottom, for a caller
// that makes them one at a time (a decoder) and keeps none of them: each
// output row goes to `sink`, on the calling thread, as soon as the rows it
// reads are in, so only the few source rows one output row reads are ever
// held. The values are areaDownsample's for the image the rows make, bit for
// bit (at equal sizes each row as taken). Nothing is reduced, every row
// ignored, in the cases where areaDownsampleRows gives false.
class AreaRowFeed {
 public:
  AreaRowFeed(int srcW, int srcH, int dstW, int dstH, int channels, nodes::detail::ResampledRowSink sink);
  ~AreaRowFeed();
  AreaRowFeed(const AreaRowFeed&) = delete;
  AreaRowFeed& operator=(const AreaRowFeed&) = delete;

  bool reducible() const noexcept;
  // Takes source row rowsTaken(), srcW x channels samples read during the
  // call; rows past the last are ignored. Throws std::bad_alloc.
  void push(const float* row);
  int rowsTaken() const noexcept;
  // Output rows handed to the sink so far; all dstH once every row is in.
  int rowsFinished() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How many bands a reduction is split into: 1 below 8 output rows, below
// 1,048,576 source pixels or with fewer than 2 hardware threads (0 counts as
// 1); otherwise min(dstH / 4, hardwareThreads, 8), at least 2.
unsigned areaDownsampleBandCount(int srcW, int srcH, int dstH, unsigned hardwareThreads) noexcept;

}  // namespace velto::engine

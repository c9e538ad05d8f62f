#pragma once

// Straight line detection without a learned model: a 0/1 mask of candidate
// line pixels (by colour, as the brightest thin structures, or from a mask the
// image already is), then lines found by Hough voting in 0.25-degree steps, a
// seeded random-sample consensus fit with a least-squares refinement, and
// length and spacing tests. Deterministic: the same input gives the same
// lines, bit for bit. The guide-lines node and the halves-merging node call
// these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::core {
class ComputeContext;
class ImageBuffer;
}
namespace velto::runtime {
class EvalContext;
}

namespace velto::nodes::detail {

// How buildLineMask finds candidates: 0 colour, 1 brightest thin line, 2 (and
// any other value) the first channel is a mask (>= 0.5).
enum class LineMaskMode : int { Color = 0, BrightestThinLine = 1, Mask = 2 };

// The options of the colour mode.
struct LineMaskParams {
  float r = 1.0f;  // target colour, linear
  float g = 0.0f;
  float b = 0.0f;
  double hueTolerance = 20.0;   // degrees, 0 to 180
  double minSaturation = 0.35;  // HSV saturation, 0 to 1
  double minBrightness = 1.5;   // factor on the median HSV value of the pixel's cell
};

// Which lines are kept: 0 (and any other value) any, 1 horizontal (normal
// within 30 degrees of 90), 2 vertical (normal within 30 degrees of 0 or 180).
enum class LineOrientation : int { Any = 0, Horizontal = 1, Vertical = 2 };

struct LineDetectParams {
  std::int32_t expectedCount = 2;
  std::int32_t orientation = 0;  // a LineOrientation code
  double minLength = 0.4;        // fraction of the reference edge (width for a mostly horizontal line)
  double minSpacing = 0.1;       // fraction of the other edge
  double thickness = 0.0;        // expected thickness in pixels; 0 or less: automatic
};

// A found line: the points with nx * x + ny * y + offset = 0, from (x1, y1) to
// (x2, y2) along the direction (-ny, nx).
struct DetectedLine {
  double nx = 0.0;
  double ny = 0.0;
  double offset = 0.0;
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
  std::int32_t inliers = 0;
  double thickness = 0.0;  // spread of the signed distances of the pixels near the line
  double score = 0.0;      // inliers per pixel of length, at most 1
};

// The mask (width * height bytes, 1 = line pixel) of an interleaved plane of
// width * height * channels floats (channels 1 to 4). An empty image gives an
// empty mask.
std::vector<std::uint8_t> buildLineMask(std::vector<float> const& plane, int width, int height, int channels,
                                        int mode, LineMaskParams const& params);
// The same mask, the brightest-thin-line and mask modes spread over the
// context's workers (same result).
std::vector<std::uint8_t> buildLineMask(core::ComputeContext& ctx, std::vector<float> const& plane, int width,
                                        int height, int channels, int mode, LineMaskParams const& params);
// The same mask of an image (its channel count as `channels`), the
// brightest-thin-line and mask modes read straight from its tiles without an
// interleaved copy.
std::vector<std::uint8_t> buildLineMask(runtime::EvalContext& ctx, core::ImageBuffer const& image, int mode,
                                        LineMaskParams const& params);

// Up to params.expectedCount lines of the mask, strongest first.
std::vector<DetectedLine> detectLines(std::vector<std::uint8_t> const& mask, int width, int height,
                                      LineDetectParams const& params);
// The same lines, voting spread over the context's workers (integer counts,
// so the result is identical); stops early with what it has when the run is
// cancelled between passes.
std::vector<DetectedLine> detectLines(runtime::EvalContext& ctx, std::vector<std::uint8_t> const& mask, int width,
                                      int height, LineDetectParams const& params);

// The first `count` band indices the consensus fit of a pass over n points
// (n >= 2) draws: MT19937-64 seeded with 0xa17ed0a1c0ffee, each index the low
// ceil(log2 n) bits of one output, drawn again while >= n.
std::vector<std::size_t> lineSampleDraws(std::uint64_t n, std::size_t count);

// "x1,y1,x2,y2" with two decimals and a point, lines separated by ";".
std::string formatLineList(std::vector<DetectedLine> const& lines);

// The plane buildLineMask reads, copied exactly out of an image's tiles:
// width * height * channels interleaved floats, row-major, one parallel item
// per row. All zeros when `channels` is not the image's channel count.
void buildPlaneFromImage(runtime::EvalContext& ctx, core::ImageBuffer const& image, int channels,
                         std::vector<float>& plane);

// Minimum (takeMax false) or maximum of the 5 x 5 neighbourhood of every value
// of the width * height range, edges clamped. NaN values never win; a window
// holding nothing else gives +inf (minimum) or -inf (maximum).
std::vector<float> minMaxFilter5x5(float const* begin, float const* end, int width, int height, bool takeMax);
// The same filter with bands of rows on the context's workers (same result).
std::vector<float> minMaxFilter5x5(core::ComputeContext& ctx, float const* begin, float const* end, int width,
                                   int height, bool takeMax);
// The 5 x 5 opening, the maximum filter of the minimum filter, of the width *
// height values at `in` into the width * height values at `out` (which must
// not overlap them), bit for bit the two calls above, on the context's
// workers without an image-sized intermediate.
void openingFilter5x5(core::ComputeContext& ctx, float const* in, float* out, int width, int height);

}  // namespace velto::nodes::detail

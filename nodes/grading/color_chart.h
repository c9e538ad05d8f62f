#pragma once

// Colour charts for the colour checker: the chart layout (grid, patch names
// and reference colours, grey patches), the built-in 24-patch chart, the
// reader of a user reference file for a grid chart, the four corners that
// place a chart in an image, the robust per-patch sampler and the conversion
// of reference CIE Lab (D50) into linear Rec.709 RGB.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

struct ChartPatch {
  std::string name;
  std::array<double, 3> lab{};  // CIE L*, a*, b* under D50
};

struct ChartLayout {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::vector<ChartPatch> patches;  // row-major from the chart's top-left corner
  std::vector<std::int32_t> neutralIndices;  // the grey patches
  std::string error;  // the finished message when the layout is not usable
};

// Corner k in the order top left, top right, bottom right, bottom left, as
// fractions of the image width (x) and height (y).
struct ChartCorners {
  std::array<double, 4> x{};
  std::array<double, 4> y{};
};

struct PatchSample {
  std::array<double, 3> rgb{};  // per-channel medians over the sampling window
  bool clipped = false;         // left out of every fit
};

// The largest reference file read: a 32 x 32 chart needs a few kilobytes.
inline constexpr std::uint64_t kMaxReferenceFileBytes = std::uint64_t{16} << 20;

// The 24-patch chart; selector 0 takes the values measured after 2014, any
// other value the older ones.
ChartLayout builtinChartLayout(long long reference);

// The patches of a reference file's text: one patch per line, fields split at
// ',' (';', tab and carriage return count as ','), the last three fields L*,
// a*, b* with '.' as the decimal point whatever the locale; lines whose last
// three fields do not begin with finite numbers are skipped. The name is the
// first field of a line with four or more fields, else the patch's position.
// The layout's grey patches are those with a chroma below 4; cols, rows and
// error are left for the caller.
ChartLayout parseReferenceText(std::string_view text);

// The reference file at `path` (a regular file of at most
// kMaxReferenceFileBytes) for a grid of gridCols x gridRows patches, each 1 to
// 32; `error` is set when it cannot be read or its patch count differs.
ChartLayout loadReferenceCsv(const std::string& path, long long gridCols, long long gridRows);

// The corners: the whole image when wholeImage is set, else the parameters
// prefix + "x1" ... prefix + "y4".
ChartCorners readChartCorners(const runtime::EvalContext& ctx, bool wholeImage, std::string_view prefix);

// One sample per patch of the layout, in patch order; no value when the
// corners are not finite or give no projective mapping. A channel the image
// lacks reads 0. The image must have at least one pixel.
std::optional<std::vector<PatchSample>> samplePatches(const core::ImageBuffer& image, const ChartCorners& corners,
                                                      const ChartLayout& layout);

// Linear Rec.709 RGB (D65) of a CIE Lab (D50) colour, Bradford-adapted; not
// clamped.
std::array<double, 3> labD50ToLinearRgb(const std::array<double, 3>& lab);

}  // namespace velto::nodes::detail

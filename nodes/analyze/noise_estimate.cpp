// velto.analyze.noiseestimate: a robust noise level, 1.4826 times the median
// absolute deviation of each interior pixel's sRGB-view luminance from its
// 3 x 3 mean.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodes/analyze/analyze_nodes.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/percentile_histogram.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

// Residual counts in 1024 bins over [0, 0.5). Integer counts add up the same
// in any order, so one histogram per band of rows gives the per-row total.
using NoiseRowHistogram = PercentileHistogram;

namespace {

// |Y' - mean of the 3 x 3 block|, the block summed row by row, left to right.
inline float residual(const float* above, const float* row, const float* below, int x) {
  float sum = 0.0f;
  sum = sum + above[x - 1] + above[x] + above[x + 1];
  sum = sum + row[x - 1] + row[x] + row[x + 1];
  sum = sum + below[x - 1] + below[x] + below[x + 1];
  return std::fabs(row[x] - sum / 9.0f);
}

// The residuals of a row are binned a stretch of this many pixels at a time:
// first all bins of the stretch, a loop the compiler runs eight pixels at a
// time, then the counts, so the counting is all that stays one at a time.
constexpr int kStretch = 256;

// Counts the residuals of pixels 1 to width - 2 of a row into `counts`.
void countRowResiduals(const float* above, const float* row, const float* below, int width, NoiseRowHistogram& counts) {
  std::array<std::int32_t, kStretch> bins;
  for (int x0 = 1; x0 < width - 1; x0 += kStretch) {
    const int n = std::min(kStretch, width - 1 - x0);
    for (int i = 0; i < n; ++i) {
      bins[static_cast<std::size_t>(i)] = histogramBin(residual(above, row, below, x0 + i), 2048.0f, 1024);
    }
    for (int i = 0; i < n; ++i) ++counts[static_cast<std::size_t>(bins[static_cast<std::size_t>(i)])];
  }
}

// Interior rows per band. A band reads the luminance of the row above its
// first and below its last as well: two extra rows in 64 rather than two in
// the 16 of the family's shared bands. The bands' histograms add up the same
// whatever their size.
constexpr int kNoiseBand = 64;

// The histogram of each band of interior rows (1 to height - 2) of an image
// of at least 3 x 3 pixels, each row's luminance encoded once per band and
// kept in a ring of three rows.
std::vector<NoiseRowHistogram> bandHistograms(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const auto bands = static_cast<std::size_t>((h - 2 + kNoiseBand - 1) / kNoiseBand);
  std::vector<NoiseRowHistogram> histograms(bands, NoiseRowHistogram{});
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    ctx.parallelFor(bands, [&](std::size_t begin, std::size_t end) {
      const auto width = static_cast<std::size_t>(w);
      std::vector<float> ring(3 * width);
      auto line = [&](int y) { return ring.data() + static_cast<std::size_t>(y % 3) * width; };
      for (std::size_t band = begin; band < end; ++band) {
        const int first = 1 + static_cast<int>(band) * kNoiseBand;
        const int last = std::min(h - 2, first + kNoiseBand - 1);
        srgbLuminanceRow<N>(image, first - 1, line(first - 1));
        srgbLuminanceRow<N>(image, first, line(first));
        for (int y = first; y <= last; ++y) {
          srgbLuminanceRow<N>(image, y + 1, line(y + 1));
          countRowResiduals(line(y - 1), line(y), line(y + 1), w, histograms[band]);
        }
      }
    });
  });
  return histograms;
}

class NoiseEstimateNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    const bool measured = image->desc.width > 2 && image->desc.height > 2;
    const std::vector<NoiseRowHistogram> histograms =
        measured ? bandHistograms(ctx, *image) : std::vector<NoiseRowHistogram>{};
    NoiseRowHistogram total{};
    for (const NoiseRowHistogram& counts : histograms) {
      for (std::size_t b = 0; b < total.size(); ++b) total[b] += counts[b];
    }
    // The residual bins span [0, 0.5): half the value the percentile walk
    // gives for bins over [0, 1], the same median interpolated in its bin.
    setTypedOutput(ctx, descriptor(), 0, 1.4826 * (0.5 * percentileFromHistogram(total, 0.5)));
  }
};

}  // namespace

bool registerNoiseEstimateNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeAnalyzeNode(
      types, "velto.analyze.noiseestimate", "Rauschschätzung",
      "Schätzt das Bildrauschen robust, unempfindlich gegen Ausreißer wie Hotpixel. Taugt dazu, eine "
      "Entrauschungsstärke automatisch an das tatsächliche Rauschniveau anzupassen.");
  d.outputs = {{"noise", types.scalar.id, false}};
  return registerAnalyzeNode<NoiseEstimateNode>(registry, d);
}

}  // namespace velto::nodes::detail

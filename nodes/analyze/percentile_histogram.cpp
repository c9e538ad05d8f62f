#include "nodes/analyze/percentile_histogram.h"

#include <algorithm>
#include <cstddef>

namespace velto::nodes::detail {

namespace {

// A row's values counted into their bins: the bins first, eight at a time
// where the machine allows, then the counts.
void countRow(const float* values, int columns, PercentileHistogram& counts) {
  int bins[core::kTileSize];
  for (int x = 0; x < columns; ++x) bins[x] = histogramBin(values[x], 1024.0f, 1024);
  for (int x = 0; x < columns; ++x) ++counts[static_cast<std::size_t>(bins[x])];
}

void addCounts(PercentileHistogram& total, const PercentileHistogram& part) {
  for (std::size_t b = 0; b < total.size(); ++b) total[b] += part[b];
}

}  // namespace

PercentileHistogram buildPercentileHistogram(const core::ImageBuffer& image, SrgbChannel channel,
                                             core::ComputeContext& ctx) {
  PercentileHistogram empty{};
  if (channel == SrgbChannel::Luminance) return reduceLuminanceRows(ctx, image, empty, countRow, addCounts);
  // A colour channel the image holds goes through the curve alone; any other
  // reads 0 for every pixel.
  const auto index = static_cast<int>(channel) - 1;
  if (channel == SrgbChannel::Red || channel == SrgbChannel::Green || channel == SrgbChannel::Blue) {
    if (index < image.desc.channels) {
      return reduceTileRowValues(
          ctx, image, empty,
          [index](auto channels, const float* row, int columns, float* out) {
            encodedChannelRow<decltype(channels)::value>(row, columns, index, out);
          },
          countRow, addCounts);
    }
  }
  return reduceEncodedPixels(
      ctx, image, empty,
      [channel](const Rgba& encoded, PercentileHistogram& counts) {
        ++counts[static_cast<std::size_t>(histogramBin(srgbChannelOfEncoded(encoded, channel), 1024.0f, 1024))];
      },
      addCounts);
}

double percentileFromHistogram(const PercentileHistogram& histogram, double fraction) {
  std::uint64_t sum = 0;
  for (const std::uint64_t c : histogram) sum += c;
  const auto total = static_cast<double>(sum);
  if (total == 0.0) return 0.0;
  const double target = fraction * total;
  double before = 0.0;
  std::size_t b = 0;
  for (; b + 1 < histogram.size(); ++b) {
    if (before + static_cast<double>(histogram[b]) >= target) break;
    before += static_cast<double>(histogram[b]);
  }
  double f = histogram[b] != 0 ? (target - before) / static_cast<double>(histogram[b]) : 0.0;
  // A NaN fraction (from a NaN parameter) ends as 0 here, like the clamp's lower end.
  f = f >= 0.0 ? std::min(f, 1.0) : 0.0;
  const double lo = static_cast<double>(b) / 1024.0;
  const double hi = static_cast<double>(b + 1) / 1024.0;
  return lo + (hi - lo) * f;
}

}  // namespace velto::nodes::detail

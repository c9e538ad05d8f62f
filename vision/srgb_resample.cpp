#include "vision/srgb_resample.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/color/srgb_transfer.h"

namespace velto::vision {

std::vector<ResampleWeights> triangleResampleWeights(int sourceLength, double start, double length, int outputs) {
  std::vector<ResampleWeights> taps(static_cast<std::size_t>(std::max(outputs, 0)));
  const double scale = length / outputs;
  const double support = std::max(scale, 1.0);
  const double last = static_cast<double>(sourceLength) - 1.0;
  for (int i = 0; i < outputs; ++i) {
    ResampleWeights& tap = taps[static_cast<std::size_t>(i)];
    const double centre = start + (i + 0.5) * scale;
    // Bounds computed in double so that no huge or non-finite value reaches
    // an integer conversion.
    const double lo = std::max(std::floor(centre - support), 0.0);
    const double hi = std::min(std::ceil(centre + support) - 1.0, last);
    double sum = 0.0;
    if (lo <= hi) {
      const auto from = static_cast<std::int32_t>(lo);
      const auto to = static_cast<std::int32_t>(hi);
      tap.weights.reserve(static_cast<std::size_t>(to - from + 1));
      for (std::int32_t k = from; k <= to; ++k) {
        const double w = std::max(0.0, 1.0 - std::fabs(k + 0.5 - centre) / support);
        tap.weights.push_back(static_cast<float>(w));
        sum += w;
      }
      tap.first = from;
    }
    if (!(lo <= hi) || !(sum > 0.0)) {
      const double under = std::isfinite(centre) ? std::clamp(std::trunc(centre), 0.0, std::max(last, 0.0)) : 0.0;
      tap.first = static_cast<std::int32_t>(under);
      tap.weights.assign(1, 1.0f);
      continue;
    }
    for (float& w : tap.weights) w = static_cast<float>(static_cast<double>(w) / sum);
  }
  return taps;
}

float encodeSrgbClamped(float v) noexcept {
  return std::clamp(nodes::detail::encodeSrgbMirrored(v > 0.0f ? v : 0.0f), 0.0f, 1.0f);
}

namespace {

// The source samples [lo, hi) the taps reach.
std::pair<std::int32_t, std::int32_t> reach(const std::vector<ResampleWeights>& taps) {
  std::int32_t lo = taps.front().first;
  std::int32_t hi = lo;
  for (const ResampleWeights& t : taps) {
    lo = std::min(lo, t.first);
    hi = std::max(hi, t.first + static_cast<std::int32_t>(t.weights.size()));
  }
  return {lo, hi};
}

}  // namespace

std::vector<float> resampledSrgbPlanes(const core::ImageBuffer& image, double left, double top, double width,
                                       double height, int size) {
  const int channels = image.desc.channels;
  const std::vector<ResampleWeights> columns = triangleResampleWeights(image.desc.width, left, width, size);
  const std::vector<ResampleWeights> rows = triangleResampleWeights(image.desc.height, top, height, size);
  const auto [colLo, colHi] = reach(columns);
  const auto [rowLo, rowHi] = reach(rows);
  const int channelOf[3] = {0, channels >= 2 ? 1 : 0, channels >= 3 ? 2 : 0};
  const auto outputs = static_cast<std::size_t>(size);

  // Horizontal pass over the rows the vertical taps reach (only the columns
  // the horizontal taps reach are encoded): size x 3 values per row.
  std::vector<float> horizontal(static_cast<std::size_t>(rowHi - rowLo) * outputs * 3, 0.0f);
  std::vector<float> source(static_cast<std::size_t>(colHi - colLo) * 3);
  for (std::int32_t y = rowLo; y < rowHi; ++y) {
    float* encoded = source.data();
    for (std::int32_t x = colLo; x < colHi; ++x) {
      for (int c = 0; c < 3; ++c) *encoded++ = encodeSrgbClamped(image.pixel(x, y, channelOf[c]));
    }
    float* out = horizontal.data() + static_cast<std::size_t>(y - rowLo) * outputs * 3;
    for (std::size_t i = 0; i < outputs; ++i) {
      const ResampleWeights& tap = columns[i];
      const float* from = source.data() + static_cast<std::size_t>(tap.first - colLo) * 3;
      for (std::size_t c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < tap.weights.size(); ++k) sum += tap.weights[k] * from[k * 3 + c];
        out[i * 3 + c] = sum;
      }
    }
  }
  const std::size_t plane = outputs * outputs;
  std::vector<float> planes(3 * plane, 0.0f);
  for (std::size_t j = 0; j < outputs; ++j) {
    const ResampleWeights& tap = rows[j];
    const float* from = horizontal.data() + static_cast<std::size_t>(tap.first - rowLo) * outputs * 3;
    for (std::size_t i = 0; i < outputs; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < tap.weights.size(); ++k) sum += tap.weights[k] * from[(k * outputs + i) * 3 + c];
        planes[c * plane + j * outputs + i] = sum;
      }
    }
  }
  return planes;
}

}  // namespace velto::vision

/*
 * Determines the colour of the border around the found rectangle. A narrow ring just outside the
 * rectangle is sampled and its median taken per channel. If there is no rectangle, or the ring
 * does not lie fully within the source image, a high percentile over the whole image stands in.
 * Only the ring result sets `measured`, which lets the caller tell the two apart.
 */
#include "nodes/transform/autoalign/border_colour.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodes/transform/transform_kit.h"

namespace velto::nodes::detail {

namespace {

using ChannelLists = std::array<std::vector<float>, 4>;

// Appends the first four channels of pixel (x, y), each when it is finite:
// one NaN would break the ordering the median and the percentile sort on.
void addPixel(ChannelLists& lists, const DenseImage& input, std::size_t x, std::size_t y) {
  const float* p = input.pixels.data() + (y * static_cast<std::size_t>(input.width) + x) * input.channels;
  for (int c = 0; c < std::min(input.channels, 4); ++c) {
    if (std::isfinite(p[c])) lists[static_cast<std::size_t>(c)].push_back(p[c]);
  }
}

// One channel is spread as grey. Two fill red and green and leave blue at 0, and alpha stays 1
// unless there is a fourth channel.
core::Color assemble(const float v[4], int channels) {
  core::Color colour{v[0], v[0], v[0], 1.0f};
  if (channels >= 2) {
    colour.g = v[1];
    colour.b = channels >= 3 ? v[2] : 0.0f;
  }
  if (channels >= 4) colour.a = v[3];
  return colour;
}

}  // namespace

BorderColour measureBorderColor(bool found, const std::array<double, 4>& rect, const WorkingFrame& frame,
                                const DenseImage& input) {
  BorderColour out;
  const int W = input.width;
  const int H = input.height;
  const int C = input.channels;
  if (W < 1 || H < 1 || C < 1 || input.pixels.empty()) return out;
  ChannelLists lists;
  if (found) {
    const auto [minX, minY, maxX, maxY] = rect;
    const double w = maxX - minX;
    const double h = maxY - minY;
    // The ring is 2% of the shorter side wide, at least 2 pixels. For 600 × 400 that is 8, with a
    // sample every 1.25 pixels along the edges at depths of 1, 3.67 and 6.33.
    const double t = std::max(2.0, 0.02 * std::min(w, h));
    const double step = std::max(1.0, (w + h) / 800.0);
    const double dt = std::max(1.0, t / 3.0);
    std::size_t attempted = 0;
    bool allInside = true;
    // Takes working-frame coordinates and maps them back to the source, so the ring follows a
    // turned rectangle. One point outside the source is enough to reject the whole ring.
    const auto visit = [&](double x, double y) {
      ++attempted;
      const auto [sx, sy] = frame.sourceOf(x, y);
      if (!insideSource(sx, sy, W, H)) {
        allInside = false;
        return;
      }
      // Rounding can carry a point near the edge one pixel too far, hence the clamp.
      addPixel(lists, input, static_cast<std::size_t>(std::clamp<std::int64_t>(roundHalfAway(sx), 0, W - 1)),
               static_cast<std::size_t>(std::clamp<std::int64_t>(roundHalfAway(sy), 0, H - 1)));
    };
    // A non-finite size skips the sampling, leaves `attempted` at 0 and so leads to the fallback.
    if (std::isfinite(w) && std::isfinite(h)) {
      // The runs above and below reach past the corners by the ring width; those at the sides do
      // not, so the corner areas are not sampled twice.
      for (double x = minX - t; x <= maxX + t; x += step) {
        for (double d = 1.0; d <= t; d += dt) {
          visit(x, minY - d);
          visit(x, maxY + d);
        }
      }
      for (double y = minY; y <= maxY; y += step) {
        for (double d = 1.0; d <= t; d += dt) {
          visit(minX - d, y);
          visit(maxX + d, y);
        }
      }
    }
    if (attempted > 0 && allInside) {
      float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::size_t c = 0; c < 4; ++c) {
        std::vector<float>& list = lists[c];
        if (list.empty()) continue;
        // For an even count this is the upper of the two middle values: the third smallest of
        // four.
        const auto mid = list.begin() + static_cast<std::ptrdiff_t>(list.size() / 2);
        std::nth_element(list.begin(), mid, list.end());
        v[c] = *mid;
      }
      out.colour = assemble(v, C);
      out.measured = true;
      return out;
    }
    // Drops the samples of a rejected ring, so they do not count twice in the fallback.
    for (auto& list : lists) list.clear();
  }
  const std::size_t total = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  // Thins large images by a fixed stride in scan order: 6 million pixels give a stride of 40 and
  // 150000 samples.
  const std::size_t k = std::max<std::size_t>(1, total / 150000);
  for (std::size_t i = 0; i < total; i += k) addPixel(lists, input, i % static_cast<std::size_t>(W), i / static_cast<std::size_t>(W));
  float v[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t c = 0; c < 4; ++c) {
    std::vector<float>& list = lists[c];
    if (list.empty()) continue;
    std::sort(list.begin(), list.end());
    const std::size_t n = list.size();
    // Near the brightest value without being led by a few outliers: of 60 samples it takes index
    // 58, the second highest. The limit to n − 1 keeps the index inside the list.
    v[c] = list[std::min(n - 1, static_cast<std::size_t>(0.98 * static_cast<double>(n)))];
  }
  out.colour = assemble(v, C);
  return out;
}

}  // namespace velto::nodes::detail

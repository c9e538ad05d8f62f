/*
 * Turns matched pairs into a common layout: it picks a reference shot, chains transforms and
 * exposure gains outward from it and measures the bounding box of the placed shots. Each placed
 * transform maps a shot's own pixels into the reference frame, so placement has to precede the
 * extent, and the extent the size test. Once the canvas is composited, the remaining steps find
 * the largest fully covered rectangle and copy a window to the output, with background where
 * coverage is 0.
 */
#include "nodes/stack/stitch_placement.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>

#include "core/image_buffer.h"
#include "core/image_limits.h"
#include "core/tile_loop.h"

namespace velto::nodes::detail {

// Needs size >= 1. The negated test sends NaN as well as negatives to 0, and the upper clamp comes
// before the cast so that a huge value can't overflow int. With size 100, 99.6 rounds to 100 and
// becomes 99.
int nearestPixel(double v, int size) {
  const double r = std::round(v);
  if (!(r >= 0.0)) return 0;
  return static_cast<int>(std::min(r, static_cast<double>(size - 1)));
}

// Row-major product; the result applies y first, then x.
Matrix3 multiplyMatrices(const Matrix3& x, const Matrix3& y) {
  Matrix3 p{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 3; ++k) sum += x[r * 3 + k] * y[k * 3 + c];
      p[r * 3 + c] = sum;
    }
  }
  return p;
}

// Picks the image with the most inliers over its pairs, the lowest index on a tie. Pairs 0-1 with
// 40 and 1-2 with 30 give weights 40, 70 and 30, so image 1 wins. Chain mode starts at image 0.
int chooseReference(const std::vector<PairMatch>& pairs, int imageCount, bool chainOrder) {
  if (chainOrder || imageCount < 1) return 0;
  std::vector<std::size_t> weight(static_cast<std::size_t>(imageCount), 0);
  for (const PairMatch& p : pairs) {
    weight[static_cast<std::size_t>(p.imageA)] += p.inliers.size();
    weight[static_cast<std::size_t>(p.imageB)] += p.inliers.size();
  }
  int reference = 0;
  for (int i = 1; i < imageCount; ++i) {
    if (weight[static_cast<std::size_t>(i)] > weight[static_cast<std::size_t>(reference)]) reference = i;
  }
  return reference;
}

// Grows the placed set from the reference, which must be a valid index and keeps identity and gain
// 1. Sweeps repeat until one places nothing: with pairs 0-1, 1-2 and reference 2, the first places
// 1, the second 0, the third ends the loop. Images not connected to the reference stay unplaced.
Placement placeImages(const std::vector<PairMatch>& pairs, int imageCount, int reference, int gainChannels,
                      const GainRatios& ratios) {
  Placement p;
  const auto n = static_cast<std::size_t>(std::max(imageCount, 0));
  p.placed.assign(n, false);
  p.transforms.assign(n, kIdentityMatrix3);
  p.gains.assign(n, std::vector<double>(static_cast<std::size_t>(std::max(gainChannels, 0)), 1.0));
  if (n == 0) return p;
  p.placed[static_cast<std::size_t>(reference)] = true;
  p.order.push_back(reference);
  auto applyGains = [&](std::size_t to, std::size_t from, const std::vector<double>& r) {
    // Ratios come from the unscaled images, so the neighbour's gain is multiplied in: 1.2 with a
    // ratio of 0.5 gives 0.6.
    for (std::size_t c = 0; c < p.gains[to].size() && c < r.size(); ++c) p.gains[to][c] = p.gains[from][c] * r[c];
  };
  for (bool placedAny = true; placedAny;) {
    placedAny = false;
    for (const PairMatch& pair : pairs) {
      const auto a = static_cast<std::size_t>(pair.imageA);
      const auto b = static_cast<std::size_t>(pair.imageB);
      // Skips pairs with both ends placed, which would override an earlier placement, and pairs
      // with neither, which a later sweep may reach.
      if (p.placed[a] == p.placed[b]) continue;
      if (!p.placed[a]) {
        p.transforms[a] = multiplyMatrices(p.transforms[b], pair.matrix);
        if (ratios) applyGains(a, b, ratios(pair, false));
        p.placed[a] = true;
        p.order.push_back(pair.imageA);
      } else {
        // pair.matrix leads from A to B, so placing B from A needs the inverse.
        p.transforms[b] = multiplyMatrices(p.transforms[a], invertHomography(pair.matrix));
        if (ratios) applyGains(b, a, ratios(pair, true));
        p.placed[b] = true;
        p.order.push_back(pair.imageB);
      }
      placedAny = true;
    }
  }
  return p;
}

float convertedSample(const core::ImageBuffer& image, int x, int y, int c) {
  if (c < image.desc.channels) return image.pixel(x, y, c);
  return c == 3 ? 1.0f : 0.0f;
}

std::vector<double> measureGainRatios(const PairMatch& pair, bool firstAtA, const core::ImageBuffer& first,
                                      const core::ImageBuffer& second, int channels) {
  std::vector<double> ratios(static_cast<std::size_t>(std::max(channels, 0)), 1.0);
  if (first.desc.width < 1 || first.desc.height < 1 || second.desc.width < 1 || second.desc.height < 1) return ratios;
  std::vector<float> values;
  values.reserve(pair.inliers.size());
  for (int c = 0; c < channels; ++c) {
    values.clear();
    for (const PointCorrespondence& pc : pair.inliers) {
      const double fx = firstAtA ? pc.xA : pc.xB;
      const double fy = firstAtA ? pc.yA : pc.yB;
      const double sx = firstAtA ? pc.xB : pc.xA;
      const double sy = firstAtA ? pc.yB : pc.yA;
      const float p = convertedSample(first, nearestPixel(fx, first.desc.width), nearestPixel(fy, first.desc.height), c);
      const float q =
          convertedSample(second, nearestPixel(sx, second.desc.width), nearestPixel(sy, second.desc.height), c);
      // The limits drop nearly black, nearly clipped and NaN samples, and keep the ratio between
      // about 0.02 and 49.
      if (p >= 0.02f && p <= 0.98f && q >= 0.02f && q <= 0.98f) values.push_back(p / q);
    }
    if (values.empty()) continue;
    // Median, the upper one for an even count: 0.9, 1.0, 1.1, 1.2 gives 1.1. A few bad points
    // hardly move it.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    ratios[static_cast<std::size_t>(c)] = static_cast<double>(*middle);
  }
  return ratios;
}

CanvasExtent placedExtent(const std::vector<int>& widths, const std::vector<int>& heights,
                          const std::vector<Matrix3>& transforms, const std::vector<int>& order) {
  double minX = std::numeric_limits<double>::infinity();
  double minY = minX;
  double maxX = -minX;
  double maxY = -minX;
  bool finite = true;
  for (int i : order) {
    const auto k = static_cast<std::size_t>(i);
    const double w = widths[k];
    const double h = heights[k];
    const double corners[4][2] = {{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}};
    for (const auto& corner : corners) {
      const MappedPoint m = mapThroughHomography(transforms[k], corner[0], corner[1]);
      // Tracked separately because std::min and std::max as called here keep the old bound when
      // the new value is NaN. The infinite size returned below makes canvasTooLarge refuse the
      // canvas.
      finite = finite && std::isfinite(m.x) && std::isfinite(m.y);
      minX = std::min(minX, m.x);
      minY = std::min(minY, m.y);
      maxX = std::max(maxX, m.x);
      maxY = std::max(maxY, m.y);
    }
  }
  CanvasExtent e;
  if (order.empty()) return e;
  if (!finite) {
    e.width = std::numeric_limits<double>::infinity();
    e.height = e.width;
    return e;
  }
  e.minX = minX;
  e.minY = minY;
  e.width = std::max(1.0, std::ceil(maxX - minX));
  e.height = std::max(1.0, std::ceil(maxY - minY));
  return e;
}

bool canvasTooLarge(double width, double height, double maxSide, double bytesPerPixel, std::uint64_t limitBytes) {
  if (!std::isfinite(width) || !std::isfinite(height)) return true;
  if (std::max(width, height) > maxSide) return true;
  return width * height * bytesPerPixel > static_cast<double>(limitBytes);
}

std::uint64_t canvasMemoryLimit() { return core::maxImageTileBytes(); }

// Keeps, per column, the run of covered pixels ending at row y, and finds the largest rectangle
// under that histogram with a stack of columns of non-decreasing height. Heights 2, 3, 3, 1 give 2
// columns x 3 rows = 6, starting at column 1. On equal areas the first found stays.
PixelWindow largestCoveredRect(const std::vector<std::uint8_t>& mask, int width, int height) {
  PixelWindow best;
  if (width < 1 || height < 1) return best;
  std::vector<int> heights(static_cast<std::size_t>(width) + 1, 0);
  std::vector<int> stack;
  stack.reserve(static_cast<std::size_t>(width) + 1);
  std::int32_t bestArea = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = mask.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      int& h = heights[static_cast<std::size_t>(x)];
      h = row[x] != 0 ? h + 1 : 0;
    }
    stack.clear();
    for (int x = 0; x <= width; ++x) {
      // The extra column of height 0 empties the stack of remaining runs, so rectangles touching
      // the right edge are measured too.
      const int hx = x == width ? 0 : heights[static_cast<std::size_t>(x)];
      while (!stack.empty() && heights[static_cast<std::size_t>(stack.back())] > hx) {
        const int h = heights[static_cast<std::size_t>(stack.back())];
        stack.pop_back();
        const int left = stack.empty() ? 0 : stack.back() + 1;
        const std::int32_t area = (x - left) * h;
        if (area > bestArea) {
          bestArea = area;
          best = {left, y + 1 - h, x - left, h};
        }
      }
      stack.push_back(x);
    }
  }
  return best;
}

std::string formatNumber(double value, std::chars_format format, int precision) {
  char buffer[64];
  if (value == 0.0) value = 0.0;  // no "-0" in a text meant for people
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
  // Reached when the text does not fit the buffer, as a very large value in fixed notation may
  // not.
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string formatLayoutNumber(double value) { return formatNumber(value, std::chars_format::general, 9); }

void writeCanvasWindow(core::ComputeContext& ctx, core::ImageBuffer& out, const std::vector<float>& pixels,
                       const std::vector<std::uint8_t>& coverage, int canvasWidth, const PixelWindow& window,
                       const std::vector<float>& bg) {
  const int channels = out.desc.channels;
  const auto ch = static_cast<std::size_t>(std::max(channels, 0));
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      float* row = tile.out + tileOffset(0, y, channels);
      const std::size_t base = static_cast<std::size_t>(window.y + tile.y0 + y) * static_cast<std::size_t>(canvasWidth) +
                               static_cast<std::size_t>(window.x + tile.x0);
      for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
        const std::size_t at = base + x;
        // pixels must have the same channel count as out, and bg at least that many entries.
        std::copy_n(coverage[at] != 0 ? pixels.data() + at * ch : bg.data(), ch, row + x * ch);
      }
    }
  });
}

}  // namespace velto::nodes::detail

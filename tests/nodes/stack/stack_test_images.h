#pragma once

// Seeded test pictures for the stitching tests (a textured plane of
// overlapping rectangles of random brightness on a soft gradient, rich in
// corners and never repeating), layers to warp onto a canvas and a
// locale-free number reader for texts.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "nodes/stack/stitching.h"

namespace velto::testing {

// Rectangles of sides minSide to minSide + sideRange - 1, one per
// pixelsPerRect pixels (and 8 more), drawn over the gradient.
inline std::vector<float> texturedPlane(int width, int height, std::uint32_t seed, int minSide = 4, int sideRange = 24,
                                        long long pixelsPerRect = 300) {
  std::vector<float> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      plane[static_cast<std::size_t>(y) * width + x] = 0.3f + 0.2f * static_cast<float>(x + y) / (width + height);
    }
  }
  std::uint32_t state = seed * 2654435761u + 12345u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  const long long count = static_cast<long long>(width) * height / pixelsPerRect + 8;
  for (long long i = 0; i < count; ++i) {
    const int x0 = static_cast<int>(next() % static_cast<std::uint32_t>(width));
    const int y0 = static_cast<int>(next() % static_cast<std::uint32_t>(height));
    const int w = minSide + static_cast<int>(next() % static_cast<std::uint32_t>(sideRange));
    const int h = minSide + static_cast<int>(next() % static_cast<std::uint32_t>(sideRange));
    const float v = 0.05f + 0.9f * static_cast<float>(next() % 1000u) / 1000.0f;
    for (int y = y0; y < y0 + h && y < height; ++y) {
      std::fill_n(plane.data() + static_cast<std::size_t>(y) * width + x0, std::min(x0 + w, width) - x0, v);
    }
  }
  return plane;
}

// A layer to warp and the name its case goes by.
struct WarpCase {
  std::string name;
  nodes::SourceLayer layer;
};

// Layers of one to five channels, of sizes off the vector width, whose
// samples are a textured plane with NaN, infinities, -0, subnormals and huge
// values in every seventh place, placed on the canvas by shifts of half a
// pixel, mirroring, rotating and scaling, enlarging, a tilt in perspective, a
// singular matrix (every position maps to the layer's origin) and one that
// is not a number; one case carries a mask. `mask` must outlive the cases.
inline std::vector<WarpCase> warpCases(std::vector<std::uint8_t>& mask) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 1e-40f, 3e38f};
  const auto layer = [&](int w, int h, int channels, const nodes::Matrix3& m) {
    nodes::SourceLayer l;
    l.width = w;
    l.height = h;
    l.channels = channels;
    l.pixels = texturedPlane(w * channels, h, static_cast<std::uint32_t>(w * 31 + h), 1, 4, 6);
    for (std::size_t i = 3; i < l.pixels.size(); i += 7) l.pixels[i] = specials[(i / 7) % 6];
    l.transform = m;
    l.label = 3;
    return l;
  };
  const double a = 0.3, s = 0.9;
  const nodes::Matrix3 rotated = {s * std::cos(a), -s * std::sin(a), 4.25, s * std::sin(a), s * std::cos(a), -1.5,
                                  0.0, 0.0, 1.0};
  const nodes::Matrix3 tilted = {1.0, 0.1, 2.0, -0.05, 1.0, 1.0, 0.004, 0.006, 1.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<WarpCase> cases = {
      {"RGBA 13 x 9 shifted half a pixel", layer(13, 9, 4, {1, 0, 0.5, 0, 1, -0.5, 0, 0, 1})},
      {"RGBA 17 x 11 rotated and scaled", layer(17, 11, 4, rotated)},
      {"RGBA 6 x 5 enlarged 2.6 times", layer(6, 5, 4, {2.6, 0, 1.3, 0, 2.6, 0.2, 0, 0, 1})},
      {"RGBA 15 x 12 tilted", layer(15, 12, 4, tilted)},
      {"RGBA 9 x 7 mirrored", layer(9, 7, 4, {-1, 0, 9, 0, 1, 2, 0, 0, 1})},
      {"RGBA 1 x 1 enlarged", layer(1, 1, 4, {7, 0, 3, 0, 5, 2, 0, 0, 1})},
      {"RGBA singular", layer(5, 4, 4, {1, 2, 0, 2, 4, 0, 0, 0, 1})},
      {"RGBA not a number", layer(5, 4, 4, {nan, 0, 0, 0, 1, 0, 0, 0, 1})},
      {"grey 14 x 10 rotated and scaled", layer(14, 10, 1, rotated)},
      {"two channels 11 x 7 tilted", layer(11, 7, 2, tilted)},
      {"RGB 10 x 9 rotated and scaled", layer(10, 9, 3, rotated)},
      {"RGB 2 x 3 shifted half a pixel", layer(2, 3, 3, {1, 0, 0.5, 0, 1, 0.5, 0, 0, 1})},
      {"five channels 9 x 8 rotated and scaled", layer(9, 8, 5, rotated)},
  };
  WarpCase masked{"RGBA 16 x 10 rotated and scaled, masked", layer(16, 10, 4, rotated)};
  mask.assign(160, 1);
  for (std::size_t i = 0; i < mask.size(); i += 3) mask[i] = 0;
  masked.layer.mask = &mask;
  cases.push_back(std::move(masked));
  return cases;
}

// The number at the start of text, read without the process locale; NaN
// when there is none.
inline double numberAt(const std::string& text) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() ? value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace velto::testing

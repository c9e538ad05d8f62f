#pragma once

// Seeded test pictures for the stitching tests (a textured plane of
// overlapping rectangles of random brightness on a soft gradient, rich in
// corners and never repeating) and a locale-free number reader for texts.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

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

// The number at the start of text, read without the process locale; NaN
// when there is none.
inline double numberAt(const std::string& text) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() ? value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace velto::testing

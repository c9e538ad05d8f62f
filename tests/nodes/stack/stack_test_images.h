#pragma once

// Seeded test pictures for the stitching tests (a textured plane of
// overlapping rectangles of random brightness on a soft gradient, rich in
// corners and never repeating) and a locale-free number reader for texts.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace velto::testing {

inline std::vector<float> texturedPlane(int width, int height, std::uint32_t seed) {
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
  const int count = width * height / 300 + 8;
  for (int i = 0; i < count; ++i) {
    const int x0 = static_cast<int>(next() % static_cast<std::uint32_t>(width));
    const int y0 = static_cast<int>(next() % static_cast<std::uint32_t>(height));
    const int w = 4 + static_cast<int>(next() % 24u);
    const int h = 4 + static_cast<int>(next() % 24u);
    const float v = 0.05f + 0.9f * static_cast<float>(next() % 1000u) / 1000.0f;
    for (int y = y0; y < y0 + h && y < height; ++y) {
      for (int x = x0; x < x0 + w && x < width; ++x) plane[static_cast<std::size_t>(y) * width + x] = v;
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

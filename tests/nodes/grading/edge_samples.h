#pragma once

// Pixel samples for the row paths of the grading and mask nodes, which must
// give each pixel's per-pixel value bit for bit: NaN, infinities, −0,
// subnormals, values just inside and outside [0, 1], greys (saturation 0) and
// pure colours on the HSV sector boundaries; the rest spread over
// [−0.2, 1.3]. A fourth channel is never a grey's or boundary's component.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "tests/support/reference_values.h"

namespace velto::testing {

// Image sizes for those paths: a full tile and part of one across (a row
// length a multiple of 8), rows shorter than 8 and off it, one pixel.
inline constexpr std::array<std::array<int, 2>, 4> kEdgeImageSizes = {{{300, 260}, {13, 5}, {7, 3}, {1, 1}}};

// body(width, height, channels) for every size of kEdgeImageSizes and every
// channel count, traced with `name`.
template <class Body>
void forEachEdgeImage(const std::string& name, Body&& body) {
  for (const auto& [width, height] : kEdgeImageSizes) {
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(name + ", " + std::to_string(width) + " x " + std::to_string(height) + ", " +
                   std::to_string(channels) + " channels");
      body(width, height, channels);
    }
  }
}

inline float edgeSample(int x, int y, int c) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  static const std::array<float, 16> specials = {
      kNaN, kInf, -kInf, -0.0f, 0.0f, 1e-45f, -1e-45f, std::numeric_limits<float>::min(), 1.0f,
      std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f), 2.0f, -0.5f, 0.5f, 1.0f / 3.0f, 3e38f};
  static const std::array<std::array<float, 3>, 7> boundaries = {
      {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}, {0.5f, 0.5f, 0.25f}}};
  const float u = hashedUnit(x, y, c, 5);
  if (c < 3 && (x + 3 * y) % 13 == 0) {
    return boundaries[static_cast<std::size_t>(x + y) % boundaries.size()][static_cast<std::size_t>(c)];
  }
  if (c < 3 && (x + y) % 11 == 0) return specials[static_cast<std::size_t>(y) % specials.size()];
  if (u < 0.3f) return specials[static_cast<std::size_t>(u * 1000.0f) % specials.size()];
  return -0.2f + 1.5f * hashedUnit(x, y, c, 6);
}

}  // namespace velto::testing

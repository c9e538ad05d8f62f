#pragma once

// The per-pixel measures that decide how much each shot of a stack counts:
// local contrast (shared with focus stacking's sharpness), colour
// saturation and closeness to mid-grey, and the pyramid depth of exposure
// fusion. One formula each, so tests can call them directly.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

namespace velto::nodes::detail {

// Row y of |4 Y(x, y) - Y(x - 1, y) - Y(x + 1, y) - Y(x, y - 1) - Y(x, y + 1)|
// over a width x height plane, neighbours clamped into the plane.
inline void laplacianMagnitudeRow(const float* plane, int width, int height, int y, float* out) {
  const std::size_t w = static_cast<std::size_t>(width);
  const float* row = plane + static_cast<std::size_t>(y) * w;
  const float* up = plane + static_cast<std::size_t>(std::max(y - 1, 0)) * w;
  const float* down = plane + static_cast<std::size_t>(std::min(y + 1, height - 1)) * w;
  for (int x = 0; x < width; ++x) {
    const float left = row[std::max(x - 1, 0)];
    const float right = row[std::min(x + 1, width - 1)];
    out[x] = std::abs(4.0f * row[x] - left - right - up[x] - down[x]);
  }
}

// The standard deviation across a pixel's n colour samples.
inline float colourDeviation(const float* c, int n) {
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) sum += c[k];
  const float mean = sum / static_cast<float>(n);
  float squares = 0.0f;
  for (int k = 0; k < n; ++k) squares += (c[k] - mean) * (c[k] - mean);
  return std::sqrt(squares / static_cast<float>(n));
}

// The product over a pixel's n colour samples of exp(-0.5 ((c - 0.5) / 0.2)²).
inline float exposedness(const float* c, int n) {
  float product = 1.0f;
  for (int k = 0; k < n; ++k) {
    const float t = (c[k] - 0.5f) / 0.2f;
    product *= std::exp(-0.5f * t * t);
  }
  return product;
}

// contrast^wc · saturation^ws · exposedness^we + 1e-6, the last multiply and
// the addition fused; a zero exponent makes its factor 1, also for a 0 measure.
inline float fusionWeight(float contrast, float saturation, float exposed, float wc, float ws, float we) {
  return std::fma(std::pow(contrast, wc) * std::pow(saturation, ws), std::pow(exposed, we), 0.000001f);
}

// floor(log2(min(width, height))) clamped to [1, 6]: the halvings of the
// exposure fusion pyramids.
inline int fusionPyramidDepth(int width, int height) {
  const int m = std::min(width, height);
  const int depth = m < 2 ? 0 : static_cast<int>(std::bit_width(static_cast<unsigned>(m))) - 1;
  return std::clamp(depth, 1, 6);
}

}  // namespace velto::nodes::detail

#pragma once

// Rec. 709 luminance as the filter nodes form it inline for guide and control
// values, in single precision and this order of fused operations, so nodes
// that judge pixels by it agree to the bit.

#include <cmath>

namespace velto::nodes::detail {

// fma(B, 0.0722, fma(R, 0.2126, G × 0.7152)) of the pixel's first three samples.
inline float filterLuminance(const float* rgb) {
  return std::fma(rgb[2], 0.0722f, std::fma(rgb[0], 0.2126f, rgb[1] * 0.7152f));
}

}  // namespace velto::nodes::detail

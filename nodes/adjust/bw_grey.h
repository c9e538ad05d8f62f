#pragma once

// The hue-weighted grey value of the black-and-white nodes: six weights on the
// hue circle (reds, yellows, greens, cyans, blues, magentas), interpolated by
// the pixel's hue and applied in proportion to its saturation.

#include <cmath>

#include "nodes/common/hsv.h"

namespace velto::nodes::detail {

// Hue position (0 to 6, one unit per 60°) and HSV saturation of an encoded
// triple clamped to 0 to 1, with its largest component.
struct BwHue {
  float max;
  float s;
  int i;  // weight index below the hue
  float f;  // fraction towards the next weight
};

inline BwHue bwHue(float r, float g, float b) {
  const Hsv hsv = hsvFromRgb(r, g, b);
  const float p = hsv.h * 6.0f;
  const float fl = std::floor(p);
  // A position that is not a number (never from clamped samples) takes index 0.
  const int i = fl >= 0.0f && fl <= 6.0f ? static_cast<int>(fl) % 6 : 0;
  return {hsv.v, hsv.s, i, p - fl};
}

// The grey value for weights w[0..5], clamped to 0 to 1.
inline float bwGrey(const BwHue& h, const float w[6]) {
  float v = h.max;
  if (h.s > 0.0f) {
    const float weight = (1.0f - h.f) * w[h.i] + h.f * w[(h.i + 1) % 6];
    v = h.max * (1.0f - h.s) + weight * h.max * h.s;
  }
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

}  // namespace velto::nodes::detail

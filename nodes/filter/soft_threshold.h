#pragma once

// The soft thresholds of the sharpen and glow nodes: a smoothstep from lo to
// hi around the threshold, so the effect fades in instead of switching on.

#include <algorithm>
#include <cmath>

namespace velto::nodes::detail {

// 0 up to lo, 1 from hi on, t² (3 − 2t) between; a step at `threshold` when
// the zone is empty.
inline float smoothZone(float v, float lo, float hi, float threshold) {
  if (hi > lo) {
    const float t = std::max(std::min((v - lo) / (hi - lo), 1.0f), 0.0f);
    return t * t * std::fma(t, -2.0f, 3.0f);
  }
  return v >= threshold ? 1.0f : 0.0f;
}

// How much of the sharpening a difference d between a sample and its blur
// gets: all of it for a threshold of 0 or below, else the zone threshold ±
// threshold / 2 (half-width at least 0.0005, lo at least 0).
inline float sharpenWeight(float d, float threshold) {
  if (threshold <= 0.0f) return 1.0f;
  const float soft = std::max(0.5f * threshold, 0.0005f);
  const float lo = std::max(threshold - soft, 0.0f);
  return smoothZone(d, lo, threshold + soft, threshold);
}

// How much of a pixel of luminance L enters the glow: the zone threshold ±
// threshold / 2 (half-width at least 0.05, lo may be negative).
inline float glowHighlightWeight(float luminance, float threshold) {
  const float soft = std::max(0.5f * threshold, 0.05f);
  return smoothZone(luminance, threshold - soft, threshold + soft, threshold);
}

}  // namespace velto::nodes::detail

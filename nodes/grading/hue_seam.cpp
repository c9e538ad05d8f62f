/*
 * Shifts the ends of a sampled hue curve in place until both carry the same offset, leaving the
 * middle ten twelfths untouched.
 */
#include "nodes/grading/hue_seam.h"

#include <cmath>

namespace velto::nodes::detail {

namespace {

float smoothstep01(float t) { return t * t * (3.0f - 2.0f * t); }

}  // namespace

void coupleHueSeam(float* table, std::size_t n, float endValue) {
  float const a = table[0];
  float const b = table[n - 1] - endValue;
  if (a == b) return;
  float const m = std::fabs(a) < std::fabs(b) ? b : a;
  // m equals a or b, so one of dA and dB is zero: a = 0.1, b = -0.3 gives dA = -0.4, dB = 0.
  float const dA = m - a;
  float const dB = m - b;
  constexpr float kTwelfth = 1.0f / 12.0f;
  float const last = static_cast<float>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    float const t = static_cast<float>(i) / last;
    float u = t / kTwelfth;
    u = u < 1.0f ? u : 1.0f;
    float v = (1.0f - t) / kTwelfth;
    v = v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v);
    // Each weight is 1 at its own end and 0 from a twelfth inward.
    table[i] += dB * (1.0f - smoothstep01(v)) + dA * (1.0f - smoothstep01(u));
  }
}

}  // namespace velto::nodes::detail

#pragma once

// Small colour helpers of the film and look nodes that judge colours by HSV
// hue on clamped values, and the table position that keeps NaN and infinite
// samples away from integer conversions.

#include <cmath>

#include "core/color.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// A linear colour parameter (not sRGB-encoded) without bounds.
inline runtime::ParamSpec lookColorParam(const char* key, const char* label, core::Color value, const char* hint) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Color, .defaultValue = value, .uiHint = hint};
}

// The whole-number part of `position` as an index into 0 … last: NaN and
// values below 0 give 0, values above `last` (+inf included) give `last`.
inline int safeTableIndex(float position, int last) {
  if (!(position >= 0.0f)) return 0;
  if (!(position < static_cast<float>(last))) return last;
  return static_cast<int>(position);
}

inline int safeTableIndex(double position, int last) {
  if (!(position >= 0.0)) return 0;
  if (!(position < static_cast<double>(last))) return last;
  return static_cast<int>(position);
}

// The HSV hue of (r, g, b) as a fraction of a turn in [0, 1): 0 for a grey;
// a tie of the maximum favours red, then green.
inline float hueFraction(float r, float g, float b) {
  const float mx = std::fmax(r, std::fmax(g, b));
  const float mn = std::fmin(r, std::fmin(g, b));
  const float delta = mx - mn;
  if (!(delta > 0.0f)) return 0.0f;
  float h6;
  if (mx == r) {
    h6 = std::fmod((g - b) / delta, 6.0f);
  } else if (mx == g) {
    h6 = (b - r) / delta + 2.0f;
  } else {
    h6 = (r - g) / delta + 4.0f;
  }
  float h = h6 / 6.0f;
  if (h < 0.0f) h += 1.0f;
  return h;
}

// The HSV colour of value v and saturation s at position h6 = hue × 6 in
// [0, 6]: sector trunc(h6) mod 6, fraction h6 − sector; NaN counts as 0.
inline void hsvSectorToRgb(float h6, float s, float v, float rgb[3]) {
  if (!(h6 >= 0.0f)) h6 = 0.0f;
  const int whole = safeTableIndex(h6, 6);
  const float f = h6 - static_cast<float>(whole);
  const float p = v * (1.0f - s);
  const float q = v * (1.0f - s * f);
  const float t = v * (1.0f - s * (1.0f - f));
  switch (whole % 6) {
    case 0: rgb[0] = v; rgb[1] = t; rgb[2] = p; break;
    case 1: rgb[0] = q; rgb[1] = v; rgb[2] = p; break;
    case 2: rgb[0] = p; rgb[1] = v; rgb[2] = t; break;
    case 3: rgb[0] = p; rgb[1] = q; rgb[2] = v; break;
    case 4: rgb[0] = t; rgb[1] = p; rgb[2] = v; break;
    default: rgb[0] = v; rgb[1] = p; rgb[2] = q; break;
  }
}

}  // namespace velto::nodes::detail

#pragma once

// The hue of HSV written with selects only, for row loops that must
// vectorise: every candidate is computed and the one the usual branches take
// is kept, which gives the branchy form's value bit for bit.

namespace velto::core {

// The hue in [0, 1) of (r, g, b) whose largest channel is max and whose range
// max − min is d; 0 where d is not above 0. Ties of the largest channel go to
// red, then green. F is float or a vector of floats (lane by lane).
template <class F>
inline F hsvHueSelected(F r, F g, F b, F max, F d) {
  const F fromRed = (g - b) / d;
  const F fromGreen = (b - r) / d + 2.0f;
  const F fromBlue = (r - g) / d + 4.0f;
  F h = max == g ? fromGreen : fromBlue;
  h = (max == r ? fromRed : h) / 6.0f;  // one select at a time: nested ones keep GCC from vectorising
  h = h < 0.0f ? h + 1.0f : h;
  return d > 0.0f ? h : F{};
}

}  // namespace velto::core

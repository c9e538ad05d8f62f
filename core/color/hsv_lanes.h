#pragma once

// HSV of eight linear colours at a time and back, select by select, with the
// values of the converter's one-colour forms (rgbFamilyForward's HSV and
// hsvHslInverse's) bit for bit: the converter's HSV rows and the row loops
// that take their pixels straight from tiles share these.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/color/cube_root_lanes.h"

namespace velto::core {

// Whether any lane of a comparison's result is set (all its bits are, the
// sign bit too): the lanes that need a C library call are rare, so their
// loop is skipped whole where none does.
inline bool anyLaneSet(IntLanes mask) {
#if defined(__AVX2__)
  return _mm256_movemask_ps(reinterpret_cast<__m256>(mask)) != 0;
#else
  std::int32_t set = 0;
  for (std::size_t k = 0; k < kFloatLanes; ++k) set |= mask[k];
  return set != 0;
#endif
}

// std::fabs of each lane: the sign bit cleared, a NaN's too.
inline FloatLanes fabsLanes(FloatLanes x) { return floatsOfBits(bitsOfLanes(x) & 0x7fffffff); }

// wrapHueF of each lane: hues of 360 or more in magnitude and NaN take
// std::fmod in their lanes.
inline FloatLanes wrapHueLanes(FloatLanes h) {
  IntLanes const far = ~(fabsLanes(h) < 360.0f);
  if (anyLaneSet(far)) {
    for (std::size_t k = 0; k < kFloatLanes; ++k) {
      if (far[k] != 0) h[k] = std::fmod(h[k], 360.0f);
    }
  }
  h = h < 0.0f ? h + 360.0f : h;
  return h >= 360.0f ? h - 360.0f : h;
}

// rgbFamilyForward's HSV of eight colours from linear RGB, select by select:
// each lane keeps the value of the branch the one-colour form takes, and the
// remainder by 6 of red's ratio (the ratio itself within ±6, which fmod
// returns exactly) goes to std::fmod in the lanes outside, the NaN ones.
inline void hsvForwardLanes(FloatLanes r, FloatLanes g, FloatLanes b, FloatLanes& hue, FloatLanes& saturation,
                            FloatLanes& value) {
  // std::max and std::min of the initialiser list: the first of equal
  // extremes, a later value only where it compares above (below).
  FloatLanes mx = r;
  mx = mx < g ? g : mx;
  mx = mx < b ? b : mx;
  FloatLanes mn = r;
  mn = g < mn ? g : mn;
  mn = b < mn ? b : mn;
  FloatLanes const d = mx - mn;
  IntLanes const maxIsRed = mx == r;
  IntLanes const maxIsGreen = mx == g;
  FloatLanes const numerator = maxIsRed ? g - b : (maxIsGreen ? b - r : r - g);
  FloatLanes sixths = numerator / d;
  IntLanes const outside = maxIsRed & ~(fabsLanes(sixths) < 6.0f);
  if (anyLaneSet(outside)) {
    for (std::size_t k = 0; k < kFloatLanes; ++k) {
      if (outside[k] != 0) sixths[k] = std::fmod(sixths[k], 6.0f);
    }
  }
  sixths = maxIsRed ? sixths : sixths + (maxIsGreen ? FloatLanes{} + 2.0f : FloatLanes{} + 4.0f);
  FloatLanes h = 60.0f * sixths;
  h = h < 0.0f ? h + 360.0f : h;
  h = h >= 360.0f ? h - 360.0f : h;
  hue = d > 0.0f ? h : FloatLanes{};
  saturation = mx > 0.0f ? d / mx : FloatLanes{};
  value = mx;
}

// hsvHslInverse's HSV (space 1) of eight colours, select by select.
inline void hsvInverseLanes(FloatLanes hue, FloatLanes s, FloatLanes v, FloatLanes& r, FloatLanes& g,
                            FloatLanes& b) {
  FloatLanes const hp = wrapHueLanes(hue) / 60.0f;
  FloatLanes const c = v * s;
  FloatLanes const m = v - c;
  FloatLanes const x = c * (1.0f - fabsLanes(hp - 2.0f * truncOfLanes(hp * 0.5f) - 1.0f));
  // Sectors 0 to 4 by their whole number; NaN and every other value take
  // the last sector, as the integer switch does.
  FloatLanes const sector = truncOfLanes(hp);
  IntLanes const s0 = sector == 0.0f, s1 = sector == 1.0f, s2 = sector == 2.0f;
  IntLanes const s3 = sector == 3.0f, s4 = sector == 4.0f;
  FloatLanes const zero{};
  FloatLanes const red = (s1 | s4) ? x : ((s2 | s3) ? zero : c);
  FloatLanes const green = (s0 | s3) ? x : ((s1 | s2) ? c : zero);
  FloatLanes const blue = (s0 | s1) ? zero : ((s3 | s4) ? c : x);
  r = red + m;
  g = green + m;
  b = blue + m;
}

}  // namespace velto::core

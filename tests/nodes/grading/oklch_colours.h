/*
 * Builds linear RGB from OKLCh and turns linear RGB back into OKLab, both through a converter for
 * space 6.
 */
#pragma once

// Test colours given in OKLCh, and OKLab of test results.

#include <cmath>

#include "core/color/color_space.h"
#include "nodes/grading/color_pixels.h"

namespace velto::nodes::detail {

inline ColorTriple oklchToRgb(float L, float C, float hueDegrees) {
  const ColorSpaceConverter oklab(6, ColorSpaceSettings{});
  const float h = hueDegrees * 3.14159265f / 180.0f;
  // Hue 0 puts all of C into the second coordinate; hue 90 puts nearly all of it into the third.
  const float lab[3] = {L, C * std::cos(h), C * std::sin(h)};
  ColorTriple rgb{};
  oklab.toLinearRgb(lab, rgb.data());
  return rgb;
}

inline ColorTriple rgbToOklab(const ColorTriple& rgb) {
  const ColorSpaceConverter oklab(6, ColorSpaceSettings{});
  ColorTriple lab{};
  oklab.fromLinearRgb(rgb.data(), lab.data());
  return lab;
}

}  // namespace velto::nodes::detail

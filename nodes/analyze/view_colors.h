#pragma once

// Colour conversions the view nodes share: the one process-wide CIE L*a*b*
// converter (linear Rec.709 to Lab with the D50 white) and the display colour
// of an OKLCh hue at a fixed lightness.

#include <array>
#include <cmath>
#include <cstdint>

#include "core/color/color_space.h"

namespace velto::nodes::detail {

// The converter settings of CIE L*a*b* with the D50 white for linear RGB of
// `workingGamut`; the fields Lab does not read at their usual values.
ColorSpaceSettings labConverterSettings(std::uint32_t workingGamut);

// Colour space 4 (CIE L*a*b*) of working gamut 0 (Rec.709, D65) with the D50
// Lab white, built on first use and only read afterwards, so every thread may
// use it. The scopes, the gamut view, the LUT view and the harmony chart all
// ask for exactly these settings.
ColorSpaceConverter const& scopeLabConverter();

// The most saturated in-gamut colour of OKLCh hue `hueDegrees` at OKLab
// lightness `lightness`: chroma startChroma * 0.85^k for k = 0 to 23, the
// first whose linear sRGB lies within [-0.001, 1.001] on every channel,
// clamped to [0, 1]; (neutral, neutral, neutral) when none fits.
std::array<float, 3> oklchDisplayColor(double lightness, double startChroma, double hueDegrees, float neutral);

// OKLab a and b of linear sRGB (double precision, the published matrices);
// the lightness is not needed by the hue users.
inline std::array<double, 2> oklabChroma(double r, double g, double b) {
  const std::array<double, 3> lab = linearSrgbToOklab(r, g, b);
  return {lab[1], lab[2]};
}

// The hue angle of (a, b) in degrees within [0, 360): atan2 reduced with fmod
// and raised by 360 when negative; 0 when the chroma hypot(a, b) is below 1e-9.
inline double labHueDegrees(double a, double b) {
  if (std::hypot(a, b) < 1e-9) return 0.0;
  double h = std::fmod(std::atan2(b, a) * (180.0 / 3.14159265358979323846), 360.0);
  if (h < 0.0) h += 360.0;
  return h;
}

}  // namespace velto::nodes::detail

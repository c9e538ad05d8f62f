/*
 * Turns a luminance into the cube-root scale of CIE Lab, shifts it by the chroma pair to get the X
 * and Z terms, and undoes the curve to reach XYZ. A matrix then gives linear RGB, and one common
 * factor brings the luminance back to the target.
 */
#include "nodes/basic/lab_chroma.h"

#include <cmath>

#include "core/color/cie_lab_f.h"

namespace velto::nodes::detail::colorize {

namespace {

constexpr float kSixTwentyNinths = 0.20689656f;    // 6/29
constexpr float kFourTwentyNinths = 0.13793103f;   // 4/29 = 16/116
constexpr float kThreeSixTwentyNinthsSquared = 0.12841856f;  // 3 (6/29)^2

float inverseCompand(float t) {
  // Both branches meet at t = 6/29, where each gives about 0.008856.
  return t > kSixTwentyNinths ? t * t * t : (t - kFourTwentyNinths) * kThreeSixTwentyNinthsSquared;
}

}  // namespace

std::array<float, 3> labChromaToLinearRgb(float luminance, float a, float b) {
  float fy = luminance > kCieLabEpsilon ? std::cbrt(luminance)
                                        : luminance / kThreeSixTwentyNinthsSquared + kFourTwentyNinths;
  const float lightness = 116.0f * fy - 16.0f;
  fy = (lightness + 16.0f) / 116.0f;
  const float fx = fy + a / 500.0f;
  const float fz = fy + b / -200.0f;
  const float x = 0.95047f * inverseCompand(fx);
  const float y = inverseCompand(fy);
  const float z = 1.08883f * inverseCompand(fz);
  float red = 3.2404542f * x - 1.5371385f * y - 0.4985314f * z;
  float green = -0.9692660f * x + 1.8760108f * y + 0.0415560f * z;
  float blue = 0.0556434f * x - 0.2040259f * y + 1.0572252f * z;
  const float lum = 0.2126f * red + 0.7152f * green + 0.0722f * blue;
  // A target of 0.5 with lum 0.4 scales by 1.25. At zero, negative or NaN lum the colour is
  // returned unscaled.
  if (lum > 0.0f) {
    const float scale = luminance / lum;
    red *= scale;
    green *= scale;
    blue *= scale;
  }
  return {red, green, blue};
}

}  // namespace velto::nodes::detail::colorize

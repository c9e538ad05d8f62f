#pragma once

// The colour scales of the false-colour node and the lookup into them.

#include <array>
#include <cstddef>
#include <span>

namespace velto::nodes::detail {

// One row of a scale: values from lowerBound (the first row: minus infinity)
// up to the next row's bound take `color`.
struct FalseColorBand {
  double lowerBound;
  float color[4];
  const char* label;
};

extern const std::array<FalseColorBand, 16> kElZoneBands;     // stops from 18 % grey
extern const std::array<FalseColorBand, 10> kIreBands;        // IRE of the sRGB-encoded luma
extern const std::array<FalseColorBand, 7> kArriBands;        // stops from 18 % grey
extern const std::array<FalseColorBand, 16> kLightnessBands;  // CIE L*
extern const std::array<const char*, 12> kHueBandLabels;

// Index of the last row whose lower bound is at most `value`; row 0 for a
// value below the second bound and for NaN.
std::size_t falseColorRow(std::span<const FalseColorBand> bands, double value);

// Stops of luminance y from 18 % grey times the calibration; 1e-6 is the floor.
double falseColorStops(float y, float calibration);

}  // namespace velto::nodes::detail

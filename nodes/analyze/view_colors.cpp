#include "nodes/analyze/view_colors.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>

namespace velto::nodes::detail {

ColorSpaceSettings labConverterSettings(std::uint32_t workingGamut) {
  return ColorSpaceSettings{.workingGamut = workingGamut,
                            .gammaEncoded = false,
                            .labWhiteD65 = 0,
                            .jzWhiteLuminance = 203.0,
                            .adaptingLuminance = 11.725676537,
                            .backgroundLuminance = 20.0,
                            .surround = 0,
                            .discounting = true};
}

ColorSpaceConverter const& scopeLabConverter() {
  static ColorSpaceConverter const converter(4, labConverterSettings(0));
  return converter;
}

std::array<float, 3> oklchDisplayColor(double lightness, double startChroma, double hueDegrees, float neutral) {
  // 0.85^k, the very values std::pow gives, worked out once.
  static const std::array<double, 24> kSteps = [] {
    std::array<double, 24> steps{};
    for (int k = 0; k < 24; ++k) steps[static_cast<std::size_t>(k)] = std::pow(0.85, k);
    return steps;
  }();
  const double h = hueDegrees * (3.14159265358979323846 / 180.0);
  const double ca = std::cos(h), sa = std::sin(h);
  for (std::size_t k = 0; k < kSteps.size(); ++k) {
    const double chroma = startChroma * kSteps[k];
    const std::array<double, 3> rgb = oklabToLinearSrgb(lightness, chroma * ca, chroma * sa);
    if (std::all_of(rgb.begin(), rgb.end(), [](double v) { return v >= -0.001 && v <= 1.001; })) {
      return {static_cast<float>(std::clamp(rgb[0], 0.0, 1.0)), static_cast<float>(std::clamp(rgb[1], 0.0, 1.0)),
              static_cast<float>(std::clamp(rgb[2], 0.0, 1.0))};
    }
  }
  return {neutral, neutral, neutral};
}

}  // namespace velto::nodes::detail

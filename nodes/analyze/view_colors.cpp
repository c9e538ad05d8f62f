#include "nodes/analyze/view_colors.h"

#include <algorithm>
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
  const double h = hueDegrees * (3.14159265358979323846 / 180.0);
  const double ca = std::cos(h), sa = std::sin(h);
  for (int k = 0; k < 24; ++k) {
    const double chroma = startChroma * std::pow(0.85, k);
    const std::array<double, 3> rgb = oklabToLinearSrgb(lightness, chroma * ca, chroma * sa);
    if (std::all_of(rgb.begin(), rgb.end(), [](double v) { return v >= -0.001 && v <= 1.001; })) {
      return {static_cast<float>(std::clamp(rgb[0], 0.0, 1.0)), static_cast<float>(std::clamp(rgb[1], 0.0, 1.0)),
              static_cast<float>(std::clamp(rgb[2], 0.0, 1.0))};
    }
  }
  return {neutral, neutral, neutral};
}

}  // namespace velto::nodes::detail

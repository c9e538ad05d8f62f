#pragma once

// A linear RGB colour (Rec. 709 primaries, D65) from a target luminance and a
// CIE L*a*b* chroma pair, scaled so that its Rec. 709 luminance is the target.
// Neither clamped nor gamut-mapped: callers that need a colour without
// negative components shrink the chroma and call again.

#include <array>

namespace velto::nodes::detail::colorize {

// luminance: relative linear Y (white 1); a, b: CIE a* and b* (unscaled).
std::array<float, 3> labChromaToLinearRgb(float luminance, float a, float b);

}  // namespace velto::nodes::detail::colorize

#pragma once

// Pieces of the analysing and selective adjustments that are checked on their
// own: the blur support of a retinex scale and the selective colour node's
// parameter keys and GPU uniform block.

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace velto::nodes::detail {

// The Gaussian of one retinex scale (and of the shadow/highlight mask, called
// with half its radius): σ = radius × render scale (in double)
// and the support k = ⌈3σ⌉, at most the image's longer side (a wider
// kernel only repeats the edge pixels; its weights are normalised over the
// taps it keeps). k is 0, no blur, when σ is not above 0 (NaN included) or
// the image has no pixels.
struct RetinexBlur {
  double sigma = 0.0;
  int support = 0;
};
RetinexBlur retinexBlur(double radius, float renderScale, int longerSide);

// The automatic threshold's window radius: round(windowRadius × render
// scale) in double, halves away from zero, at least 1 (also for NaN) and at
// most the image's longer side, beyond which a window only repeats the edge
// pixels once more (the minimum and maximum do not change; the sums would).
int autoThresholdRadius(long long windowRadius, float renderScale, int longerSide);

// a / b rounded to nearest, for a float a (as a double) and an integer b from
// 1 to 2^47, with y the double nearest 1 / b, in multiplications instead of a
// division. q0 = a y lies within two units in the last place (ulp) of a / b,
// so a − q0 b is an integer multiple of q0's ulp below 3b in size, exact in
// double, and q0 + (a − q0 b) y differs from a / b by under 2^−51 ulp. a / b
// itself (24 significant bits over b) is either a double or at least
// 1 / (4b) ulp from every point halfway between two doubles, so both round to
// the same double. Where the remainder is 0, q0 is the quotient itself (with
// its sign, −0 included); infinities and NaN keep q0 too.
inline double quotientByInteger(double a, double b, double y) {
  const double q0 = a * y;
  const double remainder = std::fma(-q0, b, a);
  const double q1 = std::fma(remainder, y, q0);
  return remainder == 0.0 || !(std::fabs(q0) <= std::numeric_limits<double>::max()) ? q0 : q1;
}

// The selective colour node's nine colour ranges and four inks.
inline constexpr std::size_t kSelectiveColorRanges = 9;
inline constexpr std::size_t kSelectiveColorInks = 4;
using SelectiveColorMatrix = std::array<std::array<float, kSelectiveColorInks>, kSelectiveColorRanges>;

// The selective colour rule on one pixel's sRGB-encoded red, green and blue
// (encodeSrgbMirrored), in place: the node encodes its rows, runs this on each
// pixel (eight side by side with each pixel's own operations) and decodes.
void selectiveColorEncodedPixel(const SelectiveColorMatrix& adjust, bool absolute, float& r, float& g, float& b);

// The key of one adjustment: range key and ink suffix, "redCyan" for (0, 0).
std::string selectiveColorParamKey(std::size_t range, std::size_t ink);

// The kernel's 40 uniform words: the matrix range-major, word 36 the absolute
// flag as the integer bit pattern 0 or 1, words 37 to 39 zero.
std::vector<float> selectiveColorUniforms(const SelectiveColorMatrix& adjust, bool absolute);

}  // namespace velto::nodes::detail

#pragma once

#include <array>

// Small numeric helpers shared by the colour-model library and the colour nodes:
// colour difference, gamut conversion, 3x3 inversion and chromatic adaptation.
namespace velto::nodes::detail {

// Row-major 3x3 matrix applied to column vectors (out = M * v).
using Matrix3 = std::array<double, 9>;

// CIE xy chromaticities of the red, green and blue primaries and of the white.
struct Primaries {
  double xr, yr, xg, yg, xb, yb, xw, yw;
};

inline constexpr Matrix3 kIdentityMatrix3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// CIEDE2000 difference of two CIE Lab colours (kL = kC = kH = 1), in double.
// A hue is 0 where a' and b are both 0; where either chroma is 0 the mean hue
// is the sum of the hues and the hue difference 0.
double deltaE2000(double const lab1[3], double const lab2[3]);
double deltaE2000(float const lab1[3], float const lab2[3]);

// Adjugate over determinant; a singular matrix gives non-finite entries.
Matrix3 invert3x3(Matrix3 const& m);

// a * b with fused multiply-adds.
Matrix3 multiply3x3(Matrix3 const& a, Matrix3 const& b);

// Linear RGB of the primaries to XYZ with the white's Y = 1.
Matrix3 rgbToXyzMatrix(Primaries const& p);

// Bradford adaptation of XYZ under the white (srcX, srcY) to the white (dstX, dstY).
Matrix3 bradfordAdaptation(double srcX, double srcY, double dstX, double dstY);

// Linear RGB of `src` to linear RGB of `dst`, Bradford-adapted between the whites.
Matrix3 gamutConversionMatrix(Primaries const& src, Primaries const& dst);

}  // namespace velto::nodes::detail

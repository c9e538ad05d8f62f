#pragma once

// The projective mapping between quadrilaterals that the perspective node,
// the auto-align node and the document-corners node share: one matrix, one
// inverse and one point mapping, with the same corner order and the same
// rules for degenerate shapes everywhere.
//
// A quad is four points p0..p3 as x0, y0, x1, y1, … (eight doubles) standing
// for the unit-square corners (0, 0), (1, 0), (1, 1), (0, 1): in image
// coordinates top-left, top-right, bottom-right, bottom-left. A homography is
// a 3 × 3 matrix, row-major, not normalised.

#include <array>
#include <cmath>
#include <string>

namespace velto::nodes::detail {

using Quad = std::array<double, 8>;
using Homography = std::array<double, 9>;

// Below this magnitude a determinant or a homogeneous weight counts as zero:
// its reciprocal is taken as 0, so degenerate shapes give zero entries (and
// points mapped to the origin), never infinities or NaN.
inline constexpr double kHomographyEpsilon = 1e-15;

// The matrix that maps src corner i to dst corner i, i = 0..3.
Homography quadToQuadHomography(const Quad& src, const Quad& dst) noexcept;

// The adjugate divided by the determinant; the zero matrix when the
// determinant is at most kHomographyEpsilon in magnitude (or not a number).
Homography invertHomography(const Homography& m) noexcept;

// The axis-aligned rectangle (0, 0), (width, 0), (width, height), (0, height)
// as a quad: the output rectangle of every caller.
inline Quad rectangleQuad(double width, double height) noexcept {
  return {0.0, 0.0, width, 0.0, width, height, 0.0, height};
}

struct MappedPoint {
  double x = 0.0;
  double y = 0.0;
};

// (x, y) through m with the homogeneous division; a weight within
// kHomographyEpsilon of zero maps to (0, 0).
inline MappedPoint mapThroughHomography(const Homography& m, double x, double y) noexcept {
  const double w = m[6] * x + m[7] * y + m[8];
  const double iw = std::fabs(w) <= kHomographyEpsilon ? 0.0 : 1.0 / w;
  return {(m[0] * x + m[1] * y + m[2]) * iw, (m[3] * x + m[4] * y + m[5]) * iw};
}

// The corners text of a quad: "x,y" per corner in the quad's order, joined
// by ";", each coordinate times `scale` in fixed notation with two decimals,
// whatever the process locale.
std::string quadCornersText(const Quad& quad, double scale);

}  // namespace velto::nodes::detail

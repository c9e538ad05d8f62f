#include "nodes/transform/geometry.h"

#include <charconv>

namespace velto::nodes::detail {

namespace {

// 1 / v, or 0 when v is within the threshold of zero or not a number.
double safeReciprocal(double v) noexcept { return std::fabs(v) <= kHomographyEpsilon || std::isnan(v) ? 0.0 : 1.0 / v; }

// The matrix that takes the unit square onto the quad: (0, 0) to p0, (1, 0)
// to p1, (1, 1) to p2, (0, 1) to p3.
Homography squareToQuad(const Quad& q) noexcept {
  const double x0 = q[0], y0 = q[1], x1 = q[2], y1 = q[3], x2 = q[4], y2 = q[5], x3 = q[6], y3 = q[7];
  const double sx = x0 - x1 + x2 - x3;
  const double sy = y0 - y1 + y2 - y3;
  double a, b, d, e, g, h;
  if (std::fabs(sx) < 1e-12 && std::fabs(sy) < 1e-12) {
    // A parallelogram: the map is affine.
    g = 0.0;
    h = 0.0;
    a = x1 - x0;
    b = x3 - x0;
    d = y1 - y0;
    e = y3 - y0;
  } else {
    const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
    const double r = safeReciprocal(dx1 * dy2 - dx2 * dy1);
    g = (sx * dy2 - dx2 * sy) * r;
    h = (dx1 * sy - sx * dy1) * r;
    a = x1 - x0 + g * x1;
    b = x3 - x0 + h * x3;
    d = y1 - y0 + g * y1;
    e = y3 - y0 + h * y3;
  }
  return {a, b, x0, d, e, y0, g, h, 1.0};
}

Homography multiply(const Homography& l, const Homography& r) noexcept {
  Homography out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out[i * 3 + j] = l[i * 3] * r[j] + l[i * 3 + 1] * r[3 + j] + l[i * 3 + 2] * r[6 + j];
    }
  }
  return out;
}

}  // namespace

Homography invertHomography(const Homography& m) noexcept {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  const double r = safeReciprocal(det);
  return {(m[4] * m[8] - m[5] * m[7]) * r, (m[2] * m[7] - m[1] * m[8]) * r, (m[1] * m[5] - m[2] * m[4]) * r,
          (m[5] * m[6] - m[3] * m[8]) * r, (m[0] * m[8] - m[2] * m[6]) * r, (m[2] * m[3] - m[0] * m[5]) * r,
          (m[3] * m[7] - m[4] * m[6]) * r, (m[1] * m[6] - m[0] * m[7]) * r, (m[0] * m[4] - m[1] * m[3]) * r};
}

Homography quadToQuadHomography(const Quad& src, const Quad& dst) noexcept {
  // The square-to-quad matrix has h8 = 1, so the general inverse is the
  // adjugate rule written for it.
  return multiply(squareToQuad(dst), invertHomography(squareToQuad(src)));
}

std::string quadCornersText(const Quad& quad, double scale) {
  std::string text;
  char buffer[400];  // the longest double in fixed notation has 309 digits before the point
  for (int i = 0; i < 8; ++i) {
    if (i > 0) text += i % 2 == 1 ? ',' : ';';
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, quad[static_cast<std::size_t>(i)] * scale,
                                      std::chars_format::fixed, 2);
    text.append(buffer, result.ptr);
  }
  return text;
}

}  // namespace velto::nodes::detail

/*
 * Measures the CIEDE2000 difference of two Lab colours and builds the 3x3 matrices that carry
 * linear RGB from one gamut to another. The gamut path turns chromaticities into XYZ columns,
 * scales them to the white, adapts between whites in Bradford space and ends with the inverse of
 * the destination matrix. Matrices are row-major and act on column vectors, so products read right
 * to left. The only shared state is a cached inverse of the Bradford matrix.
 */
#include "core/color/color_math.h"

#include <cmath>

namespace velto::nodes::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;
// 25^7, the chroma constant of the CIEDE2000 weighting functions.
constexpr double kPow25To7 = 6103515625.0;

constexpr Matrix3 kBradford = {0.8951, 0.2664, -0.1614,   //
                               -0.7502, 1.7135, 0.0367,   //
                               0.0389, -0.0685, 1.0296};

// The function-local static runs the inversion once, on first use, so it does not depend on the
// order in which globals are initialised.
Matrix3 const& inverseBradford() {
  static Matrix3 const inverse = invert3x3(kBradford);
  return inverse;
}

// The last product of each row is rounded on its own and the other two are fused onto it;
// regrouping the terms can change the last bits.
std::array<double, 3> applyMatrix(Matrix3 const& m, std::array<double, 3> const& v) {
  return {std::fma(m[0], v[0], std::fma(m[1], v[1], m[2] * v[2])),
          std::fma(m[3], v[0], std::fma(m[4], v[1], m[5] * v[2])),
          std::fma(m[6], v[0], std::fma(m[7], v[1], m[8] * v[2]))};
}

// XYZ with Y = 1 of the chromaticity (x, y).
std::array<double, 3> xyzOfChromaticity(double x, double y) {
  // Needs y != 0. For example (0.3127, 0.3290) gives about (0.9505, 1, 1.0891).
  return {x / y, 1.0, (1.0 - x - y) / y};
}

double hueDegrees(double a, double b) {
  // The test also catches negative zero, for which atan2 could return 180 degrees instead of 0.
  if (a == 0.0 && b == 0.0) return 0.0;
  double h = std::atan2(b, a) * kRadToDeg;
  return h < 0.0 ? h + 360.0 : h;
}

double pow7(double x) {
  double const x2 = x * x;
  return x2 * x2 * x2 * x;
}

}  // namespace

double deltaE2000(float const lab1[3], float const lab2[3]) {
  // Widening to double arrays selects the double overload below, so this call does not recurse.
  double const wide1[3] = {lab1[0], lab1[1], lab1[2]};
  double const wide2[3] = {lab2[0], lab2[1], lab2[2]};
  return deltaE2000(wide1, wide2);
}

double deltaE2000(double const lab1[3], double const lab2[3]) {
  double const L1 = lab1[0], a1 = lab1[1], b1 = lab1[2];
  double const L2 = lab2[0], a2 = lab2[1], b2 = lab2[2];

  double const cBar = (std::hypot(a1, b1) + std::hypot(a2, b2)) * 0.5;
  double const cBar7 = pow7(cBar);
  // Stretches a but not b, and fades out as chroma grows: g is near 0.5 for greys, about 0.146 at
  // a mean chroma of 25, and near 0 for vivid colours.
  double const g = 0.5 * (1.0 - std::sqrt(cBar7 / (cBar7 + kPow25To7)));
  double const a1p = (1.0 + g) * a1;
  double const a2p = (1.0 + g) * a2;
  double const c1p = std::hypot(a1p, b1);
  double const c2p = std::hypot(a2p, b2);
  double const h1p = hueDegrees(a1p, b1);
  double const h2p = hueDegrees(a2p, b2);

  double const dLp = L2 - L1;
  double const dCp = c2p - c1p;
  double const chromaProduct = c1p * c2p;
  double dhp = 0.0;
  if (chromaProduct != 0.0) {
    dhp = h2p - h1p;
    // Takes the short way round the hue circle: from 350 to 10 degrees the raw -340 becomes 20.
    if (dhp > 180.0) {
      dhp -= 360.0;
    } else if (dhp < -180.0) {
      dhp += 360.0;
    }
  }
  double const dHp = 2.0 * std::sqrt(chromaProduct) * std::sin(dhp * 0.5 * kDegToRad);

  double const lBarp = (L1 + L2) * 0.5;
  double const cBarp = (c1p + c2p) * 0.5;
  // Stays unhalved when one colour is grey: its hue is 0, so the sum is already the other colour's
  // hue.
  double hBarp = h1p + h2p;
  if (chromaProduct != 0.0) {
    // Averages along the shorter arc: 300 and 20 give (320 + 360) / 2 = 340, while 350 and 10 give
    // (360 - 360) / 2 = 0.
    if (std::fabs(h1p - h2p) <= 180.0) {
      hBarp = (h1p + h2p) * 0.5;
    } else if (h1p + h2p < 360.0) {
      hBarp = (h1p + h2p + 360.0) * 0.5;
    } else {
      hBarp = (h1p + h2p - 360.0) * 0.5;
    }
  }

  double const t = 1.0 - 0.17 * std::cos((hBarp - 30.0) * kDegToRad) +
                   0.24 * std::cos(2.0 * hBarp * kDegToRad) +
                   0.32 * std::cos((3.0 * hBarp + 6.0) * kDegToRad) -
                   0.20 * std::cos((4.0 * hBarp - 63.0) * kDegToRad);
  double const hueOffset = (hBarp - 275.0) / 25.0;
  // Peaks at 30 for a mean hue of 275 and falls to about 11 at 25 degrees to either side, so the
  // rotation term rT matters mainly in that hue region.
  double const dTheta = 30.0 * std::exp(-hueOffset * hueOffset);
  double const cBarp7 = pow7(cBarp);
  double const rC = 2.0 * std::sqrt(cBarp7 / (cBarp7 + kPow25To7));
  double const lOffset2 = (lBarp - 50.0) * (lBarp - 50.0);
  double const sL = 1.0 + 0.015 * lOffset2 / std::sqrt(20.0 + lOffset2);
  double const sC = 1.0 + 0.045 * cBarp;
  double const sH = 1.0 + 0.015 * cBarp * t;
  double const rT = -std::sin(2.0 * dTheta * kDegToRad) * rC;

  double const dL = dLp / sL;
  double const dC = dCp / sC;
  double const dH = dHp / sH;
  double const radicand = dL * dL + dC * dC + dH * dH + rT * dC * dH;
  // The cross term with rT can be negative, so rounding may push the sum just below zero; the
  // clamp keeps sqrt from returning NaN.
  return std::sqrt(radicand > 0.0 ? radicand : 0.0);
}

Matrix3 invert3x3(Matrix3 const& m) {
  double const det = m[0] * (m[4] * m[8] - m[7] * m[5]) -
                     m[1] * (m[3] * m[8] - m[6] * m[5]) +
                     m[2] * (m[3] * m[7] - m[6] * m[4]);
  double const inv = 1.0 / det;
  return {(m[4] * m[8] - m[5] * m[7]) * inv, (m[2] * m[7] - m[1] * m[8]) * inv,
          (m[1] * m[5] - m[2] * m[4]) * inv, (m[5] * m[6] - m[3] * m[8]) * inv,
          (m[0] * m[8] - m[2] * m[6]) * inv, (m[2] * m[3] - m[0] * m[5]) * inv,
          (m[3] * m[7] - m[4] * m[6]) * inv, (m[1] * m[6] - m[0] * m[7]) * inv,
          (m[0] * m[4] - m[1] * m[3]) * inv};
}

Matrix3 multiply3x3(Matrix3 const& a, Matrix3 const& b) {
  Matrix3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[i * 3 + j] = std::fma(a[i * 3], b[j],
                              std::fma(a[i * 3 + 1], b[3 + j], a[i * 3 + 2] * b[6 + j]));
    }
  }
  return r;
}

Matrix3 rgbToXyzMatrix(Primaries const& p) {
  auto const r = xyzOfChromaticity(p.xr, p.yr);
  auto const g = xyzOfChromaticity(p.xg, p.yg);
  auto const b = xyzOfChromaticity(p.xb, p.yb);
  Matrix3 const columns = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  // Solves for the amount of each primary that makes RGB (1, 1, 1) land on the white; each column
  // is then multiplied by its own amount.
  auto const scale = applyMatrix(invert3x3(columns), xyzOfChromaticity(p.xw, p.yw));
  Matrix3 n = columns;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) n[row * 3 + col] *= scale[col];
  }
  return n;
}

Matrix3 bradfordAdaptation(double srcX, double srcY, double dstX, double dstY) {
  auto const src = applyMatrix(kBradford, xyzOfChromaticity(srcX, srcY));
  auto const dst = applyMatrix(kBradford, xyzOfChromaticity(dstX, dstY));
  // Per-channel white ratios, valid only between the Bradford matrix and its inverse. They map the
  // source white onto the destination white; equal whites give ratios of 1.
  Matrix3 const d = {dst[0] / src[0], 0, 0, 0, dst[1] / src[1], 0, 0, 0, dst[2] / src[2]};
  return multiply3x3(inverseBradford(), multiply3x3(d, kBradford));
}

Matrix3 gamutConversionMatrix(Primaries const& src, Primaries const& dst) {
  Matrix3 const adapt = bradfordAdaptation(src.xw, src.yw, dst.xw, dst.yw);
  return multiply3x3(invert3x3(rgbToXyzMatrix(dst)), multiply3x3(adapt, rgbToXyzMatrix(src)));
}

}  // namespace velto::nodes::detail

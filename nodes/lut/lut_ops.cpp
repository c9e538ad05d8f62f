/*
 * Does the colour table arithmetic behind the LUT nodes: chaining two tables, measuring how far
 * two tables differ, and splitting one into tone curves plus a rest table. New tables are filled
 * through one grid builder, whose callback samples the source tables. The split relies on the
 * other parts: it inverts curves read from the grey axis, rebuilds the input from curves and rest,
 * and keeps the split only if the measured difference is small. All functions work on their
 * arguments alone, without shared state.
 */
#include "nodes/lut/lut_ops.h"

#include <algorithm>
#include <cmath>

#include "core/color/color_math.h"
#include "core/color/srgb_transfer.h"

namespace velto::core {

namespace {

// Clamped to [0, 1], NaN to 0.
float unit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// The radical inverse of s in `base`, in single precision.
float radicalInverse(std::uint32_t s, std::uint32_t base) {
  // Mirrors the digits of s behind the point. For s = 6 in base 2, digits 110, the loop adds 0,
  // 0.25 and 0.125 and returns 0.375; s = 0 gives 0.
  float f = 1.0f;
  float v = 0.0f;
  const float b = static_cast<float>(base);
  while (s > 0) {
    f /= b;
    v += f * static_cast<float>(s % base);
    s /= base;
  }
  return v;
}

// A table of n points whose entry at grid indices (i, j, k) is fn(i, j, k).
template <class Fn>
Lut3d buildLut(int n, Fn&& fn) {
  Lut3d lut;
  lut.size = n;
  const std::size_t s = static_cast<std::size_t>(n);
  lut.data.resize(s * s * s * 3);
  float* out = lut.data.data();
  // The first index runs fastest, so entry (i, j, k) starts at float 3 * (i + n * (j + n * k)).
  for (int k = 0; k < n; ++k) {
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i, out += 3) fn(i, j, k, out);
    }
  }
  return lut;
}

// Where the tabulated, non-decreasing curve reaches x, as a position in 0..1.
float invertTable(const std::vector<float>& table, float x) {
  // These two exits keep k at 1 or more below, so table[k - 1] exists. With the table {0, 0.2, 1}
  // and x = 0.6, k is 2, f is 0.5 and the result is 1.5 / 2 = 0.75.
  if (x <= table.front()) return 0.0f;
  if (x >= table.back()) return 1.0f;
  const auto at = std::lower_bound(table.begin(), table.end(), x);
  const auto k = static_cast<std::size_t>(at - table.begin());
  const float d = table[k] - table[k - 1];
  const float f = d > 1e-12f ? (x - table[k - 1]) / d : 0.0f;
  return (static_cast<float>(k - 1) + f) / static_cast<float>(table.size() - 1);
}

}  // namespace

LutEncoding lutEncodingFromOption(long long option) {
  if (option == 1) return LutEncoding::Linear;
  if (option == 2) return LutEncoding::Gamma22;
  return LutEncoding::Srgb;
}

float decodeLutValue(LutEncoding encoding, float value) {
  switch (encoding) {
    case LutEncoding::Linear: return value;
    // pow gives NaN for a negative base with a fractional exponent, so the magnitude is raised and
    // the sign put back: -0.5 becomes about -0.218.
    case LutEncoding::Gamma22: return std::copysign(std::pow(std::fabs(value), 2.2f), value);
    default: return nodes::detail::decodeSrgbMirrored(value);
  }
}

float encodeLutValue(LutEncoding encoding, float value) {
  switch (encoding) {
    case LutEncoding::Linear: return value;
    case LutEncoding::Gamma22: return std::copysign(std::pow(std::fabs(value), 0.45454544f), value);
    default: return nodes::detail::encodeSrgbMirrored(value);
  }
}

int lutSizeFromOption(long long option) {
  switch (option) {
    case 1: return 17;
    case 2: return 33;
    case 3: return 65;
    default: return 0;
  }
}

Lut3d chainLuts(const Lut3d& a, const Lut3d& b, int size) {
  // A size below 1 means the larger input size. The lower bound of 2 keeps step from being 0,
  // which the callback divides by.
  const int n = size < 1 ? std::clamp(std::max(a.size, b.size), 2, 129) : std::clamp(size, 2, 129);
  const float step = static_cast<float>(n - 1);
  return buildLut(n, [&](int i, int j, int k, float* out) {
    float c[3];
    a.sample(static_cast<float>(i) / step, static_cast<float>(j) / step, static_cast<float>(k) / step, c[0], c[1],
             c[2]);
    b.sample(c[0], c[1], c[2], out[0], out[1], out[2]);
  });
}

std::array<double, 3> lutColorToLab(std::uint32_t encoding, float r, float g, float b) {
  // Codes other than 0 and 2 count as linear here, whereas lutEncodingFromOption turns unknown
  // options into sRGB.
  const LutEncoding e = encoding == 0 ? LutEncoding::Srgb : (encoding == 2 ? LutEncoding::Gamma22 : LutEncoding::Linear);
  const double lr = decodeLutValue(e, r);
  const double lg = decodeLutValue(e, g);
  const double lb = decodeLutValue(e, b);
  // X and Z are divided by the D65 white, so linear (1, 1, 1) comes out at L near 100 with a and b
  // near 0.
  const double x = (0.4124564 * lr + 0.3575761 * lg + 0.1804375 * lb) / 0.95047;
  const double y = 0.2126729 * lr + 0.7151522 * lg + 0.0721750 * lb;
  const double z = (0.0193339 * lr + 0.1191920 * lg + 0.9503041 * lb) / 1.08883;
  // The straight part avoids the cube root's steep slope near 0; both branches give 6/29 at the
  // switch point.
  auto f = [](double u) { return u > 216.0 / 24389.0 ? std::cbrt(u) : (24389.0 / 27.0 * u + 16.0) / 116.0; };
  const double fx = f(x), fy = f(y), fz = f(z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

LutDifference compareLuts(const Lut3d& a, const Lut3d& b, std::uint32_t encoding, std::uint32_t count) {
  LutDifference result;
  double sum = 0.0;
  // Starts at 1 because index 0 would give black on all axes. The first point is (1/2, 1/3, 1/5),
  // and the sequence is fixed, so repeated runs measure the same points.
  for (std::uint32_t s = 1; s <= count; ++s) {
    const float p[3] = {radicalInverse(s, 2), radicalInverse(s, 3), radicalInverse(s, 5)};
    float ca[3], cb[3];
    a.sample(p[0], p[1], p[2], ca[0], ca[1], ca[2]);
    b.sample(p[0], p[1], p[2], cb[0], cb[1], cb[2]);
    const std::array<double, 3> labA = lutColorToLab(encoding, ca[0], ca[1], ca[2]);
    const std::array<double, 3> labB = lutColorToLab(encoding, cb[0], cb[1], cb[2]);
    const double d = nodes::detail::deltaE2000(labA.data(), labB.data());
    sum += d;
    if (d > result.maxDeltaE) result.maxDeltaE = d;
  }
  result.meanDeltaE = count > 0 ? sum / count : 0.0;
  result.samples = count;
  return result;
}

LutDecomposition decomposeLut(const Lut3d& lut, std::uint32_t encoding, int size) {
  LutDecomposition result;
  const std::vector<CurvePoint> diagonal = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  // A complete fallback is set up first, so each early return below hands back diagonal curves
  // with the whole table as rest.
  result.red = result.green = result.blue = diagonal;
  result.rest = size >= 1 && size != lut.size ? lut.resampled(size) : lut;
  result.difference = compareLuts(lut, lut, encoding, 1);

  // The grey axis at 33 points: falling anywhere, or never leaving the
  // diagonal, leaves nothing to split off.
  constexpr int kAxisPoints = 33;
  std::array<std::vector<CurvePoint>, 3> axis;
  float maxDeviation = 0.0f;
  bool monotone = true;
  for (int i = 0; i < kAxisPoints; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(kAxisPoints - 1);
    float v[3];
    lut.sample(t, t, t, v[0], v[1], v[2]);
    for (int c = 0; c < 3; ++c) {
      v[c] = unit(v[c]);
      maxDeviation = std::max(maxDeviation, std::fabs(v[c] - t));
      // Drops of up to 0.0001 between neighbouring points are tolerated as rounding noise.
      if (i > 0 && v[c] + 0.0001f < axis[static_cast<std::size_t>(c)].back().y) monotone = false;
      axis[static_cast<std::size_t>(c)].push_back({t, v[c]});
    }
  }
  if (!monotone || maxDeviation < 0.001f) return result;

  constexpr std::size_t kTable = 4096;
  const int n = result.rest.size;
  std::array<std::vector<float>, 3> inverse;
  std::array<Curve, 3> curves;
  for (std::size_t c = 0; c < 3; ++c) {
    // Lifts the tolerated small drops to a running maximum, so 0.5 followed by 0.49995 becomes 0.5
    // twice. The inversion's binary search needs points that do not fall.
    for (std::size_t i = 1; i < axis[c].size(); ++i) axis[c][i].y = std::max(axis[c][i].y, axis[c][i - 1].y);
    curves[c] = Curve(axis[c]);
    std::vector<float> table(kTable);
    for (std::size_t k = 0; k < kTable; ++k) {
      table[k] = curves[c].evaluate(static_cast<float>(k) / static_cast<float>(kTable - 1));
    }
    inverse[c].resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) inverse[c][static_cast<std::size_t>(i)] = invertTable(table, static_cast<float>(i) / static_cast<float>(n - 1));
  }
  // Each rest entry samples the input where the curves reach that grid value. If a curve takes
  // 0.25 to 0.5, the rest at 0.5 reads the input at 0.25, so curve then rest leads back to the
  // input's colour.
  Lut3d rest = buildLut(n, [&](int i, int j, int k, float* out) {
    lut.sample(inverse[0][static_cast<std::size_t>(i)], inverse[1][static_cast<std::size_t>(j)],
               inverse[2][static_cast<std::size_t>(k)], out[0], out[1], out[2]);
  });

  // The curves, then the rest, on the input's own grid.
  const int m = std::clamp(lut.size, 2, 129);
  std::array<std::vector<float>, 3> curved;
  for (std::size_t c = 0; c < 3; ++c) {
    for (int i = 0; i < m; ++i) curved[c].push_back(curves[c].evaluate(static_cast<float>(i) / static_cast<float>(m - 1)));
  }
  const Lut3d reconstruction = buildLut(m, [&](int i, int j, int k, float* out) {
    rest.sample(curved[0][static_cast<std::size_t>(i)], curved[1][static_cast<std::size_t>(j)],
                curved[2][static_cast<std::size_t>(k)], out[0], out[1], out[2]);
  });
  const LutDifference difference = compareLuts(lut, reconstruction, encoding, 4000);
  // Written as a negated comparison so that a NaN mean is rejected as well.
  if (!(difference.meanDeltaE <= 0.5)) return result;

  // The result is overwritten only after acceptance; a rejected split leaves the fallback whole.
  result.red = std::move(axis[0]);
  result.green = std::move(axis[1]);
  result.blue = std::move(axis[2]);
  result.rest = std::move(rest);
  result.curvesFound = true;
  result.difference = difference;
  return result;
}

}  // namespace velto::core

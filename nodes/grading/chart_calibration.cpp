#include "nodes/grading/chart_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/color/color_math.h"
#include "core/messages.h"

namespace velto::nodes::detail {
namespace {

constexpr int kMinUsablePatches = 8;
constexpr double kSingularPivot = 1e-12;
constexpr double kNeutralWeight = 2.0;
constexpr float kLightnessBinding = 0.8f;

// Solves a · x = b (3 x 3) by Gaussian elimination with partial pivoting on
// copies; false when a column's largest magnitude is below 1e-12.
bool solveThree(std::array<double, 9> a, std::array<double, 3> b, std::array<double, 3>& x) {
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    double largest = std::fabs(a[col * 3 + col]);
    for (int r = col + 1; r < 3; ++r) {
      const double v = std::fabs(a[r * 3 + col]);
      if (v > largest) {
        largest = v;
        pivot = r;
      }
    }
    if (!(largest >= kSingularPivot)) return false;
    if (pivot != col) {
      for (int k = 0; k < 3; ++k) std::swap(a[col * 3 + k], a[pivot * 3 + k]);
      std::swap(b[col], b[pivot]);
    }
    for (int r = col + 1; r < 3; ++r) {
      const double f = a[r * 3 + col] / a[col * 3 + col];
      for (int k = col; k < 3; ++k) a[r * 3 + k] -= f * a[col * 3 + k];
      b[r] -= f * b[col];
    }
  }
  for (int r = 2; r >= 0; --r) {
    double sum = b[r];
    for (int k = r + 1; k < 3; ++k) sum -= a[r * 3 + k] * x[k];
    x[r] = sum / a[r * 3 + r];
  }
  return true;
}

inline std::array<double, 3> multiply(const std::array<double, 9>& m, const std::array<double, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// a^e with the sign of a; 0 stays 0.
inline double signedPow(double a, double e) { return a >= 0.0 ? std::pow(a, e) : -std::pow(-a, e); }

std::array<float, 3> toOklab(const ColorSpaceConverter& oklab, const std::array<double, 3>& rgb) {
  const float in[3] = {static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2])};
  std::array<float, 3> out{};
  oklab.fromLinearRgb(in, out.data());
  return out;
}

// Gains, matrix and curve of one colour, in double.
inline std::array<double, 3> linearPart(const ColorCalibration& cal, double r, double g, double b) {
  const std::array<double, 3> gained{cal.gains[0] * r, cal.gains[1] * g, cal.gains[2] * b};
  std::array<double, 3> out = multiply(cal.matrix, gained);
  if (cal.exponent != 1.0) {
    for (double& v : out) v = signedPow(v, cal.exponent);
  }
  return out;
}

// Where two products of a row of the matrix are NaN, the sum's NaN is that
// of the first operand of the addition. gcc adds the products as the pixel
// loop writes them, left to right with the sum so far first, and the row
// kernel's as well (it orders the operands of an addition itself, so both
// keep the forms they have, which give that order). clang commutes the
// operands freely, and differently in its vectorised and scalar loops, so
// under clang the additions are the instructions themselves with their
// operands in that order.
#if defined(__clang__) && defined(__AVX2__)
#define VELTO_ADDITIONS_IN_ORDER 1

inline double addInOrder(double a, double b) {
  double sum;
  asm("vaddsd %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
  return sum;
}

inline __m256d addInOrder(__m256d a, __m256d b) {
  __m256d sum;
  asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(a), "x"(b));
  return sum;
}
#endif

#if defined(__AVX2__)

// Gains and matrix without a curve or fine correction on the first columns
// of a row of three- or four-channel pixels, four pixels at a time: each
// channel of four pixels widened into one vector of doubles, then the same
// products and sums in the same order as the pixel loop, rounded to float the
// same way; alpha is copied. Three-channel pixels are read and written
// through masks so that nothing past the row's samples is touched. Returns
// the pixels done (a multiple of four); the rest are left to the pixel loop.
template <int N>
int matrixRowFours(const ColorCalibration& cal, const float* __restrict in, float* __restrict out, int columns) {
  const __m256d g0 = _mm256_set1_pd(cal.gains[0]);
  const __m256d g1 = _mm256_set1_pd(cal.gains[1]);
  const __m256d g2 = _mm256_set1_pd(cal.gains[2]);
  __m256d m[9];
  for (int k = 0; k < 9; ++k) m[k] = _mm256_set1_pd(cal.matrix[static_cast<std::size_t>(k)]);
  const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
  auto load = [&](const float* p) {
    if constexpr (N == 4) return _mm_loadu_ps(p);
    return _mm_maskload_ps(p, three);
  };
  auto store = [&](float* p, __m128 v) {
    if constexpr (N == 4) {
      _mm_storeu_ps(p, v);
    } else {
      _mm_maskstore_ps(p, three, v);
    }
  };
  // The red product, the green one, then the blue one, as in the pixel loop
  // (which gcc compiles from the sum written green first).
  auto row = [](__m256d a, __m256d b, __m256d c, __m256d r, __m256d g, __m256d bl) {
#if defined(VELTO_ADDITIONS_IN_ORDER)
    return _mm256_cvtpd_ps(addInOrder(addInOrder(_mm256_mul_pd(a, r), _mm256_mul_pd(b, g)), _mm256_mul_pd(c, bl)));
#else
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b, g), _mm256_mul_pd(a, r)), _mm256_mul_pd(c, bl)));
#endif
  };
  int x = 0;
  for (; x + 4 <= columns; x += 4, in += 4 * N, out += 4 * N) {
    __m128 p0 = load(in);
    __m128 p1 = load(in + N);
    __m128 p2 = load(in + 2 * N);
    __m128 p3 = load(in + 3 * N);
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);  // red, green, blue and alpha of the four pixels
    const __m256d r = _mm256_mul_pd(g0, _mm256_cvtps_pd(p0));
    const __m256d g = _mm256_mul_pd(g1, _mm256_cvtps_pd(p1));
    const __m256d b = _mm256_mul_pd(g2, _mm256_cvtps_pd(p2));
    __m128 o0 = row(m[0], m[1], m[2], r, g, b);
    __m128 o1 = row(m[3], m[4], m[5], r, g, b);
    __m128 o2 = row(m[6], m[7], m[8], r, g, b);
    __m128 o3 = p3;
    _MM_TRANSPOSE4_PS(o0, o1, o2, o3);
    store(out, o0);
    store(out + N, o1);
    store(out + 2 * N, o2);
    store(out + 3 * N, o3);
  }
  return x;
}

#endif

// One tile row. Without the fine correction each pixel is finished at once;
// with it the row goes to OKLab first and the centres are summed over the
// whole row, centre by centre, so the loop over pixels vectorises while every
// pixel's sum keeps the centres' order (the same sum as the warp's own).
template <int N, bool Curve, bool Warp>
void calibrateRow(const ColorCalibration& cal, const float* __restrict in, float* __restrict out, int columns) {
  constexpr int kRow = 256;
  const std::array<double, 3> gains = cal.gains;
  const std::array<double, 9> m = cal.matrix;
  const double exponent = cal.exponent;
  [[maybe_unused]] float lab[3][kRow];
  int x = 0;
#if defined(__AVX2__)
  if constexpr (!Curve && !Warp && N >= 3) x = matrixRowFours<N>(cal, in, out, columns);
#endif
  for (; x < columns; ++x) {
    const float* p = in + static_cast<std::size_t>(x) * N;
    const double r = gains[0] * static_cast<double>(p[0]);
    const double g = N >= 2 ? gains[1] * static_cast<double>(p[N >= 2 ? 1 : 0]) : 0.0;
    const double b = N >= 3 ? gains[2] * static_cast<double>(p[N >= 3 ? 2 : 0]) : 0.0;
#if defined(VELTO_ADDITIONS_IN_ORDER)
    double o0 = addInOrder(addInOrder(m[0] * r, m[1] * g), m[2] * b);
    double o1 = addInOrder(addInOrder(m[3] * r, m[4] * g), m[5] * b);
    double o2 = addInOrder(addInOrder(m[6] * r, m[7] * g), m[8] * b);
#else
    double o0 = m[0] * r + m[1] * g + m[2] * b;
    double o1 = m[3] * r + m[4] * g + m[5] * b;
    double o2 = m[6] * r + m[7] * g + m[8] * b;
#endif
    if constexpr (Curve) {
      o0 = signedPow(o0, exponent);
      o1 = signedPow(o1, exponent);
      o2 = signedPow(o2, exponent);
    }
    if constexpr (Warp) {
      const float rgb[3] = {static_cast<float>(o0), static_cast<float>(o1), static_cast<float>(o2)};
      float q[3];
      cal.oklab.fromLinearRgb(rgb, q);
      lab[0][x] = q[0];
      lab[1][x] = q[1];
      lab[2][x] = q[2];
    } else {
      float* o = out + static_cast<std::size_t>(x) * N;
      o[0] = static_cast<float>(o0);
      if constexpr (N >= 2) o[N >= 2 ? 1 : 0] = static_cast<float>(o1);
      if constexpr (N >= 3) o[N >= 3 ? 2 : 0] = static_cast<float>(o2);
      if constexpr (N >= 4) o[3] = p[3];
    }
  }
  if constexpr (Warp) {
    const ColorPairWarp& warp = cal.warp;
    float sum[3][kRow];
    for (int c = 0; c < 3; ++c) std::fill(sum[c], sum[c] + columns, 0.0f);
    const float binding = warp.lightnessBinding;
    const float range = warp.range;
    // The row's bounding box in OKLab (NaN samples left out: they add
    // nothing anyway).
    float lo[3] = {INFINITY, INFINITY, INFINITY};
    float hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int c = 0; c < 3; ++c) {
      for (int x = 0; x < columns; ++x) {
        lo[c] = lab[c][x] < lo[c] ? lab[c][x] : lo[c];
        hi[c] = lab[c][x] > hi[c] ? lab[c][x] : hi[c];
      }
    }
    for (std::size_t j = 0; j < warp.centres.size(); ++j) {
      const std::array<float, 3> centre = warp.centres[j];
      // A centre whose support misses the whole box adds exactly nothing to
      // any pixel of the row: the box distance is computed with the same
      // operations as a pixel's, and rounding keeps their order, so a pixel's
      // distance is never below it.
      float gap[3];
      for (int c = 0; c < 3; ++c) {
        gap[c] = centre[c] > hi[c] ? centre[c] - hi[c] : (centre[c] < lo[c] ? lo[c] - centre[c] : 0.0f);
      }
      const float gl = binding * gap[0];
      if (!(std::sqrt(gl * gl + gap[1] * gap[1] + gap[2] * gap[2]) / range < 1.0f)) continue;
      const std::array<float, 3> offset = warp.weights[j];
      for (int x = 0; x < columns; ++x) {
        const float dl = binding * (lab[0][x] - centre[0]);
        const float da = lab[1][x] - centre[1];
        const float db = lab[2][x] - centre[2];
        const float d = std::sqrt(dl * dl + da * da + db * db) / range;
        const float s = 1.0f - d;
        const float s2 = s * s;
        const float phi = s2 * s2 * (4.0f * d + 1.0f);
        // Centres at or beyond the support add nothing (as the warp skips them).
        const bool inside = d < 1.0f;
        sum[0][x] += inside ? phi * offset[0] : 0.0f;
        sum[1][x] += inside ? phi * offset[1] : 0.0f;
        sum[2][x] += inside ? phi * offset[2] : 0.0f;
      }
    }
    const float strength = warp.strength;
    for (int x = 0; x < columns; ++x) {
      const float q[3] = {lab[0][x] + sum[0][x] * strength, lab[1][x] + sum[1][x] * strength,
                          lab[2][x] + sum[2][x] * strength};
      float rgb[3];
      cal.oklab.toLinearRgb(q, rgb);
      const float* p = in + static_cast<std::size_t>(x) * N;
      float* o = out + static_cast<std::size_t>(x) * N;
      o[0] = rgb[0];
      if constexpr (N >= 2) o[N >= 2 ? 1 : 0] = rgb[1];
      if constexpr (N >= 3) o[N >= 3 ? 2 : 0] = rgb[2];
      if constexpr (N >= 4) o[3] = p[3];
    }
  }
}

template <int N>
void calibrateRowOf(const ColorCalibration& cal, const float* in, float* out, int columns) {
  const bool curve = cal.exponent != 1.0;
  if (cal.hasWarp()) {
    if (curve) {
      calibrateRow<N, true, true>(cal, in, out, columns);
    } else {
      calibrateRow<N, false, true>(cal, in, out, columns);
    }
  } else if (curve) {
    calibrateRow<N, true, false>(cal, in, out, columns);
  } else {
    calibrateRow<N, false, false>(cal, in, out, columns);
  }
}

}  // namespace

ColorSpaceConverter makeChartOklabConverter() {
  // OKLab reads only the working gamut; the rest are the converter's usual
  // values.
  const ColorSpaceSettings settings{.workingGamut = 0,
                                    .labWhiteD65 = 0,
                                    .jzWhiteLuminance = 203.0,
                                    .adaptingLuminance = 11.725676537,
                                    .backgroundLuminance = 20.0,
                                    .surround = 0,
                                    .discounting = true};
  return ColorSpaceConverter(6, settings);
}

std::optional<ColorCalibration> fitColorCalibration(const std::vector<PatchSample>& samples,
                                                    const std::vector<std::array<double, 3>>& targets,
                                                    const std::vector<bool>& excluded,
                                                    const std::vector<std::int32_t>& neutralIndices,
                                                    const CalibrationOptions& options, std::string& error) {
  const std::size_t n = samples.size();
  const long long mode = options.fitMode >= 0 && options.fitMode <= 3 ? options.fitMode : 0;
  std::vector<bool> usable(n);
  for (std::size_t i = 0; i < n; ++i) {
    usable[i] = !samples[i].clipped && !(i < excluded.size() && excluded[i]) && i < targets.size();
  }
  std::vector<std::size_t> neutral;
  std::vector<bool> isNeutral(n, false);
  for (const std::int32_t index : neutralIndices) {
    if (index < 0 || static_cast<std::size_t>(index) >= n) continue;
    neutral.push_back(static_cast<std::size_t>(index));
    isNeutral[static_cast<std::size_t>(index)] = true;
  }

  ColorCalibration cal;
  // 1. Gains: the least-squares scale per channel that maps the measured
  // greys onto the target greys.
  if (options.whiteBalance && !neutral.empty()) {
    std::array<double, 3> srm{};
    std::array<double, 3> smm{};
    for (const std::size_t i : neutral) {
      if (!usable[i]) continue;
      for (int c = 0; c < 3; ++c) {
        srm[c] += targets[i][c] * samples[i].rgb[c];
        smm[c] += samples[i].rgb[c] * samples[i].rgb[c];
      }
    }
    for (int c = 0; c < 3; ++c) {
      if (smm[c] > 1e-12) cal.gains[c] = srm[c] / smm[c];
    }
  }
  // 2. Gained samples.
  std::vector<std::array<double, 3>> gained(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) gained[i][c] = cal.gains[c] * samples[i].rgb[c];
  }
  // 3. and 4. The matrix, neutral patches counting twice.
  if (mode != 1) {
    const auto count = std::count(usable.begin(), usable.end(), true);
    if (count < kMinUsablePatches) {
      error = core::localizedMessage(
          "Zu wenige verwertbare Felder (weniger als 8, Rest durch Clipping ausgeschlossen) für die "
          "Matrix-Anpassung",
          "Too few usable fields (fewer than 8, the rest excluded by clipping) for the matrix fit");
      return std::nullopt;
    }
    std::array<double, 9> a{};
    std::array<std::array<double, 3>, 3> b{};
    for (std::size_t i = 0; i < n; ++i) {
      if (!usable[i]) continue;
      const double w = isNeutral[i] ? kNeutralWeight : 1.0;
      const std::array<double, 3>& m = gained[i];
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) a[r * 3 + c] += w * m[r] * m[c];
      }
      for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 3; ++c) b[k][c] += w * m[c] * targets[i][k];
      }
    }
    for (int k = 0; k < 3; ++k) {
      std::array<double, 3> x{};
      if (!solveThree(a, b[k], x)) {
        error = core::localizedMessage(
            "Die Felder reichen für eine stabile Matrix-Anpassung nicht aus (entartetes Gleichungssystem)",
            "The fields do not support a stable matrix fit (degenerate system)");
        return std::nullopt;
      }
      for (int c = 0; c < 3; ++c) cal.matrix[k * 3 + c] = x[c];
    }
  }
  // 5. Rows that sum to 1 keep white white.
  if (options.preserveWhite) {
    for (int k = 0; k < 3; ++k) {
      const double sum = cal.matrix[k * 3] + cal.matrix[k * 3 + 1] + cal.matrix[k * 3 + 2];
      if (std::fabs(sum) > 1e-9) {
        for (int c = 0; c < 3; ++c) cal.matrix[k * 3 + c] /= sum;
      }
    }
  }
  // 6. The power curve through the greys: the slope g of ln target against
  // ln prediction makes target ≈ prediction^g, so g is the exponent. The
  // colour matrix node raises to 1 / its gamma, so the text carries 1 / g.
  if (mode == 2 && !neutral.empty()) {
    double spr = 0.0;
    double spp = 0.0;
    for (const std::size_t i : neutral) {
      if (!usable[i]) continue;
      const std::array<double, 3> p = multiply(cal.matrix, gained[i]);
      for (int c = 0; c < 3; ++c) {
        const double r = targets[i][c];
        if (p[c] > 1e-6 && r > 1e-6) {
          const double lp = std::log(p[c]);
          spr += lp * std::log(r);
          spp += lp * lp;
        }
      }
    }
    double g = 1.0;
    if (spp > 1e-9) g = std::clamp(spr / spp, 0.1, 10.0);
    cal.exponent = g;
    cal.curveGamma = 1.0 / g;
  }
  // 7. The fine correction: one pair per usable patch from its matrix
  // prediction to its target, in OKLab.
  if (mode == 3) {
    std::vector<ColorPair> pairs;
    for (std::size_t i = 0; i < n; ++i) {
      if (!usable[i]) continue;
      ColorPair pair;
      pair.source = toOklab(cal.oklab, multiply(cal.matrix, gained[i]));
      pair.target = toOklab(cal.oklab, targets[i]);
      pair.weight = 1.0f;
      pair.on = true;
      pair.anchor = false;
      pairs.push_back(pair);
    }
    const ColorPairWarpOptions warpOptions{.range = static_cast<float>(options.fineRange),
                                           .lightnessBinding = kLightnessBinding,
                                           .smoothing = static_cast<float>(options.fineSmoothing),
                                           .strength = 1.0f};
    cal.warp = ColorPairWarp(pairs, warpOptions, kMaxChartCentres);
  }
  return cal;
}

std::array<double, 3> applyCalibration(const ColorCalibration& cal, const std::array<double, 3>& rgb) {
  const std::array<double, 3> out = linearPart(cal, rgb[0], rgb[1], rgb[2]);
  if (!cal.hasWarp()) return out;
  std::array<float, 3> q = toOklab(cal.oklab, out);
  const std::array<float, 3> d = cal.warp.displacement(q.data());
  for (int c = 0; c < 3; ++c) q[c] += d[c];
  float back[3];
  cal.oklab.toLinearRgb(q.data(), back);
  return {back[0], back[1], back[2]};
}

void applyCalibrationRow(const ColorCalibration& cal, const float* in, float* out, int columns, int channels) {
  switch (channels) {
    case 1: calibrateRowOf<1>(cal, in, out, columns); break;
    case 2: calibrateRowOf<2>(cal, in, out, columns); break;
    case 3: calibrateRowOf<3>(cal, in, out, columns); break;
    case 4: calibrateRowOf<4>(cal, in, out, columns); break;
    default: break;
  }
}

std::array<float, 3> linearRgbToLabD65(const std::array<float, 3>& rgb) {
  const float r = rgb[0];
  const float g = rgb[1];
  const float b = rgb[2];
  const float x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
  const float y = 0.2126729f * r + 0.7151522f * g + 0.072175f * b;
  const float z = (0.0193339f * r + 0.119192f * g + 0.9503041f * b) / 1.08883f;
  const auto f = [](float t) { return t > 0.008856452f ? std::cbrt(t) : (903.2963f * t + 16.0f) / 116.0f; };
  const float fx = f(x);
  const float fy = f(y);
  const float fz = f(z);
  return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

PatchError scorePatch(const std::array<double, 3>& corrected, const std::array<double, 3>& target) {
  const auto narrow = [](const std::array<double, 3>& v) {
    return std::array<float, 3>{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
  };
  const std::array<float, 3> a = linearRgbToLabD65(narrow(corrected));
  const std::array<float, 3> b = linearRgbToLabD65(narrow(target));
  double sum = 0.0;
  for (int c = 0; c < 3; ++c) {
    const double d = static_cast<double>(a[c]) - static_cast<double>(b[c]);
    sum += d * d;
  }
  return {std::sqrt(sum), deltaE2000(a.data(), b.data())};
}

}  // namespace velto::nodes::detail

#undef VELTO_ADDITIONS_IN_ORDER  // the file may share a unity translation unit

/*
 * Converts colours between working linear RGB and the coordinates of a chosen colour space, singly
 * or by the row, and offers separate double-precision OKLab conversions for linear sRGB. The
 * converter's constructor folds gamut, white point and scaling into one matrix and its inverse
 * where the space needs them. The conversion methods then apply that matrix and the space's
 * nonlinear steps, both picked by the same space index. The row methods take groups of eight
 * colours where a lane version exists and hand the rest to the single-colour methods, so both
 * paths must keep the same arithmetic in the same order.
 */
#include "core/color/color_space.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/color/cube_root_lanes.h"
#include "core/color/hsv_lanes.h"
#include "core/color/oklab_lanes.h"

namespace velto::nodes::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The float paths use this one so that their angle arithmetic stays in float; the scalar and lane
// versions must share it to agree bit for bit.
constexpr float kPiF = 3.14159265358979323846f;

// Bound to table index 0, so the first row of kGamutPrimaries has to stay Rec.709.
constexpr Primaries const& kRec709 = kGamutPrimaries[0];
constexpr double kD65X = 0.3127;
constexpr double kD65Y = 0.329;

// Published OKLab matrices: linear sRGB to LMS, and cube-rooted LMS to Lab.
constexpr Matrix3 kOklabM1 = {0.4122214708, 0.5363325363, 0.0514459929,  //
                              0.2119034982, 0.6806995451, 0.1073969566,  //
                              0.0883024619, 0.2817188376, 0.6299787005};
constexpr Matrix3 kOklabM2 = {0.2104542553, 0.7936177850, -0.0040720468,  //
                              1.9779984951, -2.4285922050, 0.4505937099,  //
                              0.0259040371, 0.7827717662, -0.8086757660};

// Published JzAzBz XYZ-to-LMS matrix and the X'/Y' pre-adaptation folded into it.
constexpr Matrix3 kJzLms = {0.41478972, 0.579999, 0.014648,    //
                            -0.20151, 1.120649, 0.0531008,     //
                            -0.0166008, 0.2648, 0.6684799};
constexpr Matrix3 kJzPreAdaptation = {1.15, 0.0, -0.15,  //
                                      0.34, 0.66, 0.0,   //
                                      0.0, 0.0, 1.0};
constexpr Matrix3 kJzIab = {0.5, 0.5, 0.0,                 //
                            3.524, -4.066708, 0.542708,     //
                            0.199076, 1.096799, -1.295875};
// Offset that brings black back to Jz = 0. pqEncode(0) is kPqC1 to the power kPqP, about 3.70e-11,
// and 0.44 times that is about 1.63e-11.
constexpr double kJzD0 = 1.6295499532821565e-11;
// kPqC1 equals kPqC3 - kPqC2 + 1, so an input of 1 encodes to exactly (0.8359375 + 18.8515625) /
// (1 + 18.6875) = 1. Changing one of the three breaks that.
constexpr double kPqC1 = 0.8359375;
constexpr double kPqC2 = 18.8515625;
constexpr double kPqC3 = 18.6875;
constexpr double kPqN = 0.1593017578125;
constexpr double kPqP = 134.034375;

// The white responses below depend on this matrix. With white at about X = 95.05, Y = 100, Z =
// 108.91, the first row gives 38.14 + 65.02 - 5.60 = 97.55. A change to the matrix or to the white
// means recomputing all three.
constexpr Matrix3 kCam16M16 = {0.401288, 0.650173, -0.051461,   //
                               -0.250268, 1.204414, 0.045854,   //
                               -0.002079, 0.048952, 0.953127};
// M16 responses of the D65 white with Y = 100.
constexpr double kCam16WhiteR = 97.55355571428571;
constexpr double kCam16WhiteG = 101.64829501519759;
constexpr double kCam16WhiteB = 108.49863489361702;

Matrix3 const& jzForwardMatrix() {
  // Built on the first call and kept, with initialisation that is thread-safe by the language
  // rules. The right-hand factor acts first, so XYZ is pre-adapted before it becomes LMS.
  static Matrix3 const m = multiply3x3(kJzLms, kJzPreAdaptation);
  return m;
}

Matrix3 const& jzIabInverse() {
  static Matrix3 const m = invert3x3(kJzIab);
  return m;
}

Matrix3 const& oklabM2Inverse() {
  static Matrix3 const m = invert3x3(kOklabM2);
  return m;
}

Matrix3 const& oklabM1Inverse() {
  static Matrix3 const m = invert3x3(kOklabM1);
  return m;
}

Matrix3 diagonal(double a, double b, double c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

Matrix3 scaled(Matrix3 m, double s) {
  for (double& v : m) v *= s;
  return m;
}

// Copies the input to locals first, so `v` and `out` may be the same array. The sums run left to
// right; the row methods repeat this order because float addition is not associative and another
// grouping could change the last bit.
inline void applyF(std::array<float, 9> const& m, float const v[3], float out[3]) {
  float const x = v[0], y = v[1], z = v[2];
  out[0] = m[0] * x + m[1] * y + m[2] * z;
  out[1] = m[3] * x + m[4] * y + m[5] * z;
  out[2] = m[6] * x + m[7] * y + m[8] * z;
}

inline void applyD(Matrix3 const& m, double const v[3], double out[3]) {
  double const x = v[0], y = v[1], z = v[2];
  out[0] = m[0] * x + m[1] * y + m[2] * z;
  out[1] = m[3] * x + m[4] * y + m[5] * z;
  out[2] = m[6] * x + m[7] * y + m[8] * z;
}

inline float wrapHueF(float h) {
  // The remainder by 360 of a hue within ±360 is the hue itself, bit for bit
  // (fmod is exact), so only other hues take the division; atan2's are all
  // within ±181.
  if (!(std::fabs(h) < 360.0f)) h = std::fmod(h, 360.0f);
  // A tiny negative hue such as -1e-9 rounds to exactly 360 here, which is why the next test is
  // still needed to keep the result below 360. Ordinary cases: -30 gives 330, and 725 was already
  // reduced to 5.
  if (h < 0.0f) h += 360.0f;
  if (h >= 360.0f) h -= 360.0f;
  return h;
}

// Corrects by one turn at most, which is enough for angles from atan2 but not for arbitrary user
// hues; those go through wrapHueF or straight into sine and cosine.
inline double wrapHueD(double h) {
  if (h < 0.0) h += 360.0;
  if (h >= 360.0) h -= 360.0;
  return h;
}

// Hue in degrees of (a, b), 0 for the origin.
inline double hueOfD(double a, double b) {
  if (a == 0.0 && b == 0.0) return 0.0;
  return wrapHueD(std::atan2(b, a) * (180.0 / kPi));
}

// Turns (a, b) in slots 1 and 2 into chroma and hue in place, leaving slot 0 alone. The test is on
// the squared chroma, so a pair so small that its squares underflow to 0 gets hue 0 along with
// chroma 0. toPolarLanes relies on the same test.
inline void toPolarF(float v[3]) {
  float const a = v[1], b = v[2];
  float const c2 = a * a + b * b;
  float h = 0.0f;
  if (c2 > 0.0f) h = wrapHueF(std::atan2(b, a) * (180.0f / kPiF));
  v[1] = std::sqrt(c2);
  v[2] = h;
}

// Inverse of toPolarF, in place. Chroma and hue are both read before slot 1 is overwritten. The
// hue needs no wrapping because sine and cosine are periodic.
inline void fromPolarF(float v[3]) {
  float const c = v[1];
  float const h = v[2] * (kPiF / 180.0f);
  v[1] = c * std::cos(h);
  v[2] = c * std::sin(h);
}

// Takes luminance as a fraction of 10000 cd/m². The curve is applied to the magnitude and the sign
// put back, since pow of a negative base with a fractional exponent is NaN and out-of-gamut
// colours can have negative LMS.
inline double pqEncode(double x) {
  double const p = std::pow(std::fabs(x), kPqN);
  double const v = std::pow((kPqC1 + kPqC2 * p) / (1.0 + kPqC3 * p), kPqP);
  return x < 0.0 ? -v : v;
}

inline double pqDecode(double x) {
  double const p = std::pow(std::fabs(x), 1.0 / kPqP);
  // Magnitudes below the code for black, about 3.7e-11, would make the difference negative and the
  // later pow NaN; the max turns them into 0.
  double const v = std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p);
  // The result is in cd/m² already, whereas pqEncode expects its caller to divide by 10000 first.
  double const value = 10000.0 * std::pow(v, 1.0 / kPqN);
  return x < 0.0 ? -value : value;
}

inline double cam16PostAdapt(double x, double fl) {
  double const p = std::pow(fl * std::fabs(x) / 100.0, 0.42);
  double const v = 400.0 * p / (p + 27.13);
  return (x < 0.0 ? -v : v) + 0.1;
}

inline double cam16PostAdaptInverse(double adapted, double fl) {
  double const x = adapted - 0.1;
  // The forward curve never passes 400, so a larger magnitude has no source. The cap keeps 400 -
  // ax above zero; without it the division could hit zero or pow could receive a negative base.
  double const ax = std::min(std::fabs(x), 399.999999);
  double const v = 100.0 / fl * std::pow(27.13 * ax / (400.0 - ax), 1.0 / 0.42);
  return x < 0.0 ? -v : v;
}

// Expects radians. The result lies between 0.7 and 1.2, so it can never make t negative or turn p1
// in the inverse into zero.
inline double cam16Eccentricity(double hueRadians) {
  return (std::cos(hueRadians + 2.0) + 3.8) / 4.0;
}

// Derives the constants that both CAM16 directions share and returns the per-channel adaptation
// gains through `degree`, which the constructor folds into the matrix. The background luminance
// must be above zero because its reciprocal is taken, and it is a percentage of white: 20 gives n
// = 0.2 and z of about 1.927.
Cam16ViewingState makeViewingState(ColorSpaceSettings const& s, double degree[3]) {
  double f = 1.0, c = 0.69;
  if (s.surround == 1) {
    f = 0.9;
    c = 0.59;
  } else if (s.surround == 2) {
    f = 0.8;
    c = 0.525;
  }
  double const la = s.adaptingLuminance;
  double d = 1.0;
  // With discounting off, the degree of adaptation depends on the luminance: La = 11.73 in an
  // average surround gives 1 - exp(-53.73 / 92) / 3.6, about 0.845. With discounting on, d stays
  // 1.
  if (!s.discounting) d = std::clamp(f * (1.0 - std::exp((-la - 42.0) / 92.0) / 3.6), 0.0, 1.0);
  double const white[3] = {kCam16WhiteR, kCam16WhiteG, kCam16WhiteB};
  // Blends between no adaptation (gain 1) and full adaptation (gain 100 / white). At d = 1 the red
  // gain is 100 / 97.55, about 1.025, and every channel of white becomes 100.
  for (int i = 0; i < 3; ++i) degree[i] = d * 100.0 / white[i] + 1.0 - d;

  Cam16ViewingState v{};
  double const k = 1.0 / (5.0 * la + 1.0);
  double const k4 = k * k * k * k;
  v.fl = 0.2 * k4 * (5.0 * la) + 0.1 * (1.0 - k4) * (1.0 - k4) * std::cbrt(5.0 * la);
  v.n = s.backgroundLuminance / 100.0;
  v.z = 1.48 + std::sqrt(v.n);
  v.nbb = 0.725 * std::pow(1.0 / v.n, 0.2);
  v.c = c;
  v.nc = f;
  double adapted[3];
  for (int i = 0; i < 3; ++i) adapted[i] = cam16PostAdapt(degree[i] * white[i], v.fl);
  // Achromatic response of white, by the same formula that fromLinearRgb applies to a colour. The
  // two must stay alike so that white has a ratio of 1 and J = 100.
  v.aw = v.nbb * (2.0 * adapted[0] + adapted[1] + 0.05 * adapted[2] - 0.305);
  v.flRoot4 = std::pow(v.fl, 0.25);
  v.chromaFactor = std::pow(1.64 - std::pow(0.29, v.n), 0.73);
  return v;
}

// Computes HSV (1), HSL (2) or HSP (otherwise). The hue and the max/min spread are common to them;
// HSP borrows HSV's saturation. The input is copied first, so `rgb` and `out` may be the same
// array, as in-place row conversion needs.
void rgbFamilyForward(std::uint32_t space, bool encoded, float const rgb[3], float out[3]) {
  float r = rgb[0], g = rgb[1], b = rgb[2];
  if (encoded) {
    r = encodeSrgbMirrored(r);
    g = encodeSrgbMirrored(g);
    b = encodeSrgbMirrored(b);
  }
  float const mx = std::max({r, g, b});
  float const mn = std::min({r, g, b});
  float const d = mx - mn;
  float h = 0.0f;
  if (d > 0.0f) {
    // On a tie the earlier channel wins without changing the hue: for (1, 1, 0) red gives 60 * 1 =
    // 60 and green would give 60 * (-1 + 2) = 60.
    if (mx == r) {
      // fmod keeps the sign, so colours between magenta and red come out negative: (1, 0, 0.5)
      // gives -30, and the correction below makes it 330.
      h = 60.0f * std::fmod((g - b) / d, 6.0f);
    } else if (mx == g) {
      h = 60.0f * ((b - r) / d + 2.0f);
    } else {
      h = 60.0f * ((r - g) / d + 4.0f);
    }
    if (h < 0.0f) h += 360.0f;
    if (h >= 360.0f) h -= 360.0f;
  }
  // A maximum of zero or less, possible for black and out-of-gamut colours, gets saturation 0
  // instead of a division by zero or a sign flip.
  float const saturationV = mx > 0.0f ? d / mx : 0.0f;
  out[0] = h;
  if (space == 1) {
    out[1] = saturationV;
    out[2] = mx;
  } else if (space == 2) {
    float const l = (mx + mn) * 0.5f;
    float const divisor = 1.0f - std::fabs(2.0f * l - 1.0f);
    // The divisor can be 0 for a colour that is not grey once channels leave 0 to 1: (1, 0, -1)
    // has lightness 0 and spread 2. Such colours get saturation 0. An ordinary case is (0.8, 0.2,
    // 0.2): lightness 0.5, divisor 1, saturation 0.6.
    out[1] = (divisor == 0.0f || d == 0.0f) ? 0.0f : d / divisor;
    out[2] = l;
  } else {
    out[1] = saturationV;
    double const rd = r, gd = g, bd = b;
    // The weights add up to 1, so a grey of value v has brightness |v|.
    out[2] = static_cast<float>(std::sqrt(0.299 * rd * rd + 0.587 * gd * gd + 0.114 * bd * bd));
  }
}

// Rebuilds RGB from the chroma c, the middle channel x and the offset m added to every channel.
// For HSV (210, 0.5, 0.8): hp = 3.5, c = 0.4, m = 0.4, x = 0.2, and sector 3 gives (0.4, 0.6,
// 0.8). For HSL the third coordinate is the lightness, although it is held in `v`.
void hsvHslInverse(std::uint32_t space, float const in[3], float rgb[3]) {
  float const hp = wrapHueF(in[0]) / 60.0f;
  float const s = in[1];
  float const v = in[2];
  float c, m;
  if (space == 1) {
    c = v * s;
    m = v - c;
  } else {
    c = s * (1.0f - std::fabs(2.0f * v - 1.0f));
    m = v - c * 0.5f;
  }
  // hp minus twice the truncated half is hp modulo 2, so x rises from 0 to c through even sectors
  // and falls back through odd ones.
  float const x = c * (1.0f - std::fabs(hp - 2.0f * std::trunc(hp * 0.5f) - 1.0f));
  // Compared as a float so that a non-finite hue never becomes an integer.
  float const sectorF = std::trunc(hp);
  int const sector = (sectorF >= 0.0f && sectorF < 5.0f) ? static_cast<int>(sectorF) : 5;
  float r, g, b;
  switch (sector) {
    case 0: r = c, g = x, b = 0; break;
    case 1: r = x, g = c, b = 0; break;
    case 2: r = 0, g = c, b = x; break;
    case 3: r = 0, g = x, b = c; break;
    case 4: r = x, g = 0, b = c; break;
    // Takes the last sixth, hues from 300 up to 360, and also a NaN hue, which fails both range
    // tests above.
    default: r = c, g = 0, b = x; break;
  }
  rgb[0] = r + m;
  rgb[1] = g + m;
  rgb[2] = b + m;
}

// Solves the HSP brightness equation for the smallest channel, then derives the other two from
// saturation and hue. Results are not clamped: hue 0 with saturation 1 and brightness 0.5 needs
// red = 0.5 / sqrt(0.299), about 0.914, and a brighter red can exceed 1.
void hspInverse(float const in[3], float rgb[3]) {
  double const h = wrapHueF(in[0]) / 360.0;
  double const s = in[1];
  double const p = in[2];
  // Written as a negated comparison so that a NaN brightness also ends as black, together with
  // zero and negative values.
  if (!(p > 0.0)) {
    rgb[0] = rgb[1] = rgb[2] = 0.0f;
    return;
  }
  // Largest, middle and smallest channel in each sixth of the hue circle.
  static constexpr int kRoles[6][3] = {{0, 1, 2}, {1, 0, 2}, {1, 2, 0},
                                       {2, 1, 0}, {2, 0, 1}, {0, 2, 1}};
  static constexpr double kWeights[3] = {0.299, 0.587, 0.114};
  int k = 5;
  // f places the middle channel between the smallest (0) and the largest (1). It rises in even
  // sixths and falls in odd ones: hue 90 gives h = 0.25, k = 1 and f = 0.5, so green is largest
  // and red lies halfway.
  double f = 6.0 - 6.0 * h;
  if (h < 1.0 / 6.0) {
    k = 0, f = 6.0 * h;
  } else if (h < 2.0 / 6.0) {
    k = 1, f = 2.0 - 6.0 * h;
  } else if (h < 3.0 / 6.0) {
    k = 2, f = 6.0 * h - 2.0;
  } else if (h < 4.0 / 6.0) {
    k = 3, f = 4.0 - 6.0 * h;
  } else if (h < 5.0 / 6.0) {
    k = 4, f = 6.0 * h - 4.0;
  }
  double const wMax = kWeights[kRoles[k][0]];
  double const wMid = kWeights[kRoles[k][1]];
  double const wMin = kWeights[kRoles[k][2]];
  double largest, middle, smallest;
  // Saturation 1 or more means the smallest channel is 0, where the ratio 1 / m is undefined, so
  // that case solves for the largest channel instead.
  if (s < 1.0) {
    double const m = 1.0 - s;
    double const part = 1.0 + f * (1.0 / m - 1.0);
    // With largest = smallest / m and middle = smallest * part, the weighted sum of squares is
    // smallest squared times the bracket, and the brightness squared equals that sum.
    smallest = p / std::sqrt(wMax / (m * m) + wMid * part * part + wMin);
    largest = smallest / m;
    middle = smallest + f * (largest - smallest);
  } else {
    smallest = 0.0;
    largest = std::sqrt(p * p / (wMax + wMid * f * f));
    middle = largest * f;
  }
  double out[3];
  out[kRoles[k][0]] = largest;
  out[kRoles[k][1]] = middle;
  out[kRoles[k][2]] = smallest;
  for (int i = 0; i < 3; ++i) rgb[i] = static_cast<float>(out[i]);
}

using Lanes = core::FloatLanes;

// True when every lane of a comparison's result is.
inline bool allLanes(core::IntLanes mask) {
  for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
    if (mask[k] == 0) return false;
  }
  return true;
}

// std::cbrt of each lane: eight at once where every lane holds a positive
// normal float or +infinity (the values cubeRootLanes computes), the other
// lanes (zeros, negatives, subnormals, NaN) through the C library itself.
inline Lanes cbrtLanes(Lanes x) {
  core::IntLanes const bits = core::bitsOfLanes(x);
  // One integer range test on the bit patterns sorts out each special case: zeros and subnormals
  // lie below it, NaNs and infinities past the top above it, and negative floats outside it
  // because of their sign bit. A lane holding -8 (0xc1000000) therefore goes to std::cbrt and
  // yields -2.
  core::IntLanes const direct = (bits >= 0x00800000) & (bits <= 0x7f800000);
  Lanes root = core::cubeRootLanes(x);
  if (allLanes(direct)) return root;
  for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
    if (direct[k] == 0) root[k] = std::cbrt(x[k]);
  }
  return root;
}

// cieLabF of each lane: lanes above the threshold are positive normal
// floats or +infinity, the cube root's own values.
inline Lanes cieLabFLanes(Lanes t) {
  // Both sides are computed for every lane and the comparison picks one, so whatever cubeRootLanes
  // yields for negative or tiny lanes is dropped. A NaN compares false and stays NaN through the
  // linear side.
  return t > kCieLabEpsilon ? core::cubeRootLanes(t) : (kCieLabKappa * t + 16.0f) / 116.0f;
}

// cieLabFInverse of each lane.
inline Lanes cieLabFInverseLanes(Lanes f) {
  Lanes const f3 = f * f * f;
  return f3 > kCieLabEpsilon ? f3 : (116.0f * f - 16.0f) / kCieLabKappa;
}

// Eight colours of three floats each as three lanes, and back.
inline void loadTriples(float const* from, Lanes& a, Lanes& b, Lanes& c) {
  for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
    a[k] = from[k * 3];
    b[k] = from[k * 3 + 1];
    c[k] = from[k * 3 + 2];
  }
}

inline void storeTriples(float* to, Lanes a, Lanes b, Lanes c) {
  for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
    to[k * 3] = a[k];
    to[k * 3 + 1] = b[k];
    to[k * 3 + 2] = c[k];
  }
}

// Convert(a, b, c, x, y, z) from each whole group of eight colours of `in`
// to the same group of `out` (a direct call, inlined); the number of colours
// done.
template <auto Convert>
std::size_t convertGroups(float const* in, float* out, std::size_t count) {
  std::size_t i = 0;
  // Stops before a partial group: 20 colours give two groups and a return value of 16, and the
  // caller must convert the last 4. Each group is loaded completely before it is stored, which is
  // what allows `in` and `out` to be the same array.
  for (; i + core::kFloatLanes <= count; i += core::kFloatLanes) {
    Lanes a, b, c;
    loadTriples(in + i * 3, a, b, c);
    Lanes x, y, z;
    Convert(a, b, c, x, y, z);
    storeTriples(out + i * 3, x, y, z);
  }
  return i;
}

using core::hsvForwardLanes;
using core::hsvInverseLanes;
using core::wrapHueLanes;

// toPolarF of eight colours (a in `a`, b in `b`): chroma into `a`, hue into
// `b`, only atan2 lane by lane, and only where a^2 + b^2 is above 0: the
// other lanes keep the angle +0, which comes out as toPolarF's hue 0.
inline void toPolarLanes(Lanes& a, Lanes& b) {
  Lanes const c2 = a * a + b * b;
  core::IntLanes const coloured = c2 > 0.0f;
  Lanes angle{};
  for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
    if (coloured[k] != 0) angle[k] = std::atan2(b[k], a[k]);
  }
  // The hue may overwrite `b` now because c2 and the angles are already computed; the chroma below
  // needs only c2.
  b = wrapHueLanes(angle * (180.0f / kPiF));
  a = core::sqrtOfLanes(c2);
}

// fromPolarF of eight colours (chroma in `c`, hue in `h`): a into `c`, b
// into `h`, only the cosine and sine lane by lane.
inline void fromPolarLanes(Lanes& c, Lanes& h) {
  Lanes const angle = h * (kPiF / 180.0f);
  Lanes cosine, sine;
  for (std::size_t k = 0; k < core::kFloatLanes; ++k) {
    cosine[k] = std::cos(angle[k]);
    sine[k] = std::sin(angle[k]);
  }
  // The hue lane has to be written first: `c` still holds the chroma here, and the next line
  // replaces it.
  h = c * sine;
  c = c * cosine;
}

}  // namespace

// Builds everything the conversion methods read. `space` and `settings` are public but the
// matrices are computed only here, so a different space or setting needs a new converter. Spaces 0
// to 3 and indices above 11 keep the identity.
ColorSpaceConverter::ColorSpaceConverter(std::uint32_t space_, ColorSpaceSettings const& settings_)
    : space(space_), settings(settings_) {
  Primaries const& p = gamutPrimaries(settings.workingGamut);
  Matrix3 const n = rgbToXyzMatrix(p);
  Matrix3 const toRec709 =
      settings.workingGamut != 0 ? gamutConversionMatrix(p, kRec709) : kIdentityMatrix3;
  Matrix3 const toD65 = bradfordAdaptation(p.xw, p.yw, kD65X, kD65Y);

  forward = kIdentityMatrix3;
  switch (space) {
    case 4:
    case 5: {
      double const xn = settings.labWhiteD65 != 0 ? 0.95047 : 0.96422;
      double const zn = settings.labWhiteD65 != 0 ? 1.08883 : 0.82521;
      double const sum = xn + 1.0 + zn;
      // Turns the white's XYZ into the xy chromaticity the adaptation takes: for D50 the sum is
      // 2.78943, which gives about 0.3457 and 0.3585.
      Matrix3 const toLabWhite = bradfordAdaptation(p.xw, p.yw, xn / sum, 1.0 / sum);
      // Dividing by the Lab white last puts working white at (1, 1, 1), so it gets L = 116 - 16 =
      // 100 and a = b = 0.
      forward = multiply3x3(diagonal(1.0 / xn, 1.0, 1.0 / zn), multiply3x3(toLabWhite, n));
      break;
    }
    case 6:
    case 7:
      // Each row of kOklabM1 sums to 1 within rounding, so white reaches LMS (1, 1, 1) and ends
      // near L = 1, a = b = 0.
      forward = multiply3x3(kOklabM1, toRec709);
      break;
    case 8:
    case 9:
      // The scale makes linear values absolute: with the default of 203, Y = 1 stands for 203
      // cd/m², or 0.0203 after the division by 10000 ahead of pqEncode.
      forward = multiply3x3(jzForwardMatrix(),
                            scaled(multiply3x3(toD65, n), settings.jzWhiteLuminance));
      break;
    case 10:
    case 11: {
      double degree[3];
      // Has to run before the matrix is built, since it fills `degree`; it also sets the state
      // that both directions dereference for spaces 10 and 11.
      cam16 = makeViewingState(settings, degree);
      forward = multiply3x3(diagonal(degree[0], degree[1], degree[2]),
                            multiply3x3(kCam16M16, scaled(multiply3x3(toD65, n), 100.0)));
      break;
    }
    default:
      break;
  }
  // Inverts the complete forward matrix, so gains, scales and white-point changes are undone along
  // with it and toLinearRgb needs no separate steps for them.
  inverse = invert3x3(forward);
  for (int i = 0; i < 9; ++i) {
    forwardF[i] = static_cast<float>(forward[i]);
    inverseF[i] = static_cast<float>(inverse[i]);
  }
  whiteCoords = {0.0f, 0.0f, 0.0f};
  float const white[3] = {1.0f, 1.0f, 1.0f};
  // Must come last, because it reads the matrices, their float copies and the CAM16 state. An
  // index above 11 writes nothing, so the zeros set above remain.
  fromLinearRgb(white, whiteCoords.data());
}

void ColorSpaceConverter::fromLinearRgb(float const rgb[3], float out[3]) const {
  switch (space) {
    case 0:
      out[0] = rgb[0];
      out[1] = rgb[1];
      out[2] = rgb[2];
      return;
    case 1:
    case 2:
    case 3:
      rgbFamilyForward(space, settings.gammaEncoded, rgb, out);
      return;
    case 4:
    case 5: {
      float xyz[3];
      applyF(forwardF, rgb, xyz);
      float const fx = cieLabF(xyz[0]), fy = cieLabF(xyz[1]), fz = cieLabF(xyz[2]);
      out[0] = 116.0f * fy - 16.0f;
      out[1] = 500.0f * (fx - fy);
      out[2] = 200.0f * (fy - fz);
      if (space == 5) toPolarF(out);
      return;
    }
    case 6:
    case 7: {
      float lms[3];
      applyF(forwardF, rgb, lms);
      // cbrt accepts negative values, so colours outside the Rec.709 gamut keep their sign, where
      // pow with an exponent of 1/3 would give NaN.
      float const l = std::cbrt(lms[0]), m = std::cbrt(lms[1]), s = std::cbrt(lms[2]);
      // These literals are kOklabM2 in float and appear again in fromLinearRgbRow. All three
      // places have to change together, or the row results and the round trip drift apart.
      out[0] = 0.21045426f * l + 0.7936178f * m - 0.004072047f * s;
      out[1] = 1.9779985f * l - 2.4285922f * m + 0.4505937f * s;
      out[2] = 0.025904037f * l + 0.78277177f * m - 0.80867577f * s;
      if (space == 7) toPolarF(out);
      return;
    }
    case 8:
    case 9: {
      double const in[3] = {rgb[0], rgb[1], rgb[2]};
      double lms[3];
      applyD(forward, in, lms);
      double const l = pqEncode(lms[0] / 10000.0);
      double const m = pqEncode(lms[1] / 10000.0);
      double const s = pqEncode(lms[2] / 10000.0);
      double const iz = 0.5 * l + 0.5 * m;
      // Maps iz = 0.5 to 0.22 / 0.72, about 0.3056, before the offset. toLinearRgb reverses it as
      // 0.3056 / (0.44 + 0.56 * 0.3056) = 0.5.
      double const jz = 0.44 * iz / (1.0 - 0.56 * iz) - kJzD0;
      // This row and the next repeat rows two and three of kJzIab, whose inverse toLinearRgb uses,
      // so they must match that matrix.
      double const az = 3.524 * l - 4.066708 * m + 0.542708 * s;
      double const bz = 0.199076 * l + 1.096799 * m - 1.295875 * s;
      out[0] = static_cast<float>(jz);
      if (space == 8) {
        out[1] = static_cast<float>(az);
        out[2] = static_cast<float>(bz);
      } else {
        double const cz = std::hypot(az, bz);
        out[1] = static_cast<float>(cz);
        out[2] = static_cast<float>(cz > 0.0 ? hueOfD(az, bz) : 0.0);
      }
      return;
    }
    case 10:
    case 11: {
      Cam16ViewingState const& v = *cam16;
      double const in[3] = {rgb[0], rgb[1], rgb[2]};
      double adapted[3];
      applyD(forward, in, adapted);
      double const r = cam16PostAdapt(adapted[0], v.fl);
      double const g = cam16PostAdapt(adapted[1], v.fl);
      double const b = cam16PostAdapt(adapted[2], v.fl);
      double const ca = r - 12.0 * g / 11.0 + b / 11.0;
      double const cb = (r + g - 2.0 * b) / 9.0;
      double const h = hueOfD(ca, cb);
      double const et = cam16Eccentricity(h * (kPi / 180.0));
      double const denominator = r + g + 1.05 * b;
      double t = 0.0;
      // For black, r = g = b = 0.1 and the denominator is 0.305. Out-of-gamut colours can push it
      // to zero or below, and t then stays 0 so that the pow with exponent 0.9 gets no negative or
      // infinite input.
      if (denominator > 0.0) {
        t = (50000.0 / 13.0 * v.nc * v.nbb * et * std::sqrt(ca * ca + cb * cb)) / denominator;
      }
      double const achromatic = (2.0 * r + g + 0.05 * b - 0.305) * v.nbb;
      double const ratio = achromatic / v.aw;
      // The power works on the magnitude and the sign is put back afterwards, because a negative
      // ratio with a fractional exponent would be NaN.
      double const jAbs = 100.0 * std::pow(std::fabs(ratio), v.c * v.z);
      double const j = ratio < 0.0 ? -jAbs : jAbs;
      double const chroma = std::pow(t, 0.9) * std::sqrt(std::fabs(j) / 100.0) * v.chromaFactor;
      double const colorfulness = chroma * v.flRoot4;
      // White has J = 100 and so J' = 170 / 1.7 = 100; the scale keeps both ends of the 0 to 100
      // range.
      double const jp = 1.7 * j / (1.0 + 0.007 * j);
      double const mp = std::log(1.0 + 0.0228 * colorfulness) / 0.0228;
      out[0] = static_cast<float>(jp);
      if (space == 10) {
        double const hr = h * (kPi / 180.0);
        out[1] = static_cast<float>(mp * std::cos(hr));
        out[2] = static_cast<float>(mp * std::sin(hr));
      } else {
        out[1] = static_cast<float>(mp);
        out[2] = static_cast<float>(h);
      }
      return;
    }
    default:
      return;
  }
}

void ColorSpaceConverter::fromLinearRgbRow(float const* rgb, float* out, std::size_t count) const {
  std::size_t i = 0;
  // The lane version covers only linear HSV, because gamma-encoded values need the transfer curve
  // first. For spaces with no lane version `i` stays 0 and the final loop converts the whole row.
  if (space == 1 && !settings.gammaEncoded) i = convertGroups<hsvForwardLanes>(rgb, out, count);
  if (space >= 4 && space <= 7) {
    std::array<float, 9> const& m = forwardF;
    for (; i + core::kFloatLanes <= count; i += core::kFloatLanes) {
      Lanes r, g, b;
      loadTriples(rgb + i * 3, r, g, b);
      // applyF's products and sums in its order.
      Lanes const x = m[0] * r + m[1] * g + m[2] * b;
      Lanes const y = m[3] * r + m[4] * g + m[5] * b;
      Lanes const z = m[6] * r + m[7] * g + m[8] * b;
      Lanes c0, c1, c2;
      if (space <= 5) {
        Lanes const fx = cieLabFLanes(x), fy = cieLabFLanes(y), fz = cieLabFLanes(z);
        c0 = 116.0f * fy - 16.0f;
        c1 = 500.0f * (fx - fy);
        c2 = 200.0f * (fy - fz);
      } else {
        // LMS can be negative for colours outside Rec.709, so this needs cbrtLanes with its scalar
        // fallback; cieLabFLanes can use the bare cube root because its comparison discards those
        // lanes.
        Lanes const l = cbrtLanes(x), mm = cbrtLanes(y), s = cbrtLanes(z);
        c0 = 0.21045426f * l + 0.7936178f * mm - 0.004072047f * s;
        c1 = 1.9779985f * l - 2.4285922f * mm + 0.4505937f * s;
        c2 = 0.025904037f * l + 0.78277177f * mm - 0.80867577f * s;
      }
      if (space == 5 || space == 7) toPolarLanes(c1, c2);
      storeTriples(out + i * 3, c0, c1, c2);
    }
  }
  // Finishes the last 0 to 7 colours after the groups. Their results must equal the lane results
  // exactly, or a colour's value would depend on its position in the row.
  for (; i < count; ++i) fromLinearRgb(rgb + i * 3, out + i * 3);
}

void ColorSpaceConverter::toLinearRgbRow(float const* in, float* rgb, std::size_t count) const {
  std::size_t i = 0;
  if (space == 1 && !settings.gammaEncoded) i = convertGroups<hsvInverseLanes>(in, rgb, count);
  if (space >= 4 && space <= 7) {
    std::array<float, 9> const& m = inverseF;
    // Fetched once outside the loop to avoid repeating the static's initialisation check per
    // group. Only the OKLab branch reads it.
    Matrix3 const& toLmsRoot = oklabM2Inverse();
    for (; i + core::kFloatLanes <= count; i += core::kFloatLanes) {
      Lanes c0, c1, c2;
      loadTriples(in + i * 3, c0, c1, c2);
      if (space == 5 || space == 7) fromPolarLanes(c1, c2);
      Lanes x, y, z;
      if (space <= 5) {
        Lanes const fy = (c0 + 16.0f) / 116.0f;
        Lanes const fx = fy + c1 / 500.0f;
        Lanes const fz = fy - c2 / 200.0f;
        x = cieLabFInverseLanes(fx);
        y = cieLabFInverseLanes(fy);
        z = cieLabFInverseLanes(fz);
      } else {
        // applyD's products and sums in its order, in double.
        core::DoubleLanes const l = __builtin_convertvector(c0, core::DoubleLanes);
        core::DoubleLanes const a = __builtin_convertvector(c1, core::DoubleLanes);
        core::DoubleLanes const b = __builtin_convertvector(c2, core::DoubleLanes);
        core::DoubleLanes const r0 = toLmsRoot[0] * l + toLmsRoot[1] * a + toLmsRoot[2] * b;
        core::DoubleLanes const r1 = toLmsRoot[3] * l + toLmsRoot[4] * a + toLmsRoot[5] * b;
        core::DoubleLanes const r2 = toLmsRoot[6] * l + toLmsRoot[7] * a + toLmsRoot[8] * b;
        // Narrowed to float before cubing, just as toLinearRgb does; cubing in double would change
        // the last bits and break the match with the scalar path.
        Lanes const f0 = __builtin_convertvector(r0, Lanes);
        Lanes const f1 = __builtin_convertvector(r1, Lanes);
        Lanes const f2 = __builtin_convertvector(r2, Lanes);
        x = f0 * f0 * f0;
        y = f1 * f1 * f1;
        z = f2 * f2 * f2;
      }
      // applyF's products and sums in its order.
      Lanes const r = m[0] * x + m[1] * y + m[2] * z;
      Lanes const g = m[3] * x + m[4] * y + m[5] * z;
      Lanes const b = m[6] * x + m[7] * y + m[8] * z;
      storeTriples(rgb + i * 3, r, g, b);
    }
  }
  for (; i < count; ++i) toLinearRgb(in + i * 3, rgb + i * 3);
}

void ColorSpaceConverter::toLinearRgb(float const in[3], float rgb[3]) const {
  switch (space) {
    case 0:
      rgb[0] = in[0];
      rgb[1] = in[1];
      rgb[2] = in[2];
      return;
    case 1:
    case 2:
    case 3:
      if (space == 3) {
        hspInverse(in, rgb);
      } else {
        hsvHslInverse(space, in, rgb);
      }
      if (settings.gammaEncoded) {
        // The inverse produced encoded values, so they are decoded last, the reverse of the
        // forward order, where encoding comes first.
        for (int i = 0; i < 3; ++i) rgb[i] = decodeSrgbMirrored(rgb[i]);
      }
      return;
    case 4:
    case 5: {
      float lab[3] = {in[0], in[1], in[2]};
      if (space == 5) fromPolarF(lab);
      float const fy = (lab[0] + 16.0f) / 116.0f;
      float const fx = fy + lab[1] / 500.0f;
      float const fz = fy - lab[2] / 200.0f;
      float const xyz[3] = {cieLabFInverse(fx), cieLabFInverse(fy), cieLabFInverse(fz)};
      applyF(inverseF, xyz, rgb);
      return;
    }
    case 6:
    case 7: {
      float lab[3] = {in[0], in[1], in[2]};
      if (space == 7) fromPolarF(lab);
      double const labD[3] = {lab[0], lab[1], lab[2]};
      double lmsRoot[3];
      applyD(oklabM2Inverse(), labD, lmsRoot);
      float lms[3];
      for (int i = 0; i < 3; ++i) {
        float const c = static_cast<float>(lmsRoot[i]);
        lms[i] = c * c * c;
      }
      applyF(inverseF, lms, rgb);
      return;
    }
    case 8:
    case 9: {
      double jz = in[0], az = in[1], bz = in[2];
      if (space == 9) {
        double const cz = in[1];
        // Hue goes straight to radians without wrapping, so values outside 0 to 360 work as well.
        double const hz = in[2] * (kPi / 180.0);
        az = cz * std::cos(hz);
        bz = cz * std::sin(hz);
      }
      double const shifted = jz + kJzD0;
      // The first entry undoes the Jz curve to recover iz; the matrix then returns all three
      // channels to the PQ-coded LMS that pqDecode expects.
      double const iab[3] = {shifted / (0.44 + 0.56 * shifted), az, bz};
      double lmsPq[3];
      applyD(jzIabInverse(), iab, lmsPq);
      double const lms[3] = {pqDecode(lmsPq[0]), pqDecode(lmsPq[1]), pqDecode(lmsPq[2])};
      double out[3];
      applyD(inverse, lms, out);
      for (int i = 0; i < 3; ++i) rgb[i] = static_cast<float>(out[i]);
      return;
    }
    case 10:
    case 11: {
      Cam16ViewingState const& v = *cam16;
      double const jp = in[0];
      double ap = in[1], bp = in[2];
      if (space == 11) {
        double const hr = in[2] * (kPi / 180.0);
        ap = in[1] * std::cos(hr);
        bp = in[1] * std::sin(hr);
      }
      double const mp = std::hypot(ap, bp);
      // Stays in radians and may be negative, which is fine because only sine and cosine consume
      // it. The polar form also passes through a' and b', so both spaces share the code from here
      // on.
      double const h = mp == 0.0 ? 0.0 : std::atan2(bp, ap);
      double const j = jp / (1.7 - 0.007 * jp);
      double const colorfulness = (std::exp(0.0228 * mp) - 1.0) / 0.0228;
      double const chroma = colorfulness / v.flRoot4;
      double const divisor = std::sqrt(std::fabs(j) / 100.0) * v.chromaFactor;
      double t = 0.0;
      // A lightness of 0 makes the divisor 0. Leaving t at 0 then treats the colour as achromatic
      // instead of dividing by zero.
      if (chroma > 0.0 && divisor > 0.0) t = std::pow(chroma / divisor, 1.0 / 0.9);
      double const aAbs = v.aw * std::pow(std::fabs(j) / 100.0, 1.0 / (v.c * v.z));
      double const achromatic = j < 0.0 ? -aAbs : aAbs;
      // Recovers 2r + g + 0.05b with the 0.1 offsets still included, which is the form the linear
      // solve below needs.
      double const p2 = achromatic / v.nbb + 0.305;
      double ca = 0.0, cb = 0.0;
      if (t > 0.0) {
        double const p1 = 50000.0 / 13.0 * v.nc * v.nbb * cam16Eccentricity(h) / t;
        double const sinH = std::sin(h), cosH = std::cos(h);
        // Divides by whichever of sine and cosine is larger in magnitude, which is at least about
        // 0.707, so the solve stays stable at hues where the other one is 0.
        if (std::fabs(sinH) >= std::fabs(cosH)) {
          cb = p2 * 3.05 * 460.0 / 1403.0 /
               (p1 / sinH + 3.05 * 220.0 / 1403.0 * cosH / sinH - 27.0 / 1403.0 +
                1.05 * 6300.0 / 1403.0);
          ca = cb * cosH / sinH;
        } else {
          ca = p2 * 3.05 * 460.0 / 1403.0 /
               (p1 / cosH + 3.05 * 220.0 / 1403.0 -
                (27.0 / 1403.0 - 1.05 * 6300.0 / 1403.0) * sinH / cosH);
          cb = ca * sinH / cosH;
        }
      }
      // With ca = cb = 0 the three channels are equal. Black has p2 = 0.305, so each is 460 *
      // 0.305 / 1403 = 0.1, which cam16PostAdaptInverse maps back to about 0.
      double const r = (460.0 * p2 + 451.0 * ca + 288.0 * cb) / 1403.0;
      double const g = (460.0 * p2 - 891.0 * ca - 261.0 * cb) / 1403.0;
      double const b = (460.0 * p2 - 220.0 * ca - 6300.0 * cb) / 1403.0;
      double const adapted[3] = {cam16PostAdaptInverse(r, v.fl), cam16PostAdaptInverse(g, v.fl),
                                 cam16PostAdaptInverse(b, v.fl)};
      double out[3];
      applyD(inverse, adapted, out);
      for (int i = 0; i < 3; ++i) rgb[i] = static_cast<float>(out[i]);
      return;
    }
    default:
      return;
  }
}

// Independent of any converter or working gamut. Nothing is clamped, so colours outside sRGB
// return channels below 0 or above 1.
std::array<double, 3> oklabToLinearSrgb(double L, double a, double b) {
  double const lab[3] = {L, a, b};
  double lms[3];
  applyD(oklabM2Inverse(), lab, lms);
  for (double& c : lms) c = c * c * c;
  double out[3];
  applyD(oklabM1Inverse(), lms, out);
  return {out[0], out[1], out[2]};
}

std::array<double, 3> linearSrgbToOklab(double r, double g, double b) {
  double const rgb[3] = {r, g, b};
  double lms[3];
  applyD(kOklabM1, rgb, lms);
  // Undone by the cubing in oklabToLinearSrgb; both keep the sign, so negative LMS values survive
  // a round trip.
  for (double& c : lms) c = std::cbrt(c);
  double out[3];
  applyD(kOklabM2, lms, out);
  return {out[0], out[1], out[2]};
}

Matrix3 const& oklabLmsMatrix() { return kOklabM1; }
Matrix3 const& oklabLabMatrix() { return kOklabM2; }

// Converts eight colours held as one register group per channel. A lane of `exact` is set only
// where the cube-root check accepted all three LMS values. `lab` is written for rejected lanes too
// and nothing here recomputes them, so `exact` is the caller's only sign of which results to
// replace.
void linearSrgbToOklabLanes(core::DoubleLanes const rgb[3], core::DoubleLanes lab[3], core::WideIntLanes& exact) {
#if defined(__AVX2__)
  // Four colours at a time in registers. applyD's products and sums in its
  // order, in double.
  const auto apply = [](Matrix3 const& m, __m256d const v[3], __m256d out[3]) {
    for (std::size_t i = 0; i < 3; ++i) {
      out[i] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m[i * 3]), v[0]),
                                           _mm256_mul_pd(_mm256_set1_pd(m[i * 3 + 1]), v[1])),
                             _mm256_mul_pd(_mm256_set1_pd(m[i * 3 + 2]), v[2]));
    }
  };
  for (std::size_t half = 0; half < 2; ++half) {
    __m256d in[3];
    // Each group of eight doubles is 64 bytes, handled as two halves of 32. memcpy makes the
    // reinterpretation legal and asks nothing of the alignment.
    for (std::size_t i = 0; i < 3; ++i) std::memcpy(&in[i], reinterpret_cast<char const*>(&rgb[i]) + half * 32, 32);
    __m256d lms[3];
    apply(kOklabM1, in, lms);
    // Starts with all bits set, the neutral value for the ANDs that follow.
    __m256i taken = _mm256_set1_epi64x(-1);
    for (__m256d& c : lms) {
      // The check has to see the value before the next line replaces it with its root.
      taken = _mm256_and_si256(taken, core::cubeRootTakenOfFour(c));
      c = core::cubeRootOfFourDoubles(c);
    }
    __m256d out[3];
    apply(kOklabM2, lms, out);
    for (std::size_t i = 0; i < 3; ++i) std::memcpy(reinterpret_cast<char*>(&lab[i]) + half * 32, &out[i], 32);
    std::memcpy(reinterpret_cast<char*>(&exact) + half * 32, &taken, 32);
  }
#else
  // applyD's products and sums in its order, in double.
  core::DoubleLanes lms[3];
  for (std::size_t i = 0; i < 3; ++i) {
    lms[i] = kOklabM1[i * 3] * rgb[0] + kOklabM1[i * 3 + 1] * rgb[1] + kOklabM1[i * 3 + 2] * rgb[2];
  }
  core::WideIntLanes taken[3];
  // Runs over all channels before the in-place roots below, since the check needs the original LMS
  // values.
  for (std::size_t i = 0; i < 3; ++i) core::cubeRootLanesTaken(lms[i], taken[i]);
  exact = taken[0] & taken[1] & taken[2];
  for (core::DoubleLanes& c : lms) core::cubeRootOfDoubleLanes(c, c);
  for (std::size_t i = 0; i < 3; ++i) {
    lab[i] = kOklabM2[i * 3] * lms[0] + kOklabM2[i * 3 + 1] * lms[1] + kOklabM2[i * 3 + 2] * lms[2];
  }
#endif
}

// The returned view points at the table's string literals, so it stays valid for the whole run.
// The comparison is exact, including case and any suffix: "HSP" alone does not match "HSP
// (wahrgenommene Helligkeit)".
std::string_view colorSpaceEnglishName(std::string_view germanName) {
  for (ColorSpaceInfo const& row : kColorSpaces) {
    if (row.nameDe == germanName) return row.nameEn;
  }
  return {};
}

}  // namespace velto::nodes::detail

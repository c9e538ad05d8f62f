#pragma once

// Per-pixel math of the CMYK and HSV split and merge nodes, apart from their
// tile loops so that tests can call it on single colours. Lab uses
// linearRgbToNormalizedLab / normalizedLabToLinearRgb (core/lab_planes.h).
// Clamps are written as comparisons: NaN passes them unchanged and never
// reaches an integer conversion.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/color/hsv_hue.h"
#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"

namespace velto::nodes::detail {

inline float clampUnit(float v) { return v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v); }

// ---- CMYK -------------------------------------------------------------------

// The four inks of an encoded colour, clamped, still encoded.
inline std::array<float, 4> encodedInks(float re, float ge, float be) {
  const float k = 1.0f - std::max(re, std::max(ge, be));
  float c = 0.0f;
  float m = 0.0f;
  float y = 0.0f;
  if (!(k >= 1.0f)) {
    const float white = 1.0f - k;
    c = (1.0f - re - k) / white;
    m = (1.0f - ge - k) / white;
    y = (1.0f - be - k) / white;
  }
  return {clampUnit(c), clampUnit(m), clampUnit(y), clampUnit(k)};
}

// Naive device CMYK with full black generation, computed on the sRGB-encoded
// colour; each ink fraction is stored decoded, so that the plane viewed
// through the sRGB curve shows the fraction as its grey level.
inline std::array<float, 4> linearRgbToCmyk(float r, float g, float b) {
  const std::array<float, 4> inks = encodedInks(encodeSrgbMirrored(clampUnit(r)), encodeSrgbMirrored(clampUnit(g)),
                                                encodeSrgbMirrored(clampUnit(b)));
  return {decodeSrgbMirrored(inks[0]), decodeSrgbMirrored(inks[1]), decodeSrgbMirrored(inks[2]),
          decodeSrgbMirrored(inks[3])};
}

// linearRgbToCmyk over a row, into the four ink rows c, m, y and k: the
// curve taken a row at a time (encodeSrgbMirroredRow and
// decodeSrgbMirroredRow give the one-sample curves' values bit for bit), the
// inks between them as encodedInks gives them. The ink rows hold the encoded
// colour meanwhile.
inline void linearRgbToCmykRow(const float* r, const float* g, const float* b, std::size_t columns, float* c,
                               float* m, float* y, float* k) {
  for (std::size_t x = 0; x < columns; ++x) {
    c[x] = clampUnit(r[x]);
    m[x] = clampUnit(g[x]);
    y[x] = clampUnit(b[x]);
  }
  encodeSrgbMirroredRow(c, c, columns);
  encodeSrgbMirroredRow(m, m, columns);
  encodeSrgbMirroredRow(y, y, columns);
  for (std::size_t x = 0; x < columns; ++x) {
    const std::array<float, 4> inks = encodedInks(c[x], m[x], y[x]);
    c[x] = inks[0];
    m[x] = inks[1];
    y[x] = inks[2];
    k[x] = inks[3];
  }
  decodeSrgbMirroredRow(c, c, columns);
  decodeSrgbMirroredRow(m, m, columns);
  decodeSrgbMirroredRow(y, y, columns);
  decodeSrgbMirroredRow(k, k, columns);
}

// The inverse: inks (stored decoded, not clamped) to linear RGB in [0, 1].
inline std::array<float, 3> cmykToLinearRgb(float c, float m, float y, float k) {
  const float ce = encodeSrgbMirrored(c);
  const float me = encodeSrgbMirrored(m);
  const float ye = encodeSrgbMirrored(y);
  const float ke = encodeSrgbMirrored(k);
  const float white = 1.0f - ke;
  return {decodeSrgbMirrored(clampUnit(1.0f - ce * white - ke)),
          decodeSrgbMirrored(clampUnit(1.0f - me * white - ke)),
          decodeSrgbMirrored(clampUnit(1.0f - ye * white - ke))};
}

// ---- HSV --------------------------------------------------------------------

// Hue, saturation and value of the linear colour clamped to [0, 1], each in
// [0, 1] (hue = degrees / 360). Ties of the largest channel go to red, then
// green.
inline std::array<float, 3> linearRgbToHsv(float r, float g, float b) {
  r = clampUnit(r);
  g = clampUnit(g);
  b = clampUnit(b);
  const float max = std::max(r, std::max(g, b));
  const float min = std::min(r, std::min(g, b));
  const float d = max - min;
  float h = 0.0f;
  if (d > 0.0f) {
    if (max == r) {
      h = std::fmod((g - b) / d, 6.0f);
    } else if (max == g) {
      h = (b - r) / d + 2.0f;
    } else {
      h = (r - g) / d + 4.0f;
    }
    h = h / 6.0f;
    if (h < 0.0f) h = h + 1.0f;
  }
  const float s = max > 0.0f ? d / max : 0.0f;
  return {h, s, max};
}

// linearRgbToHsv over planar rows, the hue by selects and std::max and
// std::min as their comparisons, so the loop vectorises and every pixel gets
// linearRgbToHsv's values bit for bit. Where red is the largest, (g − b) / d
// lies in [−1, 1], which a remainder by 6 leaves as it is.
inline void linearRgbToHsvRow(const float* __restrict red, const float* __restrict green,
                              const float* __restrict blue, std::size_t count, float* __restrict hue,
                              float* __restrict saturation, float* __restrict value) {
  std::size_t i = 0;
#if defined(__AVX2__)
  // Eight pixels at a time, the hue's branch picked lane by lane
  // (core::hsvSixthsPicked). The minimum and maximum hand on their second
  // operand where a comparison fails, as the conditionals below do (NaN
  // included).
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= count; i += 8) {
    const __m256 r = _mm256_min_ps(one, _mm256_max_ps(zero, _mm256_loadu_ps(red + i)));
    const __m256 g = _mm256_min_ps(one, _mm256_max_ps(zero, _mm256_loadu_ps(green + i)));
    const __m256 b = _mm256_min_ps(one, _mm256_max_ps(zero, _mm256_loadu_ps(blue + i)));
    const __m256 max = _mm256_max_ps(_mm256_max_ps(b, g), r);
    const __m256 min = _mm256_min_ps(_mm256_min_ps(b, g), r);
    const __m256 d = _mm256_sub_ps(max, min);
    __m256 h = _mm256_div_ps(core::hsvSixthsPicked(r, g, b, max, d), _mm256_set1_ps(6.0f));
    h = _mm256_blendv_ps(h, _mm256_add_ps(h, one), _mm256_cmp_ps(h, zero, _CMP_LT_OQ));
    _mm256_storeu_ps(hue + i, _mm256_and_ps(h, _mm256_cmp_ps(d, zero, _CMP_GT_OQ)));
    _mm256_storeu_ps(saturation + i, _mm256_and_ps(_mm256_div_ps(d, max), _mm256_cmp_ps(max, zero, _CMP_GT_OQ)));
    _mm256_storeu_ps(value + i, max);
  }
#endif
  for (; i < count; ++i) {
    const float r = clampUnit(red[i]);
    const float g = clampUnit(green[i]);
    const float b = clampUnit(blue[i]);
    const float maxGb = g < b ? b : g;
    const float max = r < maxGb ? maxGb : r;
    const float minGb = b < g ? b : g;
    const float min = minGb < r ? minGb : r;
    const float d = max - min;
    hue[i] = core::hsvHueSelected(r, g, b, max, d);
    saturation[i] = max > 0.0f ? d / max : 0.0f;
    value[i] = max;
  }
}

// The inverse on clamped inputs; hue 1 is the sector of hue 0. A NaN hue takes
// sector 0 (its NaN fraction then shows in the result) instead of becoming an
// index.
inline std::array<float, 3> hsvToLinearRgb(float h, float s, float v) {
  const float sat = clampUnit(s);
  const float val = clampUnit(v);
  if (sat <= 0.0f) return {val, val, val};
  const float h6 = 6.0f * clampUnit(h);
  const float whole = std::floor(h6);
  const int sector = whole >= 0.0f && whole <= 6.0f ? static_cast<int>(whole) % 6 : 0;
  const float f = h6 - (whole >= 0.0f ? whole : 0.0f);
  const float p = (1.0f - sat) * val;
  const float q = (1.0f - sat * f) * val;
  const float t = (1.0f - sat * (1.0f - f)) * val;
  switch (sector) {
    case 0: return {val, t, p};
    case 1: return {q, val, p};
    case 2: return {p, val, t};
    case 3: return {p, q, val};
    case 4: return {t, p, val};
    default: return {val, p, q};
  }
}

}  // namespace velto::nodes::detail

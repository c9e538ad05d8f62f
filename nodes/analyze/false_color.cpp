// velto.analyze.falsecolor: every pixel replaced by a signal colour for its
// brightness (stops from 18 % grey, IRE, L* bands) or its hue, mixed with the
// pixel by an opacity, with an optional legend in the top-left corner.
#include "nodes/analyze/false_color.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/canvas.h"
#include "core/color/cube_root_lanes.h"
#include "core/color/oklab_lanes.h"
#include "core/color/srgb_row_transfer.h"
#include "core/rgba_lanes.h"
#include "core/text_kit.h"
#include "core/tile_loop.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/analyze/view_colors.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/param_view.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {
constexpr double kFrom = -std::numeric_limits<double>::infinity();
}

const std::array<FalseColorBand, 16> kElZoneBands = {{
    {kFrom, {0.0f, 0.0f, 0.0f, 1.0f}, "< -6 Stops (Rauschgrenze)"},
    {-6, {0.56f, 0.0f, 1.0f, 1.0f}, "-6 bis -5 Stops (Violett)"},
    {-5, {0.29f, 0.0f, 0.51f, 1.0f}, "-5 bis -4 Stops (Indigo)"},
    {-4, {0.0f, 0.0f, 1.0f, 1.0f}, "-4 bis -3 Stops (Blau)"},
    {-3, {0.0f, 1.0f, 1.0f, 1.0f}, "-3 bis -2 Stops (Cyan)"},
    {-2, {0.0f, 0.8f, 0.6f, 1.0f}, "-2 bis -1 Stops (Blaugrün)"},
    {-1, {0.0f, 1.0f, 0.6f, 1.0f}, "-1 bis -0.5 Stops (dunkle Hauttöne)"},
    {-0.5, {0.4f, 1.0f, 0.2f, 1.0f}, "-0.5 bis 0 Stops"},
    {0, {0.0f, 1.0f, 0.0f, 1.0f}, "0 bis +0.5 Stops (18% Grau)"},
    {0.5, {0.6f, 1.0f, 0.0f, 1.0f}, "+0.5 bis +1 Stops (helle Hauttöne)"},
    {1, {1.0f, 0.7f, 0.7f, 1.0f}, "+1 bis +2 Stops (Rosa)"},
    {2, {1.0f, 1.0f, 0.0f, 1.0f}, "+2 bis +3 Stops (Gelb)"},
    {3, {1.0f, 0.5f, 0.0f, 1.0f}, "+3 bis +4 Stops (Orange)"},
    {4, {1.0f, 0.0f, 0.0f, 1.0f}, "+4 bis +5 Stops (Rot)"},
    {5, {0.8f, 0.0f, 0.4f, 1.0f}, "+5 bis +6 Stops (Magenta)"},
    {6, {1.0f, 1.0f, 1.0f, 1.0f}, "> +6 Stops (Clipping)"},
}};

const std::array<FalseColorBand, 10> kIreBands = {{
    {kFrom, {0.58f, 0.0f, 0.83f, 1.0f}, "0 bis 4 IRE (Purple)"},
    {4, {0.0f, 0.0f, 1.0f, 1.0f}, "4 bis 10 IRE (Blue)"},
    {10, {0.0f, 0.6f, 0.6f, 1.0f}, "10 bis 41 IRE (Teal)"},
    {41, {0.0f, 1.0f, 0.0f, 1.0f}, "41 bis 61 IRE (Green, 18% Grau)"},
    {61, {1.0f, 0.75f, 0.8f, 1.0f}, "61 bis 92 IRE (Pink, Hauttöne)"},
    {92, {0.9f, 0.85f, 0.55f, 1.0f}, "92 bis 94 IRE (Straw)"},
    {94, {1.0f, 1.0f, 0.0f, 1.0f}, "94 bis 96 IRE (Yellow)"},
    {96, {1.0f, 0.5f, 0.0f, 1.0f}, "96 bis 99 IRE (Orange)"},
    {99, {1.0f, 0.0f, 0.0f, 1.0f}, "99 bis 100 IRE (Red)"},
    {100, {1.0f, 1.0f, 1.0f, 1.0f}, "> 100 IRE (Clipping/Superwhite)"},
}};

const std::array<FalseColorBand, 7> kArriBands = {{
    {kFrom, {0.7f, 0.0f, 1.0f, 1.0f}, "< -6 Stops (Purple, Rauschgrenze)"},
    {-6, {0.0f, 0.0f, 1.0f, 1.0f}, "-6 bis 0 Stops (Blue, Schattenzeichnung)"},
    {0, {0.0f, 1.0f, 0.0f, 1.0f}, "0 bis +1 Stop (Green, 18% Grau)"},
    {1, {1.0f, 0.7f, 0.7f, 1.0f}, "+1 bis +5 1/3 Stops (Pink)"},
    {16.0 / 3.0, {1.0f, 1.0f, 0.0f, 1.0f}, "+5 1/3 bis +5 2/3 Stops (Yellow, -2/3 EV Clip)"},
    {17.0 / 3.0, {1.0f, 0.0f, 0.0f, 1.0f}, "+5 2/3 bis +6 Stops (Red, -1/3 EV Clip)"},
    {6, {1.0f, 1.0f, 1.0f, 1.0f}, "> +6 Stops (White, Clipping)"},
}};

const std::array<FalseColorBand, 16> kLightnessBands = {{
    {kFrom, {0.0f, 0.0f, 0.0f, 1.0f}, "L* 0 - 6"},
    {6.25, {0.3f, 0.0f, 0.55f, 1.0f}, "L* 6 - 12"},
    {12.5, {0.45f, 0.0f, 0.85f, 1.0f}, "L* 12 - 19"},
    {18.75, {0.15f, 0.15f, 1.0f, 1.0f}, "L* 19 - 25"},
    {25, {0.0f, 0.45f, 1.0f, 1.0f}, "L* 25 - 31"},
    {31.25, {0.0f, 0.8f, 0.9f, 1.0f}, "L* 31 - 37"},
    {37.5, {0.0f, 0.85f, 0.55f, 1.0f}, "L* 37 - 44"},
    {43.75, {0.0f, 0.8f, 0.1f, 1.0f}, "L* 44 - 50"},
    {50, {0.55f, 0.9f, 0.0f, 1.0f}, "L* 50 - 56"},
    {56.25, {0.9f, 0.9f, 0.0f, 1.0f}, "L* 56 - 62"},
    {62.5, {1.0f, 0.7f, 0.0f, 1.0f}, "L* 62 - 69"},
    {68.75, {1.0f, 0.45f, 0.0f, 1.0f}, "L* 69 - 75"},
    {75, {1.0f, 0.1f, 0.1f, 1.0f}, "L* 75 - 81"},
    {81.25, {0.85f, 0.0f, 0.5f, 1.0f}, "L* 81 - 87"},
    {87.5, {1.0f, 0.65f, 0.85f, 1.0f}, "L* 87 - 94"},
    {93.75, {1.0f, 1.0f, 1.0f, 1.0f}, "L* 94 - 100+"},
}};

const std::array<const char*, 12> kHueBandLabels = {
    "0 - 30 deg",    "30 - 60 deg",   "60 - 90 deg",   "90 - 120 deg",  "120 - 150 deg", "150 - 180 deg",
    "180 - 210 deg", "210 - 240 deg", "240 - 270 deg", "270 - 300 deg", "300 - 330 deg", "330 - 360 deg"};

std::size_t falseColorRow(std::span<const FalseColorBand> bands, double value) {
  std::size_t row = 0;
  for (std::size_t i = 1; i < bands.size(); ++i) {
    if (bands[i].lowerBound <= value) row = i;
  }
  return row;
}

double falseColorStops(float y, float calibration) {
  const double floored = std::max(static_cast<double>(y), 1e-6);
  return std::log2(floored / (static_cast<double>(0.18f) * static_cast<double>(calibration)));
}

namespace {

using Rgb = std::array<float, 3>;

inline float luminance(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

inline Rgb bandColour(std::span<const FalseColorBand> bands, double value) {
  const float* c = bands[falseColorRow(bands, value)].color;
  return {c[0], c[1], c[2]};
}

// A scale whose rows follow a value that never falls as the pixel's luma y
// grows: the stops of y (then from[i] is the smallest y whose stops reach
// bound i) or the IRE of the encoded luma (100 y against the bounds, whole
// numbers and exact as floats). Row = number of bounds i >= 1 with value >=
// from[i]: comparisons instead of a logarithm per pixel.
struct ScaleRows {
  std::size_t count = 0;
  std::array<float, 16> from{};  // from[0] unused
  std::array<Rgb, 16> colour{};
  bool ire = false;  // the value is 100 y of the sRGB-encoded components

  std::size_t row(float v) const {
    std::size_t r = 0;
    for (std::size_t i = 1; i < count; ++i) r += static_cast<std::size_t>(v >= from[i]);
    return r;
  }
};

// Float order as unsigned order (NaN excluded by the caller).
inline std::uint32_t orderKey(float v) {
  const auto u = std::bit_cast<std::uint32_t>(v);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
inline float fromOrderKey(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7fffffffu) : ~k);
}

// The smallest float y (from -inf up; +inf always qualifies) with
// reaches(y), for a test that once true stays true as y grows.
template <class Test>
float smallestReaching(Test const& reaches) {
  std::uint32_t lo = orderKey(-std::numeric_limits<float>::infinity());
  std::uint32_t hi = orderKey(std::numeric_limits<float>::infinity());
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (reaches(fromOrderKey(mid))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return fromOrderKey(lo);
}

// The stop scales by luminance: from[i] is the smallest luminance whose stops
// reach bound i. Stops never fall as y grows over the floats (the floor is
// constant; neighbouring floats differ by far more than log2's error of under
// one unit in the last place), so this gives falseColorRow's row exactly.
template <std::size_t N>
ScaleRows stopRows(std::array<FalseColorBand, N> const& bands, float calibration) {
  static_assert(N <= 16);
  ScaleRows rows;
  rows.count = N;
  for (std::size_t i = 0; i < N; ++i) rows.colour[i] = {bands[i].color[0], bands[i].color[1], bands[i].color[2]};
  for (std::size_t i = 1; i < N; ++i) {
    const double bound = bands[i].lowerBound;
    rows.from[i] = smallestReaching([&](float y) { return falseColorStops(y, calibration) >= bound; });
  }
  return rows;
}

ScaleRows ireRows() {
  ScaleRows rows;
  rows.count = kIreBands.size();
  rows.ire = true;
  for (std::size_t i = 0; i < kIreBands.size(); ++i) {
    rows.colour[i] = {kIreBands[i].color[0], kIreBands[i].color[1], kIreBands[i].color[2]};
    rows.from[i] = static_cast<float>(kIreBands[i].lowerBound);
  }
  return rows;
}

// The scale rows of `columns` pixels of N interleaved channels (a channel the
// pixel lacks repeats the first).
template <int N>
void scaleRowIndices(ScaleRows const& rows, float const* pixels, int columns, std::int32_t* out) {
  int x = 0;
#if defined(__AVX2__)
  if constexpr (N == 4) {
    const __m256 kr = _mm256_set1_ps(0.2126f), kg = _mm256_set1_ps(0.7152f), kb = _mm256_set1_ps(0.0722f);
    const __m256 hundred = _mm256_set1_ps(100.0f);
    // Lanes come out as pixels 0 2 4 6 1 3 5 7; this puts them back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; x + 8 <= columns; x += 8) {
      float const* p = pixels + static_cast<std::size_t>(x) * 4;
      const __m256 a0 = _mm256_loadu_ps(p), a1 = _mm256_loadu_ps(p + 8);
      const __m256 a2 = _mm256_loadu_ps(p + 16), a3 = _mm256_loadu_ps(p + 24);
      const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
      const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
      const __m256 r = _mm256_shuffle_ps(t0, t2, 0x44);
      const __m256 g = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 b = _mm256_shuffle_ps(t1, t3, 0x44);
      // (0.2126 r + 0.7152 g) + 0.0722 b, rounded step by step as the scalar luminance.
      __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(kr, r), _mm256_mul_ps(kg, g)), _mm256_mul_ps(kb, b));
      if (rows.ire) v = _mm256_mul_ps(hundred, v);
      __m256i count = _mm256_setzero_si256();
      for (std::size_t i = 1; i < rows.count; ++i) {
        const __m256 reached = _mm256_cmp_ps(v, _mm256_set1_ps(rows.from[i]), _CMP_GE_OQ);
        count = _mm256_sub_epi32(count, _mm256_castps_si256(reached));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permutevar8x32_epi32(count, order));
    }
  }
#endif
  constexpr int kColour = N < 3 ? N : 3;
  for (; x < columns; ++x) {
    float const* p = pixels + static_cast<std::size_t>(x) * N;
    const float r = p[0];
    float g = r, b = r;
    if constexpr (kColour > 1) g = p[1];
    if constexpr (kColour == 3) b = p[2];
    float v = luminance(r, g, b);
    if (rows.ire) v = 100.0f * v;
    out[x] = static_cast<std::int32_t>(rows.row(v));
  }
}

#if defined(__AVX2__)
// The row colours' shares by channel, as two registers of eight rows each,
// and the pixel's share kept.
struct ScaleMixLanes {
  __m256 low[3], high[3];
  __m256 keep;

  ScaleMixLanes(std::array<Rgb, 16> const& shares, float kept) : keep(_mm256_set1_ps(kept)) {
    for (std::size_t c = 0; c < 3; ++c) {
      alignas(32) float column[16];
      for (std::size_t i = 0; i < 16; ++i) column[i] = shares[i][c];
      low[c] = _mm256_load_ps(column);
      high[c] = _mm256_load_ps(column + 8);
    }
  }
};

// share + keep * pixel on the colours of RGBA pixels eight at a time, alpha
// kept, as the one-pixel loop computes it; returns the pixels done.
inline int mixScaleEight(ScaleMixLanes const& mix, float const* from, std::int32_t const* index, int columns,
                         float* to) {
  // The transposed lanes hold pixels 0 2 4 6 1 3 5 7.
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  int x = 0;
  for (; x + 8 <= columns; x += 8) {
    float const* p = from + static_cast<std::size_t>(x) * 4;
    __m256 r = _mm256_loadu_ps(p), g = _mm256_loadu_ps(p + 8), b = _mm256_loadu_ps(p + 16), a = _mm256_loadu_ps(p + 24);
    core::transposeRgbaEight(r, g, b, a);
    const __m256i row =
        _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(index + x)), order);
    // Rows 8 to 15 have bit 3 set: moved to the sign bit, it picks the high register.
    const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(row, 28));
    __m256* const channel[3] = {&r, &g, &b};
    for (std::size_t c = 0; c < 3; ++c) {
      const __m256 share = _mm256_blendv_ps(_mm256_permutevar8x32_ps(mix.low[c], row),
                                            _mm256_permutevar8x32_ps(mix.high[c], row), upper);
      *channel[c] = _mm256_add_ps(share, _mm256_mul_ps(mix.keep, *channel[c]));
    }
    core::transposeRgbaEight(r, g, b, a);
    float* q = to + static_cast<std::size_t>(x) * 4;
    _mm256_storeu_ps(q, r);
    _mm256_storeu_ps(q + 8, g);
    _mm256_storeu_ps(q + 16, b);
    _mm256_storeu_ps(q + 24, a);
  }
  return x;
}
#endif

// The stop and IRE modes: rows of a tile row found first (IRE on the tile row
// encoded by the row encoder), then each pixel mixed with its row's colour.
void mapScaleTiles(runtime::EvalContext& ctx, core::ImageBuffer const& in, core::ImageBuffer& out, float opacity,
                   ScaleRows const& rows) {
  // The colour's share, as each pixel would compute it.
  std::array<Rgb, 16> shares{};
  for (std::size_t i = 0; i < rows.count; ++i) {
    for (int c = 0; c < 3; ++c) shares[i][static_cast<std::size_t>(c)] = rows.colour[i][static_cast<std::size_t>(c)] * opacity;
  }
  const float keep = 1.0f - opacity;
#if defined(__AVX2__)
  const ScaleMixLanes mix(shares, keep);
#endif
  withChannelCount(in.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      constexpr int kColour = N < 3 ? N : 3;
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        float const* src = in.tiles[tile.index]->data;
        float encoded[core::kTileSize * N];
        std::int32_t index[core::kTileSize];
        for (int y = 0; y < tile.rows; ++y) {
          float const* from = src + tileOffset(0, y, N);
          if (rows.ire && N == 4) {
            // Alpha is not encoded (nor read).
            encodeSrgbMirroredColourRow(from, encoded, static_cast<std::size_t>(tile.columns));
            scaleRowIndices<N>(rows, encoded, tile.columns, index);
          } else if (rows.ire) {
            encodeSrgbMirroredRow(from, encoded, static_cast<std::size_t>(tile.columns) * N);
            scaleRowIndices<N>(rows, encoded, tile.columns, index);
          } else {
            scaleRowIndices<N>(rows, from, tile.columns, index);
          }
          float* __restrict to = tile.out + tileOffset(0, y, N);
          int x = 0;
#if defined(__AVX2__)
          if constexpr (N == 4) x = mixScaleEight(mix, from, index, tile.columns, to);
#endif
          for (; x < tile.columns; ++x) {
            float const* p = from + static_cast<std::size_t>(x) * N;
            float* q = to + static_cast<std::size_t>(x) * N;
            const Rgb& share = shares[static_cast<std::size_t>(index[x])];
            q[0] = share[0] + keep * p[0];
            if constexpr (kColour > 1) q[1] = share[1] + keep * p[1];
            if constexpr (kColour == 3) q[2] = share[2] + keep * p[2];
            if constexpr (N == 4) q[3] = p[3];
          }
        }
      });
    }
  });
}

// The false colour of one pixel in the other modes.
struct Lightness {
  Rgb operator()(float r, float g, float b) const {
    double y = luminance(r, g, b);
    if (y < 0.0) y = 0.0;
    const double lstar = y <= 0.008856451679035631 ? 903.2962962962963 * y : 116.0 * std::cbrt(y) - 16.0;
    return bandColour(kLightnessBands, lstar);
  }
};
struct HueMap {
  Rgb operator()(float r, float g, float b) const {
    const std::array<double, 2> ab = oklabChroma(r, g, b);
    const double chroma = std::hypot(ab[0], ab[1]);
    if (chroma < 0.02) {
      const float y = std::clamp(luminance(r, g, b), 0.0f, 1.0f);
      return {y, y, y};
    }
    double h = std::fmod(std::atan2(ab[1], ab[0]) * (180.0 / 3.14159265358979323846), 360.0);
    if (h < 0.0) h += 360.0;
    return oklchDisplayColor(0.75, 0.15, h, 0.421875f);
  }
};
struct Black {
  Rgb operator()(float, float, float) const { return {0.0f, 0.0f, 0.0f}; }
};

// The colours of `columns` pixels given as planes, into planes, one pixel at a time.
template <class Colour>
struct EachPixel {
  void operator()(float const* r, float const* g, float const* b, int columns, float* f0, float* f1, float* f2) const {
    for (int x = 0; x < columns; ++x) {
      const Rgb c = Colour{}(r[x], g[x], b[x]);
      f0[x] = c[0];
      f1[x] = c[1];
      f2[x] = c[2];
    }
  }
};

// Which of eight pixels the hue map certainly draws grey, from the OKLab a and
// b estimated in float: all ones in those lanes. The estimate's distance from
// the double computation is bounded lane by lane: a cone response t carries
// at most 2^-21 of the sum of its products' magnitudes s (the matrices
// rounded to float, the products and the two sums: four roundings of 2^-24,
// the double computation's far fewer), so while |t| > 2 * 2^-21 s the true
// response lies within a factor of two of t with its sign, and its cube root
// differs from the float root c by at most 0.53 * 2^-21 s / c^2 (the
// derivative's bound 2^(2/3) / 3 over t / 2 to t, with c^2 within 2^-18 of
// t^(2/3)) plus 2^-19 |c| for cbrtf's own error and the rounding; a and b
// then carry at most the matrix's magnitudes times those errors, plus 2^-21
// of their products' magnitudes for their own roundings. Where even a and b
// moved away from 0 by those bounds stay under the limit by a factor
// (1 - 2^-10) on the squares, far more than float's roundings of the test,
// the double chroma is below 0.02. Zero, subnormal, non-finite and too
// uncertain responses give 0.
class GreyLanes {
 public:
  GreyLanes() {
    Matrix3 const& lms = oklabLmsMatrix();
    Matrix3 const& lab = oklabLabMatrix();
    for (std::size_t i = 0; i < 9; ++i) {
      toLms_[i] = static_cast<float>(lms[i]);
      toLab_[i] = static_cast<float>(lab[i]);
    }
  }

  core::IntLanes operator()(core::FloatLanes r, core::FloatLanes g, core::FloatLanes b) const {
    const auto magnitude = [](core::FloatLanes v) { return v < 0.0f ? -v : v; };
    const core::FloatLanes rgb[3] = {r, g, b};
    const core::FloatLanes size[3] = {magnitude(r), magnitude(g), magnitude(b)};
    core::IntLanes sure = r == r;  // all ones but for NaN
    core::FloatLanes root[3], error[3];
    for (std::size_t i = 0; i < 3; ++i) {
      const core::FloatLanes t = toLms_[i * 3] * rgb[0] + toLms_[i * 3 + 1] * rgb[1] + toLms_[i * 3 + 2] * rgb[2];
      const core::FloatLanes spread = 0x1p-21f * (std::abs(toLms_[i * 3]) * size[0] +
                                                  std::abs(toLms_[i * 3 + 1]) * size[1] +
                                                  std::abs(toLms_[i * 3 + 2]) * size[2]);
      const core::FloatLanes tSize = magnitude(t);
      sure &= (tSize > 2.0f * spread) & (tSize >= 0x1p-126f) & (tSize <= 0x1.fffffep+127f);
      // Lanes outside cubeRootLanes' domain are never selected.
      const core::FloatLanes c = core::cubeRootLanes(sure != 0 ? tSize : 1.0f);
      root[i] = t < 0.0f ? -c : c;
      error[i] = 0.53f * spread / (c * c) + 0x1p-19f * c;
    }
    core::FloatLanes reach = {};
    for (std::size_t row = 1; row < 3; ++row) {
      const float* m = toLab_.data() + row * 3;
      const core::FloatLanes value = m[0] * root[0] + m[1] * root[1] + m[2] * root[2];
      const core::FloatLanes bound =
          std::abs(m[0]) * error[0] + std::abs(m[1]) * error[1] + std::abs(m[2]) * error[2] +
          0x1p-21f * (std::abs(m[0]) * magnitude(root[0]) + std::abs(m[1]) * magnitude(root[1]) +
                      std::abs(m[2]) * magnitude(root[2]));
      const core::FloatLanes far = magnitude(value) + bound;
      reach += far * far;
    }
    return sure & (reach <= 0.02f * 0.02f * (1.0f - 0x1p-10f));
  }

 private:
  std::array<float, 9> toLms_{};
  std::array<float, 9> toLab_{};
};

// The hue map's colours of `columns` pixels given as planes, into planes.
// Eight pixels at a time: where GreyLanes finds them all grey they take their
// clamped luminance at once. Otherwise the OKLab a and b come from the lane
// form; where a^2 + b^2 lies below 0.02^2 by a margin far wider than the
// roundings of the squares, their sum and hypot (under 2^-50 of the value
// together, against 2^-30), hypot(a, b) is below 0.02 and the pixel is grey.
// Every other pixel (chromatic, near the limit, non-finite, a cone response
// beyond the lane form) takes HueMap.
void hueMapRow(float const* r, float const* g, float const* b, int columns, float* f0, float* f1, float* f2) {
  static const GreyLanes kSurelyGrey;
  constexpr double kClearlyGrey = 0.02 * 0.02 * (1.0 - 0x1p-30);
  int x = 0;
  for (; x + static_cast<int>(core::kFloatLanes) <= columns; x += static_cast<int>(core::kFloatLanes)) {
    const core::FloatLanes rl = core::loadLanes(r + x), gl = core::loadLanes(g + x), bl = core::loadLanes(b + x);
    // luminance, clamped as std::clamp(y, 0, 1) does (NaN and -0 kept).
    core::FloatLanes y = 0.2126f * rl + 0.7152f * gl + 0.0722f * bl;
    y = y < 0.0f ? 0.0f : (1.0f < y ? 1.0f : y);
    core::storeLanes(f0 + x, y);
    core::storeLanes(f1 + x, y);
    core::storeLanes(f2 + x, y);
    const core::IntLanes sure = kSurelyGrey(rl, gl, bl);
    std::int32_t allSure = -1;
    for (std::size_t k = 0; k < core::kFloatLanes; ++k) allSure &= sure[k];
    if (allSure != 0) continue;
    const core::DoubleLanes rgb[3] = {__builtin_convertvector(rl, core::DoubleLanes),
                                      __builtin_convertvector(gl, core::DoubleLanes),
                                      __builtin_convertvector(bl, core::DoubleLanes)};
    core::DoubleLanes lab[3];
    core::WideIntLanes exact;
    linearSrgbToOklabLanes(rgb, lab, exact);
    const core::WideIntLanes grey = exact & (lab[1] * lab[1] + lab[2] * lab[2] <= kClearlyGrey);
    std::int64_t allGrey = -1;
    for (std::size_t k = 0; k < core::kFloatLanes; ++k) allGrey &= grey[k];
    if (allGrey != 0) continue;
    for (int k = 0; k < static_cast<int>(core::kFloatLanes); ++k) {
      if (grey[k] != 0) continue;
      const Rgb c = HueMap{}(r[x + k], g[x + k], b[x + k]);
      f0[x + k] = c[0];
      f1[x + k] = c[1];
      f2[x + k] = c[2];
    }
  }
  EachPixel<HueMap>{}(r + x, g + x, b + x, columns - x, f0 + x, f1 + x, f2 + x);
}

// The other modes: a tile row's colours by colourRow (hueMapRow or
// EachPixel), then each pixel mixed with its colour.
template <class ColourRow>
void mapTiles(runtime::EvalContext& ctx, core::ImageBuffer const& in, core::ImageBuffer& out, float opacity,
              ColourRow const& colourRow) {
  withChannelCount(in.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      constexpr int kColour = N < 3 ? N : 3;
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        float const* src = in.tiles[tile.index]->data;
        const auto columns = static_cast<std::size_t>(tile.columns);
        float plane[6][core::kTileSize];
        for (int y = 0; y < tile.rows; ++y) {
          float const* __restrict from = src + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          // Missing colour channels repeat the first: a two-channel pixel reads (c0, c1, c0).
          for (std::size_t x = 0; x < columns; ++x) {
            float const* p = from + x * N;
            plane[0][x] = plane[1][x] = plane[2][x] = p[0];
            if constexpr (kColour > 1) plane[1][x] = p[1];
            if constexpr (kColour == 3) plane[2][x] = p[2];
          }
          colourRow(plane[0], plane[1], plane[2], tile.columns, plane[3], plane[4], plane[5]);
          for (std::size_t x = 0; x < columns; ++x) {
            float const* p = from + x * N;
            float* q = to + x * N;
#pragma GCC unroll 4
            for (std::size_t c = 0; c < static_cast<std::size_t>(kColour); ++c) {
              q[c] = plane[3 + c][x] * opacity + (1.0f - opacity) * p[c];
            }
            if constexpr (N == 4) q[3] = p[3];
          }
        }
      });
    }
  });
}

// The legend in the image's top-left corner.
void drawLegend(core::ImageBuffer& image, long long mode) {
  const int width = image.desc.width, height = image.desc.height, channels = image.desc.channels;
  if (width < 1 || height < 1 || channels < 1) return;
  std::span<const FalseColorBand> bands;
  switch (mode) {
    case 0: bands = kElZoneBands; break;
    case 1: bands = kIreBands; break;
    case 2: bands = kArriBands; break;
    case 3: bands = kLightnessBands; break;
    default: break;
  }
  const std::size_t rows = mode == 4 ? kHueBandLabels.size() : bands.size();
  const double s = std::max(0.022 * height, 12.0);
  const double sw = 1.6 * s, p = 0.35 * s, f = 0.62 * s;
  const int cw = static_cast<int>(std::max(1.0, std::round(std::min<double>(width, sw + 3 * p + 0.62 * f * 34))));
  const int ch = static_cast<int>(std::max(1.0, std::round(std::min<double>(height, 2 * p + rows * s))));
  RgbaCanvas canvas(cw, ch);
  fillRect(canvas, {0.0f, 0.0f, 0.0f, 0.6f}, 0, 0, cw, ch);
  TextStyle style;
  style.size = f;
  style.color = {1.0f, 1.0f, 1.0f, 1.0f};
  style.anchor = "tl";
  for (std::size_t i = 0; i < rows; ++i) {
    if (p + s * static_cast<double>(i + 1) > ch) break;
    Rgb colour;
    const char* label;
    if (mode == 4) {
      colour = oklchDisplayColor(0.75, 0.15, 30.0 * static_cast<double>(i) + 15.0, 0.421875f);
      label = kHueBandLabels[i];
    } else {
      colour = {bands[i].color[0], bands[i].color[1], bands[i].color[2]};
      label = bands[i].label;
    }
    const double top = p + s * static_cast<double>(i);
    fillRect(canvas, {colour[0], colour[1], colour[2], 1.0f}, p, top, sw, 0.8 * s);
    std::string error;  // without a font the legend keeps its swatches
    drawText(canvas, label, style, error, sw + 2 * p, top + 0.1 * s);
  }
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      const RgbaColor top = canvasPixel(canvas, x, y);
      if (!(top[3] > 0.0f)) continue;
      core::Tile* tile = image.mutableTile(x / core::kTileSize, y / core::kTileSize);
      float* q = tile->mutableData() + tileOffset(x % core::kTileSize, y % core::kTileSize, channels);
      const RgbaColor bottom = {q[0], channels >= 2 ? q[1] : 0.0f, channels >= 3 ? q[2] : 0.0f,
                                channels >= 4 ? q[3] : 1.0f};
      const RgbaColor out = blendOver(top, bottom);
      for (int c = 0; c < channels && c < 4; ++c) q[c] = out[static_cast<std::size_t>(c)];
    }
  }
}

class FalseColorNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long mode = std::get<long long>(ctx.param("mode"));
    const auto calibration = static_cast<float>(std::get<double>(ctx.param("middleGrayCalibration")));
    const auto opacity = static_cast<float>(std::get<double>(ctx.param("opacity")));
    const bool legend = std::get<bool>(ctx.param("legend"));
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image) return;
    // Every mode writes every sample inside the image, so the tiles need no zeros first.
    std::optional<core::ImageBuffer> out =
        makeOutputImage(ctx, descriptor(), image->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    switch (mode) {
      case 0: mapScaleTiles(ctx, *image, *out, opacity, stopRows(kElZoneBands, calibration)); break;
      case 1: mapScaleTiles(ctx, *image, *out, opacity, ireRows()); break;
      case 2: mapScaleTiles(ctx, *image, *out, opacity, stopRows(kArriBands, calibration)); break;
      case 3: mapTiles(ctx, *image, *out, opacity, EachPixel<Lightness>{}); break;
      case 4: mapTiles(ctx, *image, *out, opacity, hueMapRow); break;
      default: mapTiles(ctx, *image, *out, opacity, EachPixel<Black>{}); break;
    }
    if (legend && mode >= 0 && mode <= 4) drawLegend(*out, mode);
    setTypedOutput(ctx, descriptor(), 0, std::move(*out));
  }

  // A point operation, unless the legend is on: then the output depends on
  // the image size and on its corner pixels, so a region run or a baked LUT
  // would stamp the legend where it does not belong.
  std::optional<int> margin(const runtime::ParamView& view) const override {
    const runtime::ParamValue* legend = viewParam(view, "legend");
    const bool* on = legend ? std::get_if<bool>(legend) : nullptr;
    if (on != nullptr && *on) return std::nullopt;
    return 0;
  }
};

}  // namespace

bool registerFalseColorNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.analyze.falsecolor", "Falschfarben", "Analyze",
      "Zeigt die Belichtung in Falschfarben: Jeder Pixel wird danach eingefärbt, wie weit er von 18 % Mittelgrau "
      "entfernt liegt. Modi: EL Zone, IRE und ARRI-Näherung, 16 L*-Bänder und eine Farbton-Karte, optional mit "
      "Legende.");
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      analyzeEnum("mode", "Modus",
                  {"EL Zone", "Standard 16-Stufen-IRE", "Arri", "L*-Bänder (16)", "Farbton-Karte"}),
      analyzeFloat("middleGrayCalibration", "Mittelgrau-Kalibrierung", 1.0, 0.25, 4.0),
      analyzeFloat("opacity", "Deckkraft", 1.0, 0.0, 1.0),
      runtime::ParamSpec{
          .key = "legend", .label = "Legende", .kind = runtime::ParamKind::Bool, .defaultValue = false, .uiHint = "checkbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FalseColorNode>(d));
}

}  // namespace velto::nodes::detail

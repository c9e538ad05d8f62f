#include "nodes/vision/registration_warp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/dense_sampler.h"
#include "core/tile_loop.h"

namespace velto::nodes::detail {

vision::Matrix3 invert3x3(const vision::Matrix3& m) noexcept {
  const double a = m[0][0], b = m[0][1], c = m[0][2];
  const double d = m[1][0], e = m[1][1], f = m[1][2];
  const double g = m[2][0], h = m[2][1], i = m[2][2];
  const double co00 = e * i - f * h;
  const double co01 = -(d * i - f * g);
  const double co02 = d * h - e * g;
  const double det = a * co00 + b * co01 + c * co02;
  if (!(std::fabs(det) > 1e-15)) return vision::Matrix3{};
  const double s = 1.0 / det;
  return {{{co00 * s, -(b * i - c * h) * s, (b * f - c * e) * s},
           {co01 * s, (a * i - c * g) * s, -(a * f - c * d) * s},
           {co02 * s, -(a * h - b * g) * s, (a * e - b * d) * s}}};
}

std::string normalisedMatrixText(const vision::Matrix3& m, double width, double height) {
  const double q[3][3] = {{m[0][0], m[0][1] * height / width, m[0][2] / width},
                          {m[1][0] * width / height, m[1][1], m[1][2] / height},
                          {m[2][0] * width, m[2][1] * height, m[2][2]}};
  std::string text;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (c > 0) text.push_back(' ');
      char buffer[64];
      // + 0.0 turns a negative zero (from negated zero entries) into 0.
      const std::to_chars_result out =
          std::to_chars(buffer, buffer + sizeof(buffer), q[r][c] + 0.0, std::chars_format::general, 6);
      text.append(buffer, out.ec == std::errc() ? out.ptr : buffer);
    }
    if (r < 2) text.push_back('\n');
  }
  return text;
}

std::array<float, 4> warpSample(const core::ImageBuffer& source, const vision::Matrix3& inverse, int x, int y,
                                bool repeatEdge) noexcept {
  const double up = inverse[0][0] * x + inverse[0][1] * y + inverse[0][2];
  const double vp = inverse[1][0] * x + inverse[1][1] * y + inverse[1][2];
  const double wp = inverse[2][0] * x + inverse[2][1] * y + inverse[2][2];
  const double g = std::fabs(wp) > 1e-15 ? 1.0 / wp : 0.0;
  const double u = up * g;
  const double v = vp * g;
  if (!std::isfinite(u) || !std::isfinite(v)) return {0.0f, 0.0f, 0.0f, 0.0f};
  // Positions stay in double until they are known to lie inside the image,
  // so a far-off position never reaches an integer conversion.
  const double x0 = std::floor(u);
  const double y0 = std::floor(v);
  const auto fx = static_cast<float>(u - x0);
  const auto fy = static_cast<float>(v - y0);
  const double maxX = source.desc.width - 1;
  const double maxY = source.desc.height - 1;
  const int channels = source.desc.channels;
  float r = 0.0f, gr = 0.0f, b = 0.0f, a = 0.0f;
  const struct {
    double dx, dy;
    float weight;
  } taps[4] = {{0, 0, (1.0f - fx) * (1.0f - fy)}, {1, 0, fx * (1.0f - fy)}, {0, 1, (1.0f - fx) * fy}, {1, 1, fx * fy}};
  for (const auto& t : taps) {
    if (!(t.weight > 0.0f)) continue;
    double tx = x0 + t.dx;
    double ty = y0 + t.dy;
    if (tx < 0.0 || tx > maxX || ty < 0.0 || ty > maxY) {
      if (!repeatEdge) continue;
      tx = std::fmin(std::fmax(tx, 0.0), maxX);
      ty = std::fmin(std::fmax(ty, 0.0), maxY);
    }
    const int px = static_cast<int>(tx);
    const int py = static_cast<int>(ty);
    float cr, cg, cb, ca = 1.0f;
    if (channels >= 3) {
      cr = source.pixel(px, py, 0);
      cg = source.pixel(px, py, 1);
      cb = source.pixel(px, py, 2);
      if (channels == 4) ca = source.pixel(px, py, 3);
    } else {
      cr = cg = cb = source.pixel(px, py, 0);
    }
    r += t.weight * ca * cr;
    gr += t.weight * ca * cg;
    b += t.weight * ca * cb;
    a += t.weight * ca;
  }
  if (a > 1e-8f) return {r / a, gr / a, b / a, a};
  return {0.0f, 0.0f, 0.0f, a};
}

namespace {

#if defined(__AVX2__) && defined(__FMA__)

// One tile row's positions as warpSample works them out, in groups of four
// pixels: the columns and rows of each pixel's taps, clamped into the image
// (read only where the tap counts), where its first tap lies in the tiles
// with the steps to the others (dense_sampler::tileLanes), and the taps'
// weights and whether each tap counts (positive weight, inside the image or
// repeatEdge, a finite position), as an all-ones or all-zero pattern. For
// the short way of four channels (shortTaps), each pixel's first tap as a
// tile and a place in it, and per group which of its pixels may take it.
struct RowTaps {
  static constexpr int kGroups = core::kTileSize / 4;
  std::int32_t cols[kGroups][2][4], rows[kGroups][2][4];
  dense_sampler::TileLanes<2> lanes[kGroups];
  alignas(32) float weight[4][core::kTileSize];
  alignas(32) float counts[4][core::kTileSize];
  alignas(32) std::int32_t tile[core::kTileSize];
  alignas(32) std::int32_t inner[core::kTileSize];
  std::uint8_t plain[kGroups];
};

// The terms of warpSample's sums that one row shares, as lanes: the products
// with y, the factors of x and the constants of the three sums.
struct RowTerms {
  __m256d row[3], across[3], shift[3];

  RowTerms(const vision::Matrix3& m, int y) {
    const double yd = y;
    for (int k = 0; k < 3; ++k) {
      row[k] = _mm256_set1_pd(m[k][1] * yd);
      across[k] = _mm256_set1_pd(m[k][0]);
      shift[k] = _mm256_set1_pd(m[k][2]);
    }
  }

  // The three sums for the four pixels from column x on, each lane with
  // warpSample's products and sums in double, and u, v from them with its
  // reciprocal and its selection.
  [[gnu::always_inline]] void position(__m256d x, __m256d& u, __m256d& v) const {
    __m256d p[3];
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) p[k] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(across[k], x), row[k]), shift[k]);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d g = _mm256_and_pd(_mm256_div_pd(_mm256_set1_pd(1.0), p[2]),
                                    _mm256_cmp_pd(_mm256_and_pd(p[2], magnitude), _mm256_set1_pd(1e-15), _CMP_GT_OQ));
    u = _mm256_mul_pd(p[0], g);
    v = _mm256_mul_pd(p[1], g);
  }
};

// The floor of four positions u, v and the weights of their four taps (left
// top, right top, left bottom, right bottom) from the fractions narrowed to
// float, as warpSample works them out.
[[gnu::always_inline]] inline void floorAndWeights(__m256d u, __m256d v, __m256d& left, __m256d& top,
                                                   __m128* weight) {
  left = _mm256_round_pd(u, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  top = _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m128 fx = _mm256_cvtpd_ps(_mm256_sub_pd(u, left));
  const __m128 fy = _mm256_cvtpd_ps(_mm256_sub_pd(v, top));
  const __m128 gx = _mm_sub_ps(_mm_set1_ps(1.0f), fx);
  const __m128 gy = _mm_sub_ps(_mm_set1_ps(1.0f), fy);
  weight[0] = _mm_mul_ps(gx, gy);
  weight[1] = _mm_mul_ps(fx, gy);
  weight[2] = _mm_mul_ps(gx, fy);
  weight[3] = _mm_mul_ps(fx, fy);
}

// The pixels i to i + 3 of a row starting at column x0: four pixels a
// register, past the row's last pixel up to a multiple of four (those lanes
// are left unread), each lane with warpSample's operations: floor, the
// fractions narrowed to float and the weights from them, and the tests of
// each tap against the image.
template <int N>
[[gnu::always_inline]] inline void groupTaps(const dense_sampler::TileView& view, const RowTerms& terms, int x0, int i,
                                             bool repeatEdge, RowTaps& taps) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d maxX = _mm256_set1_pd(view.width - 1);
  const __m256d maxY = _mm256_set1_pd(view.height - 1);
  const __m256d everywhere = _mm256_castsi256_pd(_mm256_set1_epi64x(repeatEdge ? -1 : 0));
  const __m256d x = _mm256_add_pd(_mm256_set1_pd(x0 + i), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
  __m256d u, v;
  terms.position(x, u, v);
  const __m256d finite = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(u, magnitude), infinity, _CMP_LT_OQ),
                                       _mm256_cmp_pd(_mm256_and_pd(v, magnitude), infinity, _CMP_LT_OQ));
  // Positions that are not finite become 0 here: they count no tap.
  const __m256d fu = _mm256_and_pd(u, finite);
  const __m256d fv = _mm256_and_pd(v, finite);
  __m256d left, top;
  __m128 weight[4];
  floorAndWeights(fu, fv, left, top, weight);
  const __m256d right = _mm256_add_pd(left, one);
  const __m256d bottom = _mm256_add_pd(top, one);
  const auto inside = [&](__m256d t, __m256d max) {
    return _mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_GE_OQ), _mm256_cmp_pd(t, max, _CMP_LE_OQ));
  };
  const __m256d insideX[2] = {inside(left, maxX), inside(right, maxX)};
  const __m256d insideY[2] = {inside(top, maxY), inside(bottom, maxY)};
  const auto clamped = [](__m256d t, __m256d max) {
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(t, _mm256_setzero_pd()), max));
  };
  const int group = i / 4;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(taps.cols[group][0]), clamped(left, maxX));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(taps.cols[group][1]), clamped(right, maxX));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(taps.rows[group][0]), clamped(top, maxY));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(taps.rows[group][1]), clamped(bottom, maxY));
  dense_sampler::tileLanes<N, 2>(view, taps.cols[group], taps.rows[group], taps.lanes[group]);
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const __m256d where =
        _mm256_and_pd(finite, _mm256_or_pd(everywhere, _mm256_and_pd(insideX[k & 1], insideY[k >> 1])));
    // Narrowed to four 32-bit lanes: each 64-bit pattern is all ones or all zeros.
    const __m128 counted = _mm_shuffle_ps(_mm_castpd_ps(_mm256_castpd256_pd128(where)),
                                          _mm_castpd_ps(_mm256_extractf128_pd(where, 1)), _MM_SHUFFLE(2, 0, 2, 0));
    _mm_store_ps(taps.weight[k] + i, weight[k]);
    _mm_store_ps(taps.counts[k] + i, _mm_and_ps(counted, _mm_cmpgt_ps(weight[k], _mm_setzero_ps())));
  }
}

template <int N>
void rowTaps(const dense_sampler::TileView& view, const vision::Matrix3& m, int x0, int y, int columns,
             bool repeatEdge, RowTaps& taps) {
  const RowTerms terms(m, y);
  for (int i = 0; i < columns; i += 4) groupTaps<N>(view, terms, x0, i, repeatEdge, taps);
}

// The weights of a row's pixels, four a register as groupTaps finds them,
// and which pixels are plain: a finite position whose four taps lie inside
// the image and in one tile, so that each tap counts where its weight is
// positive and the taps lie one column and one tile row apart (floor of a
// position that is not finite or outside the image fails the tests as an
// integer: NaN, infinities and magnitudes past 2^31 convert to the lowest
// integer, negative ones compare as the largest unsigned). Where a plain
// pixel's first tap lies as a tile and a place in it. Only for images of two
// columns and two rows at least.
void shortTaps(const dense_sampler::TileView& view, const RowTerms& terms, int x0, int columns, RowTaps& taps) {
  const __m128i lastLeft = _mm_set1_epi32(view.width - 2);
  const __m128i lastTop = _mm_set1_epi32(view.height - 2);
  const __m128i low = _mm_set1_epi32(core::kTileSize - 1);
  const __m128i across = _mm_set1_epi32(static_cast<int>(view.across));
  __m256d x = _mm256_add_pd(_mm256_set1_pd(x0), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
  for (int i = 0; i < columns; i += 4, x = _mm256_add_pd(x, _mm256_set1_pd(4.0))) {
    __m256d u, v;
    terms.position(x, u, v);
    __m256d left, top;
    __m128 weight[4];
    floorAndWeights(u, v, left, top, weight);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) _mm_store_ps(taps.weight[k] + i, weight[k]);
    const __m128i col = _mm256_cvttpd_epi32(left);
    const __m128i row = _mm256_cvttpd_epi32(top);
    // Inside: 0 <= col <= width - 2; in one tile: col is not a tile's last.
    const auto plain = [&](__m128i t, __m128i last) {
      return _mm_andnot_si128(_mm_cmpeq_epi32(_mm_and_si128(t, low), low),
                              _mm_cmpeq_epi32(_mm_min_epu32(t, last), t));
    };
    const __m128i both = _mm_and_si128(plain(col, lastLeft), plain(row, lastTop));
    taps.plain[i / 4] = static_cast<std::uint8_t>(_mm_movemask_ps(_mm_castsi128_ps(both)));
    _mm_store_si128(reinterpret_cast<__m128i*>(taps.tile + i),
                    _mm_add_epi32(_mm_mullo_epi32(_mm_srli_epi32(row, 8), across), _mm_srli_epi32(col, 8)));
    _mm_store_si128(reinterpret_cast<__m128i*>(taps.inner + i),
                    _mm_slli_epi32(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(row, low), 8), _mm_and_si128(col, low)),
                                   2));
  }
}

// Eight plain pixels of four channels from i on: each tap's samples read
// whole and turned into a register per channel (the pixels i to i + 3 in the
// low halves, i + 4 to i + 7 in the high ones), each lane with warpSample's
// sums as sampleRange makes them: weight times alpha (sampleRange's alpha
// term, that times 1, is the same value), that times each colour, a term
// that does not count (weight 0) cleared to +0, the taps added in order from
// +0, the colours divided by the alpha above 1e-8 and else 0. The pixels are
// stored past the caches, as a tile is written whole before it is read.
[[gnu::always_inline]] inline void sampleEight(const dense_sampler::TileView& view, const RowTaps& taps, int i,
                                               float* to) {
  const float* first[8];
  const __m256i tiles = _mm256_load_si256(reinterpret_cast<const __m256i*>(taps.tile + i));
  if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(tiles, _mm256_set1_epi32(taps.tile[i]))) == -1) {
    // Mostly all eight lie in one tile.
    const float* const start = view.tiles[taps.tile[i]];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) first[j] = start + taps.inner[i + j];
  } else {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) first[j] = view.tiles[taps.tile[i + j]] + taps.inner[i + j];
  }
  // One register a pixel: each tap is read at a constant step from it.
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) asm("" : "+r"(first[j]));
  constexpr int kStep[4] = {0, 4, 4 * core::kTileSize, 4 * core::kTileSize + 4};
  const __m256 zero = _mm256_setzero_ps();
  __m256 red = zero, green = zero, blue = zero, alpha = zero;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    __m256 q[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      q[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(first[j] + kStep[k])),
                                  _mm_loadu_ps(first[j + 4] + kStep[k]), 1);
    }
    const __m256 rg01 = _mm256_unpacklo_ps(q[0], q[1]);
    const __m256 ba01 = _mm256_unpackhi_ps(q[0], q[1]);
    const __m256 rg23 = _mm256_unpacklo_ps(q[2], q[3]);
    const __m256 ba23 = _mm256_unpackhi_ps(q[2], q[3]);
    const auto low = [](__m256 a, __m256 b) {
      return _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
    };
    const auto high = [](__m256 a, __m256 b) {
      return _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
    };
    const __m256 weight = _mm256_load_ps(taps.weight[k] + i);
    const __m256 counted = _mm256_cmp_ps(weight, zero, _CMP_GT_OQ);
    const __m256 scaled = _mm256_mul_ps(weight, high(ba01, ba23));
    red = _mm256_add_ps(red, _mm256_and_ps(_mm256_mul_ps(scaled, low(rg01, rg23)), counted));
    green = _mm256_add_ps(green, _mm256_and_ps(_mm256_mul_ps(scaled, high(rg01, rg23)), counted));
    blue = _mm256_add_ps(blue, _mm256_and_ps(_mm256_mul_ps(scaled, low(ba01, ba23)), counted));
    alpha = _mm256_add_ps(alpha, _mm256_and_ps(scaled, counted));
  }
  const __m256 opaque = _mm256_cmp_ps(alpha, _mm256_set1_ps(1e-8f), _CMP_GT_OQ);
  red = _mm256_and_ps(_mm256_div_ps(red, alpha), opaque);
  green = _mm256_and_ps(_mm256_div_ps(green, alpha), opaque);
  blue = _mm256_and_ps(_mm256_div_ps(blue, alpha), opaque);
  // Back to four samples a pixel: pixel i + j in the low half of p[j], i + j + 4 in the high one.
  const __m256 rg01 = _mm256_unpacklo_ps(red, green);
  const __m256 rg23 = _mm256_unpackhi_ps(red, green);
  const __m256 ba01 = _mm256_unpacklo_ps(blue, alpha);
  const __m256 ba23 = _mm256_unpackhi_ps(blue, alpha);
  const __m256 p[4] = {
      _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(rg01), _mm256_castps_pd(ba01))),
      _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(rg01), _mm256_castps_pd(ba01))),
      _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(rg23), _mm256_castps_pd(ba23))),
      _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(rg23), _mm256_castps_pd(ba23))),
  };
  float* out = to + 4 * i;
  _mm256_stream_ps(out, _mm256_permute2f128_ps(p[0], p[1], 0x20));
  _mm256_stream_ps(out + 8, _mm256_permute2f128_ps(p[2], p[3], 0x20));
  _mm256_stream_ps(out + 16, _mm256_permute2f128_ps(p[0], p[1], 0x31));
  _mm256_stream_ps(out + 24, _mm256_permute2f128_ps(p[2], p[3], 0x31));
}

// Where pixel i's four taps lie.
template <int N>
[[gnu::always_inline]] inline void pixelTaps(const dense_sampler::TileView& view, const RowTaps& taps, int i,
                                             const float** p) {
  const int group = i / 4;
  const int lane = i % 4;
  const dense_sampler::TileLanes<2>& lanes = taps.lanes[group];
  if ((lanes.straddling >> lane & 1) == 0) {
    p[0] = view.tiles[lanes.tile[lane]] + lanes.inner[lane];
    p[1] = p[0] + lanes.colSteps[1][lane];
    p[2] = p[0] + lanes.rowSteps[1][lane];
    p[3] = p[1] + lanes.rowSteps[1][lane];
  } else {
    dense_sampler::bilinearTaps<N>(view, p, taps.cols[group][0][lane], taps.cols[group][1][lane],
                                   taps.rows[group][0][lane], taps.rows[group][1][lane]);
  }
}

// A tap's samples as four lanes: red, green, blue, alpha as they stand for
// four channels; else the colour (the grey of the first channel for fewer
// than three) with 1 in the alpha lane.
template <int N>
[[gnu::always_inline]] inline __m128 tapLanes(const float* p) {
  if constexpr (N == 4) {
    return _mm_loadu_ps(p);
  } else if constexpr (N == 3) {
    return _mm_setr_ps(p[0], p[1], p[2], 1.0f);
  } else {
    return _mm_blend_ps(_mm_set1_ps(p[0]), _mm_set1_ps(1.0f), 0b1000);
  }
}

// The pixels of one tile row from their taps, each with warpSample's sums in
// four lanes (red, green, blue, alpha), two pixels a register: a tap adds
// (weight · alpha) · (red, green, blue, 1), which with an alpha of 1 for
// fewer than four channels is the same product, and a tap that does not
// count adds +0, which leaves each sum as it was (sums that start at +0
// never become -0).
template <int N>
void sampleRange(const dense_sampler::TileView& view, const RowTaps& taps, int begin, int end, float* to) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 limit = _mm256_set1_ps(1e-8f);
  // Entries i and i + 1 of a row of floats, each in the four lanes of its pixel.
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const auto pair = [&](const float* v) {
    const __m128 two = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(v)));
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(two), spread);
  };
  int i = begin;
  for (; i + 2 <= end; i += 2) {
    const float* p[4];
    const float* q[4];
    pixelTaps<N>(view, taps, i, p);
    pixelTaps<N>(view, taps, i + 1, q);
    __m256 sum = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m256 samples = _mm256_set_m128(tapLanes<N>(q[k]), tapLanes<N>(p[k]));
      __m256 weight = pair(taps.weight[k] + i);
      __m256 colour = samples;
      if constexpr (N == 4) {
        weight = _mm256_mul_ps(weight, _mm256_permute_ps(samples, _MM_SHUFFLE(3, 3, 3, 3)));
        colour = _mm256_blend_ps(samples, one, 0b10001000);
      }
      sum = _mm256_add_ps(sum, _mm256_and_ps(_mm256_mul_ps(weight, colour), pair(taps.counts[k] + i)));
    }
    const __m256 alpha = _mm256_permute_ps(sum, _MM_SHUFFLE(3, 3, 3, 3));
    const __m256 divided = _mm256_blend_ps(_mm256_div_ps(sum, alpha), sum, 0b10001000);
    const __m256 opaque = _mm256_cmp_ps(alpha, limit, _CMP_GT_OQ);
    _mm256_storeu_ps(to + 4 * i,
                     _mm256_blendv_ps(_mm256_blend_ps(_mm256_setzero_ps(), sum, 0b10001000), divided, opaque));
  }
  if (i < end) {
    const float* p[4];
    pixelTaps<N>(view, taps, i, p);
    __m128 sum = _mm_setzero_ps();
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128 samples = tapLanes<N>(p[k]);
      __m128 weight = _mm_set1_ps(taps.weight[k][i]);
      __m128 colour = samples;
      if constexpr (N == 4) {
        weight = _mm_mul_ps(weight, _mm_shuffle_ps(samples, samples, _MM_SHUFFLE(3, 3, 3, 3)));
        colour = _mm_blend_ps(samples, _mm256_castps256_ps128(one), 0b1000);
      }
      sum = _mm_add_ps(sum, _mm_and_ps(_mm_mul_ps(weight, colour), _mm_set1_ps(taps.counts[k][i])));
    }
    const __m128 alpha = _mm_shuffle_ps(sum, sum, _MM_SHUFFLE(3, 3, 3, 3));
    const __m128 divided = _mm_blend_ps(_mm_div_ps(sum, alpha), sum, 0b1000);
    const __m128 opaque = _mm_cmp_ps(alpha, _mm256_castps256_ps128(limit), _CMP_GT_OQ);
    _mm_storeu_ps(to + 4 * i, _mm_blendv_ps(_mm_blend_ps(_mm_setzero_ps(), sum, 0b1000), divided, opaque));
  }
}

#endif

}  // namespace

core::ImageBuffer warpImage(runtime::EvalContext& ctx, const core::ImageBuffer& source, const vision::Matrix3& inverse,
                            bool repeatEdge) {
  core::ImageDesc desc;
  desc.width = source.desc.width;
  desc.height = source.desc.height;
  desc.channels = 4;
#if defined(__AVX2__) && defined(__FMA__)
  const dense_sampler::TileTable table(source);
  if (dense_sampler::samplable(table.view())) {
    // Every pixel of the image is written below.
    core::ImageBuffer out(desc, ctx.bufferPool(), core::TileFill::ForOverwrite);
    const dense_sampler::TileView view = table.view();
    withChannelCount(source.desc.channels, [&](auto count) {
      constexpr int N = decltype(count)::value;
      if constexpr (N >= 1) {
        forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
          RowTaps taps;
          for (int y = 0; y < tile.rows; ++y) {
            float* to = tile.out + tileOffset(0, y, 4);
            if constexpr (N == 4) {
              if (view.width >= 2 && view.height >= 2) {
                // Runs of eight plain pixels the short way, the rest as below.
                const RowTerms terms(inverse, tile.y0 + y);
                shortTaps(view, terms, tile.x0, tile.columns, taps);
                for (int i = 0; i < tile.columns; i += 8) {
                  if (i + 8 <= tile.columns && (taps.plain[i / 4] & taps.plain[i / 4 + 1]) == 0xf) {
                    sampleEight(view, taps, i, to);
                    continue;
                  }
                  const int end = std::min(i + 8, tile.columns);
                  for (int g = i; g < end; g += 4) groupTaps<N>(view, terms, tile.x0, g, repeatEdge, taps);
                  sampleRange<N>(view, taps, i, end, to);
                }
                continue;
              }
            }
            rowTaps<N>(view, inverse, tile.x0, tile.y0 + y, tile.columns, repeatEdge, taps);
            sampleRange<N>(view, taps, 0, tile.columns, to);
          }
          // The streamed stores are seen by other threads before the tile counts as done.
          _mm_sfence();
        });
      }
    });
    return out;
  }
#endif
  core::ImageBuffer out(desc, ctx.bufferPool());
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      float* to = tile.out + tileOffset(0, y, 4);
      for (int x = 0; x < tile.columns; ++x) {
        const std::array<float, 4> p = warpSample(source, inverse, tile.x0 + x, tile.y0 + y, repeatEdge);
        to[4 * x] = p[0];
        to[4 * x + 1] = p[1];
        to[4 * x + 2] = p[2];
        to[4 * x + 3] = p[3];
      }
    }
  });
  return out;
}

}  // namespace velto::nodes::detail

#include "nodes/vision/registration_warp.h"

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
// repeatEdge, a finite position), as an all-ones or all-zero pattern.
struct RowTaps {
  static constexpr int kGroups = core::kTileSize / 4;
  std::int32_t cols[kGroups][2][4], rows[kGroups][2][4];
  dense_sampler::TileLanes<2> lanes[kGroups];
  alignas(16) float weight[4][core::kTileSize];
  alignas(16) float counts[4][core::kTileSize];
};

// Four pixels a register from the first of the row on, past its last pixel up
// to a multiple of four (those lanes are left unread), each lane with
// warpSample's operations: the same products and sums in double, the
// reciprocal and its selection, floor, the fractions narrowed to float and
// the weights from them, and the tests of each tap against the image.
template <int N>
void rowTaps(const dense_sampler::TileView& view, const vision::Matrix3& m, int x0, int y, int columns,
             bool repeatEdge, RowTaps& taps) {
  const int width = view.width;
  const int height = view.height;
  const double yd = y;
  const __m256d row[3] = {_mm256_set1_pd(m[0][1] * yd), _mm256_set1_pd(m[1][1] * yd), _mm256_set1_pd(m[2][1] * yd)};
  const __m256d across[3] = {_mm256_set1_pd(m[0][0]), _mm256_set1_pd(m[1][0]), _mm256_set1_pd(m[2][0])};
  const __m256d shift[3] = {_mm256_set1_pd(m[0][2]), _mm256_set1_pd(m[1][2]), _mm256_set1_pd(m[2][2])};
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d maxX = _mm256_set1_pd(width - 1);
  const __m256d maxY = _mm256_set1_pd(height - 1);
  const __m256d everywhere = _mm256_castsi256_pd(_mm256_set1_epi64x(repeatEdge ? -1 : 0));
  const __m128 oneF = _mm_set1_ps(1.0f);
  for (int i = 0; i < columns; i += 4) {
    const __m256d x = _mm256_add_pd(_mm256_set1_pd(x0 + i), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
    __m256d p[3];
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) p[k] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(across[k], x), row[k]), shift[k]);
    const __m256d g = _mm256_and_pd(_mm256_div_pd(one, p[2]),
                                    _mm256_cmp_pd(_mm256_and_pd(p[2], magnitude), _mm256_set1_pd(1e-15), _CMP_GT_OQ));
    const __m256d u = _mm256_mul_pd(p[0], g);
    const __m256d v = _mm256_mul_pd(p[1], g);
    const __m256d finite = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(u, magnitude), infinity, _CMP_LT_OQ),
                                         _mm256_cmp_pd(_mm256_and_pd(v, magnitude), infinity, _CMP_LT_OQ));
    // Positions that are not finite become 0 here: they count no tap.
    const __m256d fu = _mm256_and_pd(u, finite);
    const __m256d fv = _mm256_and_pd(v, finite);
    const __m256d left = _mm256_round_pd(fu, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256d top = _mm256_round_pd(fv, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m128 fx = _mm256_cvtpd_ps(_mm256_sub_pd(fu, left));
    const __m128 fy = _mm256_cvtpd_ps(_mm256_sub_pd(fv, top));
    const __m128 gx = _mm_sub_ps(oneF, fx);
    const __m128 gy = _mm_sub_ps(oneF, fy);
    const __m128 weight[4] = {_mm_mul_ps(gx, gy), _mm_mul_ps(fx, gy), _mm_mul_ps(gx, fy), _mm_mul_ps(fx, fy)};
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
      const __m256d where = _mm256_and_pd(
          finite, _mm256_or_pd(everywhere, _mm256_and_pd(insideX[k & 1], insideY[k >> 1])));
      // Narrowed to four 32-bit lanes: each 64-bit pattern is all ones or all zeros.
      const __m128 counted = _mm_shuffle_ps(_mm_castpd_ps(_mm256_castpd256_pd128(where)),
                                            _mm_castpd_ps(_mm256_extractf128_pd(where, 1)), _MM_SHUFFLE(2, 0, 2, 0));
      _mm_store_ps(taps.weight[k] + i, weight[k]);
      _mm_store_ps(taps.counts[k] + i, _mm_and_ps(counted, _mm_cmpgt_ps(weight[k], _mm_setzero_ps())));
    }
  }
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
void sampleRow(const dense_sampler::TileView& view, const RowTaps& taps, int columns, float* to) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 limit = _mm256_set1_ps(1e-8f);
  // Entries i and i + 1 of a row of floats, each in the four lanes of its pixel.
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const auto pair = [&](const float* v) {
    const __m128 two = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(v)));
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(two), spread);
  };
  int i = 0;
  for (; i + 2 <= columns; i += 2) {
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
  if (i < columns) {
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
            rowTaps<N>(view, inverse, tile.x0, tile.y0 + y, tile.columns, repeatEdge, taps);
            sampleRow<N>(view, taps, tile.columns, tile.out + tileOffset(0, y, 4));
          }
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

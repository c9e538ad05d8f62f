// Placed layers painted on one canvas, joined along seams.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "core/fresh_vector.h"
#include "core/tile_loop.h"
#include "nodes/restoration/pyramid.h"
#include "nodes/stack/stitching.h"

namespace velto::nodes {

namespace {

using detail::Rect;

// A rectangle edge from a mapped coordinate, clamped to [0, limit]; the
// value is clamped in double so no out-of-range number reaches the
// conversion.
int clampedEdge(double value, int limit) {
  return static_cast<int>(std::clamp(value, 0.0, static_cast<double>(limit)));
}

// The canvas rectangle a layer can touch, or an empty one.
Rect layerRect(const SourceLayer& layer, int canvasWidth, int canvasHeight) {
  const double w1 = layer.width - 1;
  const double h1 = layer.height - 1;
  const double corners[4][2] = {{0.0, 0.0}, {w1, 0.0}, {w1, h1}, {0.0, h1}};
  double minX = std::numeric_limits<double>::infinity();
  double minY = minX;
  double maxX = -minX;
  double maxY = -minX;
  for (const auto& corner : corners) {
    const detail::MappedPoint p = detail::mapThroughHomography(layer.transform, corner[0], corner[1]);
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
    maxX = std::max(maxX, p.x);
    maxY = std::max(maxY, p.y);
  }
  Rect r;
  r.x0 = clampedEdge(std::floor(minX) - 1.0, canvasWidth);
  r.y0 = clampedEdge(std::floor(minY) - 1.0, canvasHeight);
  r.x1 = clampedEdge(std::ceil(maxX) + 2.0, canvasWidth);
  r.y1 = clampedEdge(std::ceil(maxY) + 2.0, canvasHeight);
  return r;
}

// Per-pixel state of one layer's merge, indexed in rectangle coordinates.
struct MergeArea {
  const Rect& rect;
  const LayerRaster& raster;
  const std::vector<std::uint8_t>& oldCoverage;  // canvas coverage inside the rectangle before the merge
  std::vector<std::uint8_t> takeNew;             // 1 where the new layer owns the pixel
};

std::size_t canvasIndex(const CompositeCanvas& canvas, const Rect& rect, int c, int r) {
  return static_cast<std::size_t>(rect.y0 + r) * static_cast<std::size_t>(canvas.width) +
         static_cast<std::size_t>(rect.x0 + c);
}

// The canvas's weight map is kept only for the feathered blend, the one
// that reads it: empty, it takes no weight.
void paste(CompositeCanvas& canvas, std::vector<float>& weights, std::size_t local, std::size_t at,
           const LayerRaster& raster, std::int32_t label) {
  const auto ch = static_cast<std::size_t>(canvas.channels);
  std::copy_n(raster.pixels.data() + local * ch, ch, canvas.pixels.data() + at * ch);
  canvas.coverage[at] = 1;
  canvas.labels[at] = label;
  if (!weights.empty()) weights[at] = raster.weights[local];
}

// The straight seam: `length` entries at fraction f of the short side.
std::vector<int> straightSeam(int ow, int oh, double f) {
  const int shortSide = std::min(ow, oh);
  const int longSide = std::max(ow, oh);
  const double position = std::round(f * shortSide);
  const int value = static_cast<int>(std::clamp(position, 0.0, static_cast<double>(std::max(shortSide, 1) - 1)));
  return std::vector<int>(static_cast<std::size_t>(longSide), value);
}

// What one row of a layer's rectangle holds: the columns [c0, c1) spanning
// the pixels both the canvas and the layer cover (empty when none), and for
// the pixels only one side covers their number and the sum of their columns.
struct RowOverlap {
  int c0 = 0;
  int c1 = 0;
  std::uint64_t oldColumns = 0;
  std::uint64_t newColumns = 0;
  std::uint64_t oldCount = 0;
  std::uint64_t newCount = 0;
};

// Copies row r of the canvas coverage under the rectangle into oldCoverage
// and surveys the row.
RowOverlap surveyRow(const CompositeCanvas& canvas, const Rect& rect, const LayerRaster& raster, int r,
                     std::vector<std::uint8_t>& oldCoverage) {
  const int rw = rect.width();
  const std::size_t i0 = static_cast<std::size_t>(r) * static_cast<std::size_t>(rw);
  const std::uint8_t* from = canvas.coverage.data() + canvasIndex(canvas, rect, 0, r);
  std::uint8_t* old = oldCoverage.data() + i0;
  const std::uint8_t* layer = raster.coverage.data() + i0;
  std::copy_n(from, rw, old);
  RowOverlap row;
  row.c0 = rw;
  for (int c = 0; c < rw; ++c) {
    const bool o = old[c] != 0;
    const bool n = layer[c] != 0;
    if (o && n) {
      row.c0 = std::min(row.c0, c);
      row.c1 = c + 1;
    } else if (o) {
      row.oldColumns += static_cast<std::uint64_t>(c);
      ++row.oldCount;
    } else if (n) {
      row.newColumns += static_cast<std::uint64_t>(c);
      ++row.newCount;
    }
  }
  return row;
}

// la = weight x lb + (1 - weight) x la for the pixels [begin, end) of one
// level, with the channel count a constant (0 for `channels`).
template <int N>
void blendBands(float* la, const float* lb, const float* gm, std::size_t begin, std::size_t end,
                std::size_t channels) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : channels;
  for (std::size_t p = begin; p < end; ++p) {
    const float weight = gm[p];
    for (std::size_t k = 0; k < ch; ++k) la[p * ch + k] = weight * lb[p * ch + k] + (1.0f - weight) * la[p * ch + k];
  }
}

// Calls pixel(local, at) for each pixel of row r of the rectangle, with its
// index in the rectangle and on the canvas.
template <class Pixel>
void forEachRowPixel(const CompositeCanvas& canvas, const Rect& rect, std::size_t r, const Pixel& pixel) {
  const std::size_t row = r * static_cast<std::size_t>(rect.width());
  for (int c = 0; c < rect.width(); ++c) {
    pixel(row + static_cast<std::size_t>(c), canvasIndex(canvas, rect, c, static_cast<int>(r)));
  }
}

// Row r of the blend's inputs, with the channel count a constant (0 for
// `channels`): where either side covers a pixel, a takes the canvas's samples
// (the layer's where the canvas has none) and b the layer's (the canvas's
// where the layer has none); m is 1 where the layer owns the pixel.
template <int N>
void fillBlendRow(const CompositeCanvas& canvas, const MergeArea& area, std::size_t r, std::size_t channels, float* a,
                  float* b, float* m) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : channels;
  forEachRowPixel(canvas, area.rect, r, [&](std::size_t local, std::size_t at) {
    const bool oldCovers = area.oldCoverage[local] != 0;
    const bool newCovers = area.raster.coverage[local] != 0;
    const float* oldValue = canvas.pixels.data() + at * ch;
    const float* newValue = area.raster.pixels.data() + local * ch;
    if (oldCovers || newCovers) {
      std::copy_n(oldCovers ? oldValue : newValue, ch, a + local * ch);
      std::copy_n(newCovers ? newValue : oldValue, ch, b + local * ch);
    }
    m[local] = area.takeNew[local] != 0 ? 1.0f : 0.0f;
  });
}

// Row r of the blended result written to the canvas where either side
// covers a pixel, with the layer's label and weight where it owns it.
template <int N>
void writeBlendRow(CompositeCanvas& canvas, std::vector<float>& weights, const MergeArea& area, const float* result,
                   std::size_t r, std::size_t channels, std::int32_t label) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : channels;
  forEachRowPixel(canvas, area.rect, r, [&](std::size_t local, std::size_t at) {
    if (area.oldCoverage[local] == 0 && area.raster.coverage[local] == 0) return;
    std::copy_n(result + local * ch, ch, canvas.pixels.data() + at * ch);
    canvas.coverage[at] = 1;
    if (area.takeNew[local] != 0) {
      canvas.labels[at] = label;
      if (!weights.empty()) weights[at] = area.raster.weights[local];
    }
  });
}

// The raster's pixels are dropped once they are in the blend's inputs: from
// there on only its coverage is read (and its weights, where the canvas keeps
// them), and the pyramids are the largest things a merge holds.
void blendMultiBand(core::ComputeContext& ctx, CompositeCanvas& canvas, std::vector<float>& weights,
                    const MergeArea& area, LayerRaster& raster, std::int32_t label, int levels) {
  const Rect& rect = area.rect;
  const int rw = rect.width();
  const int rh = rect.height();
  const int channels = canvas.channels;
  const auto ch = static_cast<std::size_t>(channels);
  const std::size_t count = static_cast<std::size_t>(rw) * static_cast<std::size_t>(rh);
  // Zeros where neither layer covers a pixel; the pages are mapped on the
  // workers.
  std::vector<float> a = detail::freshSampleVector(ctx, count * ch);
  std::vector<float> b = detail::freshSampleVector(ctx, count * ch);
  std::vector<float> m = detail::freshSampleVector(ctx, count);
  // Runs body(std::integral_constant<int, N>()) with N the channel count, or
  // 0 for a count past four.
  auto withChannels = [channels](auto&& body) {
    if (channels >= 1 && channels <= 4) {
      detail::withChannelCount(channels, body);
    } else {
      body(std::integral_constant<int, 0>());
    }
  };
  withChannels([&](auto constant) {
    constexpr int N = decltype(constant)::value;
    ctx.parallelFor(static_cast<std::size_t>(rh), [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) fillBlendRow<N>(canvas, area, r, ch, a.data(), b.data(), m.data());
    });
  });
  core::UninitVector<float>().swap(raster.pixels);

  // The two pyramids of pixels share their blur buffer, released before the
  // mask's smaller pyramid is made, and the bands are written over the
  // Gaussian levels they come from.
  std::vector<detail::PyramidLevel> lapA;
  std::vector<detail::PyramidLevel> lapB;
  {
    detail::PyramidScratch scratch;
    lapA = detail::buildGaussianPyramid(ctx, std::move(a), rw, rh, channels, levels, scratch);
    detail::makeLaplacianInPlace(ctx, lapA, channels);
    lapB = detail::buildGaussianPyramid(ctx, std::move(b), rw, rh, channels, levels, scratch);
    detail::makeLaplacianInPlace(ctx, lapB, channels);
  }
  const std::vector<detail::PyramidLevel> gaussM = detail::buildGaussianPyramid(ctx, std::move(m), rw, rh, 1, levels);
  withChannels([&](auto constant) {
    constexpr int N = decltype(constant)::value;
    for (std::size_t level = 0; level < lapA.size(); ++level) {
      float* la = lapA[level].pixels.data();
      const float* lb = lapB[level].pixels.data();
      const float* gm = gaussM[level].pixels.data();
      ctx.parallelFor(gaussM[level].pixels.size(), [&](std::size_t begin, std::size_t end) {
        blendBands<N>(la, lb, gm, begin, end, ch);
      });
    }
  });
  detail::collapseInPlace(ctx, lapA, channels);
  const float* result = lapA.front().pixels.data();

  withChannels([&](auto constant) {
    constexpr int N = decltype(constant)::value;
    ctx.parallelFor(static_cast<std::size_t>(rh), [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) writeBlendRow<N>(canvas, weights, area, result, r, ch, label);
    });
  });
}

void blendFeather(CompositeCanvas& canvas, std::vector<float>& weights, const MergeArea& area, std::int32_t label) {
  const Rect& rect = area.rect;
  const auto ch = static_cast<std::size_t>(canvas.channels);
  for (int r = 0; r < rect.height(); ++r) {
    for (int c = 0; c < rect.width(); ++c) {
      const std::size_t local = static_cast<std::size_t>(r) * static_cast<std::size_t>(rect.width()) +
                                static_cast<std::size_t>(c);
      if (area.raster.coverage[local] == 0) continue;
      const std::size_t at = canvasIndex(canvas, rect, c, r);
      if (area.oldCoverage[local] == 0) {
        paste(canvas, weights, local, at, area.raster, label);
        continue;
      }
      const float wOld = weights[at];
      const float wNew = area.raster.weights[local];
      const float s = wOld + wNew;
      float* out = canvas.pixels.data() + at * ch;
      const float* in = area.raster.pixels.data() + local * ch;
      for (std::size_t k = 0; k < ch; ++k) out[k] = s <= 0.0f ? in[k] : (in[k] * wNew + out[k] * wOld) / s;
      weights[at] = std::max(wOld, wNew);
      if (wOld <= wNew) canvas.labels[at] = label;
      canvas.coverage[at] = 1;
    }
  }
}

void blendHardSeam(CompositeCanvas& canvas, std::vector<float>& weights, const MergeArea& area, std::int32_t label) {
  const Rect& rect = area.rect;
  for (int r = 0; r < rect.height(); ++r) {
    for (int c = 0; c < rect.width(); ++c) {
      const std::size_t local = static_cast<std::size_t>(r) * static_cast<std::size_t>(rect.width()) +
                                static_cast<std::size_t>(c);
      if (area.takeNew[local] == 0) continue;
      paste(canvas, weights, local, canvasIndex(canvas, rect, c, r), area.raster, label);
    }
  }
}

}  // namespace

namespace {

#if defined(__AVX2__)

// What a row of rasterizeLayer needs of four positions, found for the four
// lanes together with the operations of the pixel-by-pixel code (its
// comparisons, floors, clamps, minima and maxima in the same operand order,
// so ties, -0 and NaN pick the same side): a bit per lane inside the layer,
// the floors as integers (0 for a lane outside, so no NaN is converted), the
// fractions past them and the feather weights.
inline void fourPositions(const double* xs, const double* ys, int w, int h, double featherCap,
                          detail::FourLayerTaps& out, float* weights) {
  const __m256d sx = _mm256_loadu_pd(xs);
  const __m256d sy = _mm256_loadu_pd(ys);
  const __m256d low = _mm256_set1_pd(-0.5);
  const __m256d inside = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(sx, low, _CMP_GE_OQ), _mm256_cmp_pd(sx, _mm256_set1_pd(w - 0.5), _CMP_LE_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(sy, low, _CMP_GE_OQ), _mm256_cmp_pd(sy, _mm256_set1_pd(h - 0.5), _CMP_LE_OQ)));
  out.inside = _mm256_movemask_pd(inside);
  const __m256d fxd = _mm256_floor_pd(sx);
  const __m256d fyd = _mm256_floor_pd(sy);
  _mm_storeu_ps(out.fx, _mm256_cvtpd_ps(_mm256_sub_pd(sx, fxd)));
  _mm_storeu_ps(out.fy, _mm256_cvtpd_ps(_mm256_sub_pd(sy, fyd)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.x), _mm256_cvttpd_epi32(_mm256_and_pd(fxd, inside)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.y), _mm256_cvttpd_epi32(_mm256_and_pd(fyd, inside)));
  // std::clamp(v, 0, last) is max(0, v) then min(last, that); std::min(a, b)
  // keeps a unless b < a, std::max(a, b) keeps a unless a < b.
  const __m256d zero = _mm256_setzero_pd();
  const __m256d lastX = _mm256_set1_pd(static_cast<double>(w - 1));
  const __m256d lastY = _mm256_set1_pd(static_cast<double>(h - 1));
  const __m256d ex = _mm256_min_pd(lastX, _mm256_max_pd(zero, sx));
  const __m256d ey = _mm256_min_pd(lastY, _mm256_max_pd(zero, sy));
  const __m256d near = _mm256_min_pd(ey, ex);
  const __m256d far = _mm256_min_pd(_mm256_sub_pd(lastY, ey), _mm256_sub_pd(lastX, ex));
  const __m256d d = _mm256_min_pd(far, near);
  const __m256d capped = _mm256_min_pd(_mm256_max_pd(d, zero), _mm256_set1_pd(featherCap));
  _mm_storeu_ps(weights, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_set1_pd(1.0), capped)));
}

#endif

// One row of rasterizeLayer with the channel count a constant (0 for a count
// known only at run time, `channels`). The row's positions in the layer come
// first, in a loop without branches that the compiler turns into vector code
// with the same operations, and with AVX2 the tests, floors, fractions and
// weights of four positions at a time; each covered pixel then blends its
// taps. Interior samples read their four neighbours directly; only those at
// the layer's edge clamp. xs and ys hold the row's width each.
template <int N>
void rasterRow(const SourceLayer& layer, const Matrix3& inverse, const detail::Rect& rect, std::size_t r, int channels,
               double featherCap, bool hasMask, LayerRaster& raster, double* xs, double* ys) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : static_cast<std::size_t>(channels);
  const int w = layer.width;
  const int h = layer.height;
  const auto W = static_cast<std::size_t>(w);
  const int rw = rect.width();
  const double cy = static_cast<double>(rect.y0) + static_cast<double>(r);
  const float* src = layer.pixels.data();
  const std::size_t rowStart = r * static_cast<std::size_t>(rw);
  float* outRow = raster.pixels.data() + rowStart * ch;
  std::uint8_t* coverRow = raster.coverage.data() + rowStart;
  float* weightRow = raster.weights.data() + rowStart;
  for (int c = 0; c < rw; ++c) {
    const detail::MappedPoint s = detail::mapThroughHomography(inverse, rect.x0 + c, cy);
    xs[c] = s.x;
    ys[c] = s.y;
  }
  // Pixel c at a position inside the layer, with its floors, fractions and
  // weight. What it reads is held in locals: its byte stores could otherwise
  // alias the layer's fields and make them be read again for every pixel.
  const std::uint8_t* mask = hasMask ? layer.mask->data() : nullptr;
  const auto pixel = [=](int c, int ix, int iy, float fx, float fy, float weight) __attribute__((always_inline)) {
    if (mask != nullptr) {
      const auto mx = static_cast<std::size_t>(std::clamp(static_cast<int>(std::round(xs[c])), 0, w - 1));
      const auto my = static_cast<std::size_t>(std::clamp(static_cast<int>(std::round(ys[c])), 0, h - 1));
      if (mask[my * W + mx] == 0) return;
    }
    coverRow[c] = 1;
    const float* p00;
    const float* p10;
    const float* p01;
    const float* p11;
    if (ix >= 0 && iy >= 0 && ix < w - 1 && iy < h - 1) {
      p00 = src + (static_cast<std::size_t>(iy) * W + static_cast<std::size_t>(ix)) * ch;
      p10 = p00 + ch;
      p01 = p00 + W * ch;
      p11 = p01 + ch;
    } else {
      const auto x0 = static_cast<std::size_t>(std::clamp(ix, 0, w - 1));
      const auto x1 = static_cast<std::size_t>(std::clamp(ix + 1, 0, w - 1));
      const auto y0 = static_cast<std::size_t>(std::clamp(iy, 0, h - 1));
      const auto y1 = static_cast<std::size_t>(std::clamp(iy + 1, 0, h - 1));
      p00 = src + (y0 * W + x0) * ch;
      p10 = src + (y0 * W + x1) * ch;
      p01 = src + (y1 * W + x0) * ch;
      p11 = src + (y1 * W + x1) * ch;
    }
    float* out = outRow + static_cast<std::size_t>(c) * ch;
    weightRow[c] = weight;
#if defined(__AVX2__)
    if constexpr (N == 4) {
      // The four channels in the lanes of one register, each lane with its
      // channel's products and sums.
      const __m128 gx = _mm_set1_ps(1.0f - fx);
      const __m128 vfx = _mm_set1_ps(fx);
      const __m128 top = _mm_add_ps(_mm_mul_ps(gx, _mm_loadu_ps(p00)), _mm_mul_ps(vfx, _mm_loadu_ps(p10)));
      const __m128 bottom = _mm_add_ps(_mm_mul_ps(gx, _mm_loadu_ps(p01)), _mm_mul_ps(vfx, _mm_loadu_ps(p11)));
      _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(top, _mm_set1_ps(1.0f - fy)), _mm_mul_ps(bottom, _mm_set1_ps(fy))));
      return;
    }
#endif
    if constexpr (N > 0) {
#pragma GCC unroll 4
      for (std::size_t k = 0; k < static_cast<std::size_t>(N); ++k) {
        out[k] = ((1.0f - fx) * p00[k] + fx * p10[k]) * (1.0f - fy) + ((1.0f - fx) * p01[k] + fx * p11[k]) * fy;
      }
    } else {
      for (std::size_t k = 0; k < ch; ++k) {
        out[k] = ((1.0f - fx) * p00[k] + fx * p10[k]) * (1.0f - fy) + ((1.0f - fx) * p01[k] + fx * p11[k]) * fy;
      }
    }
  };
  int c = 0;
#if defined(__AVX2__)
  for (; c + 4 <= rw; c += 4) {
    detail::FourLayerTaps four;
    float weights[4];
    fourPositions(xs + c, ys + c, w, h, featherCap, four, weights);
    for (int l = 0; l < 4; ++l) {
      if (four.inside >> l & 1) pixel(c + l, four.x[l], four.y[l], four.fx[l], four.fy[l], weights[l]);
    }
  }
#endif
  const double maxX = w - 0.5;
  const double maxY = h - 0.5;
  for (; c < rw; ++c) {
    const double sx = xs[c];
    const double sy = ys[c];
    if (!(sx >= -0.5 && sx <= maxX && sy >= -0.5 && sy <= maxY)) continue;
    const double fxd = std::floor(sx);
    const double fyd = std::floor(sy);
    const double ex = std::clamp(sx, 0.0, static_cast<double>(w - 1));
    const double ey = std::clamp(sy, 0.0, static_cast<double>(h - 1));
    const double d = std::min(std::min(ex, ey), std::min((w - 1) - ex, (h - 1) - ey));
    pixel(c, static_cast<int>(fxd), static_cast<int>(fyd), static_cast<float>(sx - fxd), static_cast<float>(sy - fyd),
          static_cast<float>(1.0 + std::min(featherCap, std::max(0.0, d))));
  }
}

}  // namespace

LayerRaster rasterizeLayer(core::ComputeContext& ctx, const SourceLayer& layer, const detail::Rect& rect, int channels,
                           double featherCap) {
  LayerRaster raster;
  raster.rect = rect;
  const int rw = std::max(rect.width(), 0);
  const int rh = std::max(rect.height(), 0);
  const std::size_t count = static_cast<std::size_t>(rw) * static_cast<std::size_t>(rh);
  const auto ch = static_cast<std::size_t>(std::max(channels, 0));
  // Memory mapped in large pages: a raster is as large as the layer's
  // footprint on the canvas, and page faults would cost more than the warp.
  // The system zeroes the pages it maps on the workers, not on this thread,
  // and each row writes its own zeros where the layer leaves it uncovered:
  // zeros for all of it written first would be a pass over memory on this
  // thread alone.
  const platform::PageLoop pages = [&ctx](std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(n, body);
  };
  raster.pixels = core::freshUninitVector<float>(count * ch, pages);
  raster.coverage = core::freshUninitVector<std::uint8_t>(count, pages);
  raster.weights = core::freshUninitVector<float>(count, pages);
  const auto zeroRows = [&raster, rw, ch](std::size_t begin, std::size_t end) {
    const std::size_t from = begin * static_cast<std::size_t>(rw);
    const std::size_t to = end * static_cast<std::size_t>(rw);
    std::fill(raster.pixels.data() + from * ch, raster.pixels.data() + to * ch, 0.0f);
    std::fill(raster.coverage.data() + from, raster.coverage.data() + to, std::uint8_t{0});
    std::fill(raster.weights.data() + from, raster.weights.data() + to, 0.0f);
  };
  const int w = layer.width;
  const int h = layer.height;
  if (count == 0 || w < 1 || h < 1 ||
      layer.pixels.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * ch) {
    detail::parallelForEveryRange(ctx, static_cast<std::size_t>(rh), zeroRows, zeroRows);
    return raster;
  }
  const Matrix3 inverse = detail::invertHomography(layer.transform);
  const bool hasMask = layer.mask != nullptr &&
                       layer.mask->size() >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  auto rows = [&](auto constant) {
    constexpr int N = decltype(constant)::value;
    const auto body = [&](std::size_t begin, std::size_t end) {
      std::vector<double> positions(2 * static_cast<std::size_t>(rw));
      double* xs = positions.data();
      double* ys = xs + rw;
      for (std::size_t r = begin; r < end; ++r) {
        zeroRows(r, r + 1);
        rasterRow<N>(layer, inverse, rect, r, channels, featherCap, hasMask, raster, xs, ys);
      }
    };
    detail::parallelForEveryRange(ctx, static_cast<std::size_t>(rh), body, zeroRows);
  };
  if (channels >= 1 && channels <= 4) {
    detail::withChannelCount(channels, rows);
  } else {
    rows(std::integral_constant<int, 0>());
  }
  return raster;
}

std::vector<int> findMinimumSeam(const std::vector<float>& cost, int width, int height) {
  if (width < 1 || height < 1 || cost.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return {};
  }
  const auto W = static_cast<std::size_t>(width);
  std::vector<float> table(cost.begin(), cost.begin() + static_cast<std::ptrdiff_t>(W * static_cast<std::size_t>(height)));
  std::vector<std::int8_t> step(table.size(), 0);
  for (std::size_t y = 1; y < static_cast<std::size_t>(height); ++y) {
    const float* above = table.data() + (y - 1) * W;
    float* row = table.data() + y * W;
    std::int8_t* steps = step.data() + y * W;
    for (std::size_t x = 0; x < W; ++x) {
      int choice = 0;
      float value = above[x];
      if (x > 0 && above[x - 1] < value) {
        choice = -1;
        value = above[x - 1];
      }
      if (x + 1 < W && above[x + 1] < value) {
        choice = 1;
        value = above[x + 1];
      }
      row[x] += value;
      steps[x] = static_cast<std::int8_t>(choice);
    }
  }
  std::vector<int> seam(static_cast<std::size_t>(height), 0);
  const float* last = table.data() + static_cast<std::size_t>(height - 1) * W;
  seam.back() = static_cast<int>(std::min_element(last, last + W) - last);
  for (int y = height - 1; y > 0; --y) {
    const int x = seam[static_cast<std::size_t>(y)];
    const int previous = x + step[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)];
    seam[static_cast<std::size_t>(y - 1)] = std::clamp(previous, 0, width - 1);
  }
  return seam;
}

namespace {

// Joins a layer's raster to what the canvas holds: pasted where they do not
// overlap, else along a seam through the overlap, blended as `blend` says.
void mergeRaster(core::ComputeContext& ctx, CompositeCanvas& canvas, std::vector<float>& weights, LayerRaster& raster,
                 std::int32_t label, LayerBlend blend, int levels, SeamPlacement seam, double f,
                 const platform::PageLoop& pages) {
  const Rect& rect = raster.rect;
  const auto ch = static_cast<std::size_t>(canvas.channels);
  // Only the canvas's weight map takes the raster's weights.
  if (weights.empty()) core::UninitVector<float>().swap(raster.weights);
  const int rw = rect.width();
  const int rh = rect.height();
  const std::size_t local = static_cast<std::size_t>(rw) * static_cast<std::size_t>(rh);

  std::vector<std::uint8_t> oldCoverage = core::freshVector<std::uint8_t>(local, pages);
  std::vector<RowOverlap> rows(static_cast<std::size_t>(rh));
  ctx.parallelFor(static_cast<std::size_t>(rh), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      rows[r] = surveyRow(canvas, rect, raster, static_cast<int>(r), oldCoverage);
    }
  });
  int c0 = rw, c1 = 0, r0 = rh, r1 = 0;
  for (int r = 0; r < rh; ++r) {
    const RowOverlap& row = rows[static_cast<std::size_t>(r)];
    if (row.c1 <= row.c0) continue;
    c0 = std::min(c0, row.c0);
    c1 = std::max(c1, row.c1);
    r0 = std::min(r0, r);
    r1 = r + 1;
  }
  if (c1 <= c0) {
    ctx.parallelFor(static_cast<std::size_t>(rh), [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        const std::size_t i0 = r * static_cast<std::size_t>(rw);
        for (int c = 0; c < rw; ++c) {
          const std::size_t i = i0 + static_cast<std::size_t>(c);
          if (raster.coverage[i] != 0) {
            paste(canvas, weights, i, canvasIndex(canvas, rect, c, static_cast<int>(r)), raster, label);
          }
        }
      }
    });
    return;
  }

  const int ow = c1 - c0;
  const int oh = r1 - r0;
  const bool vertical = ow <= oh;
  // Which side the old content lies on, from the mean position across the
  // seam of the pixels only one side covers.
  double oldSum = 0.0, newSum = 0.0;
  std::size_t oldCount = 0, newCount = 0;
  if (static_cast<double>(local) * static_cast<double>(std::max(rw, rh)) < 0x1p53) {
    // Every partial sum of the positions is a whole number below 2^53, so
    // the rows' exact totals give the pixel-by-pixel sums' very values.
    std::uint64_t oldTotal = 0, newTotal = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const RowOverlap& row = rows[r];
      oldTotal += vertical ? row.oldColumns : r * row.oldCount;
      newTotal += vertical ? row.newColumns : r * row.newCount;
      oldCount += row.oldCount;
      newCount += row.newCount;
    }
    oldSum = static_cast<double>(oldTotal);
    newSum = static_cast<double>(newTotal);
  } else {
    for (int r = 0; r < rh; ++r) {
      for (int c = 0; c < rw; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(rw) + static_cast<std::size_t>(c);
        const int across = vertical ? c : r;
        if (oldCoverage[i] != 0 && raster.coverage[i] == 0) {
          oldSum += across;
          ++oldCount;
        } else if (oldCoverage[i] == 0 && raster.coverage[i] != 0) {
          newSum += across;
          ++newCount;
        }
      }
    }
  }
  const bool oldFirst = oldCount == 0 || newCount == 0 ||
                        oldSum / static_cast<double>(oldCount) <= newSum / static_cast<double>(newCount);

  std::vector<int> path;
  if (seam == SeamPlacement::OverlapMiddle || seam == SeamPlacement::Position) {
    path = straightSeam(ow, oh, f);
  } else {
    // Squared colour difference over the overlap box, laid out so the seam
    // always runs down the rows of the map.
    const int mapW = vertical ? ow : oh;
    const int mapH = vertical ? oh : ow;
    std::vector<float> cost(static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh), 0.0f);
    ctx.parallelFor(static_cast<std::size_t>(oh), [&](std::size_t begin, std::size_t end) {
      for (int r = r0 + static_cast<int>(begin); r < r0 + static_cast<int>(end); ++r) {
        for (int c = c0; c < c1; ++c) {
          const std::size_t i =
              static_cast<std::size_t>(r) * static_cast<std::size_t>(rw) + static_cast<std::size_t>(c);
          if (oldCoverage[i] == 0 || raster.coverage[i] == 0) continue;
          const float* a = raster.pixels.data() + i * ch;
          const float* b = canvas.pixels.data() + canvasIndex(canvas, rect, c, r) * ch;
          float sum = 0.0f;
          for (std::size_t k = 0; k < ch; ++k) sum += (a[k] - b[k]) * (a[k] - b[k]);
          const std::size_t at = vertical ? static_cast<std::size_t>(r - r0) * static_cast<std::size_t>(mapW) +
                                                static_cast<std::size_t>(c - c0)
                                          : static_cast<std::size_t>(c - c0) * static_cast<std::size_t>(mapW) +
                                                static_cast<std::size_t>(r - r0);
          cost[at] = sum;
        }
      }
    });
    path = findMinimumSeam(cost, mapW, mapH);
  }

  MergeArea area{rect, raster, oldCoverage, core::freshVector<std::uint8_t>(local, pages)};
  ctx.parallelFor(static_cast<std::size_t>(rh), [&](std::size_t begin, std::size_t end) {
    for (int r = static_cast<int>(begin); r < static_cast<int>(end); ++r) {
      for (int c = 0; c < rw; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * static_cast<std::size_t>(rw) + static_cast<std::size_t>(c);
        if (raster.coverage[i] == 0) continue;
        if (oldCoverage[i] == 0) {
          area.takeNew[i] = 1;
          continue;
        }
        int boundary = 0;
        int pos = 0;
        if (vertical) {
          boundary = c0 + path[static_cast<std::size_t>(r - r0)];
          pos = c;
        } else {
          boundary = r0 + path[static_cast<std::size_t>(c - c0)];
          pos = r;
        }
        area.takeNew[i] = oldFirst != (pos < boundary) ? 1 : 0;
      }
    }
  });

  switch (blend) {
    case LayerBlend::Feather:
      blendFeather(canvas, weights, area, label);
      break;
    case LayerBlend::HardSeam:
      blendHardSeam(canvas, weights, area, label);
      break;
    default:
      blendMultiBand(ctx, canvas, weights, area, raster, label, levels);
      break;
  }
}

// compositeLayers over layerAt(0) to layerAt(count - 1), each held only until
// it is resampled: layerAt gives a layer or a reference to one.
template <class LayerAt>
CompositeCanvas compositeEach(core::ComputeContext& ctx, int width, int height, int channels, std::size_t count,
                              const LayerAt& layerAt, LayerBlend blend, int bands, SeamPlacement seam,
                              double featherWidth, double seamPosition) {
  CompositeCanvas canvas;
  canvas.width = std::max(width, 0);
  canvas.height = std::max(height, 0);
  canvas.channels = std::max(channels, 0);
  const std::size_t pixels = static_cast<std::size_t>(canvas.width) * static_cast<std::size_t>(canvas.height);
  if (pixels == 0) return canvas;
  // Canvas-sized zeros with their pages mapped on the workers.
  const platform::PageLoop pages = detail::workerPages(ctx);
  canvas.pixels = core::freshVector<float>(pixels * static_cast<std::size_t>(canvas.channels), pages);
  canvas.coverage = core::freshVector<std::uint8_t>(pixels, pages);
  canvas.labels = core::freshVector<std::int32_t>(pixels, pages);
  std::vector<float> weights;
  if (blend == LayerBlend::Feather) weights = core::freshVector<float>(pixels, pages);

  const double f = seam == SeamPlacement::Position ? std::clamp(seamPosition, 0.0, 1.0) : 0.5;
  const int levels = std::clamp(bands, 1, 8);

  for (std::size_t i = 0; i < count; ++i) {
    std::optional<LayerRaster> raster;
    std::int32_t label = 0;
    {
      auto&& layer = layerAt(i);
      const Rect rect = layerRect(layer, canvas.width, canvas.height);
      if (rect.x1 <= rect.x0 || rect.y1 <= rect.y0) continue;
      raster = rasterizeLayer(ctx, layer, rect, canvas.channels, featherWidth);
      label = layer.label;
    }
    mergeRaster(ctx, canvas, weights, *raster, label, blend, levels, seam, f, pages);
  }
  return canvas;
}

}  // namespace

CompositeCanvas compositeLayers(core::ComputeContext& ctx, int width, int height, int channels,
                                const std::vector<SourceLayer>& layers, LayerBlend blend, int bands, SeamPlacement seam,
                                double featherWidth, double seamPosition) {
  return compositeEach(
      ctx, width, height, channels, layers.size(), [&layers](std::size_t i) -> const SourceLayer& { return layers[i]; },
      blend, bands, seam, featherWidth, seamPosition);
}

CompositeCanvas compositeLayers(core::ComputeContext& ctx, int width, int height, int channels, std::size_t count,
                                const LayerMaker& makeLayer, LayerBlend blend, int bands, SeamPlacement seam,
                                double featherWidth, double seamPosition) {
  return compositeEach(ctx, width, height, channels, count, makeLayer, blend, bands, seam, featherWidth, seamPosition);
}

}  // namespace velto::nodes

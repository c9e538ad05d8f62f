#pragma once

// The sampler of sampleDenseImage as inline templates, for loops that sample
// every pixel of an image: the channel count and the interpolation become
// constants, so the per-pixel call and the loops over channels disappear.
// sampleDenseImage runs the same code, so both give the same bits. The
// samples are read from a dense copy (DenseView) or straight from an image's
// tiles (TileView), the same samples either way.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__FMA__)
#include <immintrin.h>
#endif

#include "core/dense_image.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail::dense_sampler {

// A position limited to the range where clamping the taps still matters, so
// huge coordinates never reach an integer conversion. NaN stays NaN.
inline double limitPosition(double v, int size) {
  if (std::isnan(v)) return v;
  return std::clamp(v, -4.0, static_cast<double>(size) + 4.0);
}

inline std::int64_t floorIndex(double v) { return std::isnan(v) ? 0 : static_cast<std::int64_t>(std::floor(v)); }

inline int clampTap(std::int64_t i, int size) { return static_cast<int>(std::clamp<std::int64_t>(i, 0, size - 1)); }

inline float keys(float u) {
  const float t = std::fabs(u);
  if (t < 1.0f) return std::fma(std::fma(1.5f, t, -2.5f), t * t, 1.0f);
  if (t < 2.0f) return std::fma(std::fma(std::fma(-0.5f, t, 2.5f), t, -4.0f), t, 2.0f);
  return 0.0f;
}

// Whether an image can be sampled at all.
inline bool samplable(const DenseImage& image) {
  return image.channels >= 1 && image.width >= 1 && image.height >= 1 &&
         image.pixels.size() >= static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                                    static_cast<std::size_t>(image.channels);
}

// Where the samples of an image are read from: its first sample, its size
// and its channel count, held apart from the image so that they stay in
// registers while a loop writes samples elsewhere.
struct DenseView {
  const float* pixels;
  int width;
  int height;
  std::size_t channels;

  explicit DenseView(const DenseImage& image)
      : pixels(image.pixels.data()),
        width(image.width),
        height(image.height),
        channels(static_cast<std::size_t>(image.channels)) {}
};

// The samples of a tiled image where they lie: sample (x, y) in tile
// (x / 256, y / 256) of the row-major table, `across` tiles to a row, at
// ((y % 256) * 256 + x % 256) * channels. The taps are clamped into the image
// before they are read, so no read reaches a tile's padding or a tile past
// the table.
struct TileView {
  const float* const* tiles;
  std::size_t across;
  int width;
  int height;
  std::size_t channels;
};

// The tile table a TileView reads, held for one evaluation: the image's size
// and channel count with its tiles' samples, or no size when the image has
// not all of its tiles.
class TileTable {
 public:
  explicit TileTable(const core::ImageBuffer& image) {
    if (!imageHasTiles(image)) return;
    tiles_.reserve(image.tiles.size());
    for (const std::shared_ptr<core::Tile>& tile : image.tiles) tiles_.push_back(tile->data);
    across_ = static_cast<std::size_t>(image.tilesAcross());
    width_ = image.desc.width;
    height_ = image.desc.height;
    channels_ = static_cast<std::size_t>(image.desc.channels);
  }

  TileView view() const { return {tiles_.data(), across_, width_, height_, channels_}; }

 private:
  std::vector<const float*> tiles_;
  std::size_t across_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::size_t channels_ = 0;
};

// Whether a view can be sampled at all.
inline bool samplable(const DenseView& image) { return image.channels >= 1 && image.width >= 1 && image.height >= 1; }
inline bool samplable(const TileView& image) {
  return image.channels >= 1 && image.width >= 1 && image.height >= 1 && image.tiles != nullptr;
}

template <class View>
concept SampleView = std::is_same_v<View, DenseView> || std::is_same_v<View, TileView>;

// Sample (col, row) of the image, N channels (0: the view's count).
template <int N>
[[gnu::always_inline]] inline const float* pixelAt(const DenseView& image, int col, int row) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : image.channels;
  return image.pixels +
         (static_cast<std::size_t>(row) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(col)) * ch;
}

template <int N>
[[gnu::always_inline]] inline const float* pixelAt(const TileView& image, int col, int row) {
  constexpr std::size_t kSide = core::kTileSize;
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : image.channels;
  const auto x = static_cast<std::size_t>(col);
  const auto y = static_cast<std::size_t>(row);
  return image.tiles[(y / kSide) * image.across + x / kSide] + ((y % kSide) * kSide + x % kSide) * ch;
}

// The bilinear taps (x0, y0), (x1, y0), (x0, y1), (x1, y1) into p.
template <int N>
[[gnu::always_inline]] inline void bilinearTaps(const DenseView& image, const float** p, int x0, int x1, int y0,
                                                int y1) {
  p[0] = pixelAt<N>(image, x0, y0);
  p[1] = pixelAt<N>(image, x1, y0);
  p[2] = pixelAt<N>(image, x0, y1);
  p[3] = pixelAt<N>(image, x1, y1);
}

// The taps x1 = x0 or x0 + 1 (and y1 the same) lie in the tile of (x0, y0)
// unless x1 or y1 opens the next one: then every tap is found on its own.
template <int N>
[[gnu::always_inline]] inline void bilinearTaps(const TileView& image, const float** p, int x0, int x1, int y0,
                                                int y1) {
  constexpr unsigned kSide = core::kTileSize;
  p[0] = pixelAt<N>(image, x0, y0);
  // Taps of no negative index share their tile where only the bits below
  // the tile side differ.
  if ((static_cast<unsigned>(x0 ^ x1) | static_cast<unsigned>(y0 ^ y1)) < kSide) {
    const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : image.channels;
    const std::size_t dx = static_cast<std::size_t>(x1 - x0) * ch;
    const std::size_t dy = static_cast<std::size_t>(y1 - y0) * static_cast<std::size_t>(kSide) * ch;
    p[1] = p[0] + dx;
    p[2] = p[0] + dy;
    p[3] = p[0] + dx + dy;
    return;
  }
  p[1] = pixelAt<N>(image, x1, y0);
  p[2] = pixelAt<N>(image, x0, y1);
  p[3] = pixelAt<N>(image, x1, y1);
}

// The bilinear blend of the taps p00, p10 (the row above) and p01, p11 at the
// fractions fx, fy. Four channels are one 128-bit register: each lane takes
// the multiply and the fused multiply-adds of its channel's scalar loop, so
// the bits are the same.
template <int N>
[[gnu::always_inline]] inline void blendBilinearTaps(float* out, std::size_t channels, const float* p00,
                                                     const float* p10, const float* p01, const float* p11, float fx,
                                                     float fy) {
  const float gx = 1.0f - fx;
  const float gy = 1.0f - fy;
#if defined(__FMA__)
  if constexpr (N == 4) {
    const __m128 vfx = _mm_set1_ps(fx);
    const __m128 vgx = _mm_set1_ps(gx);
    const __m128 top = _mm_fmadd_ps(_mm_loadu_ps(p10), vfx, _mm_mul_ps(_mm_loadu_ps(p00), vgx));
    const __m128 bottom = _mm_fmadd_ps(_mm_loadu_ps(p11), vfx, _mm_mul_ps(_mm_loadu_ps(p01), vgx));
    _mm_storeu_ps(out, _mm_fmadd_ps(bottom, _mm_set1_ps(fy), _mm_mul_ps(top, _mm_set1_ps(gy))));
    return;
  }
#endif
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : channels;
#pragma GCC unroll 4
  for (std::size_t c = 0; c < ch; ++c) {
    const float top = std::fma(p10[c], fx, p00[c] * gx);
    const float bottom = std::fma(p11[c], fx, p01[c] * gx);
    out[c] = std::fma(bottom, fy, top * gy);
  }
}

// The bilinear blend of the taps x0, x1 by y0, y1 at the fractions fx, fy.
template <int N, SampleView View>
[[gnu::always_inline]] inline void blendBilinear(const View& image, float* out, int x0, int x1, int y0, int y1,
                                                 float fx, float fy) {
  const float* p[4];
  bilinearTaps<N>(image, p, x0, x1, y0, y1);
  blendBilinearTaps<N>(out, image.channels, p[0], p[1], p[2], p[3], fx, fy);
}

// The bicubic sum over the taps tap(i, j) (column i, row j) with the weights
// wx, wy: per channel, each row's four taps into a sum from 0, the rows into
// another. Four channels are one 128-bit register, each lane with its
// channel's operations.
template <int N, class Tap>
[[gnu::always_inline]] inline void sumBicubic(float* out, std::size_t channels, const Tap& tap, const float* wx,
                                              const float* wy) {
#if defined(__FMA__)
  if constexpr (N == 4) {
    __m128 sum = _mm_setzero_ps();
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      __m128 row = _mm_setzero_ps();
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) row = _mm_fmadd_ps(_mm_set1_ps(wx[i]), _mm_loadu_ps(tap(i, j)), row);
      sum = _mm_fmadd_ps(_mm_set1_ps(wy[j]), row, sum);
    }
    _mm_storeu_ps(out, sum);
    return;
  }
#endif
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : channels;
#pragma GCC unroll 4
  for (std::size_t c = 0; c < ch; ++c) {
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j) {
      float row = 0.0f;
      for (int i = 0; i < 4; ++i) row = std::fma(wx[i], tap(i, j)[c], row);
      sum = std::fma(wy[j], row, sum);
    }
    out[c] = sum;
  }
}

// The bicubic sum over the taps cols by rows with the weights wx, wy. The
// sixteen taps are a row start plus a column offset each.
template <int N>
[[gnu::always_inline]] inline void blendBicubic(const DenseView& image, float* out, const int* cols, const int* rows,
                                                const float* wx, const float* wy) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : image.channels;
  const float* starts[4];
  std::size_t offsets[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    starts[k] = pixelAt<N>(image, 0, rows[k]);
    offsets[k] = static_cast<std::size_t>(cols[k]) * ch;
  }
  sumBicubic<N>(out, ch, [&](int i, int j) { return starts[j] + offsets[i]; }, wx, wy);
}

// The same from tiles: where the four columns (clamped, so rising by at most
// one each) share a tile, a row start in that tile plus a column offset
// each; where they straddle a tile edge, every tap found on its own.
template <int N>
[[gnu::always_inline]] inline void blendBicubic(const TileView& image, float* out, const int* cols, const int* rows,
                                                const float* wx, const float* wy) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : image.channels;
  if (static_cast<unsigned>(cols[0] ^ cols[3]) < static_cast<unsigned>(core::kTileSize)) {
    const float* starts[4];
    std::size_t offsets[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      starts[k] = pixelAt<N>(image, cols[0], rows[k]);
      offsets[k] = static_cast<std::size_t>(cols[k] - cols[0]) * ch;
    }
    sumBicubic<N>(out, ch, [&](int i, int j) { return starts[j] + offsets[i]; }, wx, wy);
    return;
  }
  const float* taps[4][4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) taps[j][i] = pixelAt<N>(image, cols[i], rows[j]);
  }
  sumBicubic<N>(out, ch, [&](int i, int j) { return taps[j][i]; }, wx, wy);
}

// The value at (x, y) into out, for an image that is samplable: N channels
// (0: image.channels, read at run time) by interpolation code I.
template <int N, int I, SampleView View>
[[gnu::always_inline]] inline void sampleAt(const View& image, float* out, double x, double y) {
  if constexpr (I == kInterpolationNearest) {
    const auto round = [](double v, int size) {
      if (std::isnan(v)) return 0;
      const double r = std::round(std::clamp(v, -1.0, static_cast<double>(size)));
      return clampTap(static_cast<std::int64_t>(r), size);
    };
    const float* p = pixelAt<N>(image, round(x, image.width), round(y, image.height));
    const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : static_cast<std::size_t>(image.channels);
#pragma GCC unroll 4
    for (std::size_t c = 0; c < ch; ++c) out[c] = p[c];
    return;
  } else {
    x = limitPosition(x, image.width);
    y = limitPosition(y, image.height);
    const std::int64_t ix = floorIndex(x);
    const std::int64_t iy = floorIndex(y);
    const float fx = static_cast<float>(x - static_cast<double>(ix));
    const float fy = static_cast<float>(y - static_cast<double>(iy));

    if constexpr (I == kInterpolationBicubic) {
      const float wx[4] = {keys(fx + 1.0f), keys(fx), keys(fx - 1.0f), keys(fx - 2.0f)};
      const float wy[4] = {keys(fy + 1.0f), keys(fy), keys(fy - 1.0f), keys(fy - 2.0f)};
      int cols[4];
      int rows[4];
      for (int i = 0; i < 4; ++i) {
        cols[i] = clampTap(ix - 1 + i, image.width);
        rows[i] = clampTap(iy - 1 + i, image.height);
      }
      blendBicubic<N>(image, out, cols, rows, wx, wy);
    } else {
      blendBilinear<N>(image, out, clampTap(ix, image.width), clampTap(ix + 1, image.width),
                       clampTap(iy, image.height), clampTap(iy + 1, image.height), fx, fy);
    }
  }
}

template <int N, int I>
[[gnu::always_inline]] inline void sampleAt(const DenseImage& image, float* out, double x, double y) {
  sampleAt<N, I>(DenseView(image), out, x, y);
}

#if defined(__AVX2__) && defined(__FMA__)

// The taps and fractions of four positions on one axis of `size` samples,
// as sampleAt derives them one at a time: the position limited to
// [-4, size + 4] (min and max pass a NaN on as std::clamp's tests do), its
// floor with -0 made +0 and NaN made 0 (what the integer floorIndex gives
// back as a double), the fraction past it to float, and the taps floor - 1
// to floor + 2 (bicubic) or floor and floor + 1 (bilinear) clamped to the
// axis in double, where every integer of these magnitudes is exact.
template <int Taps>
[[gnu::always_inline]] inline void axisTaps(const double* positions, int size, std::int32_t (*taps)[4],
                                            float* fractions) {
  const __m256d v = _mm256_loadu_pd(positions);
  const __m256d limited =
      _mm256_min_pd(_mm256_set1_pd(static_cast<double>(size) + 4.0), _mm256_max_pd(_mm256_set1_pd(-4.0), v));
  const __m256d zero = _mm256_setzero_pd();
  const __m256d floored = _mm256_add_pd(_mm256_floor_pd(limited), zero);
  const __m256d index = _mm256_blendv_pd(floored, zero, _mm256_cmp_pd(limited, limited, _CMP_UNORD_Q));
  _mm_storeu_ps(fractions, _mm256_cvtpd_ps(_mm256_sub_pd(limited, index)));
  const __m256d last = _mm256_set1_pd(static_cast<double>(size) - 1.0);
  constexpr int kFirst = Taps == 4 ? -1 : 0;
  for (int k = 0; k < Taps; ++k) {
    const __m256d tap = _mm256_add_pd(index, _mm256_set1_pd(static_cast<double>(kFirst + k)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(taps[k]),
                     _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(tap, zero), last)));
  }
}

// keys() of four values: both pieces computed with keys' operations, the
// one each lane's |u| selects kept (NaN and |u| >= 2 select 0).
[[gnu::always_inline]] inline __m128 keysLanes(__m128 u) {
  const __m128 t = _mm_andnot_ps(_mm_set1_ps(-0.0f), u);
  const __m128 inner = _mm_fmadd_ps(_mm_fmadd_ps(_mm_set1_ps(1.5f), t, _mm_set1_ps(-2.5f)), _mm_mul_ps(t, t),
                                    _mm_set1_ps(1.0f));
  const __m128 outer = _mm_fmadd_ps(
      _mm_fmadd_ps(_mm_fmadd_ps(_mm_set1_ps(-0.5f), t, _mm_set1_ps(2.5f)), t, _mm_set1_ps(-4.0f)), t,
      _mm_set1_ps(2.0f));
  const __m128 two = _mm_blendv_ps(_mm_setzero_ps(), outer, _mm_cmp_ps(t, _mm_set1_ps(2.0f), _CMP_LT_OQ));
  return _mm_blendv_ps(two, inner, _mm_cmp_ps(t, _mm_set1_ps(1.0f), _CMP_LT_OQ));
}

// Where four positions' taps lie in the tiles, found for the four lanes
// together: the tile of each first tap (column taps[0], row taps[0]) and its
// offset inside, the steps from it to the other columns and rows, and a bit
// per lane whose last tap lies in another tile than its first on either
// axis (then its taps are found one by one). The taps are clamped, so none
// is negative and every one lies in the table. The steps to the first taps
// (index 0) are 0 and left unset.
template <int Taps>
struct TileLanes {
  std::int32_t tile[4];
  std::int32_t inner[4];
  std::int32_t colSteps[Taps][4];
  std::int32_t rowSteps[Taps][4];
  int straddling;
};

// Four lanes times M: a shift where M is a power of two.
template <int M>
[[gnu::always_inline]] inline __m128i timesLanes(__m128i v) {
  if constexpr ((M & (M - 1)) == 0) {
    return _mm_slli_epi32(v, std::countr_zero(static_cast<unsigned>(M)));
  } else {
    return _mm_mullo_epi32(v, _mm_set1_epi32(M));
  }
}

template <int N, int Taps>
[[gnu::always_inline]] inline void tileLanes(const TileView& image, const std::int32_t (*cols)[4],
                                             const std::int32_t (*rows)[4], TileLanes<Taps>& lanes) {
  static_assert(N >= 1 && N <= 4 && core::kTileSize == 256);
  const auto load = [](const std::int32_t* v) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v)); };
  const auto store = [](std::int32_t* to, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v); };
  const __m128i col = load(cols[0]);
  const __m128i row = load(rows[0]);
  const __m128i low = _mm_set1_epi32(core::kTileSize - 1);
  const __m128i across = _mm_set1_epi32(static_cast<int>(image.across));
  store(lanes.tile, _mm_add_epi32(_mm_mullo_epi32(_mm_srli_epi32(row, 8), across), _mm_srli_epi32(col, 8)));
  const __m128i inTile = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(row, low), 8), _mm_and_si128(col, low));
  store(lanes.inner, timesLanes<N>(inTile));
  // The steps to the first taps are 0 and never read.
  for (int k = 1; k < Taps; ++k) {
    store(lanes.colSteps[k], timesLanes<N>(_mm_sub_epi32(load(cols[k]), col)));
    store(lanes.rowSteps[k], timesLanes<N * core::kTileSize>(_mm_sub_epi32(load(rows[k]), row)));
  }
  const __m128i apart =
      _mm_or_si128(_mm_xor_si128(load(cols[Taps - 1]), col), _mm_xor_si128(load(rows[Taps - 1]), row));
  lanes.straddling = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(apart, low)));
}

#endif

// sampleAt<N, I> at `count` positions (xs[i], ys[i]) into out, N samples a
// pixel one after another; a pixel whose `sampled` entry is 0 takes the N
// samples of `background` instead. The taps and weights of four positions
// are found together in vector registers with the same operations, so every
// bit is sampleAt's. N from 1 to 4.
template <int N, int I, SampleView View>
void sampleRow(const View& image, float* out, const double* xs, const double* ys, const unsigned char* sampled,
               const float* background, int count) {
  const auto fill = [&](float* px) {
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) px[k] = background[k];
  };
#if defined(__AVX2__) && defined(__FMA__)
  if constexpr (I != kInterpolationNearest) {
    constexpr int kTaps = I == kInterpolationBicubic ? 4 : 2;
    constexpr bool kFromTiles = std::is_same_v<View, TileView>;
    const View view = image;
    const int width = image.width;
    const int height = image.height;
    for (int c = 0; c < count; c += 4) {
      const int lanes = std::min(4, count - c);
      const double* px = xs + c;
      const double* py = ys + c;
      double padX[4] = {0.0, 0.0, 0.0, 0.0};
      double padY[4] = {0.0, 0.0, 0.0, 0.0};
      if (lanes < 4) {
        std::copy(px, px + lanes, padX);
        std::copy(py, py + lanes, padY);
        px = padX;
        py = padY;
      }
      std::int32_t cols[kTaps][4];
      std::int32_t rows[kTaps][4];
      float fx[4];
      float fy[4];
      axisTaps<kTaps>(px, width, cols, fx);
      axisTaps<kTaps>(py, height, rows, fy);
      [[maybe_unused]] TileLanes<kTaps> tiles;
      if constexpr (kFromTiles) tileLanes<N>(view, cols, rows, tiles);
      if constexpr (I == kInterpolationBicubic) {
        const __m128 vfx = _mm_loadu_ps(fx);
        const __m128 vfy = _mm_loadu_ps(fy);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 two = _mm_set1_ps(2.0f);
        float wx[4][4];
        float wy[4][4];
        _mm_storeu_ps(wx[0], keysLanes(_mm_add_ps(vfx, one)));
        _mm_storeu_ps(wx[1], keysLanes(vfx));
        _mm_storeu_ps(wx[2], keysLanes(_mm_sub_ps(vfx, one)));
        _mm_storeu_ps(wx[3], keysLanes(_mm_sub_ps(vfx, two)));
        _mm_storeu_ps(wy[0], keysLanes(_mm_add_ps(vfy, one)));
        _mm_storeu_ps(wy[1], keysLanes(vfy));
        _mm_storeu_ps(wy[2], keysLanes(_mm_sub_ps(vfy, one)));
        _mm_storeu_ps(wy[3], keysLanes(_mm_sub_ps(vfy, two)));
        for (int l = 0; l < lanes; ++l) {
          float* o = out + static_cast<std::size_t>(c + l) * N;
          if (!sampled[c + l]) {
            fill(o);
            continue;
          }
          const float laneWx[4] = {wx[0][l], wx[1][l], wx[2][l], wx[3][l]};
          const float laneWy[4] = {wy[0][l], wy[1][l], wy[2][l], wy[3][l]};
          if constexpr (kFromTiles) {
            if (!(tiles.straddling >> l & 1)) {
              const float* first = view.tiles[tiles.tile[l]] + tiles.inner[l];
              const float* starts[4] = {first, first + tiles.rowSteps[1][l], first + tiles.rowSteps[2][l],
                                        first + tiles.rowSteps[3][l]};
              const std::int32_t offsets[4] = {0, tiles.colSteps[1][l], tiles.colSteps[2][l], tiles.colSteps[3][l]};
              sumBicubic<N>(o, N, [&](int i, int j) { return starts[j] + offsets[i]; }, laneWx, laneWy);
              continue;
            }
          }
          const int laneCols[4] = {cols[0][l], cols[1][l], cols[2][l], cols[3][l]};
          const int laneRows[4] = {rows[0][l], rows[1][l], rows[2][l], rows[3][l]};
          blendBicubic<N>(view, o, laneCols, laneRows, laneWx, laneWy);
        }
      } else {
        for (int l = 0; l < lanes; ++l) {
          float* o = out + static_cast<std::size_t>(c + l) * N;
          if (!sampled[c + l]) {
            fill(o);
            continue;
          }
          if constexpr (kFromTiles) {
            if (!(tiles.straddling >> l & 1)) {
              const float* p00 = view.tiles[tiles.tile[l]] + tiles.inner[l];
              const float* p01 = p00 + tiles.rowSteps[1][l];
              const std::int32_t right = tiles.colSteps[1][l];
              blendBilinearTaps<N>(o, N, p00, p00 + right, p01, p01 + right, fx[l], fy[l]);
              continue;
            }
          }
          blendBilinear<N>(view, o, cols[0][l], cols[1][l], rows[0][l], rows[1][l], fx[l], fy[l]);
        }
      }
    }
    return;
  }
#endif
  for (int c = 0; c < count; ++c) {
    float* o = out + static_cast<std::size_t>(c) * N;
    if (sampled[c]) {
      sampleAt<N, I>(image, o, xs[c], ys[c]);
    } else {
      fill(o);
    }
  }
}

template <int N, int I>
void sampleRow(const DenseImage& image, float* out, const double* xs, const double* ys, const unsigned char* sampled,
               const float* background, int count) {
  sampleRow<N, I>(DenseView(image), out, xs, ys, sampled, background, count);
}

// Calls body(std::integral_constant<int, I>()) with I the sampler's code for
// `interpolation` (1 bicubic, 2 nearest, anything else bilinear).
template <class Body>
void withInterpolation(int interpolation, Body&& body) {
  if (interpolation == kInterpolationBicubic) {
    body(std::integral_constant<int, kInterpolationBicubic>());
  } else if (interpolation == kInterpolationNearest) {
    body(std::integral_constant<int, kInterpolationNearest>());
  } else {
    body(std::integral_constant<int, kInterpolationBilinear>());
  }
}

}  // namespace velto::nodes::detail::dense_sampler

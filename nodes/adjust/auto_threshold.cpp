// velto.adjust.autothreshold: black or white by the luminance of the
// sRGB-encoded colour against a threshold the node finds itself: one for the
// whole image by Otsu's method, or one per pixel from the statistics of a
// square window around it (Niblack, Sauvola, Bernsen).
//
// The window statistics are separable passes (rows, then columns): sums
// added in one fixed order for every sample, extremes by steps that do not
// depend on the radius.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/color/cube_root_lanes.h"
#include "core/dense_image.h"
#include "core/scratch_buffer.h"
#include "nodes/adjust/adjust_parts.h"
#include "nodes/adjust/tone_node.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/adjust_node.h"
#include "nodes/filter/filter_lanes.h"
#include "platform/fresh_memory.h"

#if defined(__AVX__)
#include <immintrin.h>
#endif

namespace velto::nodes::detail {

namespace {

constexpr long long kOtsu = 0;
constexpr long long kNiblack = 1;
constexpr long long kBernsen = 3;

// Columns of a tile the vertical passes and the decisions walk together, so
// that the window's rows of one strip stay in L1 from one output row to the
// next.
constexpr int kStrip = 64;
// Floats between the ends of two rows of the horizontal passes' results.
constexpr std::size_t kRowPadding = 16;
// Tiles across and down the local methods take together where the image
// has kBlockedTiles tiles or more: their luminance and horizontal passes
// reach this many tiles' pixels for one border. From kTallBlockedTiles on,
// the blocks are kTallBlockTiles tiles down, which encodes the border rows
// half as often and lets each tile take the rows the tile above encoded and
// passed already; there are still several blocks for every worker. Smaller
// images go a tile at a time, so that every worker still has a share.
constexpr int kBlockTiles = 2;
constexpr int kBlockedTiles = 16;
constexpr int kTallBlockTiles = 4;
constexpr int kTallBlockedTiles = 64;
// Rows per histogram partial of Otsu's method.
constexpr int kHistogramRows = 64;

// One float per pixel, row-major, not initialised (every pass writes all of
// its plane), its pages mapped at once in huge pages where the system allows.
struct Plane {
  std::unique_ptr<float[]> samples;
  std::size_t count = 0;
  float* data() const { return samples.get(); }
  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
};

struct SumOp {
  static constexpr float kStart = 0.0f;
  template <class T>
  static T apply(T acc, T s) {
    return acc + s;
  }
};
// A NaN sample never replaces the extreme found so far, so an extreme is that
// of the window's other samples whatever order they come in (of two zeros
// the first found stays, which no decision can tell apart).
struct MinOp {
  static constexpr float kStart = std::numeric_limits<float>::infinity();
  static float apply(float acc, float s) { return s < acc ? s : acc; }
};
struct MaxOp {
  static constexpr float kStart = -std::numeric_limits<float>::infinity();
  static float apply(float acc, float s) { return s > acc ? s : acc; }
};

// out[j] = Op over source(0)[j], source(1)[j] … source(taps − 1)[j], taken
// in that order, for the V × 8 positions j from 0: the running values stay
// in registers from the first source to the last.
template <class Op, int V, class Source>
inline void foldTapsBlock(int taps, const Source& source, std::size_t offset, float* out) {
  Lanes acc[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) acc[v] = Lanes{} + Op::kStart;
  for (int k = 0; k < taps; ++k) {
    const float* s = source(k) + offset;
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[v] = Op::apply(acc[v], loadLanes(s + kLanes * static_cast<std::size_t>(v)));
  }
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) storeLanes(out + kLanes * static_cast<std::size_t>(v), acc[v]);
}

// The same for positions j < count.
template <class Op, class Source>
void foldTaps(int taps, const Source& source, int count, float* out) {
  const auto n = static_cast<std::size_t>(count);
  std::size_t j = 0;
  for (; j + 4 * kLanes <= n; j += 4 * kLanes) foldTapsBlock<Op, 4>(taps, source, j, out + j);
  for (; j + kLanes <= n; j += kLanes) foldTapsBlock<Op, 1>(taps, source, j, out + j);
  for (; j < n; ++j) {
    float acc = Op::kStart;
    for (int k = 0; k < taps; ++k) acc = Op::apply(acc, source(k)[j]);
    out[j] = acc;
  }
}

// out[i] = Op over padded[i .. i + 2r], i < n, from the lowest position up:
// the padded row holds position j − r at j, its ends repeated.
template <class Op>
void slideRow(const float* padded, float* out, int n, int r) {
  foldTaps<Op>(2 * r + 1, [padded](int k) { return padded + k; }, n, out);
}

// Radii up to this take skewedWindowSums.
constexpr int kSkewedRadius = 15;

// One period of skewedWindowSums: steps 8m .. 8m + 7, the running sum of
// block b in acc[b mod 4], P = m mod 4.
template <int Taps, int P>
[[gnu::always_inline]] inline void skewedPeriod(const float* padded, int m, int blocks, Lanes (&acc)[4], float* out) {
  // Blocks m − kLast .. m take samples in this period; block m − kLast takes
  // its last one at step (Taps − 1) mod 8.
  constexpr int kLast = (Taps - 1) / 8;
  acc[P] = Lanes{} + SumOp::kStart;
  const float* p = padded + kLanes * static_cast<std::size_t>(m);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const Lanes x = loadLanes(p + i);
#pragma GCC unroll 4
    for (int q = 3; q >= 0; --q) {
      if (8 * q + i <= Taps - 1) acc[(P + 4 - q) & 3] = SumOp::apply(acc[(P + 4 - q) & 3], x);
    }
    if (i == (Taps - 1) % 8) {
      const int b = m - kLast;
      if (b >= 0 && b < blocks) storeLanes(out + kLanes * static_cast<std::size_t>(b), acc[(P + 4 - kLast) & 3]);
    }
  }
}

// slideRow<SumOp> for a radius R up to kSkewedRadius: the same sums, each
// added in the same order, with one load per step for all the positions
// instead of one per position and tap. Block b (positions 8b .. 8b + 7) adds
// its tap k at step 8b + k, so every block taking samples at step s takes
// the same eight, padded[s .. s + 7]; as a window spans 2R + 1 <= 31 steps,
// at most four blocks take samples at once, each in a register of its own.
// Reads up to seven floats past the padded row (into blocks beyond the row,
// which are not stored): padded must hold n + 2R + 7 floats.
template <int R>
void skewedWindowSums(const float* padded, float* out, int n) {
  constexpr int kTaps = 2 * R + 1;
  const int blocks = n / static_cast<int>(kLanes);
  const int periods = blocks + (kTaps - 1) / 8;
  Lanes acc[4] = {};
  int m = 0;
  for (; m + 4 <= periods; m += 4) {
    skewedPeriod<kTaps, 0>(padded, m, blocks, acc, out);
    skewedPeriod<kTaps, 1>(padded, m + 1, blocks, acc, out);
    skewedPeriod<kTaps, 2>(padded, m + 2, blocks, acc, out);
    skewedPeriod<kTaps, 3>(padded, m + 3, blocks, acc, out);
  }
  for (; m < periods; ++m) {
    switch (m & 3) {
      case 0: skewedPeriod<kTaps, 0>(padded, m, blocks, acc, out); break;
      case 1: skewedPeriod<kTaps, 1>(padded, m, blocks, acc, out); break;
      case 2: skewedPeriod<kTaps, 2>(padded, m, blocks, acc, out); break;
      default: skewedPeriod<kTaps, 3>(padded, m, blocks, acc, out); break;
    }
  }
  const int done = blocks * static_cast<int>(kLanes);
  foldTaps<SumOp>(kTaps, [padded, done](int k) { return padded + done + k; }, n - done, out + done);
}

using WindowSumsFn = void (*)(const float*, float*, int);
template <std::size_t... I>
constexpr std::array<WindowSumsFn, sizeof...(I)> skewedWindowSumsByRadius(std::index_sequence<I...>) {
  return {&skewedWindowSums<static_cast<int>(I) + 1>...};
}
// skewedWindowSums<r> at r − 1.
constexpr auto kSkewedWindowSums = skewedWindowSumsByRadius(std::make_index_sequence<kSkewedRadius>());

// The window sums of a padded row of n + 2r + 7 floats (see slideRow).
inline void slideRowSums(const float* padded, float* out, int n, int r) {
  if (r >= 1 && r <= kSkewedRadius) {
    kSkewedWindowSums[static_cast<std::size_t>(r - 1)](padded, out, n);
  } else {
    slideRow<SumOp>(padded, out, n, r);
  }
}

// to[i] = Op(from[i], from[i + shift]), i < count.
template <class Op>
void combineShifted(const float* __restrict from, float* __restrict to, int count, int shift) {
  for (int i = 0; i < count; ++i) to[i] = Op::apply(from[i], from[i + shift]);
}

// out[i] = Op over padded[i .. i + w − 1], i < n, where padded holds
// n + w − 1 samples without NaN: extremes of 2, 4, 8 … neighbours in turn,
// then the two largest of them that together cover the window. work and
// spare hold n + w − 1 floats each.
template <class Op>
void extremeRow(const float* padded, float* work, float* spare, float* out, int n, int w) {
  const int length = n + w - 1;
  const float* from = padded;
  int p = 1;
  for (; 2 * p <= w; p *= 2) {
    combineShifted<Op>(from, work, length - 2 * p + 1, p);
    from = work;
    std::swap(work, spare);
  }
  combineShifted<Op>(from, out, n, w - p);
}

// The extremes of the columns of a strip over the windows of rows
// max(y − r, 0) .. min(y + r, height − 1): each window is cut into the tail
// of one block of w = 2r + 1 rows and the head of the next (blocks counted
// from the strip's first row), whose extremes the strip holds in advance, so
// an output row costs one step whatever the radius.
template <class Op>
class ColumnExtremes {
 public:
  // lines rows of `columns` samples without NaN from image row `first` on,
  // each `stride` apart; the tails are written into them, the heads into
  // `heads` (lines × columns).
  ColumnExtremes(float* rows, std::size_t stride, int lines, int columns, int first, int r, float* heads)
      : tails_(rows), stride_(stride), columns_(columns), first_(first), w_(2 * r + 1), r_(r), heads_(heads) {
    const auto width = static_cast<std::size_t>(columns);
    for (int k = 0; k < lines; ++k) {
      const float* __restrict x = rows + static_cast<std::size_t>(k) * stride;
      float* __restrict h = heads + static_cast<std::size_t>(k) * width;
      if (k % w_ == 0) {
        std::copy(x, x + width, h);
      } else {
        const float* __restrict before = h - width;
        for (std::size_t c = 0; c < width; ++c) h[c] = Op::apply(before[c], x[c]);
      }
    }
    for (int k = lines - 2; k >= 0; --k) {
      if (k % w_ == w_ - 1) continue;  // the block's last row is its own tail
      float* __restrict t = rows + static_cast<std::size_t>(k) * stride;
      const float* __restrict after = t + stride;
      for (std::size_t c = 0; c < width; ++c) t[c] = Op::apply(t[c], after[c]);
    }
  }

  // The strip's extremes for image row y into out.
  void row(int y, int height, float* __restrict out) const {
    const int a = std::max(y - r_, 0) - first_;
    const int b = std::min(y + r_, height - 1) - first_;
    const auto width = static_cast<std::size_t>(columns_);
    const float* __restrict tail = tails_ + static_cast<std::size_t>(a) * stride_;
    const float* __restrict head = heads_ + static_cast<std::size_t>(b) * width;
    if (a / w_ != b / w_) {
      for (std::size_t c = 0; c < width; ++c) out[c] = Op::apply(tail[c], head[c]);
    } else if (a % w_ == 0) {
      // A window starting a block: at the top of the image, or a whole block.
      std::copy(head, head + width, out);
    } else {
      // Cut short by the bottom of the image, where the strip's rows end.
      std::copy(tail, tail + width, out);
    }
  }

 private:
  float* tails_;
  std::size_t stride_;
  int columns_;
  int first_;
  int w_;
  int r_;
  float* heads_;
};

// The alphas of `count` RGBA pixels into alphas[0 .. count).
inline void keepAlphas(const float* __restrict pixels, float* __restrict alphas, int count) {
  for (int x = 0; x < count; ++x) alphas[x] = pixels[4 * static_cast<std::size_t>(x) + 3];
}

// `columns` RGBA pixels of a binarised row: values[x] in the colours of
// pixel x, alphas[x] as its alpha. `to` lies on a 32-byte boundary (a tile's
// row, from a multiple of eight pixels).
inline void writeBinaryRowWithAlphas(const float* __restrict alphas, float* __restrict to,
                                     const float* __restrict values, int columns) {
  using Indices = std::int32_t __attribute__((vector_size(32)));
  int x = 0;
  for (; x + 8 <= columns; x += 8) {
    const Lanes v = loadLanes(values + x);
    const Lanes a = loadLanes(alphas + x);
#pragma GCC unroll 4
    for (int pair = 0; pair < 4; ++pair) {
      // Lanes 0 to 7 index v, 8 to 15 a: two pixels' colours and alphas.
      const Indices spread = Indices{0, 0, 0, 8, 1, 1, 1, 9} + 2 * pair;
#if defined(__AVX__)
      // Past the caches, eight pixels filling two whole lines: an output too
      // large for them is not read from memory before it is overwritten.
      _mm256_stream_ps(to + static_cast<std::size_t>(x + 2 * pair) * 4, core::shuffleLanes(v, a, spread));
#else
      storeLanes(to + static_cast<std::size_t>(x + 2 * pair) * 4, core::shuffleLanes(v, a, spread));
#endif
    }
  }
  for (; x < columns; ++x) {
    float* pixel = to + static_cast<std::size_t>(x) * 4;
    pixel[0] = pixel[1] = pixel[2] = values[x];
    pixel[3] = alphas[x];
  }
}

// The luminance of image row y (sRGB-encoded, as the threshold compares it)
// into row[0 .. width).
template <int N>
void luminanceRow(const core::ImageBuffer& image, int y, float* row) {
  const int across = image.tilesAcross();
  const int ty = y / core::kTileSize;
  const int ry = y % core::kTileSize;
  for (int tx = 0; tx < across; ++tx) {
    const float* tile = image.tiles[static_cast<std::size_t>(ty * across + tx)]->data;
    const int x0 = tx * core::kTileSize;
    encodedLuminanceRow<N>(tile + tileOffset(0, ry, N), row + x0, std::min(core::kTileSize, image.desc.width - x0));
  }
}

// Output row y of `columns` neighbouring columns into out: Op over the rows
// y − r .. y + r, each clamped into the plane's height, from the lowest up,
// read from `rows` (plane row k at rows + (k − first) × stride).
template <class Op>
void slideColumn(const float* rows, std::size_t stride, int first, int columns, int height, int r, int y, float* out) {
  const auto source = [=](int k) {
    const int row = std::clamp(y - r + k, 0, height - 1);
    return rows + static_cast<std::size_t>(row - first) * stride;
  };
  foldTaps<Op>(2 * r + 1, source, columns, out);
}

// Output rows the vertical passes make at once.
constexpr int kRowsAtOnce = 4;

// slideColumn<SumOp> for the kRowsAtOnce output rows y, y + 1 … into out[0],
// out[1] …: the same sums, each added in the same order, with one load of a
// source row for all four. Output row y + j adds its tap k at step j + k, so
// at step s every row taking samples takes source row clamp(y − r + s).
inline void slideColumnRows(const float* rows, std::size_t stride, int first, int columns, int height, int r, int y,
                            float (*out)[kStrip]) {
  const int taps = 2 * r + 1;
  const auto source = [=](int s) {
    return rows + static_cast<std::size_t>(std::clamp(y - r + s, 0, height - 1) - first) * stride;
  };
  const auto n = static_cast<std::size_t>(columns);
  // Steps [kRowsAtOnce − 1, inside) take row 0, [inside, below) rows inside
  // the image, [below, taps) row height − 1.
  const int inside = std::clamp(r - y, kRowsAtOnce - 1, taps);
  const int below = std::clamp(height - y + r, inside, taps);
  std::size_t c = 0;
  for (; c + 2 * kLanes <= n; c += 2 * kLanes) {
    Lanes acc[kRowsAtOnce][2];
#pragma GCC unroll 4
    for (int j = 0; j < kRowsAtOnce; ++j) acc[j][0] = acc[j][1] = Lanes{} + SumOp::kStart;
    // Step s feeds the rows j with j <= s <= j + taps − 1: the first and the
    // last three steps fewer than all four (taps >= 3).
#pragma GCC unroll 3
    for (int s = 0; s < kRowsAtOnce - 1; ++s) {
      const float* p = source(s) + c;
      const Lanes x0 = loadLanes(p);
      const Lanes x1 = loadLanes(p + kLanes);
#pragma GCC unroll 4
      for (int j = 0; j < kRowsAtOnce; ++j) {
        if (j <= s) {
          acc[j][0] = SumOp::apply(acc[j][0], x0);
          acc[j][1] = SumOp::apply(acc[j][1], x1);
        }
      }
    }
    const auto all = [&](const float* p) {
      const Lanes x0 = loadLanes(p);
      const Lanes x1 = loadLanes(p + kLanes);
#pragma GCC unroll 4
      for (int j = 0; j < kRowsAtOnce; ++j) {
        acc[j][0] = SumOp::apply(acc[j][0], x0);
        acc[j][1] = SumOp::apply(acc[j][1], x1);
      }
    };
    // The steps that repeat the top row, those walking down the rows, and
    // those repeating the bottom row, with the source row's address stepped
    // instead of clamped and multiplied out at every step.
    int s = kRowsAtOnce - 1;
    for (const float* p = source(s) + c; s < inside; ++s) all(p);
    if (s < below) {
      for (const float* p = source(s) + c; s < below; ++s, p += stride) all(p);
    }
    for (const float* p = source(taps - 1) + c; s < taps; ++s) all(p);
#pragma GCC unroll 3
    for (int s = taps; s < taps + kRowsAtOnce - 1; ++s) {
      const float* p = source(s) + c;
      const Lanes x0 = loadLanes(p);
      const Lanes x1 = loadLanes(p + kLanes);
#pragma GCC unroll 4
      for (int j = 0; j < kRowsAtOnce; ++j) {
        if (s - j < taps) {
          acc[j][0] = SumOp::apply(acc[j][0], x0);
          acc[j][1] = SumOp::apply(acc[j][1], x1);
        }
      }
    }
#pragma GCC unroll 4
    for (int j = 0; j < kRowsAtOnce; ++j) {
      storeLanes(out[j] + c, acc[j][0]);
      storeLanes(out[j] + c + kLanes, acc[j][1]);
    }
  }
  if (c < n) {
    for (int j = 0; j < kRowsAtOnce; ++j) {
      slideColumn<SumOp>(rows + c, stride, first, columns - static_cast<int>(c), height, r, y + j, out[j] + c);
    }
  }
}

// padded[j] = f(lum[clamp(j − lead, 0, span − 1)]), j < size: a luminance row
// with its ends repeated, `lead` places of the first before it.
template <class F>
void padRow(const float* lum, std::size_t lead, std::size_t span, float* __restrict padded, std::size_t size,
            const F& f) {
  const float head = f(lum[0]);
  const float tail = f(lum[span - 1]);
  const std::size_t middle = std::min(size, lead + span);
  for (std::size_t j = 0; j < lead; ++j) padded[j] = head;
  for (std::size_t j = lead; j < middle; ++j) padded[j] = f(lum[j - lead]);
  for (std::size_t j = middle; j < size; ++j) padded[j] = tail;
}

// The window sums of the values (a) and of their squares (b), each sample
// computed directly from its 2r + 1 inputs, added from the lowest position
// upwards: no running sums, so the summation order, and with it the result,
// is the same for every sample. They vectorise across neighbouring positions
// of a row and across neighbouring columns instead.
struct WindowSums {
  // The strips read the horizontal passes' rows without changing them.
  static constexpr bool kRowsKept = true;

  // The padded row and the floats slideRowSums may read past it.
  static std::size_t workFloats(std::size_t paddedSize, std::size_t) { return paddedSize + kLanes; }

  // A luminance row's horizontal sums (the padded row is built from it).
  static void horizontal(const float* lum, std::size_t lead, std::size_t span, int columns, int r, float* a, float* b,
                         float* work) {
    const std::size_t size = static_cast<std::size_t>(columns) + 2 * static_cast<std::size_t>(r);
    padRow(lum, lead, span, work, size, [](float v) { return v; });
    std::fill(work + size, work + size + kLanes, 0.0f);  // read only into sums beyond the row
    slideRowSums(work, a, columns, r);
    for (std::size_t j = 0; j < size; ++j) work[j] *= work[j];
    slideRowSums(work, b, columns, r);
  }

  // The vertical sums of one strip, one output row at a time.
  struct Strip {
    const float* a;
    const float* b;
    std::size_t stride;
    int first;
    int columns;
    int r;
    // Output rows y .. y + count − 1 (count <= kRowsAtOnce).
    void rows(int y, int count, int height, float (*outA)[kStrip], float (*outB)[kStrip]) const {
      if (count == kRowsAtOnce) {
        slideColumnRows(a, stride, first, columns, height, r, y, outA);
        slideColumnRows(b, stride, first, columns, height, r, y, outB);
        return;
      }
      for (int j = 0; j < count; ++j) {
        slideColumn<SumOp>(a, stride, first, columns, height, r, y + j, outA[j]);
        slideColumn<SumOp>(b, stride, first, columns, height, r, y + j, outB[j]);
      }
    }
  };
  static Strip strip(float* a, float* b, std::size_t stride, int, int columns, int first, int r, float*) {
    return Strip{a, b, stride, first, columns, r};
  }
};

// The window minimum (a) and maximum (b): as an extreme does not depend on
// the order its samples come in, each pass takes a few steps per sample
// whatever the radius.
struct WindowExtremes {
  // The strips write their tails into the horizontal passes' rows.
  static constexpr bool kRowsKept = false;

  static std::size_t workFloats(std::size_t paddedSize, std::size_t lines) {
    return std::max(3 * paddedSize, 2 * lines * static_cast<std::size_t>(kStrip));
  }

  static void horizontal(const float* lum, std::size_t lead, std::size_t span, int columns, int r, float* a, float* b,
                         float* work) {
    const std::size_t size = static_cast<std::size_t>(columns) + 2 * static_cast<std::size_t>(r);
    float* padded = work;
    padRow(lum, lead, span, padded, size, [](float v) { return MinOp::apply(MinOp::kStart, v); });
    extremeRow<MinOp>(padded, work + size, work + 2 * size, a, columns, 2 * r + 1);
    padRow(lum, lead, span, padded, size, [](float v) { return MaxOp::apply(MaxOp::kStart, v); });
    extremeRow<MaxOp>(padded, work + size, work + 2 * size, b, columns, 2 * r + 1);
  }

  struct Strip {
    ColumnExtremes<MinOp> low;
    ColumnExtremes<MaxOp> high;
    void rows(int y, int count, int height, float (*outA)[kStrip], float (*outB)[kStrip]) const {
      for (int j = 0; j < count; ++j) {
        low.row(y + j, height, outA[j]);
        high.row(y + j, height, outB[j]);
      }
    }
  };
  static Strip strip(float* a, float* b, std::size_t stride, int lines, int columns, int first, int r, float* work) {
    const std::size_t heads = static_cast<std::size_t>(lines) * static_cast<std::size_t>(columns);
    return Strip{ColumnExtremes<MinOp>(a, stride, lines, columns, first, r, work),
                 ColumnExtremes<MaxOp>(b, stride, lines, columns, first, r, work + heads)};
  }
};

// The local methods, one block of output tiles (see kBlockedTiles) at a
// time, one row of its tiles after the other: the luminance of the tile
// row's pixels and of the pixels around it within the window (clamped into
// the image), then tile by tile the horizontal passes of the rows the tile
// needs, and strip by strip the vertical passes and each pixel's decision,
// written straight into the tile. No whole-plane statistics are kept; the
// luminance of the border is made once more by each neighbouring block, the
// horizontal passes of the border by each neighbouring tile (the rows a
// tile row shares with the one above are taken from it: their luminance,
// and the window sums' horizontal passes). Window gives the
// statistics a and b (WindowSums, WindowExtremes) over rows within rv and
// columns within rh of a pixel; threshold(a, b, count, t) puts into
// t[0 .. count) the thresholds of `count` neighbouring pixels from them.
template <class Window, class Threshold>
void writeLocalThreshold(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& outImage,
                         int rh, int rv, const Threshold& threshold) {
  const int width = src.desc.width;
  const int height = src.desc.height;
  const int across = src.tilesAcross();
  const int down = src.tilesDown();
  const int tiles = across * down;
  const int tilesAcross = tiles >= kBlockedTiles ? kBlockTiles : 1;
  const int tilesDown = tiles >= kTallBlockedTiles ? kTallBlockTiles : tilesAcross;
  const int blocksAcross = (across + tilesAcross - 1) / tilesAcross;
  const int blocksDown = (down + tilesDown - 1) / tilesDown;
  const int blockWidth = tilesAcross * core::kTileSize;
  const int blockHeight = tilesDown * core::kTileSize;
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      const auto blocks = static_cast<std::size_t>(blocksAcross) * static_cast<std::size_t>(blocksDown);
      const std::unique_ptr<bool[]> reached(new bool[outImage.tiles.size()]());
      // Blocks go one at a time to whichever thread is free rather than in
      // the parallel loop's ranges of several: with a handful of ranges left
      // for its last round, most threads would wait for the few still busy.
      // A range whose thread finds no block left returns at once, and once
      // the run is cancelled no further block is begun.
      std::atomic<std::size_t> nextBlock{0};
      ctx.parallelFor(blocks, [&](std::size_t, std::size_t) {
        for (std::size_t block = nextBlock.fetch_add(1, std::memory_order_relaxed);
             block < blocks && !ctx.isCancelled(); block = nextBlock.fetch_add(1, std::memory_order_relaxed)) {
          const int x0 = static_cast<int>(block % static_cast<std::size_t>(blocksAcross)) * blockWidth;
          const int y0 = static_cast<int>(block / static_cast<std::size_t>(blocksAcross)) * blockHeight;
          const int blockColumns = std::min(blockWidth, width - x0);
          const int blockRows = std::min(blockHeight, height - y0);
          const int left = std::max(x0 - rh, 0);  // the luminance read, [left, right)
          const int right = std::min(x0 + blockColumns + rh, width);
          const auto span = static_cast<std::size_t>(right - left);
          // The rows one tile row of the block needs, and the passes of one
          // tile: as much as any tile of the block needs.
          const auto tileLines = static_cast<std::size_t>(std::min(core::kTileSize + 2 * rv, height));
          const auto tileColumns = static_cast<std::size_t>(std::min(core::kTileSize, blockColumns));
          const auto columnsOfTiles = static_cast<std::size_t>((blockColumns - 1) / core::kTileSize + 1);
          const std::size_t paddedSize = tileColumns + 2 * static_cast<std::size_t>(rh);
          // The horizontal passes' rows lie a cache line more than a tile row
          // apart, so that the window's rows of a strip fall into different
          // sets of the first-level cache rather than all into a few.
          const std::size_t stride = tileColumns + kRowPadding;
          const std::size_t passes = tileLines * stride;
          // One thread's working memory, kept from block to block: fresh pages
          // per block would cost more in page faults than the passes themselves.
          // With alpha, the alphas of a tile row's pixels are kept beside their
          // luminance while the pixels are read for it, so that writing the
          // output reads them from the cache instead of the input from memory
          // once more.
          const std::size_t alphas = N == 4 ? tileLines * static_cast<std::size_t>(blockColumns) : 0;
          const core::ScratchBuffer scratch(tileLines * span + 2 * columnsOfTiles * passes + alphas +
                                            Window::workFloats(paddedSize, tileLines));
          float* const luminance = scratch.data();
          float* const rowsA = luminance + tileLines * span;  // passes of the block's tile column c at c × passes
          float* const rowsB = rowsA + columnsOfTiles * passes;
          float* const alpha = rowsB + columnsOfTiles * passes;
          float* const work = alpha + alphas;
          // The rows whose luminance (and alphas) the band holds from its start.
          int bandFirst = 0;
          int bandLast = -1;
          const auto lumAt = [&](int x, int y) {
            return luminance + static_cast<std::size_t>(y - bandFirst) * span + static_cast<std::size_t>(x - left);
          };
          const auto alphaAt = [&](int x, int y) {
            return alpha + static_cast<std::size_t>(y - bandFirst) * static_cast<std::size_t>(blockColumns) +
                   static_cast<std::size_t>(x - x0);
          };
          // The rows whose horizontal passes each tile column's rows hold from their start.
          std::array<int, kBlockTiles> passedFrom{};
          std::array<int, kBlockTiles> passedTo{};
          passedTo.fill(-1);
          float a[kRowsAtOnce][kStrip];
          float b[kRowsAtOnce][kStrip];
          float t[kStrip];
          // Tile row by tile row, down the block: the luminance of the rows
          // the tiles need (those the tile row above needed too are kept from
          // it), then tile by tile the horizontal passes of the rows it needs
          // (in the second-level cache with the vertical ones), then the strips.
          for (int ty = y0 / core::kTileSize; ty * core::kTileSize < y0 + blockRows; ++ty) {
            const int tileY = ty * core::kTileSize;
            const int rows = std::min(core::kTileSize, height - tileY);
            const int from = std::max(tileY - rv, 0);
            const int to = std::min(tileY + rows - 1 + rv, height - 1);
            int k = from;
            if (bandLast >= from) {
              // The rows shared with the tile row above, moved to the start.
              const auto shared = static_cast<std::size_t>(bandLast - from + 1);
              const auto shift = static_cast<std::size_t>(from - bandFirst);
              std::memmove(luminance, luminance + shift * span, shared * span * sizeof(float));
              if constexpr (N == 4) {
                const auto row = static_cast<std::size_t>(blockColumns);
                std::memmove(alpha, alpha + shift * row, shared * row * sizeof(float));
              }
              k = bandLast + 1;
            }
            bandFirst = from;
            bandLast = to;
            for (; k <= to; ++k) {
              const int ry = k % core::kTileSize;
              for (int x = left; x < right;) {
                const int tx = x / core::kTileSize;
                const int sx = x - tx * core::kTileSize;
                const int n = std::min(core::kTileSize - sx, right - x);
                const float* pixels = src.tiles[static_cast<std::size_t>((k / core::kTileSize) * across + tx)]->data;
                encodedLuminanceRow<N>(pixels + tileOffset(sx, ry, N), lumAt(x, k), n);
                if constexpr (N == 4) {
                  const int begin = std::max(x, x0);
                  const int end = std::min(x + n, x0 + blockColumns);
                  if (k >= y0 && k < y0 + blockRows && begin < end) {
                    keepAlphas(pixels + tileOffset(begin - tx * core::kTileSize, ry, N), alphaAt(begin, k),
                               end - begin);
                  }
                }
                x += n;
              }
            }
            for (int tx = x0 / core::kTileSize; tx * core::kTileSize < x0 + blockColumns; ++tx) {
              const auto column = static_cast<std::size_t>(tx - x0 / core::kTileSize);
              float* const tileRowsA = rowsA + column * passes;
              float* const tileRowsB = rowsB + column * passes;
              const int tileX = tx * core::kTileSize;
              const int columns = std::min(core::kTileSize, width - tileX);
              const int tileLeft = std::max(tileX - rh, 0);
              const int tileRight = std::min(tileX + columns + rh, width);
              // Positions of the padded row before the first luminance read.
              const auto lead = static_cast<std::size_t>(tileLeft - (tileX - rh));
              k = from;
              if (Window::kRowsKept && passedTo[column] >= from) {
                // The rows shared with the tile above, moved to the start.
                const auto shift = static_cast<std::size_t>(from - passedFrom[column]) * stride;
                const auto kept = static_cast<std::size_t>(passedTo[column] - from + 1) * stride;
                std::memmove(tileRowsA, tileRowsA + shift, kept * sizeof(float));
                std::memmove(tileRowsB, tileRowsB + shift, kept * sizeof(float));
                k = passedTo[column] + 1;
              }
              passedFrom[column] = from;
              passedTo[column] = to;
              for (; k <= to; ++k) {
                const std::size_t row = static_cast<std::size_t>(k - from) * stride;
                Window::horizontal(lumAt(tileLeft, k), lead, static_cast<std::size_t>(tileRight - tileLeft), columns,
                                   rh, tileRowsA + row, tileRowsB + row, work);
              }
              const float* in = src.tiles[static_cast<std::size_t>(ty * across + tx)]->data;
              reached[static_cast<std::size_t>(ty * across + tx)] = true;
              float* out = outImage.mutableTile(tx, ty)->mutableData();
              for (int sx = 0; sx < columns; sx += kStrip) {
                const int stripColumns = std::min(kStrip, columns - sx);
                const auto strip = Window::strip(tileRowsA + sx, tileRowsB + sx, stride, to - from + 1, stripColumns,
                                                 from, rv, work);
                for (int ry0 = 0; ry0 < rows; ry0 += kRowsAtOnce) {
                  const int count = std::min(kRowsAtOnce, rows - ry0);
                  strip.rows(tileY + ry0, count, height, a, b);
                  for (int j = 0; j < count; ++j) {
                    const int ry = ry0 + j;
                    const int iy = tileY + ry;
                    threshold(static_cast<const float*>(a[j]), static_cast<const float*>(b[j]), stripColumns, t);
                    const float* l = lumAt(tileX + sx, iy);
                    for (int x = 0; x < stripColumns; ++x) t[x] = l[x] < t[x] ? 0.0f : 1.0f;
                    float* const to = out + tileOffset(sx, ry, N);
                    if constexpr (N == 4) {
                      writeBinaryRowWithAlphas(alphaAt(tileX + sx, iy), to, t, stripColumns);
                    } else {
                      writeBinaryRow<N>(in + tileOffset(sx, ry, N), to, t, stripColumns);
                    }
                  }
                }
              }
            }
          }
#if defined(__AVX__)
          // The streamed stores are seen by other threads before the block counts as done.
          _mm_sfence();
#endif
        }
      });
      zeroTilesNotReached(outImage, reached.get());
    }
  });
}

Plane newPlane(int width, int height) {
  Plane plane;
  plane.count = denseSampleCount(width, height, 1);
  plane.samples = std::make_unique_for_overwrite<float[]>(plane.count);
  platform::prepareLargeBuffer(plane.data(), plane.count * sizeof(float));
  return plane;
}

// The luminance plane: one float per pixel, row-major, built row by row.
Plane buildLuminancePlane(runtime::EvalContext& ctx, const core::ImageBuffer& image) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  Plane plane = newPlane(width, height);
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
          luminanceRow<N>(image, static_cast<int>(y), plane.data() + y * static_cast<std::size_t>(width));
        }
      });
    }
  });
  return plane;
}

// Otsu's threshold over a 256-bin histogram of the plane: the upper edge of
// the bin that maximises the between-class variance, the lower bin on ties.
float otsuThreshold(runtime::EvalContext& ctx, const Plane& plane, int width) {
  if (plane.empty()) return 0.5f;
  using Histogram = std::array<std::uint64_t, 256>;
  const std::size_t rows = plane.size() / static_cast<std::size_t>(width);
  const std::size_t bands = (rows + kHistogramRows - 1) / kHistogramRows;
  std::vector<Histogram> partials(bands, Histogram{});
  ctx.parallelFor(bands, [&](std::size_t begin, std::size_t end) {
    for (std::size_t band = begin; band < end; ++band) {
      Histogram& h = partials[band];
      const std::size_t from = band * kHistogramRows * static_cast<std::size_t>(width);
      const std::size_t to = std::min(plane.size(), from + kHistogramRows * static_cast<std::size_t>(width));
      // A NaN or negative luminance counts in bin 0, anything from 1 up in bin 255.
      for (std::size_t i = from; i < to; ++i) ++h[static_cast<std::size_t>(histogramBin(plane.data()[i], 256.0f, 256))];
    }
  });
  Histogram counts{};
  for (const Histogram& h : partials) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += h[i];
  }
  const auto total = static_cast<double>(plane.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < counts.size(); ++i) sum += static_cast<double>(i) * static_cast<double>(counts[i]);
  double wB = 0.0;
  double sumB = 0.0;
  double best = -1.0;
  int t = 0;
  for (int i = 0; i < 256; ++i) {
    const auto count = static_cast<double>(counts[static_cast<std::size_t>(i)]);
    wB += count;
    if (wB <= 0.0) continue;
    const double wF = total - wB;
    if (wF <= 0.0) break;
    sumB += i * count;
    const double d = sumB / wB - (sum - sumB) / wF;
    const double between = d * (wB * wF * d);
    if (between > best) {
      best = between;
      t = i;
    }
  }
  return (static_cast<float>(t) + 1.0f) * 0.00390625f;
}

// The output: for each pixel, black where dark(i, count, black) marks it
// (black[x] for plane positions i .. i + count − 1 true), white otherwise, in
// every colour channel; alpha copied.
template <class Dark>
void writeBinarised(runtime::EvalContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                    const Dark& dark) {
  const auto width = static_cast<std::size_t>(src.desc.width);
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
        const float* in = src.tiles[tile.index]->data;
        bool black[core::kTileSize];
        for (int y = 0; y < tile.rows; ++y) {
          const std::size_t i = static_cast<std::size_t>(tile.y0 + y) * width + static_cast<std::size_t>(tile.x0);
          dark(i, tile.columns, black);
          const float* __restrict from = in + tileOffset(0, y, N);
          float* __restrict to = tile.out + tileOffset(0, y, N);
          for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
            writeBinaryPixel<N>(from + x * N, to + x * N, black[x] ? 0.0f : 1.0f);
          }
        }
      });
    }
  });
}

class AutoThresholdNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const long long method = paramIndex(ctx, "method");
    const long long radiusParam = paramIndex(ctx, "windowRadius");
    const double k = paramDouble(ctx, "k");
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    const int width = src->desc.width;
    const int height = src->desc.height;
    // Every method writes each sample inside the image.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;

    if (method == kOtsu) {
      const Plane luminance = buildLuminancePlane(ctx, *src);
      const float threshold = otsuThreshold(ctx, luminance, width);
      writeBinarised(ctx, *src, *out, [&](std::size_t i, int count, bool* black) {
        const float* l = luminance.data() + i;
        for (int x = 0; x < count; ++x) black[x] = l[x] < threshold;
      });
    } else if (denseSampleCount(width, height, 1) != 0) {
      const int r = autoThresholdRadius(radiusParam, ctx.renderScale(), std::max(width, height));
      const auto kf = static_cast<float>(k);
      if (method == kBernsen) {
        // An extreme over a window reaching past both ends of the image is
        // that of the whole row or column, as with a radius of its length − 1.
        writeLocalThreshold<WindowExtremes>(ctx, *src, *out, std::min(r, width - 1), std::min(r, height - 1),
                                            [kf](const float* mn, const float* mx, int count, float* t) {
                                              for (int x = 0; x < count; ++x) {
                                                const float mid = (mn[x] + mx[x]) * 0.5f;
                                                // A flat window is all background: white from mid-grey up.
                                                t[x] = mx[x] - mn[x] >= kf ? mid : (mid >= 0.5f ? -1.0f : 2.0f);
                                              }
                                            });
      } else {
        // The passes repeat the edge, so every window counts as full.
        const double area = static_cast<double>(2 * r + 1) * static_cast<double>(2 * r + 1);
        const auto kd = static_cast<double>(kf);
        const double inverseArea = 1.0 / area;
        // The mean and standard deviation of each window, a negative variance
        // (from rounding) taken as 0. The quotients are those of a division
        // by the area, made with its reciprocal.
        const auto moments = [area, inverseArea](float s1, float s2, double& m, double& sd) {
          m = quotientByInteger(static_cast<double>(s1), area, inverseArea);
          const double var = quotientByInteger(static_cast<double>(s2), area, inverseArea) - m * m;
          sd = std::sqrt(var < 0.0 ? 0.0 : var);
        };
        if (method == kNiblack) {
          writeLocalThreshold<WindowSums>(ctx, *src, *out, r, r, [=](const float* s1, const float* s2, int count, float* t) {
            for (int x = 0; x < count; ++x) {
              double m;
              double sd;
              moments(s1[x], s2[x], m, sd);
              t[x] = static_cast<float>(m + kd * sd);
            }
          });
        } else {
          writeLocalThreshold<WindowSums>(ctx, *src, *out, r, r, [=](const float* s1, const float* s2, int count, float* t) {
            for (int x = 0; x < count; ++x) {
              double m;
              double sd;
              moments(s1[x], s2[x], m, sd);
              // Sauvola with the dynamic range 0.5 of the luminance scale.
              t[x] = static_cast<float>(m * (1.0 + kd * (2.0 * sd - 1.0)));
            }
          });
        }
      }
    }
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

int autoThresholdRadius(long long windowRadius, float renderScale, int longerSide) {
  const double r = std::round(static_cast<double>(windowRadius) * static_cast<double>(renderScale));
  if (!(r > 1.0)) return 1;  // NaN included
  // A wider window only repeats the edge pixels once more.
  const int cap = std::max(longerSide, 1);
  return r >= cap ? cap : static_cast<int>(r);
}

bool registerAutoThresholdNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerAdjustNode<AutoThresholdNode>(
      registry, types, "velto.adjust.autothreshold", "Auto-Schwellenwert",
      "Binarisiert die Helligkeit automatisch, global per Otsu oder lokal adaptiv per Niblack/Sauvola/Bernsen, für "
      "ungleichmäßig beleuchtete Vorlagen.",
      {{.key = "method", .label = "Modus", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
        .enumLabels = {"Otsu", "Niblack", "Sauvola", "Bernsen"}},
       {.key = "windowRadius", .label = "Fensterradius", .kind = runtime::ParamKind::Int, .defaultValue = 15LL,
        .min = 5LL, .max = 64LL, .uiHint = "slider"},
       adjustSlider("k", "k", 0.2, -1.0, 1.0)});
}

}  // namespace velto::nodes::detail

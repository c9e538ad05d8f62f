#include "engine/area_downsample.h"

#include "engine/job_system.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/compute_context.h"
#include "core/lanes.h"
#include "core/resample.h"
#include "core/scratch_buffer.h"
#include "core/tile_loop.h"
#include "platform/fresh_memory.h"

namespace velto::engine {

namespace {

using Floats4 = float __attribute__((vector_size(16)));
using Floats8 = float __attribute__((vector_size(32)));
using core::loadLanes;
using core::storeLanes;

// Output rows per band when the bands run on the caller's workers.
constexpr int kRowsPerJobBand = 16;

// One output index along an axis: the source indices it covers and where its
// weights start in the axis' weight list.
struct Span {
  std::int32_t first = 0;
  std::int32_t count = 0;
  std::uint64_t offset = 0;
};

struct AxisTable {
  std::vector<Span> spans;
  std::vector<double> weights;
};

AxisTable buildAxisTable(int srcLen, int dstLen) {
  AxisTable table;
  if (dstLen < 1) return table;
  const double scale = static_cast<double>(srcLen) / static_cast<double>(dstLen);
  table.spans.resize(static_cast<std::size_t>(dstLen));
  // Each span covers about scale + 2 source indices.
  table.weights.reserve(static_cast<std::size_t>(dstLen) * (static_cast<std::size_t>(scale) + 2));
  for (int i = 0; i < dstLen; ++i) {
    const double a = scale * i;
    // The last span ends exactly at the source edge, whatever the rounding.
    const double b = i == dstLen - 1 ? static_cast<double>(srcLen) : scale * (i + 1);
    const std::int64_t first = std::min<std::int64_t>(srcLen - 1, static_cast<std::int64_t>(a));
    const std::int64_t end = std::min<std::int64_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(b)), first + 1), srcLen);
    Span& span = table.spans[static_cast<std::size_t>(i)];
    span.first = static_cast<std::int32_t>(first);
    span.count = static_cast<std::int32_t>(end - first);
    span.offset = table.weights.size();
    const double length = b - a;
    for (std::int64_t j = first; j < end; ++j) {
      const double lo = std::max(static_cast<double>(j), a);
      const double hi = std::min(static_cast<double>(j + 1), b);
      double w = std::max(hi - lo, 0.0) / length;
      if (w == 0.0) w = 0.0;  // no negative zero
      table.weights.push_back(w);
    }
  }
  return table;
}

std::size_t sampleCount(int w, int h, int channels) {
  if (w < 1 || h < 1 || channels < 1) return 0;
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float);
  if (pixels > limit / static_cast<std::uint64_t>(channels)) throw std::bad_alloc();
  return static_cast<std::size_t>(pixels * static_cast<std::uint64_t>(channels));
}

// The value-initialisation of a dense result, row by row from the top while
// the bands already write the rows it has passed: the zeros of a photo-sized
// result take one thread longer to write than all the workers take to
// compute it, so they are written alongside instead of before. The result
// holds its rows' capacity from the start, so growing it never moves it.
// Its pages are mapped in pieces just ahead of the zeros, by the filling
// thread and by bands waiting for their rows, instead of all before the
// first band starts: the system's mapping of a photo-sized result takes a
// third to half as long as computing it, time in which the bands would
// otherwise only wait.
class RowFill {
 public:
  RowFill(std::vector<float>& result, std::size_t rowSamples, int rows)
      : result_(result),
        rowSamples_(rowSamples),
        rows_(rows),
        pieces_(result.data(), result.capacity() * sizeof(float)),
        mapped_(new std::atomic<bool>[pieces_.count()]()) {}

  // The first call fills every row; the others return at once. Resizing
  // within the capacity neither allocates nor throws.
  void claim() noexcept {
    if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
    std::size_t piece = 0;  // the first piece not known to be mapped
    for (int filled = 0; filled < rows_;) {
      filled = std::min(rows_, filled + kStep);
      const std::size_t bytes = static_cast<std::size_t>(filled) * rowSamples_ * sizeof(float);
      // The pieces the zeros reach, mapped here or by a band.
      for (; piece < pieces_.count() && pieces_.end(piece) <= bytes + kPieceLead; ++piece) {
        while (mapNext(piece + 1)) {
        }
        awaitMapped(piece);
      }
      result_.resize(static_cast<std::size_t>(filled) * rowSamples_);
      front_.store(filled, std::memory_order_release);
      front_.notify_all();
    }
  }

  // Returns once row y is filled, mapping pages for the fill meanwhile.
  void await(int y) noexcept {
    for (int filled = front_.load(std::memory_order_acquire); filled <= y;
         filled = front_.load(std::memory_order_acquire)) {
      if (mapNext(pieces_.count())) continue;
      front_.wait(filled, std::memory_order_acquire);
    }
  }

 private:
  static constexpr int kStep = 16;  // rows filled at a time
  // How far past the zeros the filling thread has pages mapped: the bands
  // map the pieces beyond, while they wait.
  static constexpr std::size_t kPieceLead = std::size_t{2} << 20;

  // Maps the next piece nobody has taken if it lies below `before`; false
  // when there is none.
  bool mapNext(std::size_t before) noexcept {
    std::size_t i = next_.load(std::memory_order_relaxed);
    do {
      if (i >= before || i >= pieces_.count()) return false;
    } while (!next_.compare_exchange_weak(i, i + 1, std::memory_order_relaxed));
    pieces_.map(i);
    mapped_[i].store(true, std::memory_order_release);
    mapped_[i].notify_all();
    return true;
  }

  void awaitMapped(std::size_t i) const noexcept {
    while (!mapped_[i].load(std::memory_order_acquire)) mapped_[i].wait(false, std::memory_order_acquire);
  }

  std::vector<float>& result_;
  std::size_t rowSamples_;
  int rows_;
  platform::LargeBufferPieces pieces_;
  std::unique_ptr<std::atomic<bool>[]> mapped_;
  std::atomic<std::size_t> next_{0};  // the next piece to map
  std::atomic<bool> claimed_{false};
  std::atomic<int> front_{0};
};

// Everything the bands share, read-only.
struct Job {
  const float* src = nullptr;                             // the dense source, or null when rows are read
  // With src: 0 when it holds every row in order, else the number of lines
  // of a ring it is, row r in line r mod srcLines.
  std::size_t srcLines = 0;
  const nodes::detail::SourceRowReader* reader = nullptr;  // else what reads each source row
  const SourceRowPiece* piece = nullptr;  // or, for halves, where the pieces of each source row lie
  int pieceWidth = 0;
  int srcW = 0;
  int dstW = 0;
  AxisTable horizontal;
  AxisTable vertical;
  std::vector<float> horizontalWeights;  // the horizontal weights in single precision
  // Per output column, its horizontal weights in single precision added up
  // from 0 in span order: the weight sum a filtered row carries there, the
  // same in every row.
  std::vector<float> horizontalSums;
  float* dst = nullptr;                                   // the result, when rows are not handed on
  RowFill* fill = nullptr;                                // what fills the result's rows before they are written
  const nodes::detail::ResampledRowSink* sink = nullptr;  // else where each finished row goes
  std::size_t windowRows = 0;                             // the most source rows one output row reads
  bool halves = false;  // both sides exactly halved: every span two indices, each weighted 1/2
};

// The source rows of one band: rows of the dense source in place, or rows
// read into a window of job.windowRows lines, row r in line r mod windowRows.
// An output row reads consecutive rows, at most windowRows of them, so the
// rows it reads stay in the window together, and the row it shares with the
// next output row is read once.
class SourceRows {
 public:
  SourceRows(const Job& job, int channels, float* lines)
      : job_(job),
        rowLength_(static_cast<std::size_t>(job.srcW) * static_cast<std::size_t>(channels)),
        lines_(lines),
        held_(job.src != nullptr ? 0 : job.windowRows, -1) {}

  const float* operator()(int r) {
    if (job_.src != nullptr) {
      const auto line = static_cast<std::size_t>(r);
      return job_.src + (job_.srcLines == 0 ? line : line % job_.srcLines) * rowLength_;
    }
    const std::size_t slot = static_cast<std::size_t>(r) % held_.size();
    float* line = lines_ + slot * rowLength_;
    if (held_[slot] != r) {
      (*job_.reader)(r, line);
      held_[slot] = r;
    }
    return line;
  }

 private:
  const Job& job_;
  std::size_t rowLength_;
  float* lines_;
  std::vector<int> held_;
};

inline Floats8 join(Floats4 lo, Floats4 hi) { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7); }
inline Floats4 splat4(float v) { return Floats4{v, v, v, v}; }

// A colour-plus-alpha source pixel's term of a horizontal sum: colour times
// (weight times alpha), and in lane 3 the weighted alpha itself, as
// 1 * (weight * alpha) gives it. Two pixels side by side, one per half, each
// with its weight in all lanes of its half.
inline Floats8 alphaWeighted(Floats8 v, Floats8 w) {
  const Floats8 ones = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const Floats8 alpha = __builtin_shufflevector(v, v, 3, 3, 3, 3, 7, 7, 7, 7);
  return __builtin_shufflevector(v, ones, 0, 1, 2, 11, 4, 5, 6, 15) * (w * alpha);
}

// Filters one source row horizontally into the pixels [x0, x1) of a row of C
// sums (with four channels: the alpha-weighted colour and the alpha weight),
// pixel x at out + x * C. Each sum starts at 0 and adds its span's terms in
// order; the weight sums are the same in every row and kept apart
// (job.horizontalSums).
template <int C>
void filterRow(const Job& job, const float* line, int x0, int x1, float* out) {
  const float* weights = job.horizontalWeights.data();
  const Span* spans = job.horizontal.spans.data();
  for (int x = x0; x < x1;) {
    const Span& span = spans[x];
    const float* p = line + static_cast<std::size_t>(span.first) * C;
    const float* w = weights + span.offset;
    float* o = out + static_cast<std::size_t>(x) * C;
    if constexpr (C == 4) {
      if (x + 1 < x1 && spans[x + 1].count == span.count) {
        // Two neighbouring pixels whose spans have one length are summed in
        // the two halves of one vector, each in its own order.
        const Span& next = spans[x + 1];
        const float* q = line + static_cast<std::size_t>(next.first) * 4;
        const float* v = weights + next.offset;
        Floats8 sums = {};
        for (int k = 0; k < span.count; ++k) {
          const Floats8 pixels = join(loadLanes<Floats4>(p + 4 * k), loadLanes<Floats4>(q + 4 * k));
          sums += alphaWeighted(pixels, join(splat4(w[k]), splat4(v[k])));
        }
        storeLanes(o, sums);
        x += 2;
        continue;
      }
      // Colour and the alpha weight as one vector: lane c adds p[c] * wa,
      // lane 3 adds 1 * wa, which is wa itself.
      Floats4 sums = {};
      for (int k = 0; k < span.count; ++k, p += C) {
        Floats4 v = loadLanes<Floats4>(p);
        v[3] = 1.0f;
        sums += v * (w[k] * p[3]);
      }
      storeLanes(o, sums);
      ++x;
    } else {
      float sums[C] = {};
      for (int k = 0; k < span.count; ++k, p += C) {
        const float wk = w[k];
        for (int c = 0; c < C; ++c) sums[c] += wk * p[c];
      }
      for (int c = 0; c < C; ++c) o[c] = sums[c];
      ++x;
    }
  }
}

// Colour of one output pixel x whose source area is fully transparent: the
// plain weighted mean of the source colours, in double precision. spanRow(r)
// is where the pixels of x's horizontal span begin in source row
// vspan.first + r.
template <class SpanRow>
void transparentColourFrom(const Job& job, const SpanRow& spanRow, int x, const Span& vspan, float* out) {
  double sums[3] = {0.0, 0.0, 0.0};
  const Span& hspan = job.horizontal.spans[static_cast<std::size_t>(x)];
  for (int r = 0; r < vspan.count; ++r) {
    const double wv = job.vertical.weights[vspan.offset + static_cast<std::size_t>(r)];
    const float* line = spanRow(r);
    for (int k = 0; k < hspan.count; ++k) {
      const double w = wv * job.horizontal.weights[hspan.offset + static_cast<std::size_t>(k)];
      for (int c = 0; c < 3; ++c) sums[c] += w * static_cast<double>(line[static_cast<std::size_t>(k) * 4 + c]);
    }
  }
  for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(sums[c]);
}

void transparentColour(const Job& job, SourceRows& rows, int x, const Span& vspan, float* out) {
  const std::size_t first = static_cast<std::size_t>(job.horizontal.spans[static_cast<std::size_t>(x)].first) * 4;
  transparentColourFrom(
      job, [&rows, &vspan, first](int r) { return rows(vspan.first + r) + first; }, x, vspan, out);
}

// acc[i] += filtered[i] * wv over a row of sums, eight at a time; `first`
// adds to 0 instead of to acc (the same sums as zeroing acc first).
void accumulate(float* __restrict acc, const float* __restrict filtered, std::size_t count, float wv,
                bool first) {
  const Floats8 zero = {};
  std::size_t i = 0;
  if (first) {
    for (; i + 8 <= count; i += 8) storeLanes(acc + i, zero + loadLanes<Floats8>(filtered + i) * wv);
    for (; i < count; ++i) acc[i] = 0.0f + filtered[i] * wv;
    return;
  }
  for (; i + 8 <= count; i += 8) {
    storeLanes(acc + i, loadLanes<Floats8>(acc + i) + loadLanes<Floats8>(filtered + i) * wv);
  }
  for (; i < count; ++i) acc[i] += filtered[i] * wv;
}

// One finished colour-plus-alpha pixel from its sums s and weight sum;
// transparent(o) gives the colour of a pixel without alpha weight.
template <class Transparent>
void finishAlphaPixel(const float* s, float weight, float* o, const Transparent& transparent) {
  const float alphaWeight = s[3];
  if (alphaWeight > 1e-12f) {
    const float inv = 1.0f / alphaWeight;
    o[0] = s[0] * inv;
    o[1] = s[1] * inv;
    o[2] = s[2] * inv;
  } else {
    transparent(o);
  }
  o[3] = weight > 1e-12f ? alphaWeight / weight : 0.0f;
}

// The finished colour-plus-alpha pixels [x0, x1) of one output row from its sums
// (alpha-weighted colour and alpha weight per pixel) and weight sums: colour
// divided by the alpha weight, alpha the alpha weight over the weight; a pixel
// without alpha weight takes the plain mean of its source colours.
void finishAlphaRow(const Job& job, SourceRows& rows, const Span& vspan, const float* acc, const float* weight,
                    int x0, int x1, float* out) {
  const Floats8 tiny = {1e-12f, 1e-12f, 1e-12f, 1e-12f, 1e-12f, 1e-12f, 1e-12f, 1e-12f};
  const Floats8 ones = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  int x = x0;
  for (; x + 2 <= x1; x += 2) {
    const Floats8 s = loadLanes<Floats8>(acc + static_cast<std::size_t>(x) * 4);
    const Floats8 alphaWeight = __builtin_shufflevector(s, s, 3, 3, 3, 3, 7, 7, 7, 7);
    const Floats8 w = join(splat4(weight[x]), splat4(weight[x + 1]));
    const Floats8 colour = s * (ones / alphaWeight);
    const auto weighted = w > tiny;
    const Floats8 alpha = weighted ? alphaWeight / w : Floats8{};
    float* o = out + static_cast<std::size_t>(x) * 4;
    storeLanes(o, __builtin_shufflevector(colour, alpha, 0, 1, 2, 11, 4, 5, 6, 15));
    const auto opaque = alphaWeight > tiny;
    if (!opaque[0]) transparentColour(job, rows, x, vspan, o);
    if (!opaque[4]) transparentColour(job, rows, x + 1, vspan, o + 4);
  }
  for (; x < x1; ++x) {
    finishAlphaPixel(acc + static_cast<std::size_t>(x) * 4, weight[x], out + static_cast<std::size_t>(x) * 4,
                     [&](float* o) { transparentColour(job, rows, x, vspan, o); });
  }
}

// Output pixels per stretch of a row: every source row an output row reads is
// filtered, summed and finished a stretch at a time, so the stretch's sums
// stay in the nearest cache and the source rows are read side by side.
constexpr int kStretch = 64;

// Asks for the first bytes of the next stretch of a source row while this one
// is filtered: the rows are read side by side, more streams than the
// processor's own prefetching follows.
// The addresses are computed as integers: the bytes asked for may lie past
// the end of the row or of its buffer, where a pointer may not point.
// Written out, one instruction a line: as a loop each request cost four, an
// eighth of a halved row's instructions.
template <int kBytes = 2048>
inline void prefetchSpan(const float* from) {
  const auto at = reinterpret_cast<std::uintptr_t>(from);
#pragma GCC unroll 64
  for (int b = 0; b < kBytes; b += 64) __builtin_prefetch(reinterpret_cast<const void*>(at + b));
}

// Both sides exactly halved (source sides 2 dstW and 2 dstH): every span is
// two indices weighted 0.5 on both axes, so each horizontal weight sum is
// (0 + 0.5) + 0.5 = 1 and each pixel's weight (0 + 1 * 0.5) + 1 * 0.5 = 1,
// exactly. An output pixel is then formed straight from its four source pixels
// with the same products and additions in the same order as the general rows
// (filterRow, accumulate, finishAlphaRow): each source row's sum
// (0 + p0 * (0.5 * a0)) + p1 * (0.5 * a1), lane 3 the weighted alphas alone;
// the accumulator (0 + f0 * 0.5) + f1 * 0.5; colour times 1 / alpha weight;
// alpha the alpha weight over the weight 1, which is the alpha weight itself.
// Nothing is kept between the steps, so no row of sums is written and read back.
inline Floats8 halfTerms(Floats8 pixels) {
  const Floats8 halves = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  return alphaWeighted(pixels, halves);
}

// The row sums of source pixels 2x .. 2x + 3 of one line, for output pixels x
// and x + 1 in the two halves.
inline Floats8 halfRowSums(const float* line) {
  // The terms are made per pixel, so they are made for the pixels as they
  // lie and only then sorted into the even (2x, 2x + 2) and odd ones.
  const Floats8 first = halfTerms(loadLanes<Floats8>(line));      // source pixels 2x, 2x + 1
  const Floats8 second = halfTerms(loadLanes<Floats8>(line + 8));  // source pixels 2x + 2, 2x + 3
  const Floats8 even = __builtin_shufflevector(first, second, 0, 1, 2, 3, 8, 9, 10, 11);
  const Floats8 odd = __builtin_shufflevector(first, second, 4, 5, 6, 7, 12, 13, 14, 15);
  const Floats8 zero = {};
  return (zero + even) + odd;
}

// The sums of output pixels x and x + 1 (lanes 0 to 3 and 4 to 7) from
// source rows top and bottom, which point at source pixel 2x.
inline Floats8 halfSums(const float* top, const float* bottom) {
  const Floats8 zero = {};
  const Floats8 halves = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  return (zero + halfRowSums(top) * halves) + halfRowSums(bottom) * halves;
}

// Lane k of every pixel of v (lanes k and 4 + k).
template <int k>
inline Floats8 laneOfEach(Floats8 v) {
  return __builtin_shufflevector(v, v, k, k, k, k, 4 + k, 4 + k, 4 + k, 4 + k);
}

// Output pixels [x0, x1) of output row vspan.first / 2 into out, from top
// and bottom, which point at source pixel 2 x0 of its two source rows. With
// kStream the pairs go past the caches when out is aligned for that: a
// result too large for them is not read before it is written. nextTop and
// nextBottom, when given, are the rows the next call reads, asked for a line
// at a time as top and bottom are read, so the requests keep pace with the
// reads instead of crowding in before them.
template <bool kStream = false>
void halveAlphaRow(const Job& job, const Span& vspan, int x0, int x1, const float* top, const float* bottom,
                   float* out, const float* nextTop = nullptr, const float* nextBottom = nullptr) {
  const Floats8 ones = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const Floats8 tiny = {1e-12f, 1e-12f, 1e-12f, 1e-12f, 1e-12f, 1e-12f, 1e-12f, 1e-12f};
  // The colour of output pixel x0 + i without alpha weight.
  const auto transparent = [&](int i, float* o) {
    const std::size_t at = static_cast<std::size_t>(i) * 8;
    transparentColourFrom(
        job, [top, bottom, at](int r) { return (r == 0 ? top : bottom) + at; }, x0 + i, vspan, o);
  };
  const int n = x1 - x0;
#if defined(__AVX__)
  const bool stream = kStream && reinterpret_cast<std::uintptr_t>(out) % 32 == 0;
#endif
  const auto put = [&](float* o, Floats8 pair) {
#if defined(__AVX__)
    if (stream) {
      _mm256_stream_ps(o, pair);
      return;
    }
#endif
    storeLanes(o, pair);  // without AVX the pairs go through the caches
  };
  int i = 0;
  // Eight pixels at a time share one division: the reciprocals of their
  // alpha weights are the same numbers whichever lanes they are made in.
  for (; i + 8 <= n; i += 8) {
    const auto sums = [&](int k) {
      const std::size_t at = static_cast<std::size_t>(i + 2 * k) * 8;
      if (nextTop != nullptr) {
        __builtin_prefetch(nextTop + at);
        __builtin_prefetch(nextBottom + at);
      }
      return halfSums(top + at, bottom + at);
    };
    const Floats8 s0 = sums(0);
    const Floats8 s1 = sums(1);
    const Floats8 s2 = sums(2);
    const Floats8 s3 = sums(3);
    // Alpha weights of pixels i, i + 2, i + 4, i + 6 in lanes 0 to 3, of
    // pixels i + 1, i + 3, i + 5, i + 7 in lanes 4 to 7.
    const Floats8 alpha01 = __builtin_shufflevector(s0, s1, 3, 3, 11, 11, 7, 7, 15, 15);
    const Floats8 alpha23 = __builtin_shufflevector(s2, s3, 3, 3, 11, 11, 7, 7, 15, 15);
    const Floats8 alphaWeight = __builtin_shufflevector(alpha01, alpha23, 0, 2, 8, 10, 4, 6, 12, 14);
    const Floats8 inverse = ones / alphaWeight;
    float* o = out + static_cast<std::size_t>(i) * 4;
    put(o, __builtin_shufflevector(s0 * laneOfEach<0>(inverse), s0, 0, 1, 2, 11, 4, 5, 6, 15));
    put(o + 8, __builtin_shufflevector(s1 * laneOfEach<1>(inverse), s1, 0, 1, 2, 11, 4, 5, 6, 15));
    put(o + 16, __builtin_shufflevector(s2 * laneOfEach<2>(inverse), s2, 0, 1, 2, 11, 4, 5, 6, 15));
    put(o + 24, __builtin_shufflevector(s3 * laneOfEach<3>(inverse), s3, 0, 1, 2, 11, 4, 5, 6, 15));
    const auto opaque = alphaWeight > tiny;
#if defined(__AVX__)
    if (_mm256_movemask_ps(reinterpret_cast<__m256>(opaque)) == 0xff) continue;
#endif
    for (int k = 0; k < 4; ++k) {
      if (!opaque[k]) transparent(i + 2 * k, o + 8 * k);
      if (!opaque[4 + k]) transparent(i + 2 * k + 1, o + 8 * k + 4);
    }
  }
  for (; i + 2 <= n; i += 2) {
    const std::size_t at = static_cast<std::size_t>(i) * 8;
    if (nextTop != nullptr) {
      __builtin_prefetch(nextTop + at);
      __builtin_prefetch(nextBottom + at);
    }
    const Floats8 s = halfSums(top + at, bottom + at);
    const Floats8 alphaWeight = __builtin_shufflevector(s, s, 3, 3, 3, 3, 7, 7, 7, 7);
    const Floats8 colour = s * (ones / alphaWeight);
    float* o = out + static_cast<std::size_t>(i) * 4;
    put(o, __builtin_shufflevector(colour, s, 0, 1, 2, 11, 4, 5, 6, 15));
    const auto opaque = alphaWeight > tiny;
    if (!opaque[0]) transparent(i, o);
    if (!opaque[4]) transparent(i + 1, o + 4);
  }
  if (i < n) {
    // A last single pixel, as the general single-pixel sums and the general
    // finish with its weight 1.
    const std::size_t at = static_cast<std::size_t>(i) * 8;
    Floats4 s = {};
    for (const float* line : {top, bottom}) {
      Floats4 sums = {};
      for (const float* p : {line + at, line + at + 4}) {
        Floats4 v = loadLanes<Floats4>(p);
        v[3] = 1.0f;
        sums += v * (0.5f * p[3]);
      }
      s += sums * 0.5f;
    }
    const float sums[4] = {s[0], s[1], s[2], s[3]};
    finishAlphaPixel(sums, 1.0f, out + static_cast<std::size_t>(i) * 4, [&](float* o) { transparent(i, o); });
  }
}

// Output pixels per stretch of a halved row read from a dense source or a
// window: 4 KiB of each source row, one piece of a tile's width.
constexpr int kHalfStretch = 128;

// A dense halved result above this size goes past the caches.
constexpr std::size_t kStreamedResultBytes = std::size_t{32} << 20;

// Output rows [y0, y1) of a reduction that halves both sides, four channels.
void runHalves(const Job& job, int y0, int y1) {
  const std::size_t rowSamples = static_cast<std::size_t>(job.dstW) * 4;
  const std::size_t windowSamples = job.reader == nullptr ? 0 : 2 * static_cast<std::size_t>(job.srcW) * 4;
  const core::ScratchBuffer buffers(windowSamples + (job.sink != nullptr ? rowSamples : 0));
  float* const finished = buffers.data() + windowSamples;
  SourceRows rows(job, 4, buffers.data());
  // Source column x of row r; read in pieces, an even piece width never
  // parts the two source pixels of an output pixel.
  const auto at = [&job, &rows](int r, int x) {
    return job.piece != nullptr ? (*job.piece)(r, x) : rows(r) + static_cast<std::size_t>(x) * 4;
  };
  const int stretch = job.piece != nullptr ? job.pieceWidth / 2 : kHalfStretch;
  // A dense result too large for the caches is written past them: it is not
  // read before it is written.
  const bool stream =
      job.dst != nullptr && rowSamples * job.vertical.spans.size() * sizeof(float) > kStreamedResultBytes;
  for (int y = y0; y < y1; ++y) {
    const Span& vspan = job.vertical.spans[static_cast<std::size_t>(y)];
    if (job.fill != nullptr) job.fill->await(y);
    float* out = job.sink != nullptr ? finished : job.dst + static_cast<std::size_t>(y) * rowSamples;
    const float* top = at(vspan.first, 0);
    const float* bottom = at(vspan.first + 1, 0);
    for (int x0 = 0; x0 < job.dstW; x0 += stretch) {
      const int x1 = std::min(job.dstW, x0 + stretch);
      const float* nextTop = nullptr;
      const float* nextBottom = nullptr;
      if (x1 < job.dstW) {
        nextTop = at(vspan.first, 2 * x1);
        nextBottom = at(vspan.first + 1, 2 * x1);
        // The next stretch of each row lies in another tile, or past a
        // 4 KiB boundary, where the processor's prefetching starts anew. Rows
        // of a dense source run on within the page's neighbour, which the
        // processor follows unasked: requests there only took room from the
        // reads under way.
        if (job.src == nullptr) {
          prefetchSpan<4096>(nextTop);
          prefetchSpan<4096>(nextBottom);
        }
      }
      if (stream) {
        halveAlphaRow<true>(job, vspan, x0, x1, top, bottom, out + static_cast<std::size_t>(x0) * 4);
      } else {
        halveAlphaRow(job, vspan, x0, x1, top, bottom, out + static_cast<std::size_t>(x0) * 4);
      }
      top = nextTop;
      bottom = nextBottom;
    }
    if (job.sink != nullptr) (*job.sink)(y, finished);
  }
#if defined(__x86_64__) || defined(__i386__)
  // The streamed stores are seen by other threads before the band counts as done.
  if (stream) _mm_sfence();
#endif
}

template <int C>
void runRows(const Job& job, int y0, int y1) {
  const std::size_t rowSamples = static_cast<std::size_t>(job.dstW) * C;
  const std::size_t windowSamples =
      job.src != nullptr ? 0 : job.windowRows * static_cast<std::size_t>(job.srcW) * C;
  const std::size_t filteredRows = job.windowRows + 1;
  // The filtered rows (one more than an output row reads, so the row it
  // shares with the next one is kept), the accumulator row and its weight
  // sums, then the window of source rows and the finished row when rows are
  // read and handed on.
  const core::ScratchBuffer buffers((filteredRows + 1) * rowSamples + static_cast<std::size_t>(job.dstW) +
                                    windowSamples + (job.sink != nullptr ? rowSamples : 0));
  float* const acc = buffers.data() + filteredRows * rowSamples;
  float* const weight = acc + rowSamples;
  float* const window = weight + job.dstW;
  float* const finished = window + windowSamples;
  SourceRows rows(job, C, window);
  int cachedRow = -1;
  std::size_t cachedSlot = 0;
  std::vector<const float*> lines(job.windowRows);
  std::vector<float*> filtered(job.windowRows);
  std::vector<float> rowWeights(job.windowRows);
  std::vector<std::size_t> toFilter;
  toFilter.reserve(job.windowRows);

  for (int y = y0; y < y1; ++y) {
    const Span& vspan = job.vertical.spans[static_cast<std::size_t>(y)];
    const auto count = static_cast<std::size_t>(vspan.count);
    toFilter.clear();
    std::size_t slot = 0;
    std::size_t last = cachedSlot;
    for (std::size_t k = 0; k < count; ++k) {
      const int r = vspan.first + static_cast<int>(k);
      rowWeights[k] = static_cast<float>(job.vertical.weights[vspan.offset + k]);
      if (r == cachedRow) {
        filtered[k] = buffers.data() + cachedSlot * rowSamples;
        last = cachedSlot;
        continue;
      }
      if (slot == cachedSlot) ++slot;
      lines[k] = rows(r);
      filtered[k] = buffers.data() + slot * rowSamples;
      toFilter.push_back(k);
      last = slot++;
    }
    // The last row of a span is usually the first of the next one.
    cachedRow = vspan.first + vspan.count - 1;
    cachedSlot = last;

    if (job.fill != nullptr) job.fill->await(y);
    float* out = job.sink != nullptr ? finished : job.dst + static_cast<std::size_t>(y) * rowSamples;
    for (int x0 = 0; x0 < job.dstW; x0 += kStretch) {
      const int x1 = std::min(job.dstW, x0 + kStretch);
      const auto from = static_cast<std::size_t>(x0) * C;
      const auto samples = static_cast<std::size_t>(x1 - x0) * C;
      const std::size_t ahead =
          x1 < job.dstW ? static_cast<std::size_t>(job.horizontal.spans[static_cast<std::size_t>(x1)].first) * C : 0;
      for (std::size_t k : toFilter) {
        if (ahead > 0) prefetchSpan(lines[k] + ahead);
        filterRow<C>(job, lines[k], x0, x1, filtered[k]);
      }
      // The accumulator starts at zero: the first row adds to 0 as well.
      for (std::size_t k = 0; k < count; ++k) {
        accumulate(acc + from, filtered[k] + from, samples, rowWeights[k], k == 0);
        accumulate(weight + x0, job.horizontalSums.data() + x0, static_cast<std::size_t>(x1 - x0), rowWeights[k],
                   k == 0);
      }
      if constexpr (C == 4) {
        finishAlphaRow(job, rows, vspan, acc, weight, x0, x1, out);
      } else {
        for (int x = x0; x < x1; ++x) {
          const float* s = acc + static_cast<std::size_t>(x) * C;
          float* o = out + static_cast<std::size_t>(x) * C;
          if (weight[x] > 1e-12f) {
            const float inv = 1.0f / weight[x];
            for (int c = 0; c < C; ++c) o[c] = s[c] * inv;
          } else {
            for (int c = 0; c < C; ++c) o[c] = 0.0f;
          }
        }
      }
    }
    if (job.sink != nullptr) (*job.sink)(y, finished);
  }
}

void runBand(const Job& job, int channels, int y0, int y1) {
  // Whichever band starts first fills the result's rows for all of them.
  if (job.fill != nullptr) job.fill->claim();
  switch (channels) {
    case 1: runRows<1>(job, y0, y1); break;
    case 2: runRows<2>(job, y0, y1); break;
    case 3: runRows<3>(job, y0, y1); break;
    default:
      if (job.halves) {
        runHalves(job, y0, y1);
      } else {
        runRows<4>(job, y0, y1);
      }
      break;
  }
}

// Runs bands(begin, end) over ranges that together cover [0, count); the
// bands split the output rows evenly, and a range of neighbouring bands runs
// as one stretch of rows with one set of row buffers.
using BandRunner = std::function<void(unsigned count, const std::function<void(unsigned, unsigned)>& bands)>;

// The axis tables and what follows from them for a srcW x srcH source (both
// at least 1) reduced to dstW x dstH.
void prepareJob(Job& job, int srcW, int srcH, int dstW, int dstH) {
  job.srcW = srcW;
  job.dstW = dstW;
  job.horizontal = buildAxisTable(srcW, dstW);
  job.vertical = buildAxisTable(srcH, dstH);
  job.horizontalWeights.assign(job.horizontal.weights.begin(), job.horizontal.weights.end());
  job.horizontalSums.resize(static_cast<std::size_t>(dstW));
  for (int x = 0; x < dstW; ++x) {
    const Span& span = job.horizontal.spans[static_cast<std::size_t>(x)];
    float sum = 0.0f;
    for (int k = 0; k < span.count; ++k) sum += job.horizontalWeights[span.offset + static_cast<std::size_t>(k)];
    job.horizontalSums[static_cast<std::size_t>(x)] = sum;
  }
  for (const Span& span : job.vertical.spans) {
    job.windowRows = std::max(job.windowRows, static_cast<std::size_t>(span.count));
  }
  job.halves = static_cast<std::int64_t>(srcW) == 2 * static_cast<std::int64_t>(dstW) &&
               static_cast<std::int64_t>(srcH) == 2 * static_cast<std::int64_t>(dstH);
}

// The reduction of a srcW x srcH source (both at least 1) to dstW x dstH
// with rows read and written as `job`'s source and destination fields say
// (src, reader or piece; dst or sink); `bands` split the output rows evenly.
void runJob(Job job, int srcW, int srcH, int dstW, int dstH, int channels, unsigned bands,
            const BandRunner& runBands) {
  prepareJob(job, srcW, srcH, dstW, dstH);
  if (bands <= 1) {
    runBand(job, channels, 0, dstH);
    return;
  }
  runBands(bands, [&](unsigned begin, unsigned end) {
    const auto h = static_cast<std::uint64_t>(dstH);
    const int y0 = static_cast<int>(begin * h / bands);
    const int y1 = static_cast<int>(end * h / bands);
    runBand(job, channels, y0, y1);
  });
}

template <typename Samples>
Samples downsample(const std::vector<float>& source, int srcW, int srcH, int dstW, int dstH, int channels,
                   unsigned bands, const BandRunner& runBands) {
  if (dstW == srcW && dstH == srcH) return Samples(source.begin(), source.end());
  const std::size_t count = sampleCount(dstW, dstH, channels);
  const std::size_t needed = sampleCount(srcW, srcH, channels);
  const bool reducible = count > 0 && channels <= 4 && needed > 0 && source.size() >= needed;
  const std::size_t rowSamples = static_cast<std::size_t>(dstW) * static_cast<std::size_t>(channels);
  if constexpr (std::is_same_v<Samples, std::vector<float>>) {
    Samples result;
    result.reserve(count);
    if (reducible) {
      RowFill fill(result, rowSamples, dstH);
      Job job;
      job.src = source.data();
      job.dst = result.data();
      job.fill = &fill;
      runJob(std::move(job), srcW, srcH, dstW, dstH, channels, bands, runBands);
    }
    // Rows no band reached (a cancelled loop) are zeros, as is all of it when
    // there is nothing to reduce.
    result.resize(count);
    return result;
  } else {
    // The bands write every row they run into samples left unwritten. Only
    // huge pages are asked for: each band's first writes map its rows' pages
    // on its own thread, side by side with the others.
    Samples result(count);
    if (!reducible) {
      std::fill(result.begin(), result.end(), 0.0f);
      return result;
    }
    const platform::LargeBufferPieces advice(result.data(), count * sizeof(float));
    std::vector<std::uint8_t> ran(bands);
    Job job;
    job.src = source.data();
    job.dst = result.data();
    runJob(std::move(job), srcW, srcH, dstW, dstH, channels, bands,
           [&runBands, &ran](unsigned n, const std::function<void(unsigned, unsigned)>& run) {
             runBands(n, [&run, &ran](unsigned begin, unsigned end) {
               run(begin, end);
               std::fill(ran.begin() + static_cast<std::ptrdiff_t>(begin),
                         ran.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{1});
             });
           });
    // The rows of bands a cancelled loop skipped are zeros.
    if (bands > 1) {
      const auto h = static_cast<std::uint64_t>(dstH);
      for (unsigned i = 0; i < bands; ++i) {
        if (ran[i] != 0) continue;
        const auto y0 = static_cast<std::size_t>(i * h / bands);
        const auto y1 = static_cast<std::size_t>((i + 1) * h / bands);
        std::fill(result.begin() + static_cast<std::ptrdiff_t>(y0 * rowSamples),
                  result.begin() + static_cast<std::ptrdiff_t>(y1 * rowSamples), 0.0f);
      }
    }
    return result;
  }
}

// Output rows per band of the row form: a band's window and filtered rows
// stay small, and the workers stay busy to the end whatever their number.
constexpr int kRowsPerRowBand = 8;

// Whether the row forms can reduce these sizes: both at least 1 in every
// side, 1 to 4 channels.
bool rowsReducible(int srcW, int srcH, int dstW, int dstH, int channels) {
  return sampleCount(dstW, dstH, channels) > 0 && sampleCount(srcW, srcH, channels) > 0 && channels <= 4;
}

unsigned rowBandCount(int dstH) { return static_cast<unsigned>((dstH + kRowsPerRowBand - 1) / kRowsPerRowBand); }

// The row forms' bands through `parallelFor`, or on the calling thread when
// it is empty.
BandRunner rowBandRunner(const core::ParallelForFn& parallelFor) {
  return [&parallelFor](unsigned count, const std::function<void(unsigned, unsigned)>& run) {
    const auto body = [&run](std::size_t begin, std::size_t end) {
      run(static_cast<unsigned>(begin), static_cast<unsigned>(end));
    };
    if (parallelFor) {
      parallelFor(count, body);
    } else {
      body(0, count);
    }
  };
}

}  // namespace

unsigned areaDownsampleBandCount(int srcW, int srcH, int dstH, unsigned hardwareThreads) noexcept {
  const unsigned threads = hardwareThreads == 0 ? 1u : hardwareThreads;
  if (dstH < 8 || srcW < 1 || srcH < 1 || threads < 2) return 1;
  if (static_cast<std::uint64_t>(srcW) * static_cast<std::uint64_t>(srcH) < 1048576u) return 1;
  const unsigned bands = std::min({static_cast<unsigned>(dstH / 4), threads, 8u});
  return std::max(bands, 2u);
}

template <typename Samples>
Samples areaDownsample(const std::vector<float>& source, int srcW, int srcH, int dstW, int dstH, int channels) {
  const unsigned bands = areaDownsampleBandCount(srcW, srcH, dstH, std::thread::hardware_concurrency());
  return downsample<Samples>(source, srcW, srcH, dstW, dstH, channels, bands,
                    [](unsigned bands, const std::function<void(unsigned, unsigned)>& run) {
                      const auto band = [&run](unsigned i) { run(i, i + 1); };
                      if (JobSystem::onWorkerThread()) {
                        // Already one of many parallel tasks: more threads would only
                        // multiply the machine's load.
                        run(0, bands);
                        return;
                      }
                      std::vector<std::future<void>> running;
                      running.reserve(bands);
                      unsigned started = 0;
                      try {
                        for (; started < bands; ++started) {
                          running.push_back(std::async(std::launch::async, band, started));
                        }
                      } catch (const std::system_error&) {
                        // No more threads to be had: the caller does the rest itself.
                      }
                      for (unsigned i = started; i < bands; ++i) band(i);
                      // In band order; a band's exception reaches the caller here,
                      // after which the remaining futures still wait for their threads.
                      for (std::future<void>& f : running) f.get();
                    });
}

template <typename Samples>
Samples areaDownsample(core::ComputeContext& ctx, const std::vector<float>& source, int srcW, int srcH, int dstW,
                       int dstH, int channels) {
  // The caller's workers take bands of a few rows each, so they stay busy to
  // the end whatever their number. A band gives the same rows as any other
  // split: a row kept for the next output row is the one filtering gives.
  const bool large = areaDownsampleBandCount(srcW, srcH, dstH, 2) > 1;
  const unsigned bands = large ? static_cast<unsigned>(std::max(2, dstH / kRowsPerJobBand)) : 1u;
  return downsample<Samples>(source, srcW, srcH, dstW, dstH, channels, bands,
                    [&ctx](unsigned bands, const std::function<void(unsigned, unsigned)>& run) {
                      ctx.parallelFor(bands, [&run](std::size_t begin, std::size_t end) {
                        run(static_cast<unsigned>(begin), static_cast<unsigned>(end));
                      });
                    });
}

template std::vector<float> areaDownsample(const std::vector<float>&, int, int, int, int, int);
template core::UninitVector<float> areaDownsample(const std::vector<float>&, int, int, int, int, int);
template std::vector<float> areaDownsample(core::ComputeContext&, const std::vector<float>&, int, int, int, int, int);
template core::UninitVector<float> areaDownsample(core::ComputeContext&, const std::vector<float>&, int, int, int,
                                                  int, int);

bool areaDownsampleRows(const core::ParallelForFn& parallelFor, const nodes::detail::SourceRowReader& reader,
                        int srcW, int srcH, int dstW, int dstH, int channels,
                        const nodes::detail::ResampledRowSink& sink) {
  if (!rowsReducible(srcW, srcH, dstW, dstH, channels) || !reader || !sink) return false;
  const auto bands = rowBandCount(dstH);
  const BandRunner runBands = rowBandRunner(parallelFor);
  if (dstW == srcW && dstH == srcH) {
    // A copy, as areaDownsample gives at equal sizes: each row as read.
    runBands(bands, [&](unsigned begin, unsigned end) {
      const core::ScratchBuffer line(sampleCount(srcW, 1, channels));
      const int y1 = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{end} * kRowsPerRowBand, dstH));
      for (int y = static_cast<int>(begin) * kRowsPerRowBand; y < y1; ++y) {
        reader(y, line.data());
        sink(y, line.data());
      }
    });
    return true;
  }
  Job job;
  job.reader = &reader;
  job.sink = &sink;
  runJob(std::move(job), srcW, srcH, dstW, dstH, channels, bands, runBands);
  return true;
}

bool areaDownsamplePieces(const core::ParallelForFn& parallelFor, const SourceRowPiece& piece, int pieceWidth,
                          int srcW, int srcH, int dstW, int dstH, int channels,
                          const nodes::detail::ResampledRowSink& sink) {
  if (!rowsReducible(srcW, srcH, dstW, dstH, channels) || !piece || pieceWidth < 1 || !sink) return false;
  const bool halves = static_cast<std::int64_t>(srcW) == 2 * static_cast<std::int64_t>(dstW) &&
                      static_cast<std::int64_t>(srcH) == 2 * static_cast<std::int64_t>(dstH);
  if (channels != 4 || !halves || pieceWidth % 2 != 0) {
    // Every other reduction reads whole rows, put together from the pieces.
    const auto ch = static_cast<std::size_t>(channels);
    const nodes::detail::SourceRowReader reader = [&piece, pieceWidth, srcW, ch](int y, float* samples) {
      for (int x = 0; x < srcW;) {
        const int end = static_cast<int>(
            std::min<std::int64_t>(srcW, (std::int64_t{x} / pieceWidth + 1) * std::int64_t{pieceWidth}));
        std::memcpy(samples + static_cast<std::size_t>(x) * ch, piece(y, x),
                    static_cast<std::size_t>(end - x) * ch * sizeof(float));
        x = end;
      }
    };
    return areaDownsampleRows(parallelFor, reader, srcW, srcH, dstW, dstH, channels, sink);
  }
  Job job;
  job.piece = &piece;
  job.pieceWidth = pieceWidth;
  job.sink = &sink;
  runJob(std::move(job), srcW, srcH, dstW, dstH, channels, rowBandCount(dstH), rowBandRunner(parallelFor));
  return true;
}

bool areaHalvePieces(const core::ParallelForFn& parallelFor, const SourceRowPiece& piece, int pieceWidth,
                     const ResultRowPiece& result, int resultPieceWidth, int dstW, int dstH, int channels) {
  if (channels != 4 || !piece || !result || pieceWidth < 2 || pieceWidth % 2 != 0 || resultPieceWidth < 1 ||
      dstW < 1 || dstH < 1 || dstW > std::numeric_limits<int>::max() / 2 ||
      dstH > std::numeric_limits<int>::max() / 2) {
    return false;
  }
  Job job;
  job.piece = &piece;
  job.pieceWidth = pieceWidth;
  prepareJob(job, 2 * dstW, 2 * dstH, dstW, dstH);
  // A block is pieceWidth source pixels square: half of that in the result.
  const int half = pieceWidth / 2;
  const int across = (dstW - 1) / half + 1;
  const int down = (dstH - 1) / half + 1;
  const std::size_t blocks = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
  struct Block {
    int x0, x1, y0, y1;  // its result columns and rows
  };
  const auto blockAt = [across, half, dstW, dstH](std::size_t b) {
    const int x0 = static_cast<int>(b % static_cast<std::size_t>(across)) * half;
    const int y0 = static_cast<int>(b / static_cast<std::size_t>(across)) * half;
    return Block{x0, std::min(dstW, x0 + half), y0, std::min(dstH, y0 + half)};
  };
  // Result columns [x0, x1) of row y, split where the result's pieces end.
  const auto eachResultPiece = [&result, resultPieceWidth](int y, int x0, int x1, const auto& fn) {
    for (int x = x0; x < x1;) {
      const int end = static_cast<int>(
          std::min<std::int64_t>(x1, (std::int64_t{x} / resultPieceWidth + 1) * std::int64_t{resultPieceWidth}));
      fn(x, end, result(y, x));
      x = end;
    }
  };
  // Written by the block's own thread, read once the loop is over.
  const std::unique_ptr<bool[]> done(new bool[blocks]());
  const auto halveBlock = [&](std::size_t b) {
    const Block block = blockAt(b);
    for (int y = block.y0; y < block.y1; ++y) {
      const Span& vspan = job.vertical.spans[static_cast<std::size_t>(y)];
      const float* top = piece(vspan.first, 2 * block.x0);
      const float* bottom = piece(vspan.first + 1, 2 * block.x0);
      // The rows of the next output row, asked for as these are read.
      const bool more = y + 1 < block.y1;
      const float* nextTop = more ? piece(vspan.first + 2, 2 * block.x0) : nullptr;
      const float* nextBottom = more ? piece(vspan.first + 3, 2 * block.x0) : nullptr;
      eachResultPiece(y, block.x0, block.x1, [&](int from, int to, float* out) {
        const std::size_t at = static_cast<std::size_t>(from - block.x0) * 8;
        halveAlphaRow<true>(job, vspan, from, to, top + at, bottom + at, out, more ? nextTop + at : nullptr,
                            more ? nextBottom + at : nullptr);
      });
    }
    // The streamed stores are seen by other threads before the block counts as done.
#if defined(__x86_64__) || defined(__i386__)
    _mm_sfence();
#endif
    done[b] = true;
  };
  // The blocks are dealt to the loop's ranges one at a time: a block is a
  // source tile, a few hundredths of the whole, so the threads run out of
  // work within a block of each other instead of up to a range apart.
  nodes::detail::IndexDealer dealer(blocks);
  const auto run = [&](std::size_t begin, std::size_t end) { dealer.deal(end - begin, halveBlock); };
  if (parallelFor) {
    parallelFor(blocks, run);
  } else {
    run(0, blocks);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    if (done[b]) continue;
    const Block block = blockAt(b);
    for (int y = block.y0; y < block.y1; ++y) {
      eachResultPiece(y, block.x0, block.x1, [](int from, int to, float* out) {
        std::fill(out, out + static_cast<std::size_t>(to - from) * 4, 0.0f);
      });
    }
  }
  return true;
}

// What a feed keeps between its rows.
struct AreaRowFeed::State {
  Job job;
  int channels = 0;
  int srcH = 0;
  int dstH = 0;
  bool copy = false;  // equal sizes: each row handed on as it comes
  nodes::detail::ResampledRowSink sink;
  core::UninitVector<float> ring;  // the last job.srcLines source rows
  int pushed = 0;     // source rows taken so far
  int finished = 0;   // output rows handed to the sink so far
};

AreaRowFeed::AreaRowFeed(int srcW, int srcH, int dstW, int dstH, int channels,
                         nodes::detail::ResampledRowSink sink) {
  if (!rowsReducible(srcW, srcH, dstW, dstH, channels) || !sink) return;
  auto state = std::make_unique<State>();
  state->channels = channels;
  state->srcH = srcH;
  state->dstH = dstH;
  state->sink = std::move(sink);
  if (srcW == dstW && srcH == dstH) {
    state->copy = true;
  } else {
    Job& job = state->job;
    prepareJob(job, srcW, srcH, dstW, dstH);
    // An output row reads at most windowRows rows, the last of them the one
    // just taken, so a ring of that many lines holds them all.
    job.srcLines = job.windowRows;
    state->ring = core::UninitVector<float>(job.srcLines * sampleCount(srcW, 1, channels));
    job.src = state->ring.data();
    job.sink = &state->sink;
  }
  state_ = std::move(state);
}

AreaRowFeed::~AreaRowFeed() = default;

void AreaRowFeed::push(const float* row) {
  if (!state_ || state_->pushed >= state_->srcH) return;
  State& s = *state_;
  const int r = s.pushed++;
  if (s.copy) {
    s.sink(r, row);
    s.finished = s.pushed;
    return;
  }
  const std::size_t rowSamples = static_cast<std::size_t>(s.job.srcW) * static_cast<std::size_t>(s.channels);
  std::memcpy(s.ring.data() + static_cast<std::size_t>(r) % s.job.srcLines * rowSamples, row,
              rowSamples * sizeof(float));
  // The output rows whose span ends with this row, as one band: any split
  // of the rows into bands gives the same values.
  int end = s.finished;
  while (end < s.dstH) {
    const Span& span = s.job.vertical.spans[static_cast<std::size_t>(end)];
    if (span.first + span.count > s.pushed) break;
    ++end;
  }
  if (end == s.finished) return;
  runBand(s.job, s.channels, s.finished, end);
  s.finished = end;
}

int AreaRowFeed::rowsTaken() const noexcept { return state_ ? state_->pushed : 0; }

int AreaRowFeed::rowsFinished() const noexcept { return state_ ? state_->finished : 0; }

bool AreaRowFeed::reducible() const noexcept { return state_ != nullptr; }

}  // namespace velto::engine

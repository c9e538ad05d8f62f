#include "nodes/ai_masks/matte_planes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>


#include "core/fresh_vector.h"
#include "core/gaussian_blur.h"
#include "core/scratch_buffer.h"
#include "nodes/ai_masks/plane_lanes.h"
#include "nodes/filter/min_max_filter.h"
#include "vision/vision_request.h"

namespace velto::nodes::detail::matte_detail {

namespace {

std::size_t sampleCount(int width, int height) {
  return static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
}

// Running maximum over windows of 2r + 1 along `count` samples read at
// in[k × step], written to out[k × step], windows clipped at the ends. Block
// maxima (prefix within blocks of 2r + 1 forward, suffix backward) give each
// window's maximum with three comparisons per sample whatever the radius.
void runningMax(const float* in, float* out, int count, std::ptrdiff_t step, int r, std::vector<float>& prefix,
                std::vector<float>& suffix) {
  const int block = 2 * r + 1;
  prefix.resize(static_cast<std::size_t>(count));
  suffix.resize(static_cast<std::size_t>(count));
  for (int start = 0; start < count; start += block) {
    const int end = std::min(start + block, count);
    float m = in[start * step];
    prefix[static_cast<std::size_t>(start)] = m;
    for (int k = start + 1; k < end; ++k) {
      const float v = in[k * step];
      if (m < v) m = v;
      prefix[static_cast<std::size_t>(k)] = m;
    }
    m = in[(end - 1) * step];
    suffix[static_cast<std::size_t>(end - 1)] = m;
    for (int k = end - 2; k >= start; --k) {
      const float v = in[k * step];
      if (m < v) m = v;
      suffix[static_cast<std::size_t>(k)] = m;
    }
  }
  for (int k = 0; k < count; ++k) {
    const int lo = std::max(k - r, 0);
    const int hi = std::min(k + r, count - 1);
    const float a = suffix[static_cast<std::size_t>(lo)];
    const float b = prefix[static_cast<std::size_t>(hi)];
    // [lo, hi] spans at most two blocks: the suffix of lo's block and the
    // prefix of hi's. Inside one block (clipped windows at the ends) the
    // prefix or the suffix covers it when the window touches a block edge.
    const int blockStart = (lo / block) * block;
    const int blockLast = std::min(blockStart + block, count) - 1;
    if (hi > blockLast) {
      out[k * step] = a < b ? b : a;
    } else if (lo == blockStart) {
      out[k * step] = b;
    } else if (hi == blockLast) {
      out[k * step] = a;
    } else {
      float m = in[lo * step];
      for (int j = lo + 1; j <= hi; ++j) {
        const float v = in[j * step];
        if (m < v) m = v;
      }
      out[k * step] = m;
    }
  }
}


// The row pass of the dilation: runningMax along rows, eight rows at once
// where the processor has eight-float lanes. The eight rows are transposed
// into lanes, so each step of a block maximum is one comparison across the
// eight rows, in the order runningMax takes for each row alone: m < v ? v : m
// is max(v, m) with the second operand kept on NaN.
class RowMaxima {
 public:
  explicit RowMaxima(int width) : width_(width) {
#if defined(__AVX__)
    const auto lanes = static_cast<std::size_t>(width) * 8;
    columns_.resize(lanes);
    prefix_.resize(lanes);
    suffix_.resize(lanes);
#endif
  }

  // Rows from `in` (rows `stride` apart, at most `available` of them) into
  // to(k) for row k; returns how many rows it did: eight, or one.
  template <class To>
  int run(const float* in, std::size_t stride, int available, int r, const To& to) {
#if defined(__AVX__)
    if (available >= 8) {
      runEight(in, stride, r, to);
      return 8;
    }
#endif
    runningMax(in, to(0), width_, 1, r, prefix1_, suffix1_);
    return 1;
  }

 private:
#if defined(__AVX__)
  template <class To>
  void runEight(const float* in, std::size_t stride, int r, const To& to) {
    const int n = width_;
    plane_lanes::rowsIntoLanes(in, stride, n, columns_.data());
    auto at = [](const std::vector<float>& lanes, int k) { return _mm256_loadu_ps(lanes.data() + static_cast<std::size_t>(k) * 8); };
    auto put = [](std::vector<float>& lanes, int k, __m256 v) { _mm256_storeu_ps(lanes.data() + static_cast<std::size_t>(k) * 8, v); };
    const int block = 2 * r + 1;
    for (int start = 0; start < n; start += block) {
      const int end = std::min(start + block, n);
      __m256 m = at(columns_, start);
      put(prefix_, start, m);
      for (int k = start + 1; k < end; ++k) {
        m = _mm256_max_ps(at(columns_, k), m);
        put(prefix_, k, m);
      }
      m = at(columns_, end - 1);
      put(suffix_, end - 1, m);
      for (int k = end - 2; k >= start; --k) {
        m = _mm256_max_ps(at(columns_, k), m);
        put(suffix_, k, m);
      }
    }
    std::vector<float>& result = scratch_;
    result.resize(columns_.size());
    for (int k = 0; k < n; ++k) {
      const int lo = std::max(k - r, 0);
      const int hi = std::min(k + r, n - 1);
      const __m256 a = at(suffix_, lo);
      const __m256 b = at(prefix_, hi);
      const int blockStart = (lo / block) * block;
      const int blockLast = std::min(blockStart + block, n) - 1;
      __m256 v;
      if (hi > blockLast) {
        v = _mm256_max_ps(b, a);
      } else if (lo == blockStart) {
        v = b;
      } else if (hi == blockLast) {
        v = a;
      } else {
        v = at(columns_, lo);
        for (int j = lo + 1; j <= hi; ++j) v = _mm256_max_ps(at(columns_, j), v);
      }
      put(result, k, v);
    }
    float* rowsOut[8];
    for (int l = 0; l < 8; ++l) rowsOut[l] = to(l);
    plane_lanes::lanesIntoRows(result.data(), n, rowsOut);
  }

  std::vector<float> columns_;  // column x of the eight rows at [8x, 8x + 8)
  std::vector<float> prefix_;
  std::vector<float> suffix_;
  std::vector<float> scratch_;
#endif
  int width_;
  std::vector<float> prefix1_;
  std::vector<float> suffix1_;
};

}  // namespace

Plane filledPlane(int width, int height, float value) {
  Plane p;
  p.width = width;
  p.height = height;
  p.values = core::freshVector<float>(sampleCount(width, height));
  if (value != 0.0f) std::fill(p.values.begin(), p.values.end(), value);
  return p;
}

Plane resizePlane(const Plane& src, int width, int height) {
  Plane out = filledPlane(width, height, 0.0f);
  if (out.values.empty() || !src.wellFormed()) return out;
  if (width == src.width && height == src.height) return src;
  struct Tap {
    int i0;
    int i1;
    float f;
  };
  auto taps = [](int srcLen, int len) {
    std::vector<Tap> t(static_cast<std::size_t>(len));
    const double ratio = static_cast<double>(srcLen) / static_cast<double>(len);
    for (int i = 0; i < len; ++i) {
      const double s = (i + 0.5) * ratio - 0.5;
      const double fl = std::floor(s);
      const int i0 = static_cast<int>(fl);
      t[static_cast<std::size_t>(i)] = {std::clamp(i0, 0, srcLen - 1), std::clamp(i0 + 1, 0, srcLen - 1),
                                        static_cast<float>(s - fl)};
    }
    return t;
  };
  const std::vector<Tap> xs = taps(src.width, width);
  const std::vector<Tap> ys = taps(src.height, height);
  const auto sw = static_cast<std::size_t>(src.width);
  for (int y = 0; y < height; ++y) {
    const Tap& ty = ys[static_cast<std::size_t>(y)];
    const float* r0 = src.values.data() + static_cast<std::size_t>(ty.i0) * sw;
    const float* r1 = src.values.data() + static_cast<std::size_t>(ty.i1) * sw;
    float* to = out.values.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      const Tap& tx = xs[static_cast<std::size_t>(x)];
      const float top = r0[tx.i0] * (1.0f - tx.f) + r0[tx.i1] * tx.f;
      const float bottom = r1[tx.i0] * (1.0f - tx.f) + r1[tx.i1] * tx.f;
      to[x] = top * (1.0f - ty.f) + bottom * ty.f;
    }
  }
  return out;
}

namespace {

using plane_lanes::RangeLoop;

// Output rows of the dilation a band takes at least: a band recomputes the
// row maxima of up to r rows on either side, so bands much taller than the
// window keep that small.
constexpr int kDilateBandRows = 512;

// The working floats of dilateBand: rings of two blocks of rows for the row
// maxima and the suffix maxima, and the prefix maxima of a block after the band.
std::size_t dilateBandFloats(int w, int h, int radius) {
  const auto rows = static_cast<std::size_t>(std::min(2 * radius + 1, h));
  return 5 * rows * static_cast<std::size_t>(w);
}

// Output rows [a, b) of the dilation of `src` (a a multiple of the block
// 2r + 1, b too unless it is the height), from the row maxima of the blocks
// they reach: the rows a − r .. a − 1 of the block before (only their suffix
// maxima are read) and b .. b + r − 1 of the block after (only their prefix
// maxima). Every prefix and suffix maximum is that of the whole-plane pass,
// as each depends on its own block's rows only.
void dilateBand(const Plane& src, int radius, int a, int b, RowMaxima& rows, float* outValues) {
  const int w = src.width;
  const int h = src.height;
  const auto width = static_cast<std::size_t>(w);
  const int block = 2 * radius + 1;
  // The row pass runs a block of rows at a time into a ring of two blocks,
  // and the column pass follows it block by block: the block maxima of the
  // rows' results, prefix maxima written into the output itself (the band's
  // rows) or a row of its own (the block after the band), suffix maxima into
  // a ring of two blocks. Output row k needs the suffix row k − r (this block
  // or the one before) and the prefix row k + r, and it is written once every
  // row it needs is there; it reads only prefix rows from k on, so writing
  // row k over its own prefix row is safe.
  const auto ringRows = static_cast<std::size_t>(2 * std::min(block, h));
  // The thread's own working memory, its pages kept from band to band.
  const core::ScratchBuffer scratch(dilateBandFloats(w, h, radius));
  float* const rowMax = scratch.data();
  float* const suffix = rowMax + ringRows * width;
  float* const after = suffix + ringRows * width;
  auto ringRow = [&](float* ring, int y) {
    return ring + static_cast<std::size_t>(y % static_cast<int>(ringRows)) * width;
  };
  auto prefixRow = [&](int y) {
    return y < b ? outValues + static_cast<std::size_t>(y) * width : after + static_cast<std::size_t>(y - b) * width;
  };
  auto outRow = [&](int y) { return outValues + static_cast<std::size_t>(y) * width; };
  const int need0 = std::max(a - radius, 0);
  const int need1 = std::min(b - 1 + radius, h - 1);
  int next = a;  // the first output row not yet written
  for (int start = (need0 / block) * block; start <= need1; start += block) {
    const int end = std::min(start + block, h);
    // The rows of this block the band reads: before the band only the
    // suffix maxima from a − r on, after it only the prefix maxima up to b + r − 1.
    const int from = std::max(start, need0);
    const int to = std::min(end, need1 + 1);
    for (int y = from; y < to;) {
      const int taken = rows.run(src.values.data() + static_cast<std::size_t>(y) * width, width, to - y, radius,
                                 [&](int k) { return ringRow(rowMax, y + k); });
      y += taken;
    }
    if (end > a) {
      // Prefix maxima down the block.
      std::copy_n(ringRow(rowMax, start), width, prefixRow(start));
      for (int y = start + 1; y < to; ++y) {
        float* p = prefixRow(y);
        const float* t = ringRow(rowMax, y);
        const float* q = prefixRow(y - 1);
        for (std::size_t x = 0; x < width; ++x) p[x] = t[x] < q[x] ? q[x] : t[x];
      }
    }
    if (start < b) {
      // Suffix maxima up it.
      std::copy_n(ringRow(rowMax, end - 1), width, ringRow(suffix, end - 1));
      for (int y = end - 2; y >= from; --y) {
        float* p = ringRow(suffix, y);
        const float* t = ringRow(rowMax, y);
        const float* q = ringRow(suffix, y + 1);
        for (std::size_t x = 0; x < width; ++x) p[x] = t[x] < q[x] ? q[x] : t[x];
      }
    }
    for (; next < b && std::min(next + radius, h - 1) < end; ++next) {
      const int k = next;
      const int lo = std::max(k - radius, 0);
      const int hi = std::min(k + radius, h - 1);
      const int blockStart = (lo / block) * block;
      const int blockLast = std::min(blockStart + block, h) - 1;
      float* target = outRow(k);
      if (hi > blockLast) {
        const float* s = ringRow(suffix, lo);
        const float* p = prefixRow(hi);
        for (std::size_t x = 0; x < width; ++x) target[x] = s[x] < p[x] ? p[x] : s[x];
      } else if (lo == blockStart) {
        if (hi != k) std::copy_n(prefixRow(hi), width, target);
      } else if (hi == blockLast) {
        std::copy_n(ringRow(suffix, lo), width, target);
      } else {
        std::copy_n(ringRow(rowMax, lo), width, target);
        for (int j = lo + 1; j <= hi; ++j) {
          const float* t = ringRow(rowMax, j);
          for (std::size_t x = 0; x < width; ++x) target[x] = target[x] < t[x] ? t[x] : target[x];
        }
      }
    }
  }
}

Plane dilateWith(const RangeLoop& loop, const Plane& src, int radius) {
  if (radius < 1 || !src.wellFormed()) return src;
  const int h = src.height;
  const int block = 2 * radius + 1;
  const int bandBlocks = std::max(1, kDilateBandRows / block);
  const int blocks = (h + block - 1) / block;
  const int bands = (blocks + bandBlocks - 1) / bandBlocks;
  Plane out;
  out.width = src.width;
  out.height = h;
  out.values = core::freshVector<float>(src.values.size());
  float* const values = out.values.data();
  loop(static_cast<std::size_t>(bands), [&](std::size_t begin, std::size_t end) {
    RowMaxima rows(src.width);
    for (std::size_t band = begin; band < end; ++band) {
      const int a = static_cast<int>(band) * bandBlocks * block;
      const int b = std::min(a + bandBlocks * block, h);
      dilateBand(src, radius, a, b, rows, values);
    }
  });
  return out;
}

}  // namespace

Plane dilatePlane(const Plane& src, int radius) { return dilateWith(plane_lanes::serialLoop(), src, radius); }

Plane dilatePlane(runtime::EvalContext& ctx, const Plane& src, int radius) {
  return dilateWith(plane_lanes::contextLoop(ctx), src, radius);
}

namespace {

// Output rows of the clipped box mean taken per step.
constexpr int kTableStepRows = 64;
// Columns of the plane a strip of the clipped box mean takes at least.
constexpr int kTableStripColumns = 1000;

// Summed-area table values: table row k + 1 holds at column c (1 ≤ c ≤ w)
// table row k's value there plus the running sum of image row k over samples
// 0 … c − 1, and 0 at column 0. A strip of the table holds columns [lo, hi]
// of it. Its running sums start from carryIn[k], the running sum of image
// row k over samples 0 … lo − 2 (none: 0, for lo ≤ 1), and where carryOut is
// given the running sum over samples 0 … capture − 1 goes to carryOut[k]
// (lo − 1 ≤ capture ≤ hi), to start the next strip with. Every value keeps
// the sequence of operations of the plain row-by-row table: one running sum
// per row from sample 0 on, added to the row above.
struct TableStrip {
  int lo = 0;
  int hi = 0;
  int capture = 0;
  const double* carryIn = nullptr;
  double* carryOut = nullptr;
};

// Table rows k + 1 of the strip for image rows k in [first, last), strip
// column c at tableRow(k)[c − lo]. Four rows advance together, so that their
// dependent additions overlap.
template <class TableRow>
void buildTableRows(const float* src, int w, int first, int last, const TableStrip& strip, const TableRow& tableRow) {
  const auto width = static_cast<std::size_t>(w);
  const auto begin = static_cast<std::size_t>(std::max(strip.lo, 1));
  const auto end = static_cast<std::size_t>(strip.hi) + 1;
  // The columns before and after the running sums are captured.
  const std::size_t split = strip.carryOut != nullptr ? static_cast<std::size_t>(strip.capture) + 1 : end;
  auto carry = [&](int k) { return strip.carryIn != nullptr ? strip.carryIn[k] : 0.0; };
  int k = first;
  for (; k + 4 <= last; k += 4) {
    const float* __restrict in0 = src + static_cast<std::size_t>(k) * width;
    const float* __restrict in1 = in0 + width;
    const float* __restrict in2 = in1 + width;
    const float* __restrict in3 = in2 + width;
    const double* __restrict above = tableRow(k) - strip.lo;
    double* __restrict row0 = tableRow(k + 1) - strip.lo;
    double* __restrict row1 = tableRow(k + 2) - strip.lo;
    double* __restrict row2 = tableRow(k + 3) - strip.lo;
    double* __restrict row3 = tableRow(k + 4) - strip.lo;
    if (strip.lo == 0) row0[0] = row1[0] = row2[0] = row3[0] = 0.0;
    double run0 = carry(k), run1 = carry(k + 1), run2 = carry(k + 2), run3 = carry(k + 3);
    auto columns = [&](std::size_t from, std::size_t to) {
      for (std::size_t c = from; c < to; ++c) {
        run0 += in0[c - 1];
        run1 += in1[c - 1];
        run2 += in2[c - 1];
        run3 += in3[c - 1];
        const double t0 = above[c] + run0;
        const double t1 = t0 + run1;
        const double t2 = t1 + run2;
        row0[c] = t0;
        row1[c] = t1;
        row2[c] = t2;
        row3[c] = t2 + run3;
      }
    };
    columns(begin, split);
    if (strip.carryOut != nullptr) {
      double* out = strip.carryOut + k;
      out[0] = run0;
      out[1] = run1;
      out[2] = run2;
      out[3] = run3;
      columns(split, end);
    }
  }
  for (; k < last; ++k) {
    const float* in = src + static_cast<std::size_t>(k) * width;
    const double* above = tableRow(k) - strip.lo;
    double* row = tableRow(k + 1) - strip.lo;
    if (strip.lo == 0) row[0] = 0.0;
    double run = carry(k);
    auto columns = [&](std::size_t from, std::size_t to) {
      for (std::size_t c = from; c < to; ++c) {
        run += in[c - 1];
        row[c] = above[c] + run;
      }
    };
    columns(begin, split);
    if (strip.carryOut != nullptr) {
      strip.carryOut[k] = run;
      columns(split, end);
    }
  }
}

// The clipped box mean in strips of columns, each with a summed-area table of
// its own columns and the r + 1 beyond either side that its windows reach.
// The running sums along a row pass from strip to strip: each strip hands the
// next the sums its table starts from, a step of rows at a time, so strips
// run side by side a step apart and every table value is that of the whole
// table. One thread alone or any number of them get through all strips.
class TableStrips {
 public:
  TableStrips(const Plane& src, int radius, float* out)
      : src_(src), r_(radius), out_(out), chain_(src.width, radius, kTableStripColumns) {
    const int w = src.width;
    const int h = src.height;
    const int count = chain_.count();
    // Output row y reads table rows max(y − r, 0) and min(y + r + 1, h) only,
    // so a ring holds what a step of output rows needs and the rows of the
    // next step, which are made before the step's output rows are written;
    // row k sits in slot k mod ring. Row 0 is the zero row.
    ring_ = std::min(2 * kTableStepRows + 2 * radius + 2, h + 1);
    std::size_t floats = 0;
    for (int j = 0; j < count; ++j) {
      Strip s;
      s.x0 = chain_.start(j);
      s.x1 = chain_.start(j + 1);
      s.table.lo = std::max(s.x0 - radius, 0);
      s.table.hi = std::min(s.x1 + radius + 1, w);
      s.offset = floats;
      floats += static_cast<std::size_t>(ring_) * s.columns();
      strips_.push_back(s);
    }
    carries_.resize(static_cast<std::size_t>(count - 1) * static_cast<std::size_t>(h));
    for (int j = 0; j + 1 < count; ++j) {
      Strip& s = strips_[static_cast<std::size_t>(j)];
      Strip& next = strips_[static_cast<std::size_t>(j) + 1];
      s.table.capture = std::max(next.table.lo, 1) - 1;
      s.table.carryOut = carries_.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(h);
      next.table.carryIn = s.table.carryOut;
    }
    tables_.resize(floats);
  }

  int count() const noexcept { return chain_.count(); }

  void work() {
    chain_.work([this](int j) { run(j); });
  }

 private:
  struct Strip {
    int x0 = 0;  // output columns [x0, x1)
    int x1 = 0;
    TableStrip table;
    std::size_t offset = 0;  // of its ring in tables_
    std::size_t columns() const { return static_cast<std::size_t>(table.hi - table.lo) + 1; }
  };

  void run(int j) {
    const Strip& s = strips_[static_cast<std::size_t>(j)];
    const int w = src_.width;
    const int h = src_.height;
    const int r = r_;
    const std::size_t columns = s.columns();
    double* const ring = tables_.data() + s.offset;
    auto tableRow = [&](int k) { return ring + static_cast<std::size_t>(k % ring_) * columns; };
    std::fill_n(tableRow(0), columns, 0.0);
    // Columns whose window is not clipped: x − r ≥ 0 and x + r + 1 ≤ w.
    const int innerBegin = std::clamp(std::min(r, w), s.x0, s.x1);
    const int innerEnd = std::clamp(std::max(w - r, std::min(r, w)), innerBegin, s.x1);
    auto writeRow = [&](int y) {
      const int ya = std::max(y - r, 0);
      const int yb = std::min(y + r + 1, h);
      const double* t0 = tableRow(ya) - s.table.lo;
      const double* t1 = tableRow(yb) - s.table.lo;
      float* to = out_ + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
      const int rows = yb - ya;
      auto edge = [&](int x) {
        const int x0 = std::max(x - r, 0);
        const int x1 = std::min(x + r + 1, w);
        const double sum = t1[x1] - t0[x1] - t1[x0] + t0[x0];
        to[x] = static_cast<float>(sum / static_cast<double>((x1 - x0) * rows));
      };
      for (int x = s.x0; x < innerBegin; ++x) edge(x);
      const double area = static_cast<double>((2 * r + 1) * rows);
      auto inner = [&](int x) {
        const double sum = t1[x + r + 1] - t0[x + r + 1] - t1[x - r] + t0[x - r];
        to[x] = static_cast<float>(sum / area);
      };
      int x = innerBegin;
#if defined(__AVX__)
      // The output is written once and read much later: whole vectors go
      // straight to memory, past the caches, without reading it first.
      const int head = static_cast<int>((32 - reinterpret_cast<std::uintptr_t>(to + x) % 32) % 32 / sizeof(float));
      for (const int aligned = std::min(x + head, innerEnd); x < aligned; ++x) inner(x);
      const __m256d areas = _mm256_set1_pd(area);
      auto quotients = [&](int at) {
        const __m256d sum = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(t1 + at + r + 1),
                                                                      _mm256_loadu_pd(t0 + at + r + 1)),
                                                        _mm256_loadu_pd(t1 + at - r)),
                                          _mm256_loadu_pd(t0 + at - r));
        return _mm256_cvtpd_ps(_mm256_div_pd(sum, areas));
      };
      for (; x + 8 <= innerEnd; x += 8) _mm256_stream_ps(to + x, _mm256_set_m128(quotients(x + 4), quotients(x)));
#endif
      for (; x < innerEnd; ++x) inner(x);
      for (x = innerEnd; x < s.x1; ++x) edge(x);
    };
    auto build = [&](int first, int last) {
      chain_.awaitRows(j, last);
      buildTableRows(src_.values.data(), w, first, last, s.table, tableRow);
      chain_.madeRows(j, last);
    };
    int built = std::min(kTableStepRows + r, h);  // table rows 0 … built are present
    build(0, built);
    for (int y0 = 0; y0 < h; y0 += kTableStepRows) {
      const int y1 = std::min(y0 + kTableStepRows, h);
      const int next = std::min(y1 + kTableStepRows + r, h);
      if (next > built) build(built, next);
      for (int y = y0; y < y1; ++y) writeRow(y);
      built = next;
    }
#if defined(__AVX__)
    // Streamed stores are seen by other threads only after a fence.
    _mm_sfence();
#endif
  }

  const Plane& src_;
  const int r_;
  float* const out_;
  plane_lanes::StripChain chain_;  // rows: image rows whose table rows a strip has made
  int ring_ = 1;
  std::vector<Strip> strips_;
  std::vector<double> carries_;
  std::vector<double> tables_;
};

Plane boxMeanWith(const RangeLoop& loop, const Plane& src, int radius) {
  if (radius < 1 || !src.wellFormed()) return src;
  Plane out;
  out.width = src.width;
  out.height = src.height;
  out.values = core::freshVector<float>(src.values.size(), loop);
  TableStrips strips(src, radius, out.values.data());
  loop(static_cast<std::size_t>(strips.count()), [&](std::size_t, std::size_t) { strips.work(); });
  return out;
}

}  // namespace

Plane boxMeanPlane(const Plane& src, int radius) { return boxMeanWith(plane_lanes::serialLoop(), src, radius); }

Plane boxMeanPlane(runtime::EvalContext& ctx, const Plane& src, int radius) {
  return boxMeanWith(plane_lanes::contextLoop(ctx), src, radius);
}

Plane makeTrimap(runtime::EvalContext& ctx, const Plane& guide, int band) {
  if (!guide.wellFormed()) return filledPlane(guide.width, guide.height, -1.0f);
  const std::size_t n = guide.values.size();
  std::vector<float> fg(n);
  std::vector<float> bg(n);
  for (std::size_t i = 0; i < n; ++i) {
    fg[i] = guide.values[i] >= 0.9f ? 1.0f : 0.0f;
    bg[i] = guide.values[i] <= 0.1f ? 1.0f : 0.0f;
  }
  if (band != 0) {
    fg = squareMinMaxFilter(ctx, fg, guide.width, guide.height, 1, band, MinMax::Min);
    bg = squareMinMaxFilter(ctx, bg, guide.width, guide.height, 1, band, MinMax::Min);
  }
  Plane out = filledPlane(guide.width, guide.height, -1.0f);
  for (std::size_t i = 0; i < n; ++i) {
    if (fg[i] > 0.5f) {
      out.values[i] = 1.0f;
    } else if (bg[i] > 0.5f) {
      out.values[i] = 0.0f;
    }
  }
  return out;
}

void constrainToTrimap(float* alphaBegin, float* alphaEnd, const Plane& trimap, int radius) {
  if (!trimap.wellFormed() || alphaEnd - alphaBegin != static_cast<std::ptrdiff_t>(trimap.values.size())) return;
  const std::size_t n = trimap.values.size();
  Plane f0 = filledPlane(trimap.width, trimap.height, 0.0f);
  Plane b0 = f0;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = trimap.values[i];
    f0.values[i] = t >= 0.5f ? 1.0f : 0.0f;
    b0.values[i] = std::fabs(t) < 0.5f ? 1.0f : 0.0f;
  }
  const Plane f = boxMeanPlane(dilatePlane(f0, radius), radius);
  const Plane b = boxMeanPlane(dilatePlane(b0, radius), radius);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = trimap.values[i];
    float& a = alphaBegin[i];
    if (t >= 0.5f) {
      a = 1.0f;
    } else if (t <= -0.5f) {
      float fv = f.values[i];
      float bv = b.values[i];
      if (fv + bv > 1.0f) {
        const float sum = fv + bv;
        fv /= sum;
        bv /= sum;
      }
      a = std::clamp(a * (1.0f - fv - bv) + fv, 0.0f, 1.0f);
    } else {
      a = 0.0f;
    }
  }
}

std::vector<float> gaussianKernel(int radius, double sigma) {
  if (radius < 0) return {};
  std::vector<double> w(static_cast<std::size_t>(2 * radius + 1));
  double sum = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    const double v = std::exp(-static_cast<double>(i) * i / (2.0 * sigma * sigma));
    w[static_cast<std::size_t>(i + radius)] = v;
    sum += v;
  }
  std::vector<float> out(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) out[i] = static_cast<float>(w[i] / sum);
  roundKernelToExactSum(out);
  return out;
}

}  // namespace velto::nodes::detail::matte_detail

namespace velto::nodes::detail {

std::vector<float> boxDownscaleRgb(runtime::EvalContext& ctx, const core::ImageBuffer& image, int width, int height) {
  std::vector<float> out(static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)) *
                             3,
                         0.0f);
  if (width < 1 || height < 1 || !vision::isUsableVisionImage(image)) return out;
  const std::int64_t W = image.desc.width;
  const std::int64_t H = image.desc.height;
  const int channels = image.desc.channels;
  const int c1 = std::min(1, channels - 1);
  const int c2 = std::min(2, channels - 1);
  std::vector<std::int64_t> xa(static_cast<std::size_t>(width));
  std::vector<std::int64_t> xb(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    xa[static_cast<std::size_t>(x)] = x * W / width;
    xb[static_cast<std::size_t>(x)] = std::max((x + 1) * W / width, xa[static_cast<std::size_t>(x)] + 1);
  }
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    std::vector<double> rowSums(static_cast<std::size_t>(W) * 3);
    for (std::size_t yy = begin; yy < end; ++yy) {
      const auto y = static_cast<std::int64_t>(yy);
      const std::int64_t y0 = y * H / height;
      const std::int64_t y1 = std::max((y + 1) * H / height, y0 + 1);
      // Column sums of the box's rows first, then each output pixel's columns.
      std::fill(rowSums.begin(), rowSums.end(), 0.0);
      for (std::int64_t sy = y0; sy < y1; ++sy) {
        for (std::int64_t sx = 0; sx < W; ++sx) {
          const int ix = static_cast<int>(sx);
          const int iy = static_cast<int>(sy);
          double* s = rowSums.data() + sx * 3;
          s[0] += image.pixel(ix, iy, 0);
          s[1] += image.pixel(ix, iy, c1);
          s[2] += image.pixel(ix, iy, c2);
        }
      }
      float* to = out.data() + yy * static_cast<std::size_t>(width) * 3;
      for (int x = 0; x < width; ++x) {
        const std::int64_t x0 = xa[static_cast<std::size_t>(x)];
        const std::int64_t x1 = xb[static_cast<std::size_t>(x)];
        double r = 0.0, g = 0.0, b = 0.0;
        for (std::int64_t sx = x0; sx < x1; ++sx) {
          r += rowSums[static_cast<std::size_t>(sx * 3)];
          g += rowSums[static_cast<std::size_t>(sx * 3 + 1)];
          b += rowSums[static_cast<std::size_t>(sx * 3 + 2)];
        }
        const double area = static_cast<double>((x1 - x0) * (y1 - y0));
        to[x * 3] = static_cast<float>(r / area);
        to[x * 3 + 1] = static_cast<float>(g / area);
        to[x * 3 + 2] = static_cast<float>(b / area);
      }
    }
  });
  return out;
}

matte_detail::Plane imageChannelPlane(const core::ImageBuffer& image, int channel, bool clamp01) {
  matte_detail::Plane p = matte_detail::filledPlane(image.desc.width, image.desc.height, 0.0f);
  if (!vision::isUsableVisionImage(image)) return p;
  const int c = std::clamp(channel, 0, image.desc.channels - 1);
  const auto w = static_cast<std::size_t>(p.width);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      float v = image.pixel(x, y, c);
      if (clamp01) v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
      p.values[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = v;
    }
  }
  return p;
}

}  // namespace velto::nodes::detail

#include "core/resample.h"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#ifdef __AVX__
#include <immintrin.h>
#endif

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "core/lanes.h"
#include "core/scratch_buffer.h"

namespace velto::nodes::detail {

namespace {

using core::loadLanes;
using core::storeLanes;

constexpr double kPi = 3.141592653589793;

// Number of samples of a dense image, 0 when a size is not positive; throws
// when the count cannot be addressed.
std::size_t denseCount(int w, int h, int channels) {
  if (w < 1 || h < 1 || channels < 1) return 0;
  const std::uint64_t n = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  if (n > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(channels) ||
      n * static_cast<std::uint64_t>(channels) > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(float)) {
    throw std::bad_alloc();
  }
  return static_cast<std::size_t>(n * static_cast<std::uint64_t>(channels));
}

bool sourceUsable(const std::vector<float>& src, int srcW, int srcH, int channels) {
  if (srcW < 1 || srcH < 1 || channels < 1) return false;
  const std::uint64_t n = static_cast<std::uint64_t>(srcW) * static_cast<std::uint64_t>(srcH);
  if (n > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(channels)) return false;
  return src.size() >= n * static_cast<std::uint64_t>(channels);
}

double cornerAligned(std::int64_t i, int srcLen, std::int64_t dstLen) {
  if (srcLen < 2 || dstLen < 2) return 0.0;
  return (static_cast<double>(srcLen - 1) * static_cast<double>(i)) / static_cast<double>(dstLen - 1);
}

void premultiplyPixel(float* p) {
  const float a = p[3];
  p[0] *= a;
  p[1] *= a;
  p[2] *= a;
}

// Whether some alpha of the pixels [begin, end) of a 4-channel array is
// below 1 (a NaN alpha is not).
bool someAlphaBelowOne(const float* px, std::size_t begin, std::size_t end) {
  std::size_t i = begin;
#ifdef __AVX__
  // Sixty-four pixels at a time, two per vector, each lane keeping the least
  // of its samples in one instruction a vector: the minimum instruction
  // gives its second operand, the lane's least so far, where either is NaN,
  // so a NaN is never kept. Lanes 3 and 7 then hold the least alphas.
  const __m256 ones = _mm256_set1_ps(1.0f);
  for (; i + 64 <= end; i += 64) {
    const float* pairs = px + i * 4;
    __m256 least[4] = {ones, ones, ones, ones};
#pragma GCC unroll 32
    for (std::size_t k = 0; k < 32; ++k) least[k % 4] = _mm256_min_ps(_mm256_loadu_ps(pairs + 8 * k), least[k % 4]);
    const __m256 all = _mm256_min_ps(_mm256_min_ps(least[0], least[1]), _mm256_min_ps(least[2], least[3]));
    if ((_mm256_movemask_ps(_mm256_cmp_ps(all, ones, _CMP_LT_OQ)) & 0x88) != 0) return true;
  }
#else
  using Below = int __attribute__((vector_size(32)));
  const core::FloatLanes one = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  // Sixty-four pixels at a time, two per vector, compared without a branch;
  // lanes 3 and 7 hold the alphas' answers.
  for (; i + 64 <= end; i += 64) {
    Below below = {};
    const float* pairs = px + i * 4;
#pragma GCC unroll 32
    for (std::size_t k = 0; k < 32; ++k) below |= loadLanes(pairs + 8 * k) < one;
    if ((below[3] | below[7]) != 0) return true;
  }
#endif
  for (; i < end; ++i) {
    if (px[i * 4 + 3] < 1.0f) return true;
  }
  return false;
}

// Whether the alpha rule applies: 4 channels and some alpha below 1.
bool needsPremultiply(const std::vector<float>& src, int channels) {
  if (channels != 4 || src.size() < 4) return false;
  return someAlphaBelowOne(src.data(), 0, src.size() / 4);
}

std::vector<float> premultiplied(const std::vector<float>& src) {
  std::vector<float> out(src);
  const std::size_t n = out.size() / 4 * 4;
  for (std::size_t i = 0; i < n; i += 4) premultiplyPixel(out.data() + i);
  return out;
}

// Pixels [begin, end) of a 4-channel array back from premultiplied colour.
void unpremultiplyPixels(float* px, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin * 4; i < end * 4; i += 4) {
    const float a = px[i + 3];
    if (std::fabs(a) < 1e-6f) {
      px[i] = px[i + 1] = px[i + 2] = 0.0f;
    } else {
      px[i] /= a;
      px[i + 1] /= a;
      px[i + 2] /= a;
    }
  }
}

void unpremultiply(std::vector<float>& px) { unpremultiplyPixels(px.data(), 0, px.size() / 4); }

// The window [left, left + width) x [top, top + height) of the dstW x dstH
// bilinear result.
std::vector<float> bilinearWindow(const std::vector<float>& src, int srcW, int srcH, std::int64_t dstW,
                                  std::int64_t dstH, int channels, std::int64_t left, std::int64_t top, int width,
                                  int height) {
  std::vector<float> out(denseCount(width, height, channels), 0.0f);
  if (out.empty() || !sourceUsable(src, srcW, srcH, channels)) return out;
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t rowLen = static_cast<std::size_t>(srcW) * ch;
  float* dst = out.data();
  for (std::int64_t y = top; y < top + height; ++y) {
    const double cy = cornerAligned(y, srcH, dstH);
    const int y0 = std::clamp(static_cast<int>(std::floor(cy)), 0, srcH - 1);
    const int y1 = std::min(y0 + 1, srcH - 1);
    const double fy = cy - y0;
    const float* r0 = src.data() + static_cast<std::size_t>(y0) * rowLen;
    const float* r1 = src.data() + static_cast<std::size_t>(y1) * rowLen;
    for (std::int64_t x = left; x < left + width; ++x) {
      const double cx = cornerAligned(x, srcW, dstW);
      const int x0 = std::clamp(static_cast<int>(std::floor(cx)), 0, srcW - 1);
      const int x1 = std::min(x0 + 1, srcW - 1);
      const double fx = cx - x0;
      const float* p00 = r0 + static_cast<std::size_t>(x0) * ch;
      const float* p10 = r0 + static_cast<std::size_t>(x1) * ch;
      const float* p01 = r1 + static_cast<std::size_t>(x0) * ch;
      const float* p11 = r1 + static_cast<std::size_t>(x1) * ch;
      for (std::size_t c = 0; c < ch; ++c) {
        const double top = static_cast<double>(p00[c]) * (1.0 - fx) + static_cast<double>(p10[c]) * fx;
        const double bottom = static_cast<double>(p01[c]) * (1.0 - fx) + static_cast<double>(p11[c]) * fx;
        *dst++ = static_cast<float>(top * (1.0 - fy) + bottom * fy);
      }
    }
  }
  return out;
}

// Taps of one output position along an axis: clamped source indices and their
// weights in ascending source order (zero weights left out), and the weight sum.
struct AxisTaps {
  std::vector<std::size_t> start;  // per output index, offset into index/weight; one extra at the end
  std::vector<int> index;
  std::vector<double> weight;
  std::vector<double> sum;
  // Per output index, exactInverse(sum): where it is not 0 the sums are
  // multiplied by it instead of divided by the weight sum.
  std::vector<double> inverse;
  // The taps of output indices 8G to 8G + 7, where all eight have as many
  // (n), interleaved for summing them side by side: tap k of index 8G + g at
  // groupStart[G] + 8k + g, its source index times 4 in groupOffset and its
  // weight in groupWeight. groupStart[G] is kNoGroup where the counts differ.
  std::vector<std::size_t> groupStart;
  std::vector<int> groupOffset;
  std::vector<double> groupWeight;
  // Per group, whether all eight of its output indices have an inverse.
  std::vector<char> groupByInverse;
  // Per group, how its sums are read (kSameWeights | kConsecutive): whether
  // its eight output indices have the same weight at each tap (bit for bit),
  // as where the scale is a whole number, and, for more than eight taps,
  // whether each of them reads neighbouring source indices, one more at each
  // tap (none clamped to an edge).
  static constexpr unsigned char kSameWeights = 1;
  static constexpr unsigned char kConsecutive = 2;
  std::vector<unsigned char> groupForm;
};

// 1 / s when multiplying by it gives every quotient x / s to the bit, else 0:
// for s a power of two with a normal reciprocal, x / s and x * (1 / s) are
// the same real number, which both operations round alike (infinities, zeros
// and NaNs included). A division costs several multiplications, and the
// weights of a halving by the cubic kernel sum to exactly 2.
double exactInverse(double s) {
  int exponent = 0;
  if (!std::isfinite(s) || std::fabs(std::frexp(s, &exponent)) != 0.5) return 0.0;
  const double inverse = 1.0 / s;
  return std::isnormal(inverse) ? inverse : 0.0;
}

constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);

void groupTaps(AxisTaps& taps) {
  const std::size_t count = taps.sum.size();
  for (std::size_t first = 0; first + 8 <= count; first += 8) {
    const std::size_t n = taps.start[first + 1] - taps.start[first];
    bool same = true;
    for (std::size_t g = 1; g < 8; ++g) same = same && taps.start[first + g + 1] - taps.start[first + g] == n;
    if (!same) {
      taps.groupStart.push_back(kNoGroup);
      taps.groupByInverse.push_back(0);
      taps.groupForm.push_back(0);
      continue;
    }
    taps.groupStart.push_back(taps.groupOffset.size());
    bool byInverse = true;
    for (std::size_t g = 0; g < 8; ++g) byInverse = byInverse && taps.inverse[first + g] != 0.0;
    taps.groupByInverse.push_back(byInverse ? 1 : 0);
    bool sameWeights = true;
    bool consecutive = true;
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t g = 0; g < 8; ++g) {
        const std::size_t t = taps.start[first + g] + k;
        taps.groupOffset.push_back(taps.index[t] * 4);
        taps.groupWeight.push_back(taps.weight[t]);
        sameWeights = sameWeights && std::bit_cast<std::uint64_t>(taps.weight[t]) ==
                                         std::bit_cast<std::uint64_t>(taps.weight[taps.start[first] + k]);
        consecutive = consecutive && taps.index[t] == taps.index[taps.start[first + g]] + static_cast<int>(k);
      }
    }
    // The places of the eight first taps take registers the sums would
    // otherwise keep, which pays only over more than eight taps.
    taps.groupForm.push_back((sameWeights ? AxisTaps::kSameWeights : 0) |
                             (consecutive && n > 8 ? AxisTaps::kConsecutive : 0));
  }
}

// The kernel depends only on the output position, not on the line, so it is
// evaluated once per tap and output position here and reused for every line.
AxisTaps buildAxisTaps(int srcLen, int dstLen, const std::function<double(double)>& kernel,
                       double support) {
  AxisTaps taps;
  double scale = dstLen > 0 ? static_cast<double>(srcLen) / static_cast<double>(dstLen) : 1.0;
  if (!(scale >= 1.0)) scale = 1.0;
  const double radiusReal = support * scale;
  // A radius beyond the source length adds only clamped repeats of the edges,
  // but it still costs time; it is kept as given since the weights differ.
  const std::int64_t radius =
      std::isfinite(radiusReal) && radiusReal < 1e12 ? static_cast<std::int64_t>(radiusReal) : 0;
  taps.start.reserve(static_cast<std::size_t>(dstLen) + 1);
  taps.sum.reserve(static_cast<std::size_t>(dstLen));
  taps.inverse.reserve(static_cast<std::size_t>(dstLen));
  for (int i = 0; i < dstLen; ++i) {
    taps.start.push_back(taps.index.size());
    double wsum = 0.0;
    if (radius >= 1) {
      const double c = scale <= 1.0 ? cornerAligned(i, srcLen, dstLen)
                                     : scale * (static_cast<double>(i) + 0.5) - 0.5;
      const std::int64_t base = static_cast<std::int64_t>(c);
      for (std::int64_t j = base - radius + 1; j <= base + radius; ++j) {
        const double w = kernel((c - static_cast<double>(j)) / scale);
        if (w == 0.0) continue;
        taps.index.push_back(static_cast<int>(std::clamp<std::int64_t>(j, 0, srcLen - 1)));
        taps.weight.push_back(w);
        wsum += w;
      }
    }
    taps.sum.push_back(wsum == 0.0 ? 1.0 : wsum);
    taps.inverse.push_back(exactInverse(taps.sum.back()));
  }
  taps.start.push_back(taps.index.size());
  return taps;
}

// The taps of output indices [first, first + count) as an axis of their own,
// their source indices less `shift`: the same weights, sums and order.
AxisTaps sliceTaps(const AxisTaps& taps, std::size_t first, std::size_t count, int shift, bool grouped) {
  AxisTaps part;
  const std::size_t t0 = taps.start[first];
  const std::size_t t1 = taps.start[first + count];
  for (std::size_t i = first; i <= first + count; ++i) part.start.push_back(taps.start[i] - t0);
  for (std::size_t t = t0; t < t1; ++t) part.index.push_back(taps.index[t] - shift);
  const auto from = [](const std::vector<double>& v, std::size_t a, std::size_t b) {
    return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(a), v.begin() + static_cast<std::ptrdiff_t>(b));
  };
  part.weight = from(taps.weight, t0, t1);
  part.sum = from(taps.sum, first, first + count);
  part.inverse = from(taps.inverse, first, first + count);
  if (grouped) groupTaps(part);
  return part;
}

// Four samples widened to double precision; the sums of the kernel resampler
// run on these so every sample gets exactly acc += double(sample) * w.
using Doubles4 = double __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));

inline Doubles4 widen4(const float* p) {
#ifdef __AVX__
  // One conversion instruction; the generic form compiles to four.
  return reinterpret_cast<Doubles4>(_mm256_cvtps_pd(_mm_loadu_ps(p)));
#else
  return __builtin_convertvector(loadLanes<Floats4>(p), Doubles4);
#endif
}

// acc[k] += double(p[k]) * w for k in [0, n).
inline void addScaled(double* acc, const float* p, double w, std::size_t n) {
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) storeLanes(acc + k, loadLanes<Doubles4>(acc + k) + widen4(p + k) * w);
  for (; k < n; ++k) acc[k] += static_cast<double>(p[k]) * w;
}

inline void storeNarrowed4(float* p, Doubles4 v) {
#ifdef __AVX__
  _mm_storeu_ps(p, _mm256_cvtpd_ps(reinterpret_cast<__m256d>(v)));
#else
  storeLanes(p, __builtin_convertvector(v, Floats4));
#endif
}

// One output pixel of a four-channel row: a pixel's four sums are one vector.
inline Doubles4 horizontalPixel4(const float* row, const AxisTaps& taps, std::size_t i) {
  Doubles4 acc = {};
  for (std::size_t t = taps.start[i]; t < taps.start[i + 1]; ++t) {
    acc += widen4(row + static_cast<std::size_t>(taps.index[t]) * 4) * taps.weight[t];
  }
  return acc / taps.sum[i];
}

// The sums of a group of eight output pixels of a four-channel row over
// their n taps each (AxisTaps' groupOffset and groupWeight from the group's
// start), added to a[0..7] tap by tap in ascending order. Where each pixel's
// taps read neighbouring source pixels (kConsecutive), the place of its first
// tap is kept and the others follow from it, so no source offset is loaded
// per tap; where the eight share their weights (kSameWeights), one weight
// per tap is loaded for all eight.
template <bool kConsecutive, bool kSameWeights>
inline void groupSums(const float* row, const int* offset, const double* w, std::size_t n, Doubles4* a) {
  const float* firstTap[8];
#pragma GCC unroll 8
  for (int g = 0; g < 8; ++g) firstTap[g] = row + offset[g];
  for (std::size_t k = 0; k < n; ++k, offset += 8, w += 8) {
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
      const float* p = kConsecutive ? firstTap[g] + 4 * k : row + offset[g];
      a[g] += widen4(p) * (kSameWeights ? w[0] : w[g]);
    }
  }
}

// Lines of memory to be read soon, requested a few at a time while other
// work goes on: requests made all at once wait for the processor's few
// places for lines on their way, and hold up the loads of the work behind
// them until most have come in.
class LineRequests {
 public:
  // The bytes [p, p + bytes), after those added before.
  void add(const void* p, std::size_t bytes) {
    from_[count_] = static_cast<const char*>(p);
    end_[count_] = from_[count_] + bytes;
    ++count_;
  }

  // The next `lines` lines requested, or those left.
  void next(std::size_t lines) {
    for (; at_ < count_; ++at_) {
      for (; lines > 0 && from_[at_] < end_[at_]; --lines, from_[at_] += 64) __builtin_prefetch(from_[at_], 0, 3);
      if (lines == 0) return;
    }
  }

  // next(kLines), in one stretch where the current range has them.
  template <std::size_t kLines>
  void next() {
    if (at_ < count_ && static_cast<std::size_t>(end_[at_] - from_[at_]) >= kLines * 64) {
#pragma GCC unroll 16
      for (std::size_t k = 0; k < kLines; ++k) __builtin_prefetch(from_[at_] + 64 * k, 0, 3);
      from_[at_] += kLines * 64;
      return;
    }
    next(kLines);
  }

  void rest() { next(std::numeric_limits<std::size_t>::max()); }

 private:
  std::array<const char*, 2> from_{};
  std::array<const char*, 2> end_{};
  std::size_t count_ = 0;
  std::size_t at_ = 0;
};

// Lines requested per group of eight output pixels: at a reduction by 3 the
// groups one row of a 256-pixel piece makes request its next row and the
// next piece; at greater reductions the groups are fewer but longer, and
// the lines left are requested after them.
constexpr std::size_t kLinesPerGroup = 12;

// One source row through the horizontal taps, for images of four channels.
// Eight (else four) neighbouring output pixels with as many taps each are
// summed side by side: each keeps its own sum and order of taps, and the
// independent chains of additions overlap. Each group of eight (or four)
// makes a few of `requests` (when given).
void horizontalRow4(const float* row, float* dst, const AxisTaps& taps, int dstW, LineRequests* requests = nullptr) {
  const auto pixels = static_cast<std::size_t>(std::max(dstW, 0));
  const std::size_t* start = taps.start.data();
  const int* index = taps.index.data();
  const double* weight = taps.weight.data();
  std::size_t i = 0;
  while (i + 4 <= pixels) {
    if (i % 8 == 0 && i + 8 <= pixels && taps.groupStart[i / 8] != kNoGroup) {
      // Eight pixels with as many taps: eight independent chains.
      if (requests != nullptr) requests->next<kLinesPerGroup>();
      const std::size_t n = start[i + 1] - start[i];
      const int* offset = taps.groupOffset.data() + taps.groupStart[i / 8];
      const double* w = taps.groupWeight.data() + taps.groupStart[i / 8];
      Doubles4 a[8] = {};
      const unsigned char form = taps.groupForm[i / 8];
      if ((form & AxisTaps::kConsecutive) != 0) {
        (form & AxisTaps::kSameWeights) != 0 ? groupSums<true, true>(row, offset, w, n, a)
                                             : groupSums<true, false>(row, offset, w, n, a);
      } else {
        (form & AxisTaps::kSameWeights) != 0 ? groupSums<false, true>(row, offset, w, n, a)
                                             : groupSums<false, false>(row, offset, w, n, a);
      }
      if (taps.groupByInverse[i / 8] != 0) {
#pragma GCC unroll 8
        for (std::size_t g = 0; g < 8; ++g) storeNarrowed4(dst + (i + g) * 4, a[g] * taps.inverse[i + g]);
      } else {
#pragma GCC unroll 8
        for (std::size_t g = 0; g < 8; ++g) storeNarrowed4(dst + (i + g) * 4, a[g] / taps.sum[i + g]);
      }
      i += 8;
      continue;
    }
    if (requests != nullptr) requests->next<kLinesPerGroup / 2>();
    const std::size_t n = start[i + 1] - start[i];
    if (start[i + 2] - start[i + 1] != n || start[i + 3] - start[i + 2] != n || start[i + 4] - start[i + 3] != n) {
      for (std::size_t j = i; j < i + 4; ++j) storeNarrowed4(dst + j * 4, horizontalPixel4(row, taps, j));
      i += 4;
      continue;
    }
    const std::size_t t0 = start[i];
    Doubles4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (std::size_t t = t0; t < t0 + n; ++t) {
      a0 += widen4(row + static_cast<std::size_t>(index[t]) * 4) * weight[t];
      a1 += widen4(row + static_cast<std::size_t>(index[t + n]) * 4) * weight[t + n];
      a2 += widen4(row + static_cast<std::size_t>(index[t + 2 * n]) * 4) * weight[t + 2 * n];
      a3 += widen4(row + static_cast<std::size_t>(index[t + 3 * n]) * 4) * weight[t + 3 * n];
    }
    storeNarrowed4(dst + i * 4, a0 / taps.sum[i]);
    storeNarrowed4(dst + i * 4 + 4, a1 / taps.sum[i + 1]);
    storeNarrowed4(dst + i * 4 + 8, a2 / taps.sum[i + 2]);
    storeNarrowed4(dst + i * 4 + 12, a3 / taps.sum[i + 3]);
    i += 4;
  }
  for (; i < pixels; ++i) storeNarrowed4(dst + i * 4, horizontalPixel4(row, taps, i));
}

void horizontalRow(const float* row, float* dst, const AxisTaps& taps, int dstW, std::size_t ch,
                   double* acc) {
  for (int i = 0; i < dstW; ++i) {
    std::fill(acc, acc + ch, 0.0);
    for (std::size_t t = taps.start[i]; t < taps.start[i + 1]; ++t) {
      addScaled(acc, row + static_cast<std::size_t>(taps.index[t]) * ch, taps.weight[t], ch);
    }
    const double wsum = taps.sum[i];
    for (std::size_t c = 0; c < ch; ++c) dst[static_cast<std::size_t>(i) * ch + c] = static_cast<float>(acc[c] / wsum);
  }
}

// Output rows per piece of work of the kernel resampler. A run of
// neighbouring pieces goes through its output rows in order, filtering each
// source row they read once into a ring of filtered rows, so no image-sized
// intermediate is written and read; only the rows where two runs meet are
// filtered by both. Small pieces let the workers share the rows evenly.
constexpr int kBandRows = 8;

// The bands of one resampling handed out to the calls of a parallel loop in
// spans of neighbouring bands, so that a thread's runs are long and few runs
// meet. Each call works through its own span from the front; one whose span
// is done takes the back half of the largest span left (all of it when no
// call works on that span), so the threads still finish together. Every
// claim is one compare-and-swap: calls never wait for each other, and a loop
// nested on a worker thread cannot deadlock.
class BandSpans {
 private:
  static constexpr std::size_t kLanes = 64;
  struct Lane {
    std::atomic<std::uint64_t> span{0};  // unclaimed bands [first, end), first << 32 | end
    std::atomic<bool> working{false};     // a call takes its bands from here
  };
  static std::uint64_t pack(std::size_t first, std::size_t end) {
    return static_cast<std::uint64_t>(first) << 32 | static_cast<std::uint64_t>(end);
  }
  static std::size_t first(std::uint64_t span) { return static_cast<std::size_t>(span >> 32); }
  static std::size_t end(std::uint64_t span) { return static_cast<std::size_t>(span & 0xffffffffu); }

 public:
  // `parts` spans of about equal length to start with, for the first calls.
  BandSpans(std::size_t bands, std::size_t parts)
      : parts_(std::clamp<std::size_t>(parts, 1, std::min<std::size_t>(std::max<std::size_t>(bands, 1), kLanes))) {
    for (std::size_t v = 0; v < parts_; ++v) {
      lanes_[v].span.store(pack(bands * v / parts_, bands * (v + 1) / parts_), std::memory_order_relaxed);
    }
  }

  // After a failure no more bands are handed out.
  void fail() noexcept { failed_.store(true); }

  // The claims of one call: its lane shows its span to the other calls.
  class Taker {
   public:
    explicit Taker(BandSpans& spans) : spans_(spans) {
      const std::size_t lane = spans.taken_.fetch_add(1);
      if (lane < kLanes) {
        lane_ = &spans.lanes_[lane];
        lane_->working.store(true);
      }
    }
    ~Taker() {
      if (lane_ != &own_) lane_->working.store(false);
    }
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;

    // The next band this call makes; false when none is left for it.
    bool next(std::size_t& band) {
      if (spans_.failed_.load()) return false;
      std::uint64_t s = lane_->span.load();
      while (first(s) < end(s)) {
        if (lane_->span.compare_exchange_weak(s, pack(first(s) + 1, end(s)))) {
          band = first(s);
          after_ = band + 1;
          return true;
        }
      }
      return steal(band);
    }

   private:
    bool steal(std::size_t& band) {
      for (;;) {
        if (spans_.failed_.load()) return false;
        const std::size_t seen = std::min(std::max(spans_.taken_.load(), spans_.parts_), kLanes);
        Lane* victim = nullptr;
        std::uint64_t span = 0;
        bool working = false;
        for (std::size_t v = 0; v < seen; ++v) {
          Lane& other = spans_.lanes_[v];
          if (&other == lane_) continue;
          const std::uint64_t s = other.span.load();
          const bool busy = other.working.load();
          const std::size_t left = end(s) - first(s);
          // The last band of a span that is being worked on is its owner's.
          if (left == 0 || (left == 1 && busy)) continue;
          // A span nobody works on that goes on from this call's last band
          // is taken whole, as if it were this call's own.
          const bool follows = !busy && first(s) == after_;
          if (follows || victim == nullptr || left > end(span) - first(span)) {
            victim = &other;
            span = s;
            working = busy;
            if (follows) break;
          }
        }
        if (victim == nullptr) return false;
        const std::size_t from = working ? first(span) + (end(span) - first(span)) / 2 : first(span);
        if (!victim->span.compare_exchange_strong(span, pack(first(span), from))) continue;
        band = from;
        after_ = band + 1;
        lane_->span.store(pack(from + 1, end(span)));
        return true;
      }
    }

    BandSpans& spans_;
    // Calls beyond the lanes keep a span of their own that no other call sees.
    Lane own_;
    Lane* lane_ = &own_;
    std::size_t after_ = 0;  // the band after the last this call took
  };

 private:
  std::size_t parts_;
  std::array<Lane, kLanes> lanes_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<bool> failed_{false};
};

// The vertical sums of one output row over its taps' filtered rows (rows[t]
// for tap t, weights[t] its weight): every sample gets
// acc += double(sample) * w over the taps in ascending order, then
// float(acc / wsum).
void verticalRow(const float* const* rows, const double* weights, std::size_t taps, double wsum, double inverse,
                 std::size_t rowLen, float* dst, std::size_t from = 0) {
  std::size_t k = from;
  // Thirty-two samples at a time, their sums held in registers across the
  // taps (eight independent chains of additions).
  for (; k + 32 <= rowLen; k += 32) {
    Doubles4 a[8] = {};
    for (std::size_t t = 0; t < taps; ++t) {
      const float* p = rows[t] + k;
      const double w = weights[t];
#pragma GCC unroll 8
      for (int v = 0; v < 8; ++v) a[v] += widen4(p + 4 * v) * w;
    }
    if (inverse != 0.0) {
#pragma GCC unroll 8
      for (int v = 0; v < 8; ++v) storeNarrowed4(dst + k + 4 * static_cast<std::size_t>(v), a[v] * inverse);
    } else {
#pragma GCC unroll 8
      for (int v = 0; v < 8; ++v) storeNarrowed4(dst + k + 4 * static_cast<std::size_t>(v), a[v] / wsum);
    }
  }
  for (; k + 4 <= rowLen; k += 4) {
    Doubles4 a = {};
    for (std::size_t t = 0; t < taps; ++t) a += widen4(rows[t] + k) * weights[t];
    storeNarrowed4(dst + k, a / wsum);
  }
  for (; k < rowLen; ++k) {
    double acc = 0.0;
    for (std::size_t t = 0; t < taps; ++t) acc += static_cast<double>(rows[t][k]) * weights[t];
    dst[k] = static_cast<float>(acc / wsum);
  }
}

// The vertical sums of two output rows, A and B, whose taps read
// neighbouring filtered rows one after another: A rows[0, nA) with weights
// wA, B rows[shift, shift + nB) with weights wB (rows holds the rows from
// A's first on). Each filtered sample is widened once for both rows, and
// each row's sums run over its own taps in ascending order as verticalRow's
// do, so both rows are verticalRow's to the bit.
void verticalPair(const float* const* rows, const double* wA, std::size_t nA, double sumA, double inverseA,
                  const double* wB, std::size_t shift, std::size_t nB, double sumB, double inverseB,
                  std::size_t rowLen, float* dstA, float* dstB) {
  const std::size_t onlyA = std::min(shift, nA);
  const std::size_t bothEnd = std::max(nA, shift);
  std::size_t k = 0;
  for (; k + 16 <= rowLen; k += 16) {
    Doubles4 a[4] = {};
    Doubles4 b[4] = {};
    std::size_t u = 0;
    for (; u < onlyA; ++u) {
      const float* p = rows[u] + k;
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) a[v] += widen4(p + 4 * v) * wA[u];
    }
    for (; u < nA; ++u) {
      const float* p = rows[u] + k;
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) {
        const Doubles4 x = widen4(p + 4 * v);
        a[v] += x * wA[u];
        b[v] += x * wB[u - shift];
      }
    }
    for (u = bothEnd; u < shift + nB; ++u) {
      const float* p = rows[u] + k;
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) b[v] += widen4(p + 4 * v) * wB[u - shift];
    }
    if (inverseA != 0.0 && inverseB != 0.0) {
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) {
        storeNarrowed4(dstA + k + 4 * static_cast<std::size_t>(v), a[v] * inverseA);
        storeNarrowed4(dstB + k + 4 * static_cast<std::size_t>(v), b[v] * inverseB);
      }
    } else {
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) {
        storeNarrowed4(dstA + k + 4 * static_cast<std::size_t>(v), a[v] / sumA);
        storeNarrowed4(dstB + k + 4 * static_cast<std::size_t>(v), b[v] / sumB);
      }
    }
  }
  verticalRow(rows, wA, nA, sumA, inverseA, rowLen, dstA, k);
  verticalRow(rows + shift, wB, nB, sumB, inverseB, rowLen, dstB, k);
}

// Everything the pieces of one resampling share, read-only but for the rows
// of the result each piece writes.
struct KernelJob {
  const float* src = nullptr;                // the dense source, or null when rows are read
  const SourceRowReader* reader = nullptr;   // else what reads each source row
  int srcW = 0;
  int srcH = 0;
  int dstW = 0;
  int dstH = 0;
  std::size_t ch = 0;
  bool premultiply = false;
  AxisTaps hx;
  AxisTaps vy;
  const SourceRowPieces* pieces = nullptr;  // or where the pieces of each source row lie
  int pieceWidth = 0;
  float* out = nullptr;                    // the result, when rows are not handed on
  const ResampledRowSink* sink = nullptr;  // else where each finished row goes
  const ResultRowPieces* result = nullptr;  // or where the pieces of each output row go
  int resultPieceWidth = 0;
  const std::function<void(int)>* rowDone = nullptr;  // told each row written into `result`
  // Set when the alpha rule is not known yet: the rows read are searched for
  // an alpha below 1, and once one is found this is set and no more output
  // rows are made (they are all made again under the rule).
  std::atomic<bool>* alphaFound = nullptr;

  // Rows of the ring of filtered rows: the most source rows one output row's
  // taps span, or two paired rows' taps together, so the rows read for an
  // output row or a pair never share a place.
  std::size_t ringRows = 1;
  std::size_t maxRows = 0;  // the most filtered rows an output row or a pair reads
  // Per output row, whether it is summed together with the next one: both
  // read consecutive source rows, the next one's starting within this one's
  // and ending no earlier.
  std::vector<char> pairsWithNext;

  // With source pieces, the output columns in runs whose taps read one piece
  // (`piece`, the taps' source indices counted from its first column) or,
  // with piece -1, cross a piece's edge: those read the source columns
  // [lo, hi] put together in the line, where a whole row would lie.
  struct HorizontalRun {
    std::size_t first = 0;
    std::size_t count = 0;
    int piece = -1;
    int lo = 0;
    int hi = -1;
    std::size_t lastPiece = 0;  // the rightmost source piece the run reads
    AxisTaps taps;
  };
  std::vector<HorizontalRun> runs;
  std::size_t piecesAcross = 0;
  // Runs [runsThrough[p], runsThrough[p + 1]) read piece p last; the runs
  // are ordered by the last piece they read.
  std::vector<std::size_t> runsThrough;

  // The source columns output pixel i's taps read, [lo, hi]; lo > hi when it
  // has none.
  std::pair<int, int> columnsRead(std::size_t i) const {
    const auto begin = hx.index.begin() + static_cast<std::ptrdiff_t>(hx.start[i]);
    const auto end = hx.index.begin() + static_cast<std::ptrdiff_t>(hx.start[i + 1]);
    if (begin == end) return {std::numeric_limits<int>::max(), -1};
    const auto [lo, hi] = std::minmax_element(begin, end);
    return {*lo, *hi};
  }

  // Output pixels [first, end) added to the end of `run`.
  void extendRun(HorizontalRun& run, std::size_t first, std::size_t end) const {
    if (run.count == 0) run.first = first;
    run.count += end - first;
    for (std::size_t i = first; i < end; ++i) {
      const auto [lo, hi] = columnsRead(i);
      run.lo = std::min(run.lo, lo);
      run.hi = std::max(run.hi, hi);
    }
  }

  // Four-channel rows are summed eight output pixels at a time, and a run's
  // pixels left over from its groups one by one, each a chain of additions
  // waiting on the one before. So a run that reads one piece keeps whole
  // groups, and the pixels it has over go to the run that crosses the edge
  // next to them, whose columns are put together in the line anyway; that
  // one takes pixels from the head of the next piece's run too, until it
  // fills whole groups itself.
  std::vector<HorizontalRun> inWholeGroups(const std::vector<HorizontalRun>& stretches) const {
    std::vector<HorizontalRun> grouped;
    const auto added = [&](int piece, std::size_t first, std::size_t end) {
      HorizontalRun run;
      run.piece = piece;
      run.lo = std::numeric_limits<int>::max();
      extendRun(run, first, end);
      grouped.push_back(std::move(run));
    };
    for (std::size_t s = 0; s < stretches.size(); ++s) {
      const HorizontalRun& stretch = stretches[s];
      std::size_t first = stretch.first;
      const std::size_t end = stretch.first + stretch.count;
      const bool crossingBefore = !grouped.empty() && grouped.back().piece < 0;
      if (stretch.piece < 0) {
        if (crossingBefore) {
          extendRun(grouped.back(), first, end);
        } else {
          added(-1, first, end);
        }
        continue;
      }
      if (crossingBefore) {
        const std::size_t take = std::min((8 - grouped.back().count % 8) % 8, end - first);
        extendRun(grouped.back(), first, first + take);
        first += take;
      }
      // The row's last run has no crossing after it to take its pixels over.
      const std::size_t kept = s + 1 == stretches.size() ? end - first : (end - first) / 8 * 8;
      if (kept > 0) added(stretch.piece, first, first + kept);
      if (first + kept < end) added(-1, first + kept, end);
    }
    return grouped;
  }

  void planRuns() {
    piecesAcross = static_cast<std::size_t>((srcW + pieceWidth - 1) / pieceWidth);
    const std::size_t count = hx.sum.size();
    // First the stretches of output pixels as their taps read the pieces.
    std::vector<HorizontalRun> stretches;
    HorizontalRun run;
    run.piece = 0;
    run.lo = std::numeric_limits<int>::max();
    const auto close = [&](std::size_t end) {
      run.count = end - run.first;
      stretches.push_back(std::move(run));
    };
    for (std::size_t i = 0; i < count; ++i) {
      const auto [lo, hi] = columnsRead(i);
      if (lo > hi) continue;  // reads nothing: any run takes it
      const int piece = lo / pieceWidth == hi / pieceWidth ? lo / pieceWidth : -1;
      if (piece != run.piece && i > run.first) {
        close(i);
        run = HorizontalRun{};
        run.first = i;
        run.lo = std::numeric_limits<int>::max();
      }
      run.piece = piece;
      run.lo = std::min(run.lo, lo);
      run.hi = std::max(run.hi, hi);
    }
    close(count);
    runs = ch == 4 ? inWholeGroups(stretches) : std::move(stretches);
    for (HorizontalRun& r : runs) {
      r.lastPiece = static_cast<std::size_t>(r.piece >= 0 ? r.piece : std::max(r.hi, 0) / pieceWidth);
      r.taps = sliceTaps(hx, r.first, r.count, r.piece >= 0 ? r.piece * pieceWidth : 0, ch == 4);
    }
    std::stable_sort(runs.begin(), runs.end(),
                     [](const HorizontalRun& a, const HorizontalRun& b) { return a.lastPiece < b.lastPiece; });
    runsThrough.assign(piecesAcross + 1, 0);
    for (const HorizontalRun& r : runs) ++runsThrough[r.lastPiece + 1];
    for (std::size_t p = 0; p < piecesAcross; ++p) runsThrough[p + 1] += runsThrough[p];
  }

  // Columns of source piece p.
  std::size_t pieceColumns(std::size_t p) const {
    return static_cast<std::size_t>(std::min(pieceWidth, srcW - static_cast<int>(p) * pieceWidth));
  }

  // Source columns [lo, hi) from the pieces `at` into line (column x at x * ch).
  void gatherColumns(const float* const* at, int lo, int hi, float* line) const {
    for (int x = lo; x < hi;) {
      const int p = x / pieceWidth;
      const int next = std::min(hi, (p + 1) * pieceWidth);
      const float* from = at[p] + static_cast<std::size_t>(x - p * pieceWidth) * ch;
      std::copy(from, from + static_cast<std::size_t>(next - x) * ch, line + static_cast<std::size_t>(x) * ch);
      x = next;
    }
  }

  // Run `run` of a source row whose pieces lie at `at` filtered
  // horizontally into the row's filtered samples, making some of `requests`
  // on the way.
  void filterRun(const HorizontalRun& run, const float* const* at, float* filtered, float* line, double* acc,
                 LineRequests& requests) const {
    const float* row = line;
    if (run.piece >= 0) {
      row = at[run.piece];
    } else if (run.lo <= run.hi) {
      gatherColumns(at, run.lo, run.hi + 1, line);
    }
    float* dst = filtered + run.first * ch;
    if (ch == 4) {
      horizontalRow4(row, dst, run.taps, static_cast<int>(run.count), &requests);
    } else {
      horizontalRow(row, dst, run.taps, static_cast<int>(run.count), ch, acc);
    }
  }

  // Source rows read where their pieces lie filtered horizontally: row j's
  // pieces at at[j * piecesAcross, ...) into filtered[j], for j < count, and
  // when `after`, at[count * piecesAcross, ...) are those of the row after
  // the last, to be requested only. The rows go piece by piece, each piece
  // down the rows: the rows of a tile lie one after the other in memory, so
  // the reads go on where the last ended instead of jumping a whole tile at
  // each piece.
  void filterPiecesOfRows(const float* const* at, std::size_t count, bool after, float* const* filtered, float* line,
                          double* acc) const {
    // Each piece is searched for an alpha below 1 right before the runs
    // that read it last, so the filter finds it still in the nearest cache.
    // The next piece down is requested then, so that its fetch overlaps
    // this one's work: the processor's own look-ahead starts anew at each
    // page, and a piece's row lies on a page of its own. Four-channel runs
    // make the requests a few at a time between their groups of pixels.
    bool searching = alphaFound != nullptr;
    for (std::size_t p = 0; p < piecesAcross; ++p) {
      for (std::size_t j = 0; j < count; ++j) {
        LineRequests requests;
        if (j == 0 && p + 1 < piecesAcross) requests.add(at[p + 1], pieceColumns(p + 1) * ch * sizeof(float));
        if (j + 1 < count || after) {
          requests.add(at[(j + 1) * piecesAcross + p], pieceColumns(p) * ch * sizeof(float));
        }
        if (ch != 4) requests.rest();
        const float* const* pieceAt = at + j * piecesAcross;
        if (searching && someAlphaBelowOne(pieceAt[p], 0, pieceColumns(p))) {
          alphaFound->store(true, std::memory_order_relaxed);
          searching = false;
        }
        for (std::size_t k = runsThrough[p]; k < runsThrough[p + 1]; ++k) {
          filterRun(runs[k], pieceAt, filtered[j], line, acc, requests);
        }
        requests.rest();
      }
    }
  }

  // Whether output row i's taps read source rows index[start], +1, +2, ...
  bool consecutiveTaps(std::size_t i) const {
    const std::size_t t0 = vy.start[i];
    const std::size_t t1 = vy.start[i + 1];
    return t1 > t0 && static_cast<std::size_t>(vy.index[t1 - 1] - vy.index[t0]) == t1 - t0 - 1;
  }

  void measureRing() {
    const std::size_t rowsOut = vy.sum.size();
    for (std::size_t i = 0; i < rowsOut; ++i) {
      const auto begin = vy.index.begin() + static_cast<std::ptrdiff_t>(vy.start[i]);
      const auto end = vy.index.begin() + static_cast<std::ptrdiff_t>(vy.start[i + 1]);
      if (begin == end) continue;
      const auto [lo, hi] = std::minmax_element(begin, end);
      ringRows = std::max(ringRows, static_cast<std::size_t>(*hi - *lo + 1));
      maxRows = std::max(maxRows, vy.start[i + 1] - vy.start[i]);
    }
    pairsWithNext.assign(rowsOut, 0);
    for (std::size_t i = 0; i + 1 < rowsOut; ++i) {
      if (!consecutiveTaps(i) || !consecutiveTaps(i + 1)) continue;
      const int loA = vy.index[vy.start[i]];
      const int hiA = vy.index[vy.start[i + 1] - 1];
      const int loB = vy.index[vy.start[i + 1]];
      const int hiB = vy.index[vy.start[i + 2] - 1];
      if (loB < loA || loB > hiA || hiB < hiA) continue;
      pairsWithNext[i] = 1;
      ringRows = std::max(ringRows, static_cast<std::size_t>(hiB - loA + 1));
      maxRows = std::max(maxRows, static_cast<std::size_t>(hiB - loA + 1));
    }
  }

  // Source rows ys[0, count), ascending, read from their pieces and filtered
  // into filtered[0, count); `at` has room for the places of count + 1
  // rows' pieces.
  void filterRowsOfPieces(const int* ys, std::size_t count, float* const* filtered, float* line, double* acc,
                          const float** at) const {
    const bool after = ys[count - 1] + 1 < srcH;
    for (std::size_t j = 0; j < count + (after ? 1 : 0); ++j) {
      const int y = j < count ? ys[j] : ys[count - 1] + 1;
      for (std::size_t p = 0; p < piecesAcross; ++p) {
        at[j * piecesAcross + p] = (*pieces)(y, static_cast<int>(p) * pieceWidth);
      }
    }
    filterPiecesOfRows(at, count, after, filtered, line, acc);
  }

  // Source row y filtered horizontally into `filtered`, premultiplied first
  // under the alpha rule (pixel by pixel as the whole image would be).
  void filterRow(int y, float* filtered, float* line, double* acc, const float** at) const {
    const std::size_t srcRowLen = static_cast<std::size_t>(srcW) * ch;
    const float* row = line;
    if (pieces != nullptr) {
      if (!premultiply) {
        filterRowsOfPieces(&y, 1, &filtered, line, acc, at);
        return;
      }
      for (std::size_t p = 0; p < piecesAcross; ++p) at[p] = (*pieces)(y, static_cast<int>(p) * pieceWidth);
      gatherColumns(at, 0, srcW, line);
    } else if (reader != nullptr) {
      (*reader)(y, line);
    } else {
      row = src + static_cast<std::size_t>(y) * srcRowLen;
      if (premultiply) std::copy(row, row + srcRowLen, line);
    }
    if (premultiply) {
      for (std::size_t x = 0; x < srcRowLen; x += 4) premultiplyPixel(line + x);
      row = line;
    }
    if (alphaFound != nullptr && someAlphaBelowOne(row, 0, static_cast<std::size_t>(srcW))) {
      alphaFound->store(true, std::memory_order_relaxed);
    }
    if (ch == 4) {
      horizontalRow4(row, filtered, hx, dstW);
    } else {
      horizontalRow(row, filtered, hx, dstW, ch, acc);
    }
  }

  // What one run of bands keeps from band to band: the ring of filtered
  // rows, which source row each place holds, and the working rows.
  struct Ring {
    core::ScratchBuffer scratch;
    float* line;
    float* finished;
    std::vector<int> held;
    std::vector<const float*> rows;
    std::vector<const float*> shifted;
    std::vector<const float*> pieceRows;
    std::vector<int> batch;
    std::vector<float*> batchFiltered;
    std::vector<double> acc;

    Ring(const KernelJob& job, std::size_t rowLen, std::size_t lineSamples)
        : scratch(job.ringRows * rowLen + lineSamples + (job.sink != nullptr ? 2 * rowLen : 0)),
          line(scratch.data() + job.ringRows * rowLen),
          finished(line + lineSamples),
          held(job.ringRows, -1),
          rows(job.maxRows),
          shifted(job.maxRows),
          pieceRows((job.ringRows + 1) * job.piecesAcross),
          batch(job.ringRows),
          batchFiltered(job.ringRows),
          acc(job.ch) {}
  };

  // Output rows [i0, i1) in order, neighbours in pairs where they pair: each
  // source row their taps read is filtered when first needed into ring
  // place y mod ringRows, and the vertical sums read the ring. Rows the ring
  // holds from earlier output rows are not filtered again.
  void outputRows(int i0, int i1, Ring& r) const {
    const std::size_t rowLen = static_cast<std::size_t>(dstW) * ch;
    float* const ring = r.scratch.data();
    float* const finished = r.finished;
    std::vector<int>& held = r.held;
    std::vector<const float*>& rows = r.rows;
    std::vector<const float*>& shifted = r.shifted;
    // Source row y's filtered row, filtered now unless the ring holds it.
    const auto filteredRow = [&](int y) {
      const std::size_t place = static_cast<std::size_t>(y) % ringRows;
      float* filtered = ring + place * rowLen;
      if (held[place] != y) {
        // A filter that throws leaves the place holding no row.
        held[place] = -1;
        filterRow(y, filtered, r.line, r.acc.data(), r.pieceRows.data());
        held[place] = y;
      }
      return filtered;
    };
    // With pieces read as they lie, the source rows that output row i and
    // the rows after it in [i, i1) read are filtered together, as many as
    // the ring holds beside row i's, before row i needs them.
    const auto filterAhead = [&](std::size_t i) {
      if (pieces == nullptr || premultiply || vy.start[i + 1] == vy.start[i]) return;
      const int lo = vy.index[vy.start[i]];
      int hi = lo;
      for (std::size_t m = i; m < static_cast<std::size_t>(i1) && vy.start[m + 1] > vy.start[m]; ++m) {
        const int mlo = vy.index[vy.start[m]];
        const int mhi = vy.index[vy.start[m + 1] - 1];
        if (mlo < lo || static_cast<std::size_t>(mhi - lo) >= ringRows) break;
        hi = std::max(hi, mhi);
      }
      std::size_t count = 0;
      for (int y = lo; y <= hi; ++y) {
        const std::size_t place = static_cast<std::size_t>(y) % ringRows;
        if (held[place] == y) continue;
        // A filter that throws leaves the place holding no row.
        held[place] = -1;
        r.batch[count] = y;
        r.batchFiltered[count] = ring + place * rowLen;
        ++count;
      }
      if (count == 0) return;
      filterRowsOfPieces(r.batch.data(), count, r.batchFiltered.data(), r.line, r.acc.data(), r.pieceRows.data());
      for (std::size_t k = 0; k < count; ++k) held[static_cast<std::size_t>(r.batch[k]) % ringRows] = r.batch[k];
    };
    const auto stopped = [this] { return alphaFound != nullptr && alphaFound->load(std::memory_order_relaxed); };
    // Output row i, and with `pair` row i + 1, made by
    // sums(rows, samples, dst, next) from rows[0, used): whole, or piece by
    // piece straight into the result.
    const auto emit = [&](int i, bool pair, std::size_t used, const auto& sums) {
      const std::size_t pixels = static_cast<std::size_t>(dstW);
      if (result == nullptr) {
        float* dst = sink != nullptr ? finished : out + static_cast<std::size_t>(i) * rowLen;
        float* next = dst + rowLen;
        sums(rows.data(), rowLen, dst, next);
        for (int r = 0; r <= (pair ? 1 : 0); ++r) {
          float* done = r == 0 ? dst : next;
          if (premultiply) unpremultiplyPixels(done, 0, pixels);
          if (sink != nullptr) (*sink)(i + r, done);
        }
        return;
      }
      for (int x = 0; x < dstW; x += resultPieceWidth) {
        const auto columns = static_cast<std::size_t>(std::min(resultPieceWidth, dstW - x));
        for (std::size_t k = 0; k < used; ++k) shifted[k] = rows[k] + static_cast<std::size_t>(x) * ch;
        float* dst = (*result)(i, x);
        float* next = pair ? (*result)(i + 1, x) : nullptr;
        sums(shifted.data(), columns * ch, dst, next);
        if (premultiply) {
          unpremultiplyPixels(dst, 0, columns);
          if (pair) unpremultiplyPixels(next, 0, columns);
        }
      }
      if (rowDone != nullptr) {
        (*rowDone)(i);
        if (pair) (*rowDone)(i + 1);
      }
    };
    for (int i = i0; i < i1; ++i) {
      if (stopped()) return;
      const auto at = static_cast<std::size_t>(i);
      filterAhead(at);
      const std::size_t t0 = vy.start[at];
      const std::size_t t1 = vy.start[at + 1];
      if (i + 1 < i1 && pairsWithNext[at] != 0) {
        const std::size_t t2 = vy.start[at + 2];
        const int first = vy.index[t0];
        const auto count = static_cast<std::size_t>(vy.index[t2 - 1] - first + 1);
        for (std::size_t k = 0; k < count; ++k) rows[k] = filteredRow(first + static_cast<int>(k));
        // A row read for these may have shown an alpha below 1.
        if (stopped()) return;
        emit(i, true, count, [&](const float* const* from, std::size_t samples, float* dst, float* next) {
          verticalPair(from, vy.weight.data() + t0, t1 - t0, vy.sum[at], vy.inverse[at], vy.weight.data() + t1,
                       static_cast<std::size_t>(vy.index[t1] - first), t2 - t1, vy.sum[at + 1], vy.inverse[at + 1],
                       samples, dst, next);
        });
        ++i;
        continue;
      }
      for (std::size_t t = t0; t < t1; ++t) rows[t - t0] = filteredRow(vy.index[t]);
      if (stopped()) return;
      // No taps: the sums stay 0.
      emit(i, false, t1 - t0, [&](const float* const* from, std::size_t samples, float* dst, float*) {
        verticalRow(from, vy.weight.data() + t0, t1 - t0, vy.sum[at], vy.inverse[at], samples, dst);
      });
    }
  }

  // Bands of kBandRows output rows taken from `spans` until none is left, in
  // runs of neighbouring bands that share their filtered rows.
  void bands(BandSpans& spans) const {
    const std::size_t rowLen = static_cast<std::size_t>(dstW) * ch;
    const std::size_t lineSamples =
        premultiply || reader != nullptr || pieces != nullptr ? static_cast<std::size_t>(srcW) * ch : 0;
    std::optional<Ring> ring;
    BandSpans::Taker taker(spans);
    try {
      for (std::size_t band = 0; taker.next(band);) {
        if (alphaFound != nullptr && alphaFound->load(std::memory_order_relaxed)) return;
        if (!ring) ring.emplace(*this, rowLen, lineSamples);
        const int i0 = static_cast<int>(band) * kBandRows;
        outputRows(i0, std::min(dstH, i0 + kBandRows), *ring);
      }
    } catch (...) {
      spans.fail();
      throw;
    }
  }
};

// Whether some source row that no output row reads has an alpha below 1.
bool unreadRowsAlphaBelowOne(const KernelJob& job, int srcH) {
  std::vector<char> read(static_cast<std::size_t>(srcH), 0);
  for (const int y : job.vy.index) read[static_cast<std::size_t>(y)] = 1;
  std::vector<float> line;
  for (int y = 0; y < srcH; ++y) {
    if (read[static_cast<std::size_t>(y)] != 0) continue;
    const std::size_t rowLen = static_cast<std::size_t>(job.srcW) * 4;
    if (job.pieces != nullptr) {
      for (std::size_t p = 0; p < job.piecesAcross; ++p) {
        if (someAlphaBelowOne((*job.pieces)(y, static_cast<int>(p) * job.pieceWidth), 0, job.pieceColumns(p))) {
          return true;
        }
      }
      continue;
    }
    const float* row = job.src + static_cast<std::size_t>(y) * rowLen;
    if (job.reader != nullptr) {
      line.resize(rowLen);
      (*job.reader)(y, line.data());
      row = line.data();
    }
    if (someAlphaBelowOne(row, 0, static_cast<std::size_t>(job.srcW))) return true;
  }
  return false;
}

// The kernel resampler, its alpha rule included, with the pieces of output
// rows run through parallelFor(count, body(begin, end)).
// Source rows come from job.src (dense), job.reader or job.pieces; output
// rows go to job.out (dstW x dstH x channels samples), job.sink or
// job.result. Whether the alpha rule applies is `premultiply` (with 4
// channels) or, when that is empty, found out while the rows are read: the
// rows are made without the rule until a row read shows an alpha below 1,
// and then all are made again under it, after `startingOver` runs.
template <class ParallelFor>
void kernelResampleInto(const ParallelFor& parallelFor, KernelJob& job, int srcW, int srcH, int dstW, int dstH,
                        int channels, std::optional<bool> premultiply, const std::function<double(double)>& kernel,
                        double support, const std::function<void()>& startingOver = {}) {
  job.hx = buildAxisTaps(srcW, dstW, kernel, support);
  if (channels == 4) groupTaps(job.hx);
  job.vy = buildAxisTaps(srcH, dstH, kernel, support);
  job.srcW = srcW;
  job.srcH = srcH;
  job.dstW = dstW;
  job.dstH = dstH;
  job.ch = static_cast<std::size_t>(channels);
  job.measureRing();
  if (job.pieces != nullptr) job.planRuns();
  const auto bands = static_cast<std::size_t>((dstH + kBandRows - 1) / kBandRows);
  // Each call of the loop takes bands from a shared schedule rather than
  // making the bands of its range: a thread goes on with the bands after its
  // last, keeping their filtered rows, where the loop's ranges would send it
  // elsewhere and make it filter the rows around each new start again.
  const auto run = [&] {
    static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    BandSpans spans(bands, processors);
    parallelFor(bands, [&job, &spans](std::size_t, std::size_t) { job.bands(spans); });
  };
  if (channels != 4 || premultiply.has_value()) {
    job.premultiply = channels == 4 && premultiply.value_or(false);
    run();
    return;
  }
  // Searching the rows as they are read spares a pass over the whole source
  // before the work; most images are opaque and made once.
  std::atomic<bool> found{false};
  job.alphaFound = &found;
  run();
  if (!found.load() && !unreadRowsAlphaBelowOne(job, srcH)) return;
  job.alphaFound = nullptr;
  job.premultiply = true;
  if (startingOver) startingOver();
  run();
}

template <class ParallelFor>
std::vector<float> kernelResample(const ParallelFor& parallelFor, const std::vector<float>& src, int srcW,
                                  int srcH, int dstW, int dstH, int channels,
                                  const std::function<double(double)>& kernel, double support) {
  std::vector<float> out = freshSampleVector(denseCount(dstW, dstH, channels));
  if (out.empty() || !sourceUsable(src, srcW, srcH, channels)) return out;
  // The alpha rule: some alpha below 1 anywhere in the source array, the
  // image's rows searched as they are read, the samples beyond them here.
  std::optional<bool> premultiply;
  if (channels == 4 && someAlphaBelowOne(src.data(), static_cast<std::size_t>(srcW) * static_cast<std::size_t>(srcH),
                                         src.size() / 4)) {
    premultiply = true;
  }
  KernelJob job;
  job.src = src.data();
  job.out = out.data();
  kernelResampleInto(parallelFor, job, srcW, srcH, dstW, dstH, channels, premultiply, kernel, support);
  return out;
}

// parallelFor, or the calling thread when it is empty.
auto loopOrCaller(const core::ParallelForFn& parallelFor) {
  return [&parallelFor](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    if (parallelFor) {
      parallelFor(count, body);
    } else {
      body(0, count);
    }
  };
}

}  // namespace

std::vector<float> resamplePixelsNearest(const std::vector<float>& src, int srcW, int srcH,
                                         int dstW, int dstH, int channels) {
  std::vector<float> out(denseCount(dstW, dstH, channels), 0.0f);
  if (out.empty() || !sourceUsable(src, srcW, srcH, channels)) return out;
  const std::size_t ch = static_cast<std::size_t>(channels);
  std::vector<std::size_t> columns(static_cast<std::size_t>(dstW));
  for (int x = 0; x < dstW; ++x) {
    const double sx = std::round(cornerAligned(x, srcW, dstW));
    columns[static_cast<std::size_t>(x)] =
        static_cast<std::size_t>(std::clamp(static_cast<int>(sx), 0, srcW - 1)) * ch;
  }
  float* dst = out.data();
  for (int y = 0; y < dstH; ++y) {
    const double sy = std::round(cornerAligned(y, srcH, dstH));
    const int row = std::clamp(static_cast<int>(sy), 0, srcH - 1);
    const float* srcRow = src.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(srcW) * ch;
    for (int x = 0; x < dstW; ++x) {
      const float* p = srcRow + columns[static_cast<std::size_t>(x)];
      for (std::size_t c = 0; c < ch; ++c) *dst++ = p[c];
    }
  }
  return out;
}

std::vector<float> resamplePixelsBilinear(const std::vector<float>& src, int srcW, int srcH,
                                          int dstW, int dstH, int channels) {
  return resamplePixelsBilinearWindow(src, srcW, srcH, dstW, dstH, channels, 0, 0, dstW, dstH);
}

std::vector<float> resamplePixelsBilinearWindow(const std::vector<float>& src, int srcW, int srcH, std::int64_t dstW,
                                                std::int64_t dstH, int channels, std::int64_t left, std::int64_t top,
                                                int width, int height) {
  if (needsPremultiply(src, channels) && sourceUsable(src, srcW, srcH, channels)) {
    std::vector<float> out = bilinearWindow(premultiplied(src), srcW, srcH, dstW, dstH, 4, left, top, width, height);
    unpremultiply(out);
    return out;
  }
  return bilinearWindow(src, srcW, srcH, dstW, dstH, channels, left, top, width, height);
}

std::vector<float> resamplePixelsWithKernel(const std::vector<float>& src, int srcW, int srcH,
                                            int dstW, int dstH, int channels,
                                            const std::function<double(double)>& kernel,
                                            double support) {
  const auto serial = [](std::size_t count, const auto& body) { body(std::size_t{0}, count); };
  return kernelResample(serial, src, srcW, srcH, dstW, dstH, channels, kernel, support);
}

std::vector<float> resamplePixelsWithKernel(core::ComputeContext& ctx, const std::vector<float>& src, int srcW,
                                            int srcH, int dstW, int dstH, int channels,
                                            const std::function<double(double)>& kernel, double support) {
  const auto parallel = [&ctx](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
  return kernelResample(parallel, src, srcW, srcH, dstW, dstH, channels, kernel, support);
}

bool resampleRowsWithKernel(const core::ParallelForFn& parallelFor, const SourceRowReader& reader, int srcW,
                            int srcH, int dstW, int dstH, int channels, std::optional<bool> alphaBelowOne,
                            const std::function<double(double)>& kernel, double support,
                            const ResampledRowSink& sink, const std::function<void()>& startingOver) {
  if (denseCount(dstW, dstH, channels) == 0 || denseCount(srcW, srcH, channels) == 0 || !reader || !sink) return false;
  KernelJob job;
  job.reader = &reader;
  job.sink = &sink;
  kernelResampleInto(loopOrCaller(parallelFor), job, srcW, srcH, dstW, dstH, channels, alphaBelowOne, kernel, support,
                     startingOver);
  return true;
}

bool resamplePiecesWithKernel(const core::ParallelForFn& parallelFor, const SourceRowPieces& source, int pieceWidth,
                              int srcW, int srcH, const ResultRowPieces& result, int resultPieceWidth, int dstW,
                              int dstH, int channels, std::optional<bool> alphaBelowOne,
                              const std::function<double(double)>& kernel, double support,
                              const std::function<void(int y)>& rowDone, const std::function<void()>& startingOver) {
  if (denseCount(dstW, dstH, channels) == 0 || denseCount(srcW, srcH, channels) == 0 || !source || !result ||
      pieceWidth < 1 || resultPieceWidth < 1) {
    return false;
  }
  KernelJob job;
  job.pieces = &source;
  job.pieceWidth = pieceWidth;
  job.result = &result;
  job.resultPieceWidth = resultPieceWidth;
  job.rowDone = rowDone ? &rowDone : nullptr;
  kernelResampleInto(loopOrCaller(parallelFor), job, srcW, srcH, dstW, dstH, channels, alphaBelowOne, kernel, support,
                     startingOver);
  return true;
}

double triangleKernel(double x) {
  const double a = std::fabs(x);
  return a < 1.0 ? 1.0 - a : 0.0;
}

double bicubicKernel(double x) {
  const double a = std::fabs(x);
  if (a < 1.0) return 1.5 * a * a * a - 2.5 * a * a + 1.0;
  if (a < 2.0) return -0.5 * a * a * a + 2.5 * a * a - 4.0 * a + 2.0;
  return 0.0;
}

double lanczos3Kernel(double x) {
  if (x == 0.0) return 1.0;
  const double a = std::fabs(x);
  if (a >= 3.0) return 0.0;
  const double px = kPi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double mitchellKernel(double x) {
  const double a = std::fabs(x);
  if (a < 1.0) return (7.0 * a * a * a - 12.0 * a * a + 16.0 / 3.0) / 6.0;
  if (a < 2.0) return (-(7.0 / 3.0) * a * a * a + 12.0 * a * a - 20.0 * a + 32.0 / 3.0) / 6.0;
  return 0.0;
}

}  // namespace velto::nodes::detail

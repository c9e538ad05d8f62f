#include "core/color/srgb_codes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "core/color/srgb_transfer.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace velto::core {
namespace {

using nodes::detail::encodeSrgbMirrored;

// Float bits are compared as signed integers: for non-negative floats their
// order is the order of the values, every negative float (and negative NaN)
// lies below 0, every positive NaN above the infinity.
constexpr std::int32_t kInfinityBits = 0x7F800000;
// Pads the boundary list: above every float.
constexpr std::int32_t kAboveAll = std::numeric_limits<std::int32_t>::max();
// A run entry holds the code at the run's first float in its low half and the
// offset of the one boundary inside the run (0: none) in its high half.
constexpr int kLongestRunShift = 16;
constexpr std::uint32_t kCodeMask = 0xFFFF;

// The code of a float's bits through the curve, or plainly (alpha).
std::uint32_t curveCode(std::int32_t bits, std::uint32_t max) noexcept {
  return quantizeToCode(static_cast<double>(encodeSrgbMirrored(std::bit_cast<float>(bits))), max);
}

std::uint32_t plainCode(std::int32_t bits, std::uint32_t max) noexcept {
  return quantizeToCode(static_cast<double>(std::clamp(std::bit_cast<float>(bits), 0.0f, 1.0f)), max);
}

using Formula = std::uint32_t (*)(std::int32_t, std::uint32_t) noexcept;

class CodeTable {
 public:
  explicit CodeTable(std::uint32_t max, Formula formula = curveCode) : max_(max), formula_(formula) {
    boundary_.assign(max + 2, kAboveAll);
    boundary_[0] = 0;
    for (std::uint32_t k = 1; k <= max; ++k) boundary_[k] = findBoundary(k, boundary_[k - 1]);
    first_ = boundary_[1];
    last_ = boundary_[max];
    // Runs as long as they can be while none holds two boundaries.
    for (shift_ = kLongestRunShift; shift_ >= 0 && !runsHoldOneBoundary(shift_); --shift_) {
    }
    if (shift_ < 0) return;  // codes that share a boundary: the plain search serves
    base_ = first_ & ~((std::int32_t{1} << shift_) - 1);
    const auto runs = static_cast<std::size_t>((last_ - base_) >> shift_) + 1;
    runs_.assign(runs, 0);
    std::uint32_t k = 0;
    for (std::size_t r = 0; r < runs; ++r) {
      const std::int32_t start = base_ + static_cast<std::int32_t>(r << shift_);
      while (k < max && boundary_[k + 1] <= start) ++k;
      std::uint32_t entry = k;
      if (k < max && ((boundary_[k + 1] - base_) >> shift_) == static_cast<std::int32_t>(r)) {
        entry |= static_cast<std::uint32_t>(boundary_[k + 1] - start) << 16;
      }
      runs_[r] = entry;
    }
  }

  std::uint32_t code(float v) const noexcept {
    const auto u = std::bit_cast<std::int32_t>(v);
    if (u < first_) return 0;
    if (u >= last_) return u > kInfinityBits ? 0 : max_;
    if (shift_ < 0) {
      const auto next = std::upper_bound(boundary_.begin() + 1, boundary_.end(), u);
      return static_cast<std::uint32_t>(next - boundary_.begin()) - 1;
    }
    const std::uint32_t entry = runs_[static_cast<std::size_t>((u - base_) >> shift_)];
    const std::uint32_t offset = entry >> 16;
    const auto position = static_cast<std::uint32_t>(u - base_) & ((1u << shift_) - 1u);
    return (entry & kCodeMask) + (offset != 0 && position >= offset ? 1u : 0u);
  }

  template <class Code>
  void codes(const float* in, Code* out, std::size_t count) const noexcept {
    std::size_t i = 0;
#if defined(__AVX2__)
    if (shift_ >= 0) {
      const Lanes lanes(*this);
      alignas(32) std::uint32_t entries[kChunk];
      while (count - i >= 8) {
        const std::size_t n = std::min(kChunk, (count - i) & ~std::size_t{7});
        const auto* bits = reinterpret_cast<const __m256i*>(in + i);
        lanes.readRuns(bits, entries, n);
        for (std::size_t j = 0; j < n; j += 8) {
          const __m256i k = lanes.codes(_mm256_loadu_si256(bits + j / 8),
                                        _mm256_load_si256(reinterpret_cast<const __m256i*>(entries + j)));
          const __m128i words =
              _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi32(k, k), 0xD8));
          if constexpr (sizeof(Code) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + j), words);
          } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i + j), _mm_packus_epi16(words, words));
          }
        }
        i += n;
      }
    }
#endif
    for (; i < count; ++i) out[i] = static_cast<Code>(code(in[i]));
  }

  // Host samples of four-channel pixels: colour through the codes, alpha
  // quantised plainly; alpha is written for four output channels and dropped
  // for three. Code is std::uint8_t or std::uint16_t, written unaligned; whole
  // groups of eight 8-bit pixels go through the byte table instead.
  template <class Code>
  void pixels(const float* rgba, std::uint8_t* out, std::size_t count, int outChannels) const noexcept {
    const auto channels = static_cast<std::size_t>(outChannels);
    std::size_t p = 0;
#if defined(__AVX2__)
    if (sizeof(Code) == 2 && shift_ >= 0) {
      const Lanes lanes(*this);
      // Eight pixels at a time, their 24 colour samples packed into three
      // vectors so no alpha sample goes through the table.
      const __m256i front = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 1);   // r0 g0 b0 r1 g1 b1 | r2 g2
      const __m256i middle = _mm256_setr_epi32(2, 4, 5, 6, 0, 1, 2, 4);  // b2 r3 g3 b3 | r4 g4 b4 r5
      const __m256i back = _mm256_setr_epi32(5, 6, 0, 1, 2, 4, 5, 6);    // g5 b5 | r6 g6 b6 r7 g7 b7
      const __m256i alphas = _mm256_setr_epi32(3, 7, 3, 7, 3, 7, 3, 7);
      constexpr std::size_t kChunkPixels = kChunk / 3 / 8 * 8;
      alignas(32) std::int32_t colour[kChunkPixels * 3];
      alignas(32) std::uint32_t entries[kChunkPixels * 3];
      alignas(32) std::int32_t alpha[kChunkPixels];
      while (count - p >= 8) {
        const std::size_t n = std::min(kChunkPixels, (count - p) & ~std::size_t{7});
        for (std::size_t j = 0; j < n; j += 8) {
          const float* s = rgba + (p + j) * 4;
          const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
          const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8));
          const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 16));
          const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 24));
          auto* c = reinterpret_cast<__m256i*>(colour + j * 3);
          _mm256_store_si256(c, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v0, front),
                                                   _mm256_permutevar8x32_epi32(v1, front), 0xC0));
          _mm256_store_si256(c + 1, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v1, middle),
                                                       _mm256_permutevar8x32_epi32(v2, middle), 0xF0));
          _mm256_store_si256(c + 2, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v2, back),
                                                       _mm256_permutevar8x32_epi32(v3, back), 0xFC));
          if (channels == 4) {
            const __m256i a = _mm256_blend_epi32(
                _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v0, alphas), _mm256_permutevar8x32_epi32(v1, alphas),
                                   0x0C),
                _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v2, alphas), _mm256_permutevar8x32_epi32(v3, alphas),
                                   0xC0),
                0xF0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(alpha + j), lanes.plainCodes(_mm256_castsi256_ps(a)));
          }
        }
        const auto* bits = reinterpret_cast<const __m256i*>(colour);
        lanes.readRuns(bits, entries, n * 3);
        for (std::size_t j = 0; j < n; j += 8) {
          const auto* e = reinterpret_cast<const __m256i*>(entries + j * 3);
          const __m256i k0 = lanes.codes(_mm256_load_si256(bits + j * 3 / 8), _mm256_load_si256(e));
          const __m256i k1 = lanes.codes(_mm256_load_si256(bits + j * 3 / 8 + 1), _mm256_load_si256(e + 1));
          const __m256i k2 = lanes.codes(_mm256_load_si256(bits + j * 3 / 8 + 2), _mm256_load_si256(e + 2));
          const __m256i ka =
              channels == 4 ? _mm256_load_si256(reinterpret_cast<const __m256i*>(alpha + j)) : _mm256_setzero_si256();
          std::uint8_t* o = out + (p + j) * channels * sizeof(Code);
          if (channels == 3) {
            // The 24 colour codes in pixel order are the output as it stands.
            const __m256i first = _mm256_permute4x64_epi64(_mm256_packus_epi32(k0, k1), 0xD8);
            const __m256i last = _mm256_permute4x64_epi64(_mm256_packus_epi32(k2, k2), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), first);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 32), _mm256_castsi256_si128(last));
          } else {
            alignas(32) std::uint32_t k[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(k), k0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(k + 8), k1);
            _mm256_store_si256(reinterpret_cast<__m256i*>(k + 16), k2);
            _mm256_store_si256(reinterpret_cast<__m256i*>(k + 24), ka);
            for (std::size_t q = 0; q < 8; ++q) {
              const Code px[4] = {static_cast<Code>(k[q * 3]), static_cast<Code>(k[q * 3 + 1]),
                                  static_cast<Code>(k[q * 3 + 2]), static_cast<Code>(k[24 + q])};
              std::memcpy(o + q * sizeof px, px, sizeof px);
            }
          }
        }
        p += n;
      }
    }
#endif
    // Copies of a size known here: a size known only at run time would call
    // the C library's copy once per pixel.
    for (; p < count; ++p) {
      const float* s = rgba + p * 4;
      const Code px[4] = {static_cast<Code>(code(s[0])), static_cast<Code>(code(s[1])), static_cast<Code>(code(s[2])),
                          static_cast<Code>(channels == 4 ? quantizeToCode(std::clamp(s[3], 0.0f, 1.0f), max_) : 0)};
      if (channels == 4) {
        std::memcpy(out + p * 4 * sizeof(Code), px, 4 * sizeof(Code));
      } else {
        std::memcpy(out + p * 3 * sizeof(Code), px, 3 * sizeof(Code));
      }
    }
  }

  // The bits of the boundary of every code: [k] for code k, [0] = 0.
  const std::int32_t* boundaries() const noexcept { return boundary_.data(); }
  std::uint32_t max() const noexcept { return max_; }

  float boundary(int code) const noexcept {
    if (code < 1) return 0.0f;
    return std::bit_cast<float>(boundary_[static_cast<std::size_t>(std::min<std::uint32_t>(
        static_cast<std::uint32_t>(code), max_))]);
  }

 private:
#if defined(__AVX2__)
  // Samples are coded in chunks of this many: their runs' entries are read
  // first, one by one, then the codes formed eight at a time. Single loads
  // beat the vector gather here by more than twice.
  static constexpr std::size_t kChunk = 256;

  // The code of eight floats at once from their runs' entries: the run's
  // boundary compared, the ends (below the first boundary, NaN, at or above
  // the last) set apart.
  struct Lanes {
    explicit Lanes(const CodeTable& t) noexcept
        : first(_mm256_set1_epi32(t.first_)),
          lastBelow(_mm256_set1_epi32(t.last_ - 1)),
          infinity(_mm256_set1_epi32(kInfinityBits)),
          base(_mm256_set1_epi32(t.base_)),
          lastRun(_mm256_set1_epi32(static_cast<std::int32_t>(t.runs_.size() - 1))),
          positionMask(_mm256_set1_epi32((1 << t.shift_) - 1)),
          codeMask(_mm256_set1_epi32(static_cast<std::int32_t>(kCodeMask))),
          max(_mm256_set1_epi32(static_cast<std::int32_t>(t.max_))),
          maxDouble(_mm256_set1_pd(static_cast<double>(t.max_))),
          runs(t.runs_.data()),
          shift(t.shift_) {}

    // The entries of the runs of `n` (a multiple of eight, at most kChunk)
    // floats. Floats outside [first, last) read some run in range; their code
    // is replaced in codes().
    void readRuns(const __m256i* bits, std::uint32_t* entries, std::size_t n) const noexcept {
      alignas(32) std::uint32_t run[kChunk];
      for (std::size_t j = 0; j < n; j += 8) {
        const __m256i fromBase = _mm256_sub_epi32(_mm256_loadu_si256(bits + j / 8), base);
        _mm256_store_si256(reinterpret_cast<__m256i*>(run + j),
                           _mm256_min_epu32(_mm256_srli_epi32(fromBase, shift), lastRun));
      }
      for (std::size_t j = 0; j < n; ++j) entries[j] = runs[run[j]];
    }

    __m256i codes(__m256i u, __m256i entry) const noexcept {
      const __m256i zeroes = _mm256_setzero_si256();
      const __m256i zero = _mm256_or_si256(_mm256_cmpgt_epi32(first, u), _mm256_cmpgt_epi32(u, infinity));
      const __m256i full = _mm256_cmpgt_epi32(u, lastBelow);
      const __m256i fromBase = _mm256_sub_epi32(u, base);
      const __m256i offset = _mm256_srli_epi32(entry, 16);
      const __m256i position = _mm256_and_si256(fromBase, positionMask);
      // Past the run's boundary: there is one (offset > 0) and the position
      // is not below it.
      const __m256i past = _mm256_andnot_si256(_mm256_cmpgt_epi32(offset, position), _mm256_cmpgt_epi32(offset, zeroes));
      const __m256i k = _mm256_sub_epi32(_mm256_and_si256(entry, codeMask), past);
      return _mm256_andnot_si256(zero, _mm256_blendv_epi8(k, max, full));
    }

    // quantizeToCode(clamp(a, 0, 1), max) of eight floats: NaN and
    // negatives to 0 (max takes the second operand for NaN), the product in
    // double as the scalar form forms it, and its rounding half away from
    // zero as the whole part plus one where the (exact) fraction reaches one
    // half.
    __m256i plainCodes(__m256 a) const noexcept {
      const __m256 clamped = _mm256_min_ps(_mm256_max_ps(a, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
      auto half = [&](__m128 four) {
        const __m256d x = _mm256_mul_pd(_mm256_cvtps_pd(four), maxDouble);
        const __m256d whole = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d up = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(x, whole), _mm256_set1_pd(0.5), _CMP_GE_OQ),
                                         _mm256_set1_pd(1.0));
        return _mm256_cvttpd_epi32(_mm256_add_pd(whole, up));
      };
      return _mm256_setr_m128i(half(_mm256_castps256_ps128(clamped)), half(_mm256_extractf128_ps(clamped, 1)));
    }

    __m256i first, lastBelow, infinity, base, lastRun, positionMask, codeMask, max;
    __m256d maxDouble;
    const std::uint32_t* runs;
    int shift;
  };
#endif

  // The smallest float at or above `lower` whose code reaches k. The inverse
  // curve in double lands within a few floats of it; from there the search
  // widens until it brackets the boundary and then halves. The code reaches
  // max at the infinity, so the upward search ends.
  std::int32_t findBoundary(std::uint32_t k, std::int32_t lower) const {
    const double t = (static_cast<double>(k) - 0.5) / static_cast<double>(max_);
    const double guess =
        formula_ != curveCode ? t : (t <= 0.04045 ? t / 12.92 : std::pow((t + 0.055) / 1.055, 2.4));
    std::int32_t u = std::max(std::bit_cast<std::int32_t>(static_cast<float>(guess)), lower);
    auto reaches = [&](std::int32_t bits) { return formula_(bits, max_) >= k; };
    std::int32_t below = 0;  // a float below the boundary (the code misses k)
    std::int32_t at = 0;     // a float at or above it
    if (reaches(u)) {
      at = u;
      std::int32_t step = 1;
      for (;;) {
        if (at == lower) return lower;
        below = std::max(lower, at - step);
        if (!reaches(below)) break;
        at = below;
        step = step > (kInfinityBits >> 1) ? step : step * 2;
      }
    } else {
      below = u;
      std::int32_t step = 1;
      for (;;) {
        at = static_cast<std::int32_t>(std::min<std::int64_t>(kInfinityBits, std::int64_t{below} + step));
        if (reaches(at)) break;
        below = at;
        step = step > (kInfinityBits >> 1) ? step : step * 2;
      }
    }
    while (at - below > 1) {
      const std::int32_t middle = below + (at - below) / 2;
      if (reaches(middle)) {
        at = middle;
      } else {
        below = middle;
      }
    }
    return at;
  }

  // No run of 2^shift floats holds two boundaries.
  bool runsHoldOneBoundary(int shift) const noexcept {
    const std::int32_t base = first_ & ~((std::int32_t{1} << shift) - 1);
    for (std::uint32_t k = 1; k < max_; ++k) {
      if (((boundary_[k] - base) >> shift) == ((boundary_[k + 1] - base) >> shift)) return false;
    }
    return true;
  }

  std::uint32_t max_ = 0;
  Formula formula_ = curveCode;
  std::vector<std::int32_t> boundary_;  // [k]: bits of the boundary of code k; [0] = 0; [max + 1] padding
  std::int32_t first_ = 0;              // boundary of code 1
  std::int32_t last_ = 0;               // boundary of code max
  int shift_ = -1;                      // a run is 2^shift floats; -1: no run table
  std::int32_t base_ = 0;               // the first run's first float
  std::vector<std::uint32_t> runs_;     // per run: the code at its first float, the offset of its boundary
};

const CodeTable& table8() {
  static const CodeTable table(255);
  return table;
}

const CodeTable& table16() {
  static const CodeTable table(65535);
  return table;
}

// 8-bit codes of colour (through the curve) and alpha (plain) from one table
// of runs of 2^kShift floats, each run holding at most one boundary of its
// kind. A sample is first clamped into its kind's runs in float order (NaN
// and everything below to the first run's first float, whose code is 0,
// everything above to 1), which sets every special value apart with two
// compares. Its distance d from the kind's first float then names its run r
// (d >> kShift) and its place in the run (the low bits); the run's entry is
// (c - r) * 2^kShift - o, with c the code at the run's last float and o the
// offset of its boundary (0: none), so that entry + d = c * 2^kShift + place
// - o, whose high bits are c, or c - 1 below the boundary. Both kinds sit in
// one table, so eight RGBA samples go through it as they lie, each lane with
// its kind's clamp, first float and place in the table.
class ByteRuns {
 public:
  static constexpr int kShift = 16;

  struct Kind {
    std::int32_t base = 0;    // bits of the first run's first float
    std::int32_t offset = 0;  // place of the first run in the table
  };

  ByteRuns(const CodeTable& colour, const CodeTable& alpha) : colour_(append(colour)), alpha_(append(alpha)) {}

  const Kind& colour() const noexcept { return colour_; }
  const Kind& alpha() const noexcept { return alpha_; }
  const std::uint32_t* entries() const noexcept { return entries_.data(); }

 private:
  Kind append(const CodeTable& t) {
    const std::int32_t* b = t.boundaries();
    const std::uint32_t max = t.max();
    constexpr std::int32_t kRun = std::int32_t{1} << kShift;
    Kind kind;
    // One run below the one holding the first boundary, so the first float
    // has code 0.
    kind.base = (b[1] & ~(kRun - 1)) - kRun;
    kind.offset = static_cast<std::int32_t>(entries_.size());
    const std::int32_t runs = ((std::bit_cast<std::int32_t>(1.0f) - kind.base) >> kShift) + 1;
    std::uint32_t k = 0;  // codes whose boundary lies before the run
    for (std::int32_t r = 0; r < runs; ++r) {
      const std::int32_t start = kind.base + r * kRun;
      while (k < max && b[k + 1] < start) ++k;
      std::int64_t code = k;
      std::int64_t place = 0;
      if (k < max && b[k + 1] - start < kRun) {
        code = k + 1;
        place = b[k + 1] - start;
        // A second boundary in the run would need a second offset.
        if (k + 1 < max && b[k + 2] - start < kRun) std::abort();
      }
      entries_.push_back(static_cast<std::uint32_t>((code - r) * kRun - place));
    }
    return kind;
  }

  std::vector<std::uint32_t> entries_;
  Kind colour_, alpha_;
};

const ByteRuns& byteRuns() {
  static const CodeTable alpha(255, plainCode);
  static const ByteRuns runs(table8(), alpha);
  return runs;
}

#if defined(__AVX2__)
// Eight samples of the kinds given per lane through the byte table.
class ByteLanes {
 public:
  ByteLanes(const ByteRuns& t, const ByteRuns::Kind& k0, const ByteRuns::Kind& k1, const ByteRuns::Kind& k2,
            const ByteRuns::Kind& k3) noexcept
      : base_(_mm256_setr_epi32(k0.base, k1.base, k2.base, k3.base, k0.base, k1.base, k2.base, k3.base)),
        offset_(_mm256_setr_epi32(k0.offset, k1.offset, k2.offset, k3.offset, k0.offset, k1.offset, k2.offset,
                                  k3.offset)),
        entries_(t.entries()) {}

  __m256i codes(__m256 v) const noexcept {
    // max and min take their second operand for NaN.
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(v, _mm256_castsi256_ps(base_)), _mm256_set1_ps(1.0f));
    const __m256i fromBase = _mm256_sub_epi32(_mm256_castps_si256(clamped), base_);
    const __m256i run = _mm256_add_epi32(_mm256_srli_epi32(fromBase, ByteRuns::kShift), offset_);
    // The run numbers leave the vector two at a time through general
    // registers: storing them and reading each back costs about a tenth more.
    const __m128i low = _mm256_castsi256_si128(run);
    const __m128i high = _mm256_extracti128_si256(run, 1);
    const std::uint64_t pairs[4] = {static_cast<std::uint64_t>(_mm_cvtsi128_si64(low)),
                                    static_cast<std::uint64_t>(_mm_extract_epi64(low, 1)),
                                    static_cast<std::uint64_t>(_mm_cvtsi128_si64(high)),
                                    static_cast<std::uint64_t>(_mm_extract_epi64(high, 1))};
    auto at = [&](int lane) noexcept {
      const std::uint64_t pair = pairs[lane / 2];
      return static_cast<std::int32_t>(entries_[lane % 2 == 0 ? static_cast<std::uint32_t>(pair) : pair >> 32]);
    };
    const __m256i entry = _mm256_setr_epi32(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7));
    return _mm256_srli_epi32(_mm256_add_epi32(entry, fromBase), ByteRuns::kShift);
  }

 private:
  __m256i base_, offset_;
  const std::uint32_t* entries_;
};

// 32 codes in order, k0 first, as 32 bytes.
inline __m256i codeBytes(__m256i k0, __m256i k1, __m256i k2, __m256i k3) noexcept {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(k0, k1), _mm256_packus_epi32(k2, k3));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
#endif

// Whole groups of eight pixels (32 for rows of codes) through the byte table;
// returns how many it wrote.
std::size_t bytePixels(const float* rgba, std::uint8_t* out, std::size_t count, std::size_t channels) noexcept {
  std::size_t p = 0;
#if defined(__AVX2__)
  const ByteRuns& t = byteRuns();
  const ByteLanes lanes(t, t.colour(), t.colour(), t.colour(), t.alpha());
  // Within each 16-byte half: the colour bytes of its four pixels first.
  const __m256i dropAlpha = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                                             6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (; count - p >= 8; p += 8) {
    const float* s = rgba + p * 4;
    const __m256i bytes =
        codeBytes(lanes.codes(_mm256_loadu_ps(s)), lanes.codes(_mm256_loadu_ps(s + 8)),
                  lanes.codes(_mm256_loadu_ps(s + 16)), lanes.codes(_mm256_loadu_ps(s + 24)));
    if (channels == 4) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p * 4), bytes);
    } else {
      const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, dropAlpha),
                                                         _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p * 3), _mm256_castsi256_si128(packed));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + p * 3 + 16), _mm256_extracti128_si256(packed, 1));
    }
  }
#else
  (void)rgba;
  (void)out;
  (void)count;
  (void)channels;
#endif
  return p;
}

std::size_t byteCodes(const float* in, std::uint8_t* out, std::size_t count) noexcept {
  std::size_t i = 0;
#if defined(__AVX2__)
  const ByteRuns& t = byteRuns();
  const ByteLanes lanes(t, t.colour(), t.colour(), t.colour(), t.colour());
  for (; count - i >= 32; i += 32) {
    const float* s = in + i;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        codeBytes(lanes.codes(_mm256_loadu_ps(s)), lanes.codes(_mm256_loadu_ps(s + 8)),
                                  lanes.codes(_mm256_loadu_ps(s + 16)), lanes.codes(_mm256_loadu_ps(s + 24))));
  }
#else
  (void)in;
  (void)out;
  (void)count;
#endif
  return i;
}

}  // namespace

std::uint8_t srgbCode8(float linear) noexcept { return static_cast<std::uint8_t>(table8().code(linear)); }

std::uint16_t srgbCode16(float linear) noexcept { return static_cast<std::uint16_t>(table16().code(linear)); }

void srgbCodes8(const float* linear, std::uint8_t* codes, std::size_t count) noexcept {
  const std::size_t done = byteCodes(linear, codes, count);
  table8().codes(linear + done, codes + done, count - done);
}

void srgbCodes16(const float* linear, std::uint16_t* codes, std::size_t count) noexcept {
  table16().codes(linear, codes, count);
}

void srgbPixels8(const float* rgba, std::uint8_t* out, std::size_t pixels, int outChannels) noexcept {
  const auto channels = static_cast<std::size_t>(outChannels);
  const std::size_t done = bytePixels(rgba, out, pixels, channels);
  table8().pixels<std::uint8_t>(rgba + done * 4, out + done * channels, pixels - done, outChannels);
}

void srgbPixels16(const float* rgba, std::uint8_t* out, std::size_t pixels, int outChannels) noexcept {
  table16().pixels<std::uint16_t>(rgba, out, pixels, outChannels);
}

float srgbCodeBoundary8(int code) noexcept { return table8().boundary(code); }

float srgbCodeBoundary16(int code) noexcept { return table16().boundary(code); }

}  // namespace velto::core

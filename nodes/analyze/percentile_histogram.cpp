#include "nodes/analyze/percentile_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>

#include "core/rgba_lanes.h"
#endif

namespace velto::nodes::detail {

namespace {

// A row's values counted into their bins: the bins first, eight at a time
// where the machine allows, then the counts.
void countRow(const float* values, int columns, PercentileHistogram& counts) {
  int bins[core::kTileSize];
  for (int x = 0; x < columns; ++x) bins[x] = histogramBin(values[x], 1024.0f, 1024);
  for (int x = 0; x < columns; ++x) ++counts[static_cast<std::size_t>(bins[x])];
}

void addCounts(PercentileHistogram& total, const PercentileHistogram& part) {
  for (std::size_t b = 0; b < total.size(); ++b) total[b] += part[b];
}

// Pieces of 2^15 floats (1/256 of an octave) from 2^-9 up to 2.
constexpr std::uint32_t kLinesFirst = 0x3b000000u >> 15;  // 2^-9
constexpr std::uint32_t kLines = (0x40000000u >> 15) - kLinesFirst;

// Offset and slope of the line through the power part at each piece's ends,
// in double from the power itself, rounded to float.
struct EncodedLines {
  float offset[kLines];
  float slope[kLines];
};

const EncodedLines& encodedLines() {
  static const EncodedLines lines = [] {
    EncodedLines t{};
    auto power = [](double x) { return 1.055 * std::pow(x, 1.0 / 2.4) - 0.055; };
    for (std::uint32_t k = 0; k < kLines; ++k) {
      const double lo = std::bit_cast<float>((kLinesFirst + k) << 15);
      const double hi = std::bit_cast<float>((kLinesFirst + k + 1) << 15);
      const double slope = (power(hi) - power(lo)) / (hi - lo);
      t.offset[k] = static_cast<float>(power(lo) - slope * lo);
      t.slope[k] = static_cast<float>(slope);
    }
    return t;
  }();
  return lines;
}

// The piece of a float in [kEncodeKnee, 2): its bits' piece, held to the table.
inline std::uint32_t linePiece(float x) {
  const std::uint32_t piece = std::bit_cast<std::uint32_t>(x) >> 15;
  return std::min(std::max(piece, kLinesFirst), kLinesFirst + kLines - 1) - kLinesFirst;
}

#if defined(__AVX2__)
// table[index] for eight indices, by eight plain loads, which the processors
// we measure on complete sooner than the gather instruction.
inline __m256 lookupEight(const float* table, __m256i index) {
  alignas(32) std::int32_t i[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(i), index);
  return _mm256_setr_ps(table[i[0]], table[i[1]], table[i[2]], table[i[3]], table[i[4]], table[i[5]], table[i[6]],
                        table[i[7]]);
}
#endif

// The margin of a luminance from encodedByLines: the lines' error (the
// weights sum to 1) and the rounding of two luminances and of the margin's own
// subtraction and addition, each well below 2^-22 for values below 2.
constexpr float kLuminanceMargin = kEncodedLineError + 1e-6f;

// The bins of the four-channel row whose luminance from the lines, widened by
// the margin on both sides, falls into one bin: counted, the others gathered
// into `pending` (their number returned) for the curve.
int countSettledBins(const float* row, int columns, PercentileHistogram& counts, float* pending) {
  int k = 0;
  int x = 0;
#if defined(__AVX2__)
  const EncodedLines& lines = encodedLines();
  const __m256 knee = _mm256_set1_ps(kEncodeKnee);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 margin = _mm256_set1_ps(kLuminanceMargin);
  const __m256 scale = _mm256_set1_ps(1024.0f);
  const __m256 top = _mm256_set1_ps(1023.0f);
  const __m256i first = _mm256_set1_epi32(static_cast<int>(kLinesFirst));
  const __m256i last = _mm256_set1_epi32(static_cast<int>(kLines - 1));
  auto encoded = [&](__m256 v, __m256& inside) {
    inside = _mm256_and_ps(inside, _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GE_OQ), _mm256_cmp_ps(v, two, _CMP_LT_OQ)));
    __m256i piece = _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(v), 15), first);
    piece = _mm256_min_epi32(_mm256_max_epi32(piece, _mm256_setzero_si256()), last);
    const __m256 line = _mm256_add_ps(lookupEight(lines.offset, piece), _mm256_mul_ps(lookupEight(lines.slope, piece), v));
    return _mm256_blendv_ps(line, _mm256_mul_ps(_mm256_set1_ps(12.92f), v), _mm256_cmp_ps(v, knee, _CMP_LE_OQ));
  };
  auto bin = [&](__m256 l) {
    __m256 scaled = _mm256_mul_ps(l, scale);
    scaled = _mm256_and_ps(scaled, _mm256_cmp_ps(scaled, zero, _CMP_GE_OQ));
    return _mm256_cvttps_epi32(_mm256_min_ps(scaled, top));
  };
  for (; x + 8 <= columns; x += 8) {
    const float* p = row + static_cast<std::size_t>(x) * 4;
    core::RgbaEight px(p);
    __m256 inside = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    const __m256 r = encoded(px.r, inside);
    const __m256 g = encoded(px.g, inside);
    const __m256 b = encoded(px.b, inside);
    const __m256 l = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.7152f), g), _mm256_mul_ps(_mm256_set1_ps(0.2126f), r)),
        _mm256_mul_ps(_mm256_set1_ps(0.0722f), b));
    const __m256i low = bin(_mm256_sub_ps(l, margin));
    const __m256i high = bin(_mm256_add_ps(l, margin));
    const int settled =
        _mm256_movemask_ps(_mm256_and_ps(inside, _mm256_castsi256_ps(_mm256_cmpeq_epi32(low, high))));
    alignas(32) std::int32_t bins[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bins), low);
    for (int lane = 0; lane < 8; ++lane) {
      if ((settled >> lane) & 1) {
        ++counts[static_cast<std::size_t>(bins[lane])];
      } else {
        std::memcpy(pending + static_cast<std::size_t>(k) * 4, p + 4 * core::rgbaEightPixel(lane), sizeof(float) * 4);
        ++k;
      }
    }
  }
#endif
  const int rest = columns - x;
  std::memcpy(pending + static_cast<std::size_t>(k) * 4, row + static_cast<std::size_t>(x) * 4,
              sizeof(float) * 4 * static_cast<std::size_t>(rest));
  return k + rest;
}

// A four-channel row's luminance bins: the settled ones counted from the
// lines, the others (in any order: the counts are the same) through the curve.
// gcc 12 warns that `pending` may be read uninitialised: the encoder reads the
// pixels countSettledBins wrote just before, no more.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void countLuminanceRow(const float* row, int columns, PercentileHistogram& counts) {
  float pending[core::kTileSize * 4];
  float luminance[core::kTileSize];
  const int measured = countSettledBins(row, columns, counts, pending);
  encodedLuminanceRow<4>(pending, measured, luminance);
  countRow(luminance, measured, counts);
}
#pragma GCC diagnostic pop

}  // namespace

float encodedByLines(float x) {
  if (x <= kEncodeKnee) return 12.92f * x;
  const EncodedLines& lines = encodedLines();
  const std::uint32_t piece = linePiece(x);
  return lines.offset[piece] + lines.slope[piece] * x;
}

PercentileHistogram buildPercentileHistogram(const core::ImageBuffer& image, SrgbChannel channel,
                                             core::ComputeContext& ctx) {
  PercentileHistogram empty{};
  if (channel == SrgbChannel::Luminance) {
    if (image.desc.channels == 4) {
      return reduceTileRows(
          ctx, image, empty,
          [](auto, const float* row, int columns, PercentileHistogram& counts) {
            countLuminanceRow(row, columns, counts);
          },
          addCounts);
    }
    return reduceLuminanceRows(ctx, image, empty, countRow, addCounts);
  }
  // A colour channel the image holds goes through the curve alone; any other
  // reads 0 for every pixel.
  const auto index = static_cast<int>(channel) - 1;
  if (channel == SrgbChannel::Red || channel == SrgbChannel::Green || channel == SrgbChannel::Blue) {
    if (index < image.desc.channels) {
      return reduceTileRowValues(
          ctx, image, empty,
          [index](auto channels, const float* row, int columns, float* out) {
            encodedChannelRow<decltype(channels)::value>(row, columns, index, out);
          },
          countRow, addCounts);
    }
  }
  return reduceEncodedPixels(
      ctx, image, empty,
      [channel](const Rgba& encoded, PercentileHistogram& counts) {
        ++counts[static_cast<std::size_t>(histogramBin(srgbChannelOfEncoded(encoded, channel), 1024.0f, 1024))];
      },
      addCounts);
}

double percentileFromHistogram(const PercentileHistogram& histogram, double fraction) {
  std::uint64_t sum = 0;
  for (const std::uint64_t c : histogram) sum += c;
  const auto total = static_cast<double>(sum);
  if (total == 0.0) return 0.0;
  const double target = fraction * total;
  double before = 0.0;
  std::size_t b = 0;
  for (; b + 1 < histogram.size(); ++b) {
    if (before + static_cast<double>(histogram[b]) >= target) break;
    before += static_cast<double>(histogram[b]);
  }
  double f = histogram[b] != 0 ? (target - before) / static_cast<double>(histogram[b]) : 0.0;
  // A NaN fraction (from a NaN parameter) ends as 0 here, like the clamp's lower end.
  f = f >= 0.0 ? std::min(f, 1.0) : 0.0;
  const double lo = static_cast<double>(b) / 1024.0;
  const double hi = static_cast<double>(b + 1) / 1024.0;
  return lo + (hi - lo) * f;
}

}  // namespace velto::nodes::detail

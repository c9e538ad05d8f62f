#include "nodes/compositing/frame_shadow.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/fresh_vector.h"
#include "core/tile_loop.h"
#include "nodes/ai_masks/plane_lanes.h"

namespace velto::nodes::detail {

std::array<float, 3> computeAverageColorLinear(core::ComputeContext& ctx, const core::ImageBuffer& image) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  const int channels = image.desc.channels;
  if (width < 1 || height < 1 || channels < 1 || image.tiles.empty()) return {0.0f, 0.0f, 0.0f};
  const int across = image.tilesAcross();
  const std::size_t tiles = image.tiles.size();
  std::vector<std::array<double, 4>> sums(tiles, std::array<double, 4>{});
  const int g = channels >= 2 ? 1 : 0;
  const int b = channels >= 3 ? 2 : 0;
  ctx.parallelFor(tiles, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
      const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
      const int columns = std::min(core::kTileSize, width - tx * core::kTileSize);
      const int rows = std::min(core::kTileSize, height - ty * core::kTileSize);
      const float* data = image.tiles[t]->data;
      std::array<double, 4>& s = sums[t];
      for (int y = 0; y < rows; ++y) {
        const float* p = data + tileOffset(0, y, channels);
        for (int x = 0; x < columns; ++x, p += channels) {
          s[0] += p[0];
          s[1] += p[g];
          s[2] += p[b];
        }
      }
      s[3] = static_cast<double>(columns) * rows;
    }
  });
  std::array<double, 4> total{};
  for (const auto& s : sums) {
    for (int c = 0; c < 4; ++c) total[c] += s[c];
  }
  return {static_cast<float>(total[0] / total[3]), static_cast<float>(total[1] / total[3]),
          static_cast<float>(total[2] / total[3])};
}

namespace {

// Columns a vertical pass walks together: each row it reads is a run of this
// many samples, and the rows it still has to take away lie in a ring of
// radius + 1 such runs.
constexpr int kColumnBand = 128;

// Rows ahead of the one a vertical pass adds whose samples it asks for: each
// row of a band lies in a page of its own, where the processor does not look
// ahead by itself.
constexpr int kRowsAhead = 8;

// Rows a horizontal pass runs side by side, one per lane.
constexpr int kRowLanes = 8;

#if defined(__AVX2__)
using plane_lanes::transposeEight;

// The horizontal pass over `count` (1 to 8) rows `stride` samples apart, in
// place: the rows are first laid out column by column in `lanes` (width x 8
// floats), one row per lane, so that each lane keeps its own row's running sum
// with the same additions, subtractions and divisions in the same order as a
// row summed alone. Lanes past `count` carry zeros and are never written.
void blurRowsAcross(float* rows, std::size_t stride, int count, int width, int radius, float* lanes) {
  const auto row = [&](int l) { return rows + static_cast<std::size_t>(l) * stride; };
  __m256 block[kRowLanes] = {};
  if (count == kRowLanes) {
    plane_lanes::rowsIntoLanes(rows, stride, width, lanes);
  } else {
    int x = 0;
    for (; x + kRowLanes <= width; x += kRowLanes) {
      for (int l = 0; l < kRowLanes; ++l) block[l] = l < count ? _mm256_loadu_ps(row(l) + x) : _mm256_setzero_ps();
      transposeEight(block);
      for (int j = 0; j < kRowLanes; ++j) _mm256_storeu_ps(lanes + static_cast<std::size_t>(x + j) * kRowLanes, block[j]);
    }
    for (; x < width; ++x) {
      for (int l = 0; l < kRowLanes; ++l) lanes[static_cast<std::size_t>(x) * kRowLanes + l] = l < count ? row(l)[x] : 0.0f;
    }
  }
  const auto low = [&](int i) { return _mm256_cvtps_pd(_mm_loadu_ps(lanes + static_cast<std::size_t>(i) * kRowLanes)); };
  const auto high = [&](int i) {
    return _mm256_cvtps_pd(_mm_loadu_ps(lanes + static_cast<std::size_t>(i) * kRowLanes + 4));
  };
  __m256d sumLow = _mm256_setzero_pd();
  __m256d sumHigh = _mm256_setzero_pd();
  for (int i = 0; i <= std::min(radius, width - 1); ++i) {
    sumLow = _mm256_add_pd(sumLow, low(i));
    sumHigh = _mm256_add_pd(sumHigh, high(i));
  }
  // Eight columns of results, transposed back into the rows once full.
  const auto flush = [&](int x0, int columns) {
    transposeEight(block);
    if (count == kRowLanes && columns == kRowLanes) {
      for (int l = 0; l < kRowLanes; ++l) _mm256_storeu_ps(row(l) + x0, block[l]);
      return;
    }
    for (int l = 0; l < count; ++l) {
      if (columns == kRowLanes) {
        _mm256_storeu_ps(row(l) + x0, block[l]);
      } else {
        alignas(32) std::array<float, kRowLanes> part;
        _mm256_store_ps(part.data(), block[l]);
        std::copy_n(part.data(), columns, row(l) + x0);
      }
    }
  };
  for (int x = 0; x < width; ++x) {
    const int lo = std::max(x - radius, 0);
    const int hi = std::min(x + radius, width - 1);
    const __m256d n = _mm256_set1_pd(hi - lo + 1);
    block[x % kRowLanes] = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_div_pd(sumHigh, n)),
                                           _mm256_cvtpd_ps(_mm256_div_pd(sumLow, n)));
    if (x + radius + 1 < width) {
      sumLow = _mm256_add_pd(sumLow, low(x + radius + 1));
      sumHigh = _mm256_add_pd(sumHigh, high(x + radius + 1));
    }
    if (x - radius >= 0) {
      sumLow = _mm256_sub_pd(sumLow, low(x - radius));
      sumHigh = _mm256_sub_pd(sumHigh, high(x - radius));
    }
    if (x % kRowLanes == kRowLanes - 1) flush(x - (kRowLanes - 1), kRowLanes);
  }
  if (width % kRowLanes != 0) flush(width - width % kRowLanes, width % kRowLanes);
}
#else
// The horizontal pass over `count` rows `stride` samples apart, in place,
// each row copied to `lanes` (width floats) first.
void blurRowsAcross(float* rows, std::size_t stride, int count, int width, int radius, float* lanes) {
  for (int l = 0; l < count; ++l) {
    float* out = rows + static_cast<std::size_t>(l) * stride;
    std::copy_n(out, width, lanes);
    double sum = 0.0;
    for (int i = 0; i <= std::min(radius, width - 1); ++i) sum += lanes[i];
    for (int x = 0; x < width; ++x) {
      const int lo = std::max(x - radius, 0);
      const int hi = std::min(x + radius, width - 1);
      out[x] = static_cast<float>(sum / (hi - lo + 1));
      if (x + radius + 1 < width) sum += lanes[x + radius + 1];
      if (x - radius >= 0) sum -= lanes[x - radius];
    }
  }
}
#endif

// The vertical pass over columns [x0, x0 + n) in place. A row is overwritten
// once its result is known, so the rows still to be taken away from the sums
// are kept first in `ring` (radius + 1 rows of n samples).
void blurBandDown(float* mask, std::size_t w, std::size_t x0, std::size_t n, int height, int radius, double* sums,
                  float* ring) {
  const auto row = [&](int y) { return mask + static_cast<std::size_t>(y) * w + x0; };
  const auto slot = [&](int y) { return ring + static_cast<std::size_t>(y % (radius + 1)) * n; };
  std::fill_n(sums, n, 0.0);
  for (int i = 0; i <= std::min(radius, height - 1); ++i) {
    const float* in = row(i);
    for (std::size_t k = 0; k < n; ++k) sums[k] += in[k];
  }
  for (int y = 0; y < height; ++y) {
    const int lo = std::max(y - radius, 0);
    const int hi = std::min(y + radius, height - 1);
    const double count = hi - lo + 1;
    float* out = row(y);
    if (y + radius < height) {
      float* kept = slot(y);
      for (std::size_t k = 0; k < n; ++k) {
        kept[k] = out[k];
        out[k] = static_cast<float>(sums[k] / count);
      }
    } else {
      for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(sums[k] / count);
    }
    if (y + radius + 1 < height) {
      const float* add = row(y + radius + 1);
      for (std::size_t k = 0; k < n; ++k) sums[k] += add[k];
    }
#if defined(__AVX2__)
    if (y + radius + 1 + kRowsAhead < height) {
      const char* ahead = reinterpret_cast<const char*>(row(y + radius + 1 + kRowsAhead));
      for (std::size_t b = 0; b < n * sizeof(float); b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
    }
#endif
    if (y - radius >= 0) {
      const float* sub = slot(y - radius);
      for (std::size_t k = 0; k < n; ++k) sums[k] -= sub[k];
    }
  }
}

}  // namespace

void boxBlurMaskPair(core::ComputeContext& ctx, std::vector<float>& mask, int width, int height, int radius) {
  if (width < 1 || height < 1 || radius < 1) return;
  const auto w = static_cast<std::size_t>(width);
  const std::size_t groups = (static_cast<std::size_t>(height) + kRowLanes - 1) / kRowLanes;
  ctx.parallelFor(groups, [&](std::size_t begin, std::size_t end) {
    core::UninitVector<float> lanes(w * kRowLanes);
    for (std::size_t g = begin; g < end; ++g) {
      const std::size_t y0 = g * kRowLanes;
      const int count = static_cast<int>(std::min<std::size_t>(kRowLanes, static_cast<std::size_t>(height) - y0));
      blurRowsAcross(mask.data() + y0 * w, w, count, width, radius, lanes.data());
    }
  });
  // Rows saved for taking away: those within `radius` of a later row.
  const std::size_t ringRows = radius < height ? static_cast<std::size_t>(std::min(radius + 1, height - radius)) : 0;
  const std::size_t bands = (w + kColumnBand - 1) / kColumnBand;
  ctx.parallelFor(bands, [&](std::size_t begin, std::size_t end) {
    std::array<double, kColumnBand> sums;
    core::UninitVector<float> ring(ringRows * kColumnBand);
    for (std::size_t band = begin; band < end; ++band) {
      const std::size_t x0 = band * kColumnBand;
      blurBandDown(mask.data(), w, x0, std::min<std::size_t>(kColumnBand, w - x0), height, radius, sums.data(),
                   ring.data());
    }
  });
}

}  // namespace velto::nodes::detail

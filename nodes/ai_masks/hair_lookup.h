#pragma once

// Bilinear lookups of a small plane at every pixel of a large image, split
// into per-column and per-row taps computed once, so a full-resolution pass
// reads four samples and blends them without a call or a division per pixel.
// Two placements: the mask sampler's (centres aligned, floor, indices clamped;
// the same arithmetic as MaskSampler, so the same values) and the colour
// grid's (cells of `step` pixels, the position clamped into the grid).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/image_buffer.h"
#include "nodes/ai_masks/hair_planes.h"

namespace velto::nodes::detail::hair_detail {

struct Taps {
  std::vector<std::int32_t> i0;
  std::vector<std::int32_t> i1;
  std::vector<float> f;  // weight of i1
};

// Positions (p + 0.5)·source ÷ target − 0.5 for p = 0 … target − 1.
Taps samplerTaps(int target, int source);
// Positions (p + 0.5) ÷ step − 0.5, limited to [0, cells − 1].
Taps gridTaps(int target, int step, int cells);
// Positions (p + 0.5) · scale − 0.5, limited to [0, cells − 1]; with
// `identity` every position reads its own index.
Taps scaledTaps(int target, float scale, int cells, bool identity);

// One row of lookups: the plane's two rows for the row's taps.
struct RowLookup {
  const float* r0 = nullptr;
  const float* r1 = nullptr;
  float fy = 0.0f;

  RowLookup(const Plane& plane, const Taps& rows, int y) {
    const auto w = static_cast<std::size_t>(plane.width);
    const auto yy = static_cast<std::size_t>(y);
    r0 = plane.values.data() + static_cast<std::size_t>(rows.i0[yy]) * w;
    r1 = plane.values.data() + static_cast<std::size_t>(rows.i1[yy]) * w;
    fy = rows.f[yy];
  }
  float at(const Taps& columns, std::size_t x) const {
    const std::size_t c0 = static_cast<std::size_t>(columns.i0[x]);
    const std::size_t c1 = static_cast<std::size_t>(columns.i1[x]);
    const float fx = columns.f[x];
    return (1.0f - fy) * ((1.0f - fx) * r0[c0] + fx * r0[c1]) + fy * ((1.0f - fx) * r1[c0] + fx * r1[c1]);
  }
};

// RowLookup::at for the planes of one size that share a set of taps, along
// the columns [x0, x0 + count) of one tile, with the blends of each source
// row's two columns kept for the two source rows last read: where the output
// has more rows than the planes, consecutive output rows read the same source
// rows, and each row's blends are then computed once instead of per output
// row. at() repeats RowLookup::at's arithmetic in its order, so the values
// are the same bits.
template <std::size_t P>
class BlendedRows {
 public:
  BlendedRows(const std::array<const Plane*, P>& planes, const Taps& columns, std::size_t x0, std::size_t count)
      : planes_(planes), columns_(columns), x0_(x0), count_(count) {
    findWindows();
  }

  // Reads output row y from here on.
  void select(const Taps& rows, int y) {
    const auto yy = static_cast<std::size_t>(y);
    const std::int32_t first = rows.i0[yy];
    const std::int32_t second = rows.i1[yy];
    const int a = slotOf(first, second);
    const int b = slotOf(second, first);
    for (std::size_t p = 0; p < P; ++p) {
      h0_[p] = blends_[static_cast<std::size_t>(a)][p].data();
      h1_[p] = blends_[static_cast<std::size_t>(b)][p].data();
    }
    fy_ = rows.f[yy];
  }

  // Plane p at column x0 + k of the selected row.
  float at(std::size_t p, std::size_t k) const { return (1.0f - fy_) * h0_[p][k] + fy_ * h1_[p][k]; }

#if defined(__AVX2__)
  // at(p, k) to at(p, k + 7) in eight lanes, for k + 8 ≤ count.
  __m256 eight(std::size_t p, std::size_t k) const {
    const __m256 fy = _mm256_set1_ps(fy_);
    const __m256 gy = _mm256_set1_ps(1.0f - fy_);
    return _mm256_add_ps(_mm256_mul_ps(gy, _mm256_loadu_ps(h0_[p] + k)),
                         _mm256_mul_ps(fy, _mm256_loadu_ps(h1_[p] + k)));
  }
#endif

  // Plane p along the selected row: out[k] = at(p, k) for from ≤ k < count,
  // in a loop that vectorises.
  void row(std::size_t p, float* __restrict out, std::size_t from = 0) const {
    const float* __restrict upper = h0_[p];
    const float* __restrict lower = h1_[p];
    const float fy = fy_;
    for (std::size_t k = from; k < count_; ++k) out[k] = (1.0f - fy) * upper[k] + fy * lower[k];
  }

 private:
  // The slot holding source row `row`, blended into the slot not holding
  // `keep` when neither does.
  int slotOf(std::int32_t row, std::int32_t keep) {
    for (int s = 0; s < 2; ++s) {
      if (row_[s] == row) return s;
    }
    const int s = row_[0] == keep ? 1 : 0;
    row_[s] = row;
    std::array<const float*, P> from;
    std::array<float*, P> to;
    for (std::size_t p = 0; p < P; ++p) {
      const Plane& plane = *planes_[p];
      from[p] = plane.values.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(plane.width);
      to[p] = blends_[static_cast<std::size_t>(s)][p].data();
    }
    std::size_t k = 0;
#if defined(__AVX2__)
    // Eight columns whose taps lie within eight samples of the plane row: one
    // load of those samples, each tap picked by a permute, then the blend's
    // products and sum as below, lane by lane.
    const float* f = columns_.f.data() + x0_;
    for (; k < windows_ * 8; k += 8) {
      const std::int32_t base = base_[k / 8];
      if (base < 0) {
        blendColumns(from, to, k, k + 8);
        continue;
      }
      const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower_.data() + k));
      const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper_.data() + k));
      const __m256 fx = _mm256_loadu_ps(f + k);
      const __m256 gx = _mm256_sub_ps(_mm256_set1_ps(1.0f), fx);
#pragma GCC unroll 16
      for (std::size_t p = 0; p < P; ++p) {
        const __m256 window = _mm256_loadu_ps(from[p] + base);
        const __m256 left = _mm256_permutevar8x32_ps(window, lower);
        const __m256 right = _mm256_permutevar8x32_ps(window, upper);
        _mm256_storeu_ps(to[p] + k, _mm256_add_ps(_mm256_mul_ps(gx, left), _mm256_mul_ps(fx, right)));
      }
    }
#endif
    blendColumns(from, to, k, count_);
    return s;
  }

  // Columns [k, end) of the selected source row, one at a time.
  void blendColumns(const std::array<const float*, P>& from, const std::array<float*, P>& to, std::size_t k,
                    std::size_t end) const {
    const std::int32_t* c0 = columns_.i0.data() + x0_;
    const std::int32_t* c1 = columns_.i1.data() + x0_;
    const float* f = columns_.f.data() + x0_;
    // The planes side by side, so each column's taps are read once.
    for (; k < end; ++k) {
      const auto i0 = static_cast<std::size_t>(c0[k]);
      const auto i1 = static_cast<std::size_t>(c1[k]);
      const float fx = f[k];
      const float gx = 1.0f - fx;
#pragma GCC unroll 16
      for (std::size_t p = 0; p < P; ++p) to[p][k] = gx * from[p][i0] + fx * from[p][i1];
    }
  }

  // For each group of eight columns, the first column's lower tap as the
  // start of a window of eight samples and both taps' places in it, or −1
  // when a tap lies outside it or the window outside a plane's row (planes
  // made smaller, or the right edge).
  void findWindows() {
    windows_ = count_ / 8;
    std::int32_t width = planes_[0]->width;
    for (std::size_t p = 1; p < P; ++p) width = std::min(width, static_cast<std::int32_t>(planes_[p]->width));
    const std::int32_t* c0 = columns_.i0.data() + x0_;
    const std::int32_t* c1 = columns_.i1.data() + x0_;
    for (std::size_t w = 0; w < windows_; ++w) {
      const std::int32_t base = c0[w * 8];
      bool inside = base <= width - 8;
      for (std::size_t k = w * 8; k < w * 8 + 8; ++k) {
        lower_[k] = c0[k] - base;
        upper_[k] = c1[k] - base;
        inside = inside && lower_[k] >= 0 && lower_[k] <= 7 && upper_[k] >= 0 && upper_[k] <= 7;
      }
      base_[w] = inside ? base : -1;
    }
  }

  std::array<const Plane*, P> planes_;
  const Taps& columns_;
  std::size_t x0_;
  std::size_t count_;
  std::int32_t row_[2] = {-1, -1};
  // findWindows()'s groups.
  std::size_t windows_ = 0;
  std::array<std::int32_t, core::kTileSize / 8> base_;
  std::array<std::int32_t, core::kTileSize> lower_;
  std::array<std::int32_t, core::kTileSize> upper_;
  std::array<std::array<std::array<float, core::kTileSize>, P>, 2> blends_;
  std::array<const float*, P> h0_{};
  std::array<const float*, P> h1_{};
  float fy_ = 0.0f;
};

// 0 below 0.000001, 1 above 0.999999, else v: how the hair code writes masks.
inline float snapMask(float v) noexcept { return v < 0.000001f ? 0.0f : (v > 0.999999f ? 1.0f : v); }

// Every tile of a fresh or unshared image taken for writing (hash cleared),
// in tile order, before tasks write them at once.
std::vector<float*> writableTiles(core::ImageBuffer& image);

}  // namespace velto::nodes::detail::hair_detail

#pragma once

// Bilinear lookups of a small plane at every pixel of a large image, split
// into per-column and per-row taps computed once, so a full-resolution pass
// reads four samples and blends them without a call or a division per pixel.
// Two placements: the mask sampler's (centres aligned, floor, indices clamped;
// the same arithmetic as MaskSampler, so the same values) and the colour
// grid's (cells of `step` pixels, the position clamped into the grid).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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
      : planes_(planes), columns_(columns), x0_(x0), count_(count) {}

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

  // Plane p along the selected row: out[k] = at(p, k) for k < count, in a
  // loop that vectorises.
  void row(std::size_t p, float* __restrict out) const {
    const float* __restrict upper = h0_[p];
    const float* __restrict lower = h1_[p];
    const float fy = fy_;
    for (std::size_t k = 0; k < count_; ++k) out[k] = (1.0f - fy) * upper[k] + fy * lower[k];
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
    const std::int32_t* c0 = columns_.i0.data() + x0_;
    const std::int32_t* c1 = columns_.i1.data() + x0_;
    const float* f = columns_.f.data() + x0_;
    std::array<const float*, P> from;
    std::array<float*, P> to;
    for (std::size_t p = 0; p < P; ++p) {
      const Plane& plane = *planes_[p];
      from[p] = plane.values.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(plane.width);
      to[p] = blends_[static_cast<std::size_t>(s)][p].data();
    }
    // The planes side by side, so each column's taps are read once.
    for (std::size_t k = 0; k < count_; ++k) {
      const auto i0 = static_cast<std::size_t>(c0[k]);
      const auto i1 = static_cast<std::size_t>(c1[k]);
      const float fx = f[k];
      const float gx = 1.0f - fx;
#pragma GCC unroll 16
      for (std::size_t p = 0; p < P; ++p) to[p][k] = gx * from[p][i0] + fx * from[p][i1];
    }
    return s;
  }

  std::array<const Plane*, P> planes_;
  const Taps& columns_;
  std::size_t x0_;
  std::size_t count_;
  std::int32_t row_[2] = {-1, -1};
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

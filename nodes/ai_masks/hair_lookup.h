#pragma once

// Bilinear lookups of a small plane at every pixel of a large image, split
// into per-column and per-row taps computed once, so a full-resolution pass
// reads four samples and blends them without a call or a division per pixel.
// Two placements: the mask sampler's (centres aligned, floor, indices clamped;
// the same arithmetic as MaskSampler, so the same values) and the colour
// grid's (cells of `step` pixels, the position clamped into the grid).

#include <cstddef>
#include <cstdint>
#include <vector>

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

// 0 below 0.000001, 1 above 0.999999, else v: how the hair code writes masks.
inline float snapMask(float v) noexcept { return v < 0.000001f ? 0.0f : (v > 0.999999f ? 1.0f : v); }

// Every tile of a fresh or unshared image taken for writing (hash cleared),
// in tile order, before tasks write them at once.
std::vector<float*> writableTiles(core::ImageBuffer& image);

}  // namespace velto::nodes::detail::hair_detail

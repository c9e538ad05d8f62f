#pragma once

// Row-parallel writing into a four-channel mask image, and bilinear reading of
// dense planes at fractional positions, for the passes of the face and hand
// masks that visit pixels row by row rather than tile by tile.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/ai_masks/matte_planes.h"

namespace velto::nodes::detail {

// Every tile of the mask taken for writing (copied first when shared) and its
// cached hash cleared, all before any row runs: rows on several workers may
// then write pixels of one tile at once without a copy happening under them.
class WritableMask {
 public:
  explicit WritableMask(core::ImageBuffer& mask) : across_(mask.tilesAcross()), channels_(mask.desc.channels) {
    const int down = mask.tilesDown();
    tiles_.reserve(static_cast<std::size_t>(across_) * static_cast<std::size_t>(std::max(down, 0)));
    for (int ty = 0; ty < down; ++ty) {
      for (int tx = 0; tx < across_; ++tx) tiles_.push_back(mask.mutableTile(tx, ty)->mutableData());
    }
  }

  // The samples of pixel (x, y); no bounds check.
  float* at(int x, int y) const noexcept {
    float* tile = tiles_[static_cast<std::size_t>(y / core::kTileSize) * static_cast<std::size_t>(across_) +
                         static_cast<std::size_t>(x / core::kTileSize)];
    return tile + (static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize +
                   static_cast<std::size_t>(x % core::kTileSize)) *
                      static_cast<std::size_t>(channels_);
  }

  // Channels 0 to 2 of pixel (x, y) set to v.
  void setGrey(int x, int y, float v) const noexcept {
    float* p = at(x, y);
    p[0] = v;
    p[1] = v;
    p[2] = v;
  }

 private:
  int across_ = 0;
  int channels_ = 0;
  std::vector<float*> tiles_;
};

// floor(v) limited to [lo, hi]; NaN gives lo. Safe for any float.
inline int clampedFloor(double v, int lo, int hi) noexcept {
  if (!(v > static_cast<double>(lo))) return lo;
  if (!(v < static_cast<double>(hi))) return hi;
  return std::max(lo, std::min(hi, static_cast<int>(std::floor(v))));
}

// ceil(v) limited to [lo, hi]; NaN gives lo.
inline int clampedCeil(double v, int lo, int hi) noexcept {
  if (!(v > static_cast<double>(lo))) return lo;
  if (!(v < static_cast<double>(hi))) return hi;
  return std::max(lo, std::min(hi, static_cast<int>(std::ceil(v))));
}

// Bilinear sample of a well-formed plane at (fx, fy) in plane pixels, pixel
// centres at whole numbers: the two columns from floor(fx) and the two rows
// from floor(fy) clamped into the plane, blended along x, then along y.
inline float samplePlaneBilinear(const matte_detail::Plane& p, float fx, float fy) noexcept {
  const float bx = std::isfinite(fx) ? std::clamp(fx, -2.0f, static_cast<float>(p.width) + 1.0f) : 0.0f;
  const float by = std::isfinite(fy) ? std::clamp(fy, -2.0f, static_cast<float>(p.height) + 1.0f) : 0.0f;
  const float x0f = std::floor(bx);
  const float y0f = std::floor(by);
  const float tx = bx - x0f;
  const float ty = by - y0f;
  const int x0 = static_cast<int>(x0f);
  const int y0 = static_cast<int>(y0f);
  const int xa = std::clamp(x0, 0, p.width - 1);
  const int xb = std::clamp(x0 + 1, 0, p.width - 1);
  const int ya = std::clamp(y0, 0, p.height - 1);
  const int yb = std::clamp(y0 + 1, 0, p.height - 1);
  const float top = p.at(xa, ya) * (1.0f - tx) + p.at(xb, ya) * tx;
  const float bottom = p.at(xa, yb) * (1.0f - tx) + p.at(xb, yb) * tx;
  return top * (1.0f - ty) + bottom * ty;
}

}  // namespace velto::nodes::detail

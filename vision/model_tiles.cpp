#include "vision/model_tiles.h"

#include <algorithm>
#include <cstddef>

#include "vision/multi_array.h"

namespace velto::vision {

void readRgbRow(const core::ImageBuffer& image, int y, float* rgb) noexcept {
  const int width = image.desc.width;
  const int channels = image.desc.channels;
  const int g = channels >= 2 ? 1 : 0;
  const int b = channels >= 3 ? 2 : 0;
  const int ty = y / core::kTileSize;
  const std::size_t rowInTile = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize;
  for (int tx = 0; tx * core::kTileSize < width; ++tx) {
    const int x0 = tx * core::kTileSize;
    const int count = std::min(core::kTileSize, width - x0);
    const float* from = image.tile(tx, ty)->data + rowInTile * static_cast<std::size_t>(channels);
    float* to = rgb + static_cast<std::size_t>(x0) * 3;
    for (int x = 0; x < count; ++x, from += channels, to += 3) {
      to[0] = from[0];
      to[1] = from[g];
      to[2] = from[b];
    }
  }
}

void interleavedToPlanar(const float* rgb, int size, float* planar) noexcept {
  const std::size_t plane = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
  for (std::size_t p = 0; p < plane; ++p) {
    const float* from = rgb + p * 3;
    planar[p] = from[0];
    planar[plane + p] = from[1];
    planar[2 * plane + p] = from[2];
  }
}

void readInterleavedRgb(const platform::MultiArray& array, int size, float* out) noexcept {
  const std::int64_t s1 = array.strides[1];
  const std::int64_t s2 = array.strides[2];
  const std::int64_t s3 = array.strides[3];
  const auto n = static_cast<std::size_t>(size);
  // Dense float rows, the usual answer, are copied without the per-element
  // type switch.
  const bool denseFloats = array.type == platform::ElementType::Float32 && s3 == 1;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < size; ++y) {
      float* to = out + static_cast<std::size_t>(y) * n * 3 + static_cast<std::size_t>(c);
      const std::int64_t rowOffset = c * s1 + y * s2;
      if (denseFloats) {
        const float* from = reinterpret_cast<const float*>(array.bytes.data()) + rowOffset;
        for (std::size_t x = 0; x < n; ++x) to[x * 3] = from[x];
      } else {
        for (int x = 0; x < size; ++x) to[static_cast<std::size_t>(x) * 3] = readOutputElement(array, rowOffset + x * s3);
      }
    }
  }
}

}  // namespace velto::vision

#include "nodes/io/byte_encoders.h"

#include <algorithm>

#include "core/image_buffer.h"

namespace velto::nodes::detail {

void mapRowsToRgba(const core::ImageBuffer& image, int rowBegin, int rowEnd, bool srgb, float* out) {
  const int width = image.desc.width;
  const int channels = image.desc.channels;
  const int tilesAcross = image.tilesAcross();
  for (int y = rowBegin; y < rowEnd; ++y) {
    const int tileRow = y / core::kTileSize;
    const std::size_t rowInTile = static_cast<std::size_t>(y % core::kTileSize);
    float* dst = out + static_cast<std::size_t>(y - rowBegin) * static_cast<std::size_t>(width) * 4;
    for (int tx = 0; tx < tilesAcross; ++tx) {
      const core::Tile* tile = image.tile(tx, tileRow);
      const int x0 = tx * core::kTileSize;
      const int x1 = std::min(width, x0 + core::kTileSize);
      const float* src = tile->data + rowInTile * core::kTileSize * static_cast<std::size_t>(channels);
      float* d = dst + static_cast<std::size_t>(x0) * 4;
      const int n = x1 - x0;
      for (int i = 0; i < n; ++i, src += channels, d += 4) {
        float r, g, b, a;
        if (channels >= 3) {
          r = src[0];
          g = src[1];
          b = src[2];
          a = channels >= 4 ? src[3] : 1.0f;
        } else {
          r = g = b = src[0];
          a = channels == 2 ? src[1] : 1.0f;
        }
        if (srgb) {
          r = encodeSrgbMirrored(r);
          g = encodeSrgbMirrored(g);
          b = encodeSrgbMirrored(b);
        }
        d[0] = r;
        d[1] = g;
        d[2] = b;
        d[3] = a;
      }
    }
  }
}

void runRows(const ParallelFor& parallel, std::size_t count,
             const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  if (parallel) {
    parallel(count, body);
  } else {
    body(0, count);
  }
}

bool hasReadablePixels(const core::ImageBuffer& image) {
  const core::ImageDesc& d = image.desc;
  return d.width >= 1 && d.height >= 1 && d.channels >= 1 && d.channels <= 4 &&
         image.tiles.size() ==
             static_cast<std::size_t>(image.tilesAcross()) * static_cast<std::size_t>(image.tilesDown());
}

std::vector<float> encodeSrgbRgba(const core::ImageBuffer& image, const ParallelFor& parallel) {
  if (!hasReadablePixels(image)) return {};
  const int width = image.desc.width;
  const int height = image.desc.height;
  std::vector<float> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  runRows(parallel, static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    mapRowsToRgba(image, static_cast<int>(begin), static_cast<int>(end), true,
                  out.data() + begin * static_cast<std::size_t>(width) * 4);
  });
  return out;
}

}  // namespace velto::nodes::detail

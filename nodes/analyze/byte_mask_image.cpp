/*
 * Expands a row-major plane of one byte per pixel into a four-channel image, white where the byte
 * is nonzero and black elsewhere, with alpha 1. If the size is below 1 or the plane is too short,
 * the buffer is returned without being filled.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/tile_loop.h"
#include "nodes/analyze/analyze_pixels.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

std::optional<core::ImageBuffer> byteMaskImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                               const std::vector<std::uint8_t>& mask, int width, int height) {
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  std::optional<core::ImageBuffer> image = makeOutputImage(ctx, descriptor, desc);
  if (!image || width < 1 || height < 1) return image;
  // The product is formed in size_t because, for example, 50000 x 50000 exceeds a 32-bit int.
  if (mask.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return image;
  forEachOutputTile(ctx, *image, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      // The mask spans the whole image while the output is tiled, hence the tile origin in the
      // offset.
      std::uint8_t const* __restrict m =
          mask.data() + static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(width) +
          static_cast<std::size_t>(tile.x0);
      float* __restrict out = tile.out + tileOffset(0, y, 4);
      for (int x = 0; x < tile.columns; ++x) {
        const float v = m[x] != 0 ? 1.0f : 0.0f;
        out[4 * x] = v;
        out[4 * x + 1] = v;
        out[4 * x + 2] = v;
        out[4 * x + 3] = 1.0f;
      }
    }
  });
  return image;
}

}  // namespace velto::nodes::detail

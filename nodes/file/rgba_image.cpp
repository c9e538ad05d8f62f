#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/tile_loop.h"
#include "nodes/common/node_checks.h"
#include "nodes/file/file_nodes.h"

namespace velto::nodes::detail {

std::optional<core::ImageBuffer> newRgbaImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                              int width, int height, std::string originPath) {
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  std::optional<core::ImageBuffer> image = makeOutputImage(ctx, descriptor, desc);
  if (image) image->desc.originPath = std::move(originPath);
  return image;
}

std::optional<core::ImageBuffer> rgbaPixelsToImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                                   const float* rgba, int width, int height, std::string originPath) {
  std::optional<core::ImageBuffer> image = newRgbaImage(ctx, descriptor, width, height, std::move(originPath));
  if (!image) return std::nullopt;
  const auto rowSamples = static_cast<std::size_t>(width) * 4;
  forEachOutputTile(ctx, *image, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      const float* from = rgba + static_cast<std::size_t>(tile.y0 + y) * rowSamples + static_cast<std::size_t>(tile.x0) * 4;
      std::memcpy(tile.out + tileOffset(0, y, 4), from, static_cast<std::size_t>(tile.columns) * 4 * sizeof(float));
    }
  });
  return image;
}

}  // namespace velto::nodes::detail

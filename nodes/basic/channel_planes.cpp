/*
 * Settles each merge input once, then reads it row by row. mergeSource leaves the image null when
 * it is unusable, and readMergeRow turns that into a row made of the fallback alone.
 */
#include "nodes/basic/channel_planes.h"

#include <algorithm>

namespace velto::nodes::detail {

MergeSource mergeSource(const runtime::EvalContext& ctx, int index, const core::ImageBuffer& first, float fallback) {
  MergeSource source;
  source.fallback = fallback;
  const core::ImageBuffer* image = imageInput(ctx, index);
  if (image == nullptr || !isUsableImage(*image)) return source;
  source.image = image;
  source.sameSize = image->desc.width == first.desc.width && image->desc.height == first.desc.height;
  return source;
}

void readMergeRow(const MergeSource& source, const TileSpan& tile, int y, float* row) {
  const auto columns = static_cast<std::size_t>(tile.columns);
  const core::ImageBuffer* image = source.image;
  std::size_t reach = 0;
  if (image != nullptr) {
    if (source.sameSize) {
      reach = columns;
    } else if (tile.y0 + y < image->desc.height && tile.tx < image->tilesAcross()) {
      // For a source 300 wide and a full tile at x0 = 256, the reach is 44 of 256 columns. The
      // tile column test above keeps the lookup below inside the source's grid.
      reach = static_cast<std::size_t>(std::clamp(image->desc.width - tile.x0, 0, tile.columns));
    }
  }
  if (reach > 0) {
    const int n = image->desc.channels;
    const auto stride = static_cast<std::size_t>(n);
    const float* __restrict from = image->tile(tile.tx, tile.ty)->data + tileOffset(0, y, n);
    if (stride == 1) {
      // A one-channel plane, the usual source: its row as it lies.
      std::copy_n(from, reach, row);
    } else {
      for (std::size_t x = 0; x < reach; ++x) row[x] = from[x * stride];
    }
  }
  // Completes the row whatever the reach: all of it at 0, nothing when the source covers every
  // column.
  std::fill(row + reach, row + columns, source.fallback);
}

}  // namespace velto::nodes::detail

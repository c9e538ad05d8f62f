#include "core/image_rows.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace velto::nodes::detail {

bool imageAlphaBelowOne(const core::ImageBuffer& image, core::ComputeContext& ctx) {
  std::atomic<bool> found{false};
  const int across = image.tilesAcross();
  ctx.parallelFor(image.tiles.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end && !found.load(std::memory_order_relaxed); ++t) {
      const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
      const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
      const int columns = std::min(core::kTileSize, image.desc.width - tx * core::kTileSize);
      const int rows = std::min(core::kTileSize, image.desc.height - ty * core::kTileSize);
      const float* data = image.tiles[t]->data;
      bool below = false;
      for (int r = 0; r < rows; ++r) {
        const float* px = data + static_cast<std::size_t>(r) * core::kTileSize * 4;
        for (int c = 0; c < columns; ++c) below |= px[4 * c + 3] < 1.0f;
      }
      if (below) found.store(true, std::memory_order_relaxed);
    }
  });
  return found.load();
}

ImageRowWriter::ImageRowWriter(core::ImageBuffer& image)
    : image_(image), written_(new bool[static_cast<std::size_t>(std::max(image.desc.height, 0))]()) {
  const int across = image.tilesAcross();
  tiles_.resize(image.tiles.size());
  for (int ty = 0; ty < image.tilesDown(); ++ty) {
    for (int tx = 0; tx < across; ++tx) {
      tiles_[static_cast<std::size_t>(ty) * static_cast<std::size_t>(across) + static_cast<std::size_t>(tx)] =
          image.mutableTile(tx, ty)->mutableData();
    }
  }
}

void ImageRowWriter::write(int y, const float* samples) {
  const int across = image_.tilesAcross();
  const auto channels = static_cast<std::size_t>(image_.desc.channels);
  const std::size_t tileRow = static_cast<std::size_t>(core::kTileSize) * channels;
  float* const* row = tiles_.data() + static_cast<std::size_t>(y / core::kTileSize) * static_cast<std::size_t>(across);
  const std::size_t offset = static_cast<std::size_t>(y % core::kTileSize) * tileRow;
  for (int tx = 0; tx < across; ++tx) {
    const int columns = std::min(core::kTileSize, image_.desc.width - tx * core::kTileSize);
    std::memcpy(row[tx] + offset, samples + static_cast<std::size_t>(tx) * tileRow,
                static_cast<std::size_t>(columns) * channels * sizeof(float));
  }
  written_[static_cast<std::size_t>(y)] = true;
}

void ImageRowWriter::forgetWrittenRows() {
  std::fill(written_.get(), written_.get() + std::max(image_.desc.height, 0), false);
}

void ImageRowWriter::zeroRowsNotWritten() {
  const auto channels = static_cast<std::size_t>(image_.desc.channels);
  const std::vector<float> zeros(static_cast<std::size_t>(std::max(image_.desc.width, 0)) * channels, 0.0f);
  for (int y = 0; y < image_.desc.height; ++y) {
    if (!written_[static_cast<std::size_t>(y)]) write(y, zeros.data());
  }
}

}  // namespace velto::nodes::detail

#include "core/image_rows.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace velto::nodes::detail {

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

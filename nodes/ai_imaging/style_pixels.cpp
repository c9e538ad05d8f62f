#include "nodes/ai_imaging/style_pixels.h"

#include <algorithm>
#include <utility>

namespace velto::nodes::detail::styletransfer {

namespace {

// Calls body(x0, columns, samples) for each tile a row crosses; `samples`
// points at the row's first pixel inside that tile.
template <class Body>
void forEachRowTile(core::ImageBuffer const& image, int y, Body&& body) {
  const int width = image.desc.width;
  const int ty = y / core::kTileSize;
  const std::size_t rowOffset = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize *
                                static_cast<std::size_t>(image.desc.channels);
  for (int tx = 0, x0 = 0; x0 < width; ++tx, x0 += core::kTileSize) {
    const int columns = std::min(core::kTileSize, width - x0);
    body(x0, columns, image.tile(tx, ty)->data + rowOffset);
  }
}

}  // namespace

void readRgbRow(core::ImageBuffer const& image, int colourChannels, int y, float* out) {
  const int channels = image.desc.channels;
  forEachRowTile(image, y, [&](int x0, int columns, float const* in) {
    float* to = out + static_cast<std::size_t>(x0) * 3;
    if (channels == 4) {
      // The usual layout, with a stride the compiler knows.
      for (int x = 0; x < columns; ++x, in += 4, to += 3) {
        to[0] = in[0];
        to[1] = in[1];
        to[2] = in[2];
      }
    } else if (colourChannels >= 3) {
      for (int x = 0; x < columns; ++x, in += channels, to += 3) {
        to[0] = in[0];
        to[1] = in[1];
        to[2] = in[2];
      }
    } else {
      for (int x = 0; x < columns; ++x, in += channels, to += 3) to[0] = to[1] = to[2] = in[0];
    }
  });
}

void readLuminanceRow(core::ImageBuffer const& image, int colourChannels, int y, float* out) {
  const int channels = image.desc.channels;
  forEachRowTile(image, y, [&](int x0, int columns, float const* __restrict in) {
    float* __restrict to = out + x0;
    if (channels == 4) {
      // The usual layout, with a stride the compiler knows.
      for (int x = 0; x < columns; ++x) to[x] = luminanceOf(in[x * 4], in[x * 4 + 1], in[x * 4 + 2]);
    } else if (colourChannels >= 3) {
      for (int x = 0; x < columns; ++x, in += channels) to[x] = luminanceOf(in[0], in[1], in[2]);
    } else {
      for (int x = 0; x < columns; ++x, in += channels) to[x] = in[0];
    }
  });
}

void runRange(core::ParallelForFn const& parallel, std::size_t count,
              std::function<void(std::size_t, std::size_t)> const& body) {
  if (count == 0) return;
  if (parallel) {
    parallel(count, body);
  } else {
    body(0, count);
  }
}

ComposedImage::ComposedImage(core::ImageBuffer const& input, core::BufferPool& pool) : input_(input) {
  core::ImageDesc desc = input.desc;
  const bool alpha = desc.channels == 2 || desc.channels == 4;
  desc.channels = alpha ? 4 : 3;
  // Every pixel is written once, row by row: only the edge padding needs zeros.
  image_ = core::ImageBuffer(desc, pool, core::TileFill::ForOverwrite);
  image_.desc = desc;  // the constructor leaves the origin path and placement out
  // Taken here, once, so that rows written from several threads never race
  // on making a tile writable.
  tiles_.reserve(image_.tiles.size());
  for (int ty = 0; ty < image_.tilesDown(); ++ty) {
    for (int tx = 0; tx < image_.tilesAcross(); ++tx) tiles_.push_back(image_.mutableTile(tx, ty)->mutableData());
  }
  written_.reset(new bool[static_cast<std::size_t>(std::max(desc.height, 0))]());
}

core::ImageBuffer ComposedImage::take() {
  const std::size_t rowSamples = static_cast<std::size_t>(core::kTileSize) * static_cast<std::size_t>(image_.desc.channels);
  const auto across = static_cast<std::size_t>(image_.tilesAcross());
  for (int y = 0; y < image_.desc.height; ++y) {
    if (written_[static_cast<std::size_t>(y)]) continue;
    const std::size_t row = static_cast<std::size_t>(y % core::kTileSize) * rowSamples;
    for (std::size_t tx = 0; tx < across; ++tx) {
      float* tile = tiles_[static_cast<std::size_t>(y / core::kTileSize) * across + tx];
      std::fill_n(tile + row, rowSamples, 0.0f);
    }
  }
  return std::move(image_);
}

void ComposedImage::writeRow(int y, float const* rgb) const {
  written_[static_cast<std::size_t>(y)] = true;
  const int width = image_.desc.width;
  const int channels = image_.desc.channels;
  const int inputChannels = input_.desc.channels;
  const int ty = y / core::kTileSize;
  const std::size_t across = static_cast<std::size_t>(image_.tilesAcross());
  const std::size_t rowPixel = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize;
  for (int tx = 0, x0 = 0; x0 < width; ++tx, x0 += core::kTileSize) {
    const int columns = std::min(core::kTileSize, width - x0);
    float* to = tiles_[static_cast<std::size_t>(ty) * across + static_cast<std::size_t>(tx)] +
                rowPixel * static_cast<std::size_t>(channels);
    float const* from = rgb + static_cast<std::size_t>(x0) * 3;
    if (channels == 3) {
      std::copy(from, from + static_cast<std::size_t>(columns) * 3, to);
    } else {
      float const* alpha = input_.tile(tx, ty)->data + rowPixel * static_cast<std::size_t>(inputChannels) +
                           static_cast<std::size_t>(inputChannels - 1);
      for (int x = 0; x < columns; ++x, to += 4, from += 3, alpha += inputChannels) {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
        to[3] = *alpha;
      }
    }
  }
}

}  // namespace velto::nodes::detail::styletransfer

#include "core/image_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/buffer_pool.h"
#include "core/hash.h"
#include "core/image_limits.h"
#include "core/tile_memory.h"
#include "core/value.h"
#include "platform/system_memory.h"

namespace velto::core {

static_assert(std::endian::native == std::endian::little,
              "samples and descriptors are hashed as the host's bytes");

namespace {

// Each tile also costs its shared pointer, control block and header.
constexpr std::uint64_t kTileBookkeepingBytes = 128;

}  // namespace

std::uint64_t maxImageTileBytes() noexcept {
  static const std::uint64_t limit = [] {
    const std::uint64_t physical = platform::physicalMemoryBytes();
    return physical != 0 ? physical : (1ULL << 40);
  }();
  return limit;
}

std::uint64_t imageTileBytes(std::int64_t width, std::int64_t height, int channels) noexcept {
  const std::int64_t across = tileCountFor(width);
  const std::int64_t down = tileCountFor(height);
  if (across < 1 || down < 1 || channels < 0) return 0;
  const std::uint64_t tileBytes = static_cast<std::uint64_t>(channels) * kTileBytesPerChannel + kTileBookkeepingBytes;
  const auto count = static_cast<std::uint64_t>(across) * static_cast<std::uint64_t>(down);
  if (count > std::numeric_limits<std::uint64_t>::max() / tileBytes) return std::numeric_limits<std::uint64_t>::max();
  return count * tileBytes;
}

// ---- Tile -------------------------------------------------------------------

bool Tile::allocateSamples() {
  if (channels < 0 || channels > 4) throw std::invalid_argument("tile channel count outside 0 to 4");
  if (channels == 0) return true;
  const TileBlock block = allocateTileBlock(channels);
  data = block.data;
  return block.zeroed;
}

Tile::Tile(int channelCount) : channels(channelCount) {
  if (!allocateSamples()) std::memset(data, 0, byteSize());
}

Tile::Tile(int channelCount, Unzeroed, bool* zeroed) : channels(channelCount) { *zeroed = allocateSamples(); }

Tile::~Tile() { freeTileBlock(data, channels); }

void zeroOutside(Tile& tile, int columns, int rows) noexcept {
  if (tile.data == nullptr) return;
  columns = std::clamp(columns, 0, kTileSize);
  rows = std::clamp(rows, 0, kTileSize);
  const auto channels = static_cast<std::size_t>(tile.channels);
  const std::size_t rowFloats = static_cast<std::size_t>(kTileSize) * channels;
  if (columns < kTileSize) {
    const std::size_t from = static_cast<std::size_t>(columns) * channels;
    for (int y = 0; y < rows; ++y) {
      std::memset(tile.data + static_cast<std::size_t>(y) * rowFloats + from, 0, (rowFloats - from) * sizeof(float));
    }
  }
  if (rows < kTileSize) {
    std::memset(tile.data + static_cast<std::size_t>(rows) * rowFloats, 0,
                static_cast<std::size_t>(kTileSize - rows) * rowFloats * sizeof(float));
  }
}

std::uint64_t computeTileHash(Tile const& tile) noexcept {
  if (tile.channels <= 0 || tile.data == nullptr) return kFnvOffsetBasis;
  Fnv1a64 h;
  h.update(tile.data, tile.byteSize());  // a whole number of 8-byte words
  const std::uint64_t value = h.value();
  return value == 0 ? kHashOfZero : value;
}

std::uint64_t tileContentHash(Tile const& tile) noexcept {
  const std::uint64_t cached = tile.contentHash.load();
  if (cached != 0) return cached;
  const std::uint64_t value = computeTileHash(tile);
  tile.contentHash.store(value);
  return value;
}

// ---- ImageBuffer ------------------------------------------------------------

std::int64_t tileCountFor(std::int64_t pixels) noexcept {
  if (pixels < 1) return 0;
  return (pixels + kTileSize - 1) / kTileSize;
}

ImageBuffer::ImageBuffer(ImageDesc const& d, BufferPool& p) : ImageBuffer(d, p, TileFill::Zeroed) {}

ImageBuffer::~ImageBuffer() {
  const TileFreeBatch batch;
  tiles.clear();
}

ImageBuffer::ImageBuffer(ImageDesc const& d, BufferPool& p, TileFill fill) : pool(&p) {
  desc.width = d.width;
  desc.height = d.height;
  desc.channels = d.channels;
  desc.extra0 = d.extra0;
  desc.extra1 = d.extra1;

  const std::int64_t across = tileCountFor(desc.width);
  const std::int64_t down = tileCountFor(desc.height);
  if (across < 1 || down < 1) return;
  // The pool keeps tiles of 0 to 4 channels; 0-channel images are valid
  // values without samples (their content hash is 0).
  if (desc.channels < 0 || desc.channels > 4) {
    throw std::invalid_argument("image channel count outside 0 to 4");
  }
  // Sizes come from files and callers: refuse before allocating anything.
  const std::uint64_t count = static_cast<std::uint64_t>(across) * static_cast<std::uint64_t>(down);
  const std::uint64_t tileBytes =
      static_cast<std::uint64_t>(desc.channels) * kTileBytesPerChannel + kTileBookkeepingBytes;
  if (count > maxImageTileBytes() / tileBytes) {
    throw std::length_error("image too large");
  }
  if (fill == TileFill::Zeroed) {
    tiles = p.acquireTiles(desc.channels, static_cast<std::size_t>(count));
    return;
  }
  // Only the edge tiles have samples beyond the image: the columns past its
  // right edge and the rows past its bottom.
  const auto columns = static_cast<std::size_t>(across);
  const int lastColumns = desc.width - static_cast<int>(across - 1) * kTileSize;
  const int lastRows = desc.height - static_cast<int>(down - 1) * kTileSize;
  tiles = p.acquireTilesForOverwrite(desc.channels, static_cast<std::size_t>(count), [=](std::size_t i, Tile& tile) {
    zeroOutside(tile, i % columns == columns - 1 ? lastColumns : kTileSize,
                i / columns == static_cast<std::size_t>(down - 1) ? lastRows : kTileSize);
  });
}

int ImageBuffer::tilesAcross() const noexcept {
  return static_cast<int>(tileCountFor(desc.width));
}

int ImageBuffer::tilesDown() const noexcept {
  return static_cast<int>(tileCountFor(desc.height));
}

Tile* ImageBuffer::mutableTile(int column, int row) {
  auto& slot = tiles[static_cast<std::size_t>(row) * static_cast<std::size_t>(tilesAcross()) +
                     static_cast<std::size_t>(column)];
  if (slot.use_count() <= 1) return slot.get();
  if (pool == nullptr) throw std::logic_error("image without a pool cannot copy a shared tile");
  // Every sample is copied: the new tile needs no zeros.
  auto fresh = std::move(pool->acquireTilesForOverwrite(desc.channels, 1, {}).front());
  fresh->contentHash.store(0);
  if (fresh->data != nullptr && slot->data != nullptr) {
    std::memcpy(fresh->data, slot->data, std::min(fresh->byteSize(), slot->byteSize()));
  }
  slot = std::move(fresh);
  return slot.get();
}

void ImageBuffer::setPixel(int x, int y, int channel, float value) {
  Tile* t = mutableTile(x / kTileSize, y / kTileSize);
  float* samples = t->mutableData();
  samples[(static_cast<std::size_t>(y % kTileSize) * kTileSize +
           static_cast<std::size_t>(x % kTileSize)) *
              static_cast<std::size_t>(desc.channels) +
          static_cast<std::size_t>(channel)] = value;
}

std::uint64_t ImageBuffer::contentHash() const {
  if (desc.width < 1 || desc.height < 1 || desc.channels < 1 || desc.channels > 4 ||
      tiles.empty()) {
    return 0;
  }
  // Integers are mixed as their little-endian bytes, the host's own order.
  Fnv1a64 h;
  h.updateBytewise(&desc.width, 4);
  h.updateBytewise(&desc.height, 4);
  h.updateBytewise(&desc.channels, 4);
  h.updateBytewise(&desc.extra0, 4);
  h.updateBytewise(&desc.extra1, 4);
  h.updateSized(desc.originPath);
  h.updateBytewise(&desc.placement, 8);
  for (auto const& t : tiles) h.mixWord(tileContentHash(*t));
  const std::uint64_t value = h.value();
  return value == 0 ? kHashOfZero : value;
}

ImageBuffer ImageBuffer::tileAlignedView(int x, int y, int width, int height) const {
  ImageBuffer view;
  view.desc = desc;
  view.desc.width = width;
  view.desc.height = height;
  view.desc.placement = 0;
  view.pool = pool;

  const std::int64_t across = tileCountFor(width);
  const std::int64_t down = tileCountFor(height);
  if (across < 1 || down < 1) return view;
  const std::int64_t firstColumn = x / kTileSize;
  const std::int64_t firstRow = y / kTileSize;
  const std::int64_t sourceAcross = tilesAcross();
  const std::int64_t sourceDown = tilesDown();
  // A region past the source's tiles would index outside them.
  if (x < 0 || y < 0 || firstColumn + across > sourceAcross || firstRow + down > sourceDown ||
      static_cast<std::uint64_t>(sourceAcross * sourceDown) > tiles.size()) {
    throw std::out_of_range("tile-aligned view reaches past the image");
  }
  view.tiles.reserve(static_cast<std::size_t>(across * down));
  for (std::int64_t r = 0; r < down; ++r) {
    for (std::int64_t q = 0; q < across; ++q) {
      view.tiles.push_back(
          tiles[static_cast<std::size_t>((firstRow + r) * sourceAcross + firstColumn + q)]);
    }
  }
  return view;
}

bool takeSoleImage(Value& value, ImageBuffer& into) {
  if (!value.holder || value.holder.use_count() != 1) return false;
  ImageBuffer const* image = value.getIf<ImageBuffer>();
  if (image == nullptr) return false;
  // The holder was made as a mutable object and nobody else refers to it.
  into = std::move(const_cast<ImageBuffer&>(*image));
  value = Value();
  return true;
}

}  // namespace velto::core

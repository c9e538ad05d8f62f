#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velto::core {

class BufferPool;
class Value;

// Tile geometry: 256 x 256 pixels, the channels of a pixel next to each other.
// Sample c of pixel (x, y) inside its tile is element
// ((y mod 256) * 256 + (x mod 256)) * channels + c.
inline constexpr int kTileSize = 256;
inline constexpr std::size_t kTilePixels = 65536;
inline constexpr std::size_t kTileBytesPerChannel = kTilePixels * sizeof(float);  // 262,144

// Stored in place of a computed hash that comes out 0, which means "none".
inline constexpr std::uint64_t kHashOfZero = 0xFFFFFFFFFFFFFFFFULL;

// One tile of samples. Owned through the shared pointer BufferPool::acquireTile
// makes; the last release gives it back to its pool.
struct Tile {
  int channels = 0;
  float* data = nullptr;  // channels * 65,536 floats, 64-byte aligned, owned
  // Cached content hash; 0 = not computed. Atomic so threads can hash a
  // shared tile at once (they store the same value).
  mutable std::atomic<std::uint64_t> contentHash{0};

  Tile() = default;
  // A tile of `channels` (0 to 4) with zero-filled samples, its memory from
  // core/tile_memory.h. Throws std::invalid_argument for another channel count
  // and std::bad_alloc when memory runs out.
  explicit Tile(int channels);
  ~Tile();
  Tile(Tile const&) = delete;
  Tile& operator=(Tile const&) = delete;

  // Every writer of samples goes through here: forgets the cached hash.
  float* mutableData() noexcept {
    contentHash.store(0);
    return data;
  }
  std::size_t sampleCount() const noexcept {
    return static_cast<std::size_t>(channels) * kTilePixels;
  }
  std::size_t byteSize() const noexcept { return sampleCount() * sizeof(float); }

 private:
  friend class BufferPool;
  struct Unzeroed {};
  // For the pool, which zeroes many tiles at once: the samples hold whatever
  // the memory held; `zeroed` tells whether that is all 0.
  Tile(int channels, Unzeroed, bool* zeroed);
  // Takes memory for the samples; true when it reads all 0.
  bool allocateSamples();
};

// Sets the samples of `tile` outside its first `rows` rows and `columns`
// columns to 0: what lies beyond the image in an edge tile.
void zeroOutside(Tile& tile, int columns, int rows) noexcept;

// The content hash of a tile's samples, computed afresh: FNV-1a steps over the
// samples as little-endian 64-bit words, no length step; 0 becomes kHashOfZero;
// a tile without channels hashes to the FNV basis.
std::uint64_t computeTileHash(Tile const& tile) noexcept;
// The cached content hash, computed and stored when not yet known.
std::uint64_t tileContentHash(Tile const& tile) noexcept;

struct ImageDesc {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;  // 1 to 4
  std::uint32_t extra0 = 0;   // carried and hashed, never interpreted
  std::uint32_t extra1 = 0;
  std::string originPath;       // file the image was decoded from, else empty
  std::uint64_t placement = 0;  // x in the low 32 bits, y in the high 32 bits
};

// How a new image's tiles start: all samples 0, or, for a writer that
// overwrites every sample inside the image, with only the samples beyond the
// image's edge set to 0 (the others hold whatever the memory held).
enum class TileFill { Zeroed, ForOverwrite };

// A rectangle in full-image pixels, origin top left; empty when width or
// height is below 1.
struct IntRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool empty() const noexcept { return width < 1 || height < 1; }
  friend bool operator==(IntRect const&, IntRect const&) = default;
};

// A linear float image cut into tiles. Copies share tiles; a write into a
// shared tile copies it first (mutableTile), so no write shows in another
// image. Not synchronised: one thread (or the parallel loops of one node, each
// on its own tiles) writes an image while nobody else reads it.
class ImageBuffer {
 public:
  ImageDesc desc;
  BufferPool* pool = nullptr;  // where new tiles come from; not owned
  std::vector<std::shared_ptr<Tile>> tiles;  // row-major, tilesAcross() per row

  // An empty image: no size, no tiles, no pool.
  ImageBuffer() = default;
  ImageBuffer(ImageBuffer const&) = default;
  ImageBuffer(ImageBuffer&&) noexcept = default;
  ImageBuffer& operator=(ImageBuffer const&) = default;
  ImageBuffer& operator=(ImageBuffer&&) noexcept = default;
  // Frees the tiles no other image shares as one batch.
  ~ImageBuffer();
  // Takes width, height, channels, extra0 and extra1 from desc (originPath
  // empty, placement 0) and acquires zeroed tiles from the pool. Throws
  // std::length_error for a size whose tiles could not be held in memory and
  // std::invalid_argument for a channel count outside 0 to 4 when the image
  // has tiles.
  ImageBuffer(ImageDesc const& desc, BufferPool& pool);
  // The same with the tiles filled as `fill` says.
  ImageBuffer(ImageDesc const& desc, BufferPool& pool, TileFill fill);

  int tilesAcross() const noexcept;  // (width + 255) / 256
  int tilesDown() const noexcept;    // (height + 255) / 256

  // No bounds checks: callers stay inside tilesAcross() x tilesDown().
  Tile const* tile(int column, int row) const noexcept {
    return tiles[static_cast<std::size_t>(row) * static_cast<std::size_t>(tilesAcross()) +
                 static_cast<std::size_t>(column)]
        .get();
  }
  // A tile no other image shares (copied from the pool when shared). Its
  // cached hash is kept when it was not shared: writers use Tile::mutableData.
  Tile* mutableTile(int column, int row);

  // No bounds checks.
  float pixel(int x, int y, int channel) const noexcept {
    Tile const* t = tile(x / kTileSize, y / kTileSize);
    return t->data[(static_cast<std::size_t>(y % kTileSize) * kTileSize +
                    static_cast<std::size_t>(x % kTileSize)) *
                       static_cast<std::size_t>(desc.channels) +
                   static_cast<std::size_t>(channel)];
  }
  void setPixel(int x, int y, int channel, float value);

  // Hash of the descriptor and the tiles' content hashes; 0 for an image
  // without valid size, channels or tiles. Not cached in the image.
  std::uint64_t contentHash() const;

  // A w x h image sharing the source's tiles from tile (x / 256, y / 256) on;
  // x and y are multiples of 256. Throws std::out_of_range when the region
  // reaches past the source's tiles.
  ImageBuffer tileAlignedView(int x, int y, int width, int height) const;
};

// Number of tiles an image of that size has in each direction (0 when the size
// is below 1), computed without overflow.
std::int64_t tileCountFor(std::int64_t pixels) noexcept;

// Moves the image out of `value` into `into` when `value` holds an image and
// is the only reference to it (no copy of the value exists anywhere, so no
// reader can see the image change); `value` is empty afterwards. False, with
// both left alone, otherwise. Tiles the image shares with other images stay
// shared: writers still go through mutableTile.
bool takeSoleImage(Value& value, ImageBuffer& into);

}  // namespace velto::core

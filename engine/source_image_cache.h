#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::core {
class ImageBuffer;
class MemoryBudget;
}

namespace velto::runtime {
class EvalContext;
}

namespace velto::engine {

// A decoded source image: interleaved linear RGBA, 4 floats per pixel, or the
// same as four-channel tiles when the caller decoded it straight into tiles.
struct SourceImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::shared_ptr<const std::vector<float>> pixels;  // shared, never copied by the cache
  // Used where `pixels` is null: shared with the images a caller hands on,
  // never written, without a pool of its own (copies take the caller's).
  std::shared_ptr<const core::ImageBuffer> tiles;
  std::string note;                                  // caller data, carried unchanged
  std::array<std::uint8_t, 16> extra{};              // caller data, carried unchanged
};

// Keeps decoded source images across evaluations and patches, keyed by a
// 64-bit value the caller derives from the file and its decode options, with a
// ladder of halved copies of each image so reduced versions for previews start
// from a nearby level. Least recently used entries go first. With a memory
// budget attached it holds at most a quarter of the budget (or its most recent
// image when that alone is larger) and gives memory back when asked.
// All operations are thread-safe.
class SourceImageCache {
 public:
  explicit SourceImageCache(std::uint64_t capacityBytes);
  // Detaches from the budget, then frees every entry.
  ~SourceImageCache();
  SourceImageCache(const SourceImageCache&) = delete;
  SourceImageCache& operator=(const SourceImageCache&) = delete;

  // The process-wide cache, created on first use with defaultCapacity() and
  // destroyed at process exit.
  static SourceImageCache& instance();

  // VELTO_SOURCE_CACHE_MB when it is a whole positive number (MiB), otherwise
  // a quarter of the machine's memory within [256 MiB, 8 GiB], 512 MiB when
  // the machine does not say.
  static std::uint64_t defaultCapacity();
  // The same rule for a given variable text (null when unset) and memory size.
  static std::uint64_t capacityFor(const char* megabytesText, std::uint64_t physicalBytes) noexcept;

  // A copy sharing the pixels; a hit counts as a use.
  std::optional<SourceImage> find(std::uint64_t key);
  // Stores or replaces the entry of key. An image without pixels or tiles, or
  // whose pixels do not hold width x height x 4 floats (tiles: not that size
  // in four channels), is ignored.
  void insert(std::uint64_t key, SourceImage image);
  // The image reduced to width x height (RGBA): its own pixels at its own
  // size, a cached halving where one fits exactly, otherwise a fresh reduction
  // from the nearest level at least twice the target. An image held as tiles
  // is laid out interleaved for the reduction that reads it, for that time only. A key that is not cached
  // reduces `full` and caches nothing. Null for a target below 1 pixel or an
  // image without pixels. With a context the reduction runs on its parallelFor;
  // when the context reports cancellation afterwards, no new level is kept and
  // the answer is null.
  std::shared_ptr<const std::vector<float>> downsampled(std::uint64_t key, const SourceImage& full,
                                                        int width, int height,
                                                        runtime::EvalContext* ctx = nullptr);

  // Registers with the budget as category 3 (replacing an earlier
  // registration); null detaches.
  void attachMemoryBudget(core::MemoryBudget* budget);

  // What the budget calls: frees least recently used entries, never the last
  // one, until `bytes` are freed; returns the bytes freed.
  std::size_t reclaim(std::size_t bytes);

  std::uint64_t capacity() const noexcept;
  std::uint64_t usedBytes() const;
  std::size_t entryCount() const;
  // Number of levels an entry holds (0 when the key is not cached); does not
  // count as a use.
  std::size_t levelCount(std::uint64_t key) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velto::engine

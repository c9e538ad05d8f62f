#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/compute_context.h"
#include "core/hash.h"
#include "core/image_buffer.h"

namespace velto::core {

// Reads a GPU image back into memory; implemented by a GPU backend.
class GpuImageProducer {
 public:
  virtual ~GpuImageProducer() = default;
  // Reads the image back: stores the owner of the pixel memory in `keeper` and
  // the first sample in `pixels`. False when the read-back failed.
  virtual bool produce(std::shared_ptr<void const>& keeper, void const*& pixels) = 0;
  // Identity of the device resource held, 0 for none.
  virtual std::uint64_t resourceId() const = 0;
  // Bytes that device resource holds.
  virtual std::uint64_t deviceBytes() const = 0;
};

// A handle to an image that lives on a GPU; copies share the state. Pixels are
// read back lazily, at most once per state, when a CPU consumer needs them.
class GpuImage {
 public:
  struct State {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;        // 1 to 4
    std::uint32_t floatSamples = 1;   // non-zero: 32-bit floats; 0: 16-bit halves
    std::uint32_t extraWord = 0;      // becomes extra1 of a read-back image; hashed
    std::shared_ptr<void const> keeper;  // keeps the read-back pixels alive
    // Read-back pixels: rows top to bottom, width * channels samples each,
    // channels interleaved, no padding. Null until produced.
    void const* pixels = nullptr;
    std::atomic<std::uint64_t> hash{0};  // cached content hash, 0 = not computed
    std::shared_ptr<GpuImageProducer> producer;  // released after its one run
    std::atomic<std::uint8_t> done{0};  // 1 once production was attempted
    std::mutex mutex;                   // serialises the production
  };

  std::shared_ptr<State> state;

  bool empty() const noexcept { return !state; }

  // Produces the pixels once; true when pixels are present.
  bool materialize() const {
    if (!state) return false;
    State& s = *state;
    if (s.done.load(std::memory_order_acquire) != 0) return s.pixels != nullptr;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.done.load(std::memory_order_relaxed) == 0) {
      if (s.producer) {
        std::shared_ptr<void const> keeper;
        void const* pixels = nullptr;
        if (s.producer->produce(keeper, pixels) && pixels != nullptr) {
          s.keeper = std::move(keeper);
          s.pixels = pixels;
        }
      }
      s.producer.reset();
      s.done.store(1, std::memory_order_release);
    }
    return s.pixels != nullptr;
  }

  // Hash of the header and the read-back pixels, cached in the state; 0 when
  // there is no state or the pixels cannot be produced (then not cached, so it
  // is asked again next time).
  std::uint64_t contentHash() const {
    if (!state) return 0;
    State& s = *state;
    if (const std::uint64_t cached = s.hash.load(std::memory_order_acquire); cached != 0) return cached;
    Fnv1a64 h;
    const std::uint32_t header[5] = {static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height),
                                     static_cast<std::uint32_t>(s.channels), s.floatSamples, s.extraWord};
    h.updateBytewise(header, sizeof header);  // little-endian host
    if (!materialize()) return 0;
    if (s.width >= 1 && s.height >= 1 && s.channels >= 1) {
      const std::uint64_t bytes = static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(s.height) *
                                  static_cast<std::uint64_t>(s.channels) * (s.floatSamples != 0 ? 4u : 2u);
      h.update(s.pixels, static_cast<std::size_t>(bytes));
    }
    const std::uint64_t result = h.value() == 0 ? kHashOfZero : h.value();
    s.hash.store(result, std::memory_order_release);
    return result;
  }

  // The w x h region at (x, y) as a tiled float image from `pool` (half samples
  // converted); an empty image when the region does not lie inside the image or
  // the pixels cannot be produced. With a non-null, non-empty parallelFor the
  // tiles are filled through it.
  ImageBuffer toImageBufferRegion(BufferPool& pool, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                  ParallelForFn const* parallelFor) const;
};

}  // namespace velto::core

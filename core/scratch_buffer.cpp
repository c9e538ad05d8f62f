#include "core/scratch_buffer.h"

#include <algorithm>

namespace velto::core {

namespace {

struct ThreadBuffer {
  std::unique_ptr<float[]> samples;
  std::size_t capacity = 0;
  bool inUse = false;
};

thread_local ThreadBuffer threadBuffer;

}  // namespace

ScratchBuffer::ScratchBuffer(std::size_t floats) {
  ThreadBuffer& kept = threadBuffer;
  if (kept.inUse || floats > kKeptBytes / sizeof(float)) {
    own_ = std::make_unique_for_overwrite<float[]>(floats);
    data_ = own_.get();
    return;
  }
  if (kept.capacity < floats) {
    // Some room to spare, so a slightly larger request later keeps it.
    const std::size_t grown = std::min(floats + floats / 4, kKeptBytes / sizeof(float));
    kept.samples.reset();
    kept.capacity = 0;
    kept.samples = std::make_unique_for_overwrite<float[]>(grown);
    kept.capacity = grown;
  }
  kept.inUse = true;
  leased_ = true;
  data_ = kept.samples.get();
}

ScratchBuffer::~ScratchBuffer() {
  if (leased_) threadBuffer.inUse = false;
}

}  // namespace velto::core

#pragma once

#include <cstddef>
#include <memory>

namespace velto::core {

// Working memory for the body of a parallel loop, uninitialised: the calling
// thread's own buffer, kept from one use to the next so that its pages are
// mapped already (fresh memory costs a page fault per 4 KiB on first touch,
// at image sizes often more than the work done in it). A request while the
// thread's buffer is in use (a nested use) or above kKeptBytes gets memory of
// its own, freed with the object. Throws std::bad_alloc.
class ScratchBuffer {
 public:
  static constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

  explicit ScratchBuffer(std::size_t floats);
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  float* data() const noexcept { return data_; }

 private:
  float* data_ = nullptr;
  bool leased_ = false;
  std::unique_ptr<float[]> own_;
};

}  // namespace velto::core

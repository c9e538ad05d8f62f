#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace velto::platform {

// Makes a large buffer that was just allocated cheap to fill: asks the system
// to back its 2 MiB-aligned interior with huge pages and to map all of its
// pages now, in one call, instead of one page fault per 4 KiB page when the
// buffer is first written (at image sizes those faults cost many times the
// writing itself). Contents are unchanged. Only a hint: where the system
// refuses, nothing happens. Buffers below a few MiB are left alone.
void prepareLargeBuffer(void* data, std::size_t bytes) noexcept;

// The same with the pages mapped by several threads at once: the system
// zeroes every page it maps, which at image sizes costs more than the writing
// that follows, and one thread alone would do all of it. `parallelFor` runs
// body(begin, end) over disjoint ranges that cover [0, count) and returns when
// all have run (the form of core::ParallelForFn). Where it fails, the pages
// left are mapped when first written.
using PageLoop = std::function<void(std::size_t count, std::function<void(std::size_t, std::size_t)> const& body)>;
void prepareLargeBuffer(void* data, std::size_t bytes, PageLoop const& parallelFor) noexcept;

// The pages of a large buffer in the pieces the form above maps, for a caller
// that maps them itself, piece by piece in any order and on any thread, just
// ahead of its first writes instead of all before them. Huge pages are asked
// for on construction; a buffer that prepareLargeBuffer leaves alone has no
// pieces. Pieces lie in ascending order and never share a huge page.
class LargeBufferPieces {
 public:
  LargeBufferPieces(void* data, std::size_t bytes) noexcept;

  std::size_t count() const noexcept { return count_; }
  // Where piece i ends, in bytes from the buffer's start.
  std::size_t end(std::size_t i) const noexcept;
  // Maps the pages of piece i (below count()) now.
  void map(std::size_t i) const noexcept;

 private:
  std::uintptr_t begin_ = 0;
  std::uintptr_t first_ = 0;
  std::uintptr_t last_ = 0;
  std::uintptr_t base_ = 0;
  std::size_t count_ = 0;
};

}  // namespace velto::platform

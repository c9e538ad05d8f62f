#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/large_blocks.h"
#include "platform/fresh_memory.h"

namespace velto::core {

// std::allocator's memory with elements default-initialised where a vector
// value-initialises them: growing a vector of numbers leaves the new ones
// unwritten. At image sizes the zeros of a result its workers then write
// whole are a pass over memory on one thread that costs about as much as
// computing the result on all of them. Image-sized blocks are large blocks
// (core/large_blocks.h), whose freed memory is kept for the next result of
// their size.
template <typename T>
struct DefaultInitAllocator {
  using value_type = T;

  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (const std::size_t size = largeSize(n)) return static_cast<T*>(takeLargeBlock(size));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (const std::size_t size = largeSize(n)) return giveBackLargeBlock(p, size);
    std::allocator<T>{}.deallocate(p, n);
  }
  // The large block for n elements, or 0 for memory from std::allocator.
  static std::size_t largeSize(std::size_t n) noexcept {
    return n <= static_cast<std::size_t>(-1) / sizeof(T) ? largeBlockSize(n * sizeof(T)) : 0;
  }

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }

  friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator&) noexcept { return true; }
};

// A vector whose resize and sized construction leave numbers unwritten, for
// a result every element of which is written before it is read.
template <typename T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

// A vector of `count` value-initialised elements for an image-sized result,
// its memory mapped in large pages at once before the zeros are written (a
// fresh vector of that size otherwise pays a page fault per 4 KiB on its
// first write).
template <typename T>
std::vector<T> freshVector(std::size_t count) {
  std::vector<T> v;
  v.reserve(count);
  platform::prepareLargeBuffer(v.data(), count * sizeof(T));
  v.resize(count);
  return v;
}

// The same with the pages mapped on the caller's workers (`pages` runs a
// body over ranges as core::ParallelForFn does).
template <typename T>
std::vector<T> freshVector(std::size_t count, platform::PageLoop const& pages) {
  std::vector<T> v;
  v.reserve(count);
  platform::prepareLargeBuffer(v.data(), count * sizeof(T), pages);
  v.resize(count);
  return v;
}

// A vector of `count` elements left unwritten for an image-sized result whose
// every element is then written, its memory mapped in large pages on the
// caller's workers.
template <typename T>
UninitVector<T> freshUninitVector(std::size_t count, platform::PageLoop const& pages) {
  UninitVector<T> v(count);
  platform::prepareLargeBuffer(v.data(), count * sizeof(T), pages);
  return v;
}

}  // namespace velto::core

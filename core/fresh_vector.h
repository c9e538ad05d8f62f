#pragma once

#include <cstddef>
#include <vector>

#include "platform/fresh_memory.h"

namespace velto::core {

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

}  // namespace velto::core

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/fresh_vector.h"

namespace velto::testing {

// Makes blocks of the given sizes in bytes, fills them with 0xAB bytes (as
// floats about -3.0e-13) and frees them, twice over, just before a result of
// those sizes is made: the allocator then likely hands the result memory that
// held them instead of fresh zero pages (the second round after the first has
// raised its threshold for mapping large blocks apart), so a part the result
// leaves unwritten shows. Sizes of large blocks are left kept for the next
// vectors of unwritten elements (core/large_blocks.h), holding the same bytes.
inline void leaveUsedMemory(std::initializer_list<std::size_t> sizes) {
  for (int round = 0; round < 2; ++round) {
    std::vector<std::vector<std::uint8_t>> blocks;
    for (std::size_t bytes : sizes) {
      blocks.emplace_back(bytes, std::uint8_t{0xAB});
      // Keeps the compiler from dropping the writes of memory freed unread.
      asm volatile("" : : "r"(blocks.back().data()) : "memory");
    }
  }
  std::vector<core::UninitVector<std::uint8_t>> large;
  for (std::size_t bytes : sizes) {
    if (core::largeBlockSize(bytes) == 0) continue;
    large.emplace_back(bytes);
    std::fill(large.back().begin(), large.back().end(), std::uint8_t{0xAB});
    asm volatile("" : : "r"(large.back().data()) : "memory");
  }
}

}  // namespace velto::testing

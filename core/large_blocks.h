#pragma once

#include <cstddef>

// Under AddressSanitizer large blocks come from the heap like any other, so
// that the sanitizer still sees a vector's ends.
#if defined(__SANITIZE_ADDRESS__)
#define VELTO_KEEP_LARGE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTO_KEEP_LARGE_BLOCKS 0
#endif
#endif
#ifndef VELTO_KEEP_LARGE_BLOCKS
#define VELTO_KEEP_LARGE_BLOCKS 1
#endif

namespace velto::core {

// Memory for the large vectors whose elements stay unwritten until set
// (core::UninitVector). A freed block is kept for the next block of its size,
// so a result made again at the same size (a folder of pictures, a preview
// redrawn) is written into pages that are mapped already: fresh ones cost a
// page fault and the system's zeroing of every page on each call, at photo
// sizes a third of the time it takes to compute the result. A block is whole
// pages from a large page's boundary on: large pages inside, small ones past
// the last whole large page, so that a block holds no more memory than its
// vector writes.
//
// What is kept stays small: at most kKeptLargeBlocks blocks and
// kKeptLargeBlockBytes, a block that does not fit is freed at once, and a
// block asked for that no kept one fits frees every kept one first, so kept
// memory never lies next to a fresh large block. releaseKeptLargeBlocks (the
// buffer pool's reclaim, which memory pressure runs, and its end) gives them
// all back. Thread-safe.
inline constexpr std::size_t kLargeBlockMinBytes = std::size_t{4} << 20;
inline constexpr std::size_t kLargeBlockPageBytes = 4096;
inline constexpr std::size_t kKeptLargeBlocks = 4;
inline constexpr std::size_t kKeptLargeBlockBytes = std::size_t{256} << 20;

// The size of the large block for `bytes`: whole pages, or 0 when `bytes` is
// below kLargeBlockMinBytes, too large to round up, or large blocks come from
// the heap in this build.
constexpr std::size_t largeBlockSize(std::size_t bytes) noexcept {
  if (!VELTO_KEEP_LARGE_BLOCKS || bytes < kLargeBlockMinBytes) return 0;
  if (bytes > static_cast<std::size_t>(-1) - kLargeBlockPageBytes) return 0;
  return (bytes + kLargeBlockPageBytes - 1) / kLargeBlockPageBytes * kLargeBlockPageBytes;
}

// A block of `size` bytes (a largeBlockSize) holding whatever it held,
// starting on a large page. Throws std::bad_alloc when the system gives no
// more memory.
void* takeLargeBlock(std::size_t size);

// Takes back a block from takeLargeBlock of the same size.
void giveBackLargeBlock(void* data, std::size_t size) noexcept;

// Gives every kept block back to the system; the bytes they held.
std::size_t releaseKeptLargeBlocks() noexcept;

// The bytes and the number of blocks kept now.
std::size_t keptLargeBlockBytes() noexcept;
std::size_t keptLargeBlockCount() noexcept;

}  // namespace velto::core

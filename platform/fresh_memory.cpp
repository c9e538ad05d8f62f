#include "platform/fresh_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace velto::platform {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kLargeBytes = std::size_t{4} << 20;

// Populates the pages of a mapping as if written, without changing them
// (Linux 5.14); older kernels refuse the advice.
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif

// The whole `unit`-aligned blocks inside [begin, begin + bytes), or false.
bool innerRange(std::uintptr_t begin, std::size_t bytes, std::uintptr_t unit, std::uintptr_t& first,
                std::uintptr_t& last) {
  if (bytes > UINTPTR_MAX - begin) return false;
  first = (begin + unit - 1) / unit * unit;
  last = (begin + bytes) / unit * unit;
  return last > first;
}

// Asks for huge pages in the buffer's 2 MiB-aligned interior; false when the
// buffer is too small to bother, else with its page-aligned interior.
bool adviseLargePages(void* data, std::size_t bytes, std::uintptr_t& first, std::uintptr_t& last) noexcept {
  if (data == nullptr || bytes < kLargeBytes) return false;
  static const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pageSize <= 0) return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (innerRange(begin, bytes, kHugePage, first, last)) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  return innerRange(begin, bytes, static_cast<std::uintptr_t>(pageSize), first, last);
}

void populate(std::uintptr_t first, std::uintptr_t last) noexcept {
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, kPopulateWrite);
}

// One huge page per piece: a photo-sized buffer makes dozens of pieces, so
// the threads finish together. With four, 96 MB made 12 pieces, and on eight
// threads the last four pieces ran alone while the others waited.
constexpr std::uintptr_t kPieceBytes = kHugePage;

}  // namespace

void prepareLargeBuffer(void* data, std::size_t bytes) noexcept {
  std::uintptr_t first = 0;
  std::uintptr_t last = 0;
  if (adviseLargePages(data, bytes, first, last)) populate(first, last);
}

void prepareLargeBuffer(void* data, std::size_t bytes, PageLoop const& parallelFor) noexcept {
  const LargeBufferPieces pieces(data, bytes);
  if (pieces.count() == 0) return;
  if (!parallelFor) {
    for (std::size_t i = 0; i < pieces.count(); ++i) pieces.map(i);
    return;
  }
  try {
    parallelFor(pieces.count(), [&pieces](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) pieces.map(i);
    });
  } catch (...) {
    // The pieces not mapped are faulted in as they are written.
  }
}

LargeBufferPieces::LargeBufferPieces(void* data, std::size_t bytes) noexcept {
  if (!adviseLargePages(data, bytes, first_, last_)) return;
  begin_ = reinterpret_cast<std::uintptr_t>(data);
  // Piece boundaries on huge pages, so no huge page is split between two
  // threads; the first piece takes the pages before the first boundary.
  base_ = first_ / kHugePage * kHugePage;
  count_ = static_cast<std::size_t>((last_ - base_ + kPieceBytes - 1) / kPieceBytes);
}

std::size_t LargeBufferPieces::end(std::size_t i) const noexcept {
  return static_cast<std::size_t>(std::min(last_, base_ + (i + 1) * kPieceBytes) - begin_);
}

void LargeBufferPieces::map(std::size_t i) const noexcept {
  populate(std::max(first_, base_ + i * kPieceBytes), std::min(last_, base_ + (i + 1) * kPieceBytes));
}

}  // namespace velto::platform

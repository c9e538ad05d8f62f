#include "platform/fresh_memory.h"

#include <sys/mman.h>
#include <unistd.h>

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

}  // namespace

void prepareLargeBuffer(void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < kLargeBytes) return;
  static const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pageSize <= 0) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t first = 0;
  std::uintptr_t last = 0;
  if (innerRange(begin, bytes, kHugePage, first, last)) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  if (innerRange(begin, bytes, static_cast<std::uintptr_t>(pageSize), first, last)) {
    madvise(reinterpret_cast<void*>(first), last - first, kPopulateWrite);
  }
}

}  // namespace velto::platform

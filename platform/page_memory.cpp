#include "platform/page_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace velto::platform {

void* mapLargePages(std::size_t bytes) noexcept {
  if (bytes == 0 || bytes % kSmallPageBytes != 0 || bytes > SIZE_MAX - kLargePageBytes) return nullptr;
  // The system places a mapping right below the one before when there is
  // room, which after an aligned one of whole large pages is a boundary again:
  // try the exact size first, so that successive mappings adjoin and their
  // free pages can be released in one call.
  void* exact = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (exact == MAP_FAILED) return nullptr;
  if (reinterpret_cast<std::uintptr_t>(exact) % kLargePageBytes == 0) {
    madvise(exact, bytes, MADV_HUGEPAGE);
    return exact;
  }
  munmap(exact, bytes);
  // The system aligns mappings to small pages only: map one large page more
  // and give back what lies before the boundary and after the end.
  const std::size_t span = bytes + kLargePageBytes;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (first + kLargePageBytes - 1) & ~static_cast<std::uintptr_t>(kLargePageBytes - 1);
  const std::size_t before = start - first;
  const std::size_t after = span - before - bytes;
  if (before != 0) munmap(mapped, before);
  if (after != 0) munmap(reinterpret_cast<void*>(start + bytes), after);
  // Only advice: without transparent huge pages the memory works in small ones.
  madvise(reinterpret_cast<void*>(start), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void unmapLargePages(void* start, std::size_t bytes) noexcept {
  if (start != nullptr && bytes != 0) munmap(start, bytes);
}

void releaseLargePagesLazily(void* start, std::size_t bytes) noexcept {
  if (start != nullptr && bytes != 0) madvise(start, bytes, MADV_FREE);
}

void discardLargePages(void* start, std::size_t bytes) noexcept {
  if (start != nullptr && bytes != 0) madvise(start, bytes, MADV_DONTNEED);
}

}  // namespace velto::platform

/*
 * Asks the system for its page count and page size, to total the machine's memory and to give back
 * the pages lying wholly inside a buffer.
 */
#include "platform/system_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace velto::platform {

std::uint64_t physicalMemoryBytes() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

void discardWholePages(void* data, std::size_t bytes) noexcept {
  static const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (data == nullptr || pageSize <= 0) return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (bytes > UINTPTR_MAX - begin) return;
  // The start rounds up and the end rounds down: with 4096-byte pages, 5000 bytes at address 8000
  // give 8192 to 12288, one page.
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last <= first) return;
  // Only a hint: when the system refuses, the pages simply stay.
  madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace velto::platform

#pragma once

#include <cstddef>

namespace velto::platform {

// Memory taken from the system in large pages, for allocators that carve it up
// themselves.
inline constexpr std::size_t kLargePageBytes = 2097152;  // 2 MiB

// `bytes` (a multiple of kSmallPageBytes) of zeroed memory starting on a
// kLargePageBytes boundary, backed by large pages where the system offers them
// (fewer page faults and TLB misses); null when the system refuses. Past the
// last whole large page the memory lies in small pages, so a mapping that is
// not a multiple of kLargePageBytes takes no more memory than is written.
inline constexpr std::size_t kSmallPageBytes = 4096;
void* mapLargePages(std::size_t bytes) noexcept;

// Gives memory from mapLargePages back to the system.
void unmapLargePages(void* start, std::size_t bytes) noexcept;

// The contents of whole large pages are no longer needed: the system may take
// the pages when memory runs short and otherwise leaves them in place, so that
// writing them again costs no fault. Until they are written again they read
// either as before or as zero. `start` is a multiple of kLargePageBytes and
// `bytes` one of kSmallPageBytes.
void releaseLargePagesLazily(void* start, std::size_t bytes) noexcept;

// Gives the memory of whole large pages back to the system at once; the pages
// stay mapped, read as zero and are faulted in again when written.
void discardLargePages(void* start, std::size_t bytes) noexcept;

}  // namespace velto::platform

#pragma once

#include <cstddef>
#include <cstdint>

namespace velto::platform {

// Physical memory of the machine in bytes; 0 when the system does not say.
std::uint64_t physicalMemoryBytes() noexcept;

// Hands the whole pages inside [data, data + bytes) back to the system while
// the allocation they belong to stays the caller's: for a large buffer that is
// read once, front to back, and freed later. What those pages held is gone;
// touched again they read as zeros. Partial pages at either end are kept.
void discardWholePages(void* data, std::size_t bytes) noexcept;

}  // namespace velto::platform

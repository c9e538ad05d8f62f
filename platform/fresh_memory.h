#pragma once

#include <cstddef>

namespace velto::platform {

// Makes a large buffer that was just allocated cheap to fill: asks the system
// to back its 2 MiB-aligned interior with huge pages and to map all of its
// pages now, in one call, instead of one page fault per 4 KiB page when the
// buffer is first written (at image sizes those faults cost many times the
// writing itself). Contents are unchanged. Only a hint: where the system
// refuses, nothing happens. Buffers below a few MiB are left alone.
void prepareLargeBuffer(void* data, std::size_t bytes) noexcept;

}  // namespace velto::platform

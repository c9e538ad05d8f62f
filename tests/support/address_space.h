#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velto::testing {

// The address space the process has mapped (VmSize), in bytes; 0 when /proc
// does not say. A limit on the address space (RLIMIT_AS) just above it leaves
// a child process room for only so much more.
inline std::uint64_t mappedAddressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace velto::testing

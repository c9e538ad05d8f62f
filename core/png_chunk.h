#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::core {

// One PNG chunk: the data length (big-endian), the four type characters, the
// data and the CRC-32 over type and data (big-endian).
void appendPngChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t size);

}  // namespace velto::core

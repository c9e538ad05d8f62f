/*
 * Builds a PNG chunk in place at the end of a byte vector.
 */
#include "core/png_chunk.h"

#include <zlib.h>

#include "core/byte_order.h"

namespace velto::core {

void appendPngChunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t size) {
  appendBigEndianU32(out, static_cast<std::uint32_t>(size));
  // An index, unlike a pointer, survives the reallocations that the appends may cause.
  const std::size_t typeAt = out.size();
  appendFourCc(out, type);
  if (size > 0) out.insert(out.end(), data, data + size);
  const uLong crc = crc32_z(0L, out.data() + typeAt, out.size() - typeAt);
  appendBigEndianU32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace velto::core

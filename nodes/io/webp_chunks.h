#pragma once

// The chunks of a WebP file's RIFF container: after the 12-byte file header
// ("RIFF", size, "WEBP"), each chunk is a four-character code, a 32-bit
// little-endian payload size and the payload, padded to an even length.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace velto::nodes::detail {

// Where a chunk's payload lies in the file's bytes.
struct WebpChunk {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// The payload of the first chunk with `code`, the chunks before it skipped by
// their sizes; none when there is none, or when a chunk before it (or it
// itself) runs past the end of the bytes. The file header is not checked.
inline std::optional<WebpChunk> findWebpChunk(const std::uint8_t* data, std::size_t size, const char (&code)[5]) {
  if (size < 20) return std::nullopt;
  std::uint64_t header = 12;
  while (header + 8 <= size) {
    const std::uint8_t* p = data + header;
    const std::uint64_t length = std::uint64_t{p[4]} | (std::uint64_t{p[5]} << 8) | (std::uint64_t{p[6]} << 16) |
                                 (std::uint64_t{p[7]} << 24);
    const std::uint64_t payload = header + 8;
    if (payload + length > size) return std::nullopt;
    if (std::memcmp(p, code, 4) == 0) {
      return WebpChunk{static_cast<std::size_t>(payload), static_cast<std::size_t>(length)};
    }
    header = payload + length + (length & 1u);
  }
  return std::nullopt;
}

// Whether the bytes begin with a WebP file header.
inline bool hasWebpHeader(const std::uint8_t* data, std::size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

}  // namespace velto::nodes::detail

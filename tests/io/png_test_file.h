#pragma once

// PNG files put together chunk by chunk, for the decoding tests and the fuzz
// seeds: any layout, checksums right unless a caller damages them.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/byte_order.h"
#include "core/png_chunk.h"

namespace velto::nodes::detail::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes pngChunk(const char* type, const Bytes& data) {
  Bytes chunk;
  core::appendPngChunk(chunk, type, data.data(), data.size());
  return chunk;
}

// Where a pass of a PNG's rows starts and how far apart its pixels stand.
struct Adam7Pass {
  int x, y, dx, dy;
};

// Adam7's seven passes, or the one of a picture that is not interlaced.
inline std::vector<Adam7Pass> adam7Passes(bool interlaced) {
  return interlaced ? std::vector<Adam7Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                             {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                    : std::vector<Adam7Pass>{{0, 0, 1, 1}};
}

// Rows of `bytesPerPixel`-byte pixels (w × h, `pixels`) as PNG filter-0 rows:
// all at once, or in Adam7's seven passes.
inline Bytes pngRows(int w, int h, int bytesPerPixel, const Bytes& pixels, bool interlaced) {
  Bytes raw;
  for (const Adam7Pass& p : adam7Passes(interlaced)) {
    if (p.x >= w) continue;
    for (int y = p.y; y < h; y += p.dy) {
      raw.push_back(0);
      for (int x = p.x; x < w; x += p.dx) {
        const auto at = pixels.begin() + static_cast<std::ptrdiff_t>((y * w + x) * bytesPerPixel);
        raw.insert(raw.end(), at, at + bytesPerPixel);
      }
    }
  }
  return raw;
}

// A PNG whose IDAT chunks hold `zlib`, cut into pieces of `piece` bytes (all
// in one chunk for 0), with `before` (whole chunks) between IHDR and the
// image data.
inline Bytes pngWithImageData(int width, int height, int bitDepth, int colourType, int interlace, const Bytes& zlib,
                              const Bytes& before = {}, std::size_t piece = 0) {
  Bytes header;
  core::appendBigEndianU32(header, static_cast<std::uint32_t>(width));
  core::appendBigEndianU32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {static_cast<std::uint8_t>(bitDepth), static_cast<std::uint8_t>(colourType), 0, 0,
                               static_cast<std::uint8_t>(interlace)});
  Bytes file = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Bytes& chunk : {pngChunk("IHDR", header), before}) file.insert(file.end(), chunk.begin(), chunk.end());
  if (piece == 0) piece = zlib.size();
  for (std::size_t at = 0; at < zlib.size(); at += piece) {
    const Bytes idat = pngChunk("IDAT", Bytes(zlib.begin() + static_cast<std::ptrdiff_t>(at),
                                              zlib.begin() + static_cast<std::ptrdiff_t>(std::min(zlib.size(), at + piece))));
    file.insert(file.end(), idat.begin(), idat.end());
  }
  const Bytes iend = pngChunk("IEND", {});
  file.insert(file.end(), iend.begin(), iend.end());
  return file;
}

// zlib's stream of `data`; level 0 keeps the bytes in stored blocks.
inline Bytes deflateBytes(const Bytes& data, int level = Z_DEFAULT_COMPRESSION) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
  out.resize(size);
  return out;
}

}  // namespace velto::nodes::detail::test

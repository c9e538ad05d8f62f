#pragma once

// Palette files put together byte by byte, for the decoding tests and the
// fuzz seeds: BMP (the OS/2 core header and the Windows ones), PNG, TGA and
// GIF files of any indices, whatever the palette they store holds. A palette
// is given as RGB, three bytes an entry; each writer stores it in its own
// order. Indices are given top row first.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "tests/io/png_test_file.h"

namespace velto::nodes::detail::test {

// `count` indices of `depth` bits (1, 2, 4 or 8) packed as BMP and PNG pack
// them, the first in the highest bits; the bits of the last byte that hold no
// pixel are set when `setPadding` says so, else zero.
inline Bytes packedIndexRow(const std::uint8_t* indices, int count, int depth, bool setPadding = false) {
  const int bits = count * depth;
  Bytes row(static_cast<std::size_t>((bits + 7) / 8), 0);
  for (int i = 0; i < count; ++i) {
    row[static_cast<std::size_t>(i * depth / 8)] |=
        static_cast<std::uint8_t>(indices[i] << (8 - depth - i * depth % 8));
  }
  if (setPadding && bits % 8 != 0) row.back() |= static_cast<std::uint8_t>(0xFFu >> (bits % 8));
  return row;
}

inline void appendLittleEndian(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An uncompressed BMP of `indices` (w × h) at `bits` (1, 4 or 8) a pixel,
// stored bottom row first, with `palette` right after a header of `infoSize`
// bytes: 12 is the OS/2 core header, whose entries take three bytes (blue,
// green, red), the others' four.
inline Bytes indexedBmp(std::uint32_t infoSize, int bits, int w, int h, const Bytes& indices, const Bytes& palette,
                        bool setPadding = false) {
  const std::size_t entryBytes = infoSize == 12 ? 3 : 4;
  const auto offset = static_cast<std::uint32_t>(14 + infoSize + palette.size() / 3 * entryBytes);
  Bytes rows;
  for (int y = h - 1; y >= 0; --y) {
    const Bytes row = packedIndexRow(indices.data() + static_cast<std::size_t>(y) * w, w, bits, setPadding);
    rows.insert(rows.end(), row.begin(), row.end());
    rows.resize((rows.size() + 3) & ~std::size_t{3}, 0);
  }
  Bytes b = {'B', 'M'};
  appendLittleEndian(b, offset + static_cast<std::uint32_t>(rows.size()), 4);
  appendLittleEndian(b, 0, 4);
  appendLittleEndian(b, offset, 4);
  appendLittleEndian(b, infoSize, 4);
  const int side = infoSize == 12 ? 2 : 4;
  appendLittleEndian(b, static_cast<std::uint32_t>(w), side);
  appendLittleEndian(b, static_cast<std::uint32_t>(h), side);
  appendLittleEndian(b, 1, 2);
  appendLittleEndian(b, static_cast<std::uint32_t>(bits), 2);
  if (infoSize != 12) {
    for (const std::size_t v :
         {std::size_t{0}, rows.size(), std::size_t{2835}, std::size_t{2835}, palette.size() / 3, std::size_t{0}}) {
      appendLittleEndian(b, static_cast<std::uint32_t>(v), 4);
    }
    b.resize(14 + infoSize, 0);  // masks and colour space of the longer headers
  }
  for (std::size_t at = 0; at + 2 < palette.size(); at += 3) {
    b.insert(b.end(), {palette[at + 2], palette[at + 1], palette[at]});
    if (entryBytes == 4) b.push_back(0);
  }
  b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

// A TGA of `indexBits` (8 or 16) indices into `palette`, bottom row first,
// uncompressed or in run-length packets. Its entries are stored in
// `entryBits`: 24 (blue, green, red), 32 (and alpha 255), 15 or 16 (five bits
// each of red, green and blue, from the high bits) or 8 (the red byte alone,
// as grey).
inline Bytes indexedTga(int indexBits, int w, int h, const Bytes& indices, const Bytes& palette, bool runLength,
                        int entryBits = 24) {
  Bytes b = {0, 1, static_cast<std::uint8_t>(runLength ? 9 : 1), 0, 0};
  appendLittleEndian(b, static_cast<std::uint32_t>(palette.size() / 3), 2);
  b.push_back(static_cast<std::uint8_t>(entryBits));
  for (const int v : {0, 0, w, h}) appendLittleEndian(b, static_cast<std::uint32_t>(v), 2);
  b.insert(b.end(), {static_cast<std::uint8_t>(indexBits), 0});
  for (std::size_t at = 0; at + 2 < palette.size(); at += 3) {
    if (entryBits == 8) {
      b.push_back(palette[at]);
    } else if (entryBits == 15 || entryBits == 16) {
      appendLittleEndian(b, (palette[at] >> 3) << 10 | (palette[at + 1] >> 3) << 5 | palette[at + 2] >> 3, 2);
    } else {
      b.insert(b.end(), {palette[at + 2], palette[at + 1], palette[at]});
      if (entryBits == 32) b.push_back(255);
    }
  }
  Bytes stored;
  for (int y = h - 1; y >= 0; --y) {
    stored.insert(stored.end(), indices.begin() + static_cast<std::ptrdiff_t>(y) * w,
                  indices.begin() + static_cast<std::ptrdiff_t>(y + 1) * w);
  }
  const auto put = [&](std::uint8_t index) { appendLittleEndian(b, index, indexBits / 8); };
  if (!runLength) {
    for (const std::uint8_t index : stored) put(index);
    return b;
  }
  // Runs of two or more as run packets, the rest in raw packets.
  for (std::size_t at = 0; at < stored.size();) {
    std::size_t run = 1;
    while (at + run < stored.size() && run < 128 && stored[at + run] == stored[at]) ++run;
    if (run > 1) {
      b.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
      put(stored[at]);
      at += run;
      continue;
    }
    std::size_t raw = 1;
    while (at + raw < stored.size() && raw < 128 &&
           (at + raw + 1 >= stored.size() || stored[at + raw + 1] != stored[at + raw])) {
      ++raw;
    }
    b.push_back(static_cast<std::uint8_t>(raw - 1));
    for (std::size_t i = 0; i < raw; ++i) put(stored[at + i]);
    at += raw;
  }
  return b;
}

// The filtered rows of a PNG of `depth`-bit indices (w × h), pass by pass
// when interlaced, the rows under the five filter types in turn (one byte a
// pixel step, as for every depth of indices).
inline Bytes pngIndexRows(int w, int h, int depth, const Bytes& indices, bool interlaced, bool setPadding = false) {
  const auto predictor = [](int type, int a, int b, int c) {
    switch (type) {
      case 1: return a;
      case 2: return b;
      case 3: return (a + b) / 2;
      case 4: {
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      default: return 0;
    }
  };
  Bytes out;
  int rowNumber = 0;
  for (const Adam7Pass& p : adam7Passes(interlaced)) {
    Bytes prior;
    for (int y = p.y; y < h && p.x < w; y += p.dy, ++rowNumber) {
      Bytes passIndices;
      for (int x = p.x; x < w; x += p.dx) passIndices.push_back(indices[static_cast<std::size_t>(y) * w + x]);
      const Bytes row = packedIndexRow(passIndices.data(), static_cast<int>(passIndices.size()), depth, setPadding);
      if (prior.empty()) prior.assign(row.size(), 0);
      const int type = rowNumber % 5;
      out.push_back(static_cast<std::uint8_t>(type));
      for (std::size_t i = 0; i < row.size(); ++i) {
        const int left = i > 0 ? row[i - 1] : 0;
        const int upLeft = i > 0 ? prior[i - 1] : 0;
        out.push_back(static_cast<std::uint8_t>(row[i] - predictor(type, left, prior[i], upLeft)));
      }
      prior = row;
    }
  }
  return out;
}

// A PNG of `depth`-bit indices (w × h) with `palette` as its PLTE chunk; the
// image data in IDAT chunks of `piece` bytes (0: one chunk).
inline Bytes indexedPng(int w, int h, int depth, const Bytes& indices, const Bytes& palette, bool interlaced,
                        std::size_t piece = 0, bool setPadding = false) {
  return pngWithImageData(w, h, depth, 3, interlaced ? 1 : 0,
                          deflateBytes(pngIndexRows(w, h, depth, indices, interlaced, setPadding)),
                          pngChunk("PLTE", palette), piece);
}

struct GifLayout {
  int codeSize = 8;         // LZW minimum code size
  bool localTable = false;  // the palette as the image's own table, else as the global one
  int transparent = -1;     // a graphic control extension naming this index transparent
};

// `indices` in GIF's LZW codes of `codeSize` bits at least (a clear code
// first, the end code last), as a GIF decoder widens them: one bit more once
// its table, one entry behind the encoder's, fills the codes' range. Only for
// pictures of less than 4096 codes, whose table never fills.
inline Bytes gifLzwCodes(const Bytes& indices, int codeSize) {
  const int clear = 1 << codeSize;
  Bytes out;
  std::uint32_t bits = 0;
  int pending = 0;
  int width = codeSize + 1;
  const auto emit = [&](int code) {
    bits |= static_cast<std::uint32_t>(code) << pending;
    for (pending += width; pending >= 8; pending -= 8, bits >>= 8) out.push_back(static_cast<std::uint8_t>(bits));
  };
  std::map<std::pair<int, int>, int> table;
  int next = clear + 2;    // the encoder's next entry
  int decoderNext = next;  // the decoder's, which adds it a code later
  int sent = 0;
  const auto send = [&](int code) {
    emit(code);
    if (++sent >= 2) ++decoderNext;
    if ((decoderNext & ((1 << width) - 1)) == 0 && decoderNext <= 0x0FFF) ++width;
  };
  emit(clear);
  int string = indices.empty() ? 0 : indices[0];
  for (std::size_t i = 1; i < indices.size(); ++i) {
    const auto found = table.find({string, indices[i]});
    if (found != table.end()) {
      string = found->second;
      continue;
    }
    send(string);
    table[{string, indices[i]}] = next++;
    string = indices[i];
  }
  if (!indices.empty()) send(string);
  emit(clear + 1);
  if (pending > 0) out.push_back(static_cast<std::uint8_t>(bits));
  return out;
}

// A GIF of one image (w × h) of `indices` (more than w × h: codes past its
// last pixel) into `palette`, whose entries must be a power of two from 2 to
// 256.
inline Bytes indexedGif(int w, int h, const Bytes& indices, const Bytes& palette, const GifLayout& layout = {}) {
  int sizeBits = 0;
  while ((std::size_t{2} << sizeBits) < palette.size() / 3) ++sizeBits;
  const auto tableFlags = static_cast<std::uint8_t>(0x80 | sizeBits);
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  appendLittleEndian(b, static_cast<std::uint32_t>(w), 2);
  appendLittleEndian(b, static_cast<std::uint32_t>(h), 2);
  b.insert(b.end(), {layout.localTable ? std::uint8_t{0} : tableFlags, 0, 0});
  if (!layout.localTable) b.insert(b.end(), palette.begin(), palette.end());
  if (layout.transparent >= 0) {
    b.insert(b.end(), {0x21, 0xF9, 4, 1, 0, 0, static_cast<std::uint8_t>(layout.transparent), 0});
  }
  b.insert(b.end(), {0x2C, 0, 0, 0, 0});
  appendLittleEndian(b, static_cast<std::uint32_t>(w), 2);
  appendLittleEndian(b, static_cast<std::uint32_t>(h), 2);
  b.push_back(layout.localTable ? tableFlags : std::uint8_t{0});
  if (layout.localTable) b.insert(b.end(), palette.begin(), palette.end());
  b.push_back(static_cast<std::uint8_t>(layout.codeSize));
  const Bytes codes = gifLzwCodes(indices, layout.codeSize);
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), codes.begin() + static_cast<std::ptrdiff_t>(at),
             codes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  b.insert(b.end(), {0, 0x3B});
  return b;
}

}  // namespace velto::nodes::detail::test

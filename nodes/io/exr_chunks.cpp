#include "nodes/io/exr_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "nodes/io/decoded_image.h"

namespace velto::nodes::detail {
namespace {

constexpr int kNone = 0;
constexpr int kZips = 2;
constexpr int kZip = 3;
constexpr int kPiz = 4;

constexpr const char* kWindowMismatch = "Scan line chunks do not match the data window";
constexpr const char* kHuffmanFault = "Huffman decode error";
constexpr const char* kPizFault = "Invalid PIZ data";
constexpr const char* kZipMismatch = "ZIP data does not decode to the chunk's rows";

std::uint32_t littleEndian32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::uint64_t littleEndian64(const std::uint8_t* p) {
  return littleEndian32(p) | (std::uint64_t{littleEndian32(p + 4)} << 32);
}

// One chunk as TinyEXR finds it: where it starts, the first row it names and
// the length of its data.
struct Chunk {
  std::size_t at = 0;
  std::int64_t firstRow = 0;  // in the data window, from 0
  std::int64_t endRow = 0;
  std::size_t length = 0;
};

// The PIZ codec's Huffman stage. Its symbols are the 65,536 sample values and
// one more; the largest symbol of a table stands for "repeat the last symbol
// as often as the next 8 bits say". A code's length and its bits are kept as
// bits << 6 | length, lengths up to 58 bits; codes of up to 14 bits are found
// with one look-up of the next 14 bits, longer ones by their first 14 bits.
constexpr std::uint32_t kHuffmanSymbols = 65537;
constexpr int kLookupBits = 14;
constexpr std::uint32_t kLookupMask = (1u << kLookupBits) - 1;
constexpr std::uint64_t kShortZeroRun = 59;  // lengths 59 to 62: 2 to 5 symbols without a code
constexpr std::uint64_t kLongZeroRun = 63;   // then 8 bits: 6 to 261 symbols without a code

struct HuffmanScratch {
  std::vector<std::uint64_t> codes = std::vector<std::uint64_t>(kHuffmanSymbols);
  struct Entry {
    std::uint8_t length = 0;  // of the one code these 14 bits start with
    std::uint32_t symbol = 0;
    std::int32_t longCodes = -1;  // the list of longer codes starting with these bits
  };
  std::vector<Entry> entries = std::vector<Entry>(std::size_t{1} << kLookupBits);
  std::vector<std::vector<std::uint32_t>> longCodes;  // symbols, smallest first
};

std::uint64_t codeLength(std::uint64_t code) { return code & 63; }
std::uint64_t codeBits(std::uint64_t code) { return code >> 6; }

// Gives every symbol with a length its code: shorter codes, padded with
// zeros, are numerically larger than longer ones, and codes of one length
// rise with their symbols.
void assignCanonicalCodes(std::vector<std::uint64_t>& codes) {
  std::array<std::uint64_t, 59> next{};
  for (const std::uint64_t length : codes) ++next[length];
  std::uint64_t code = 0;
  for (int length = 58; length > 0; --length) {
    const std::uint64_t following = (code + next[length]) >> 1;
    next[length] = code;
    code = following;
  }
  for (std::uint64_t& c : codes) {
    if (c > 0) c = c | (next[c]++ << 6);
  }
}

// Reads the code lengths of symbols [first, last] packed 6 bits each, most
// significant bit first, runs of symbols without a code shortened; `size`
// bytes are there. Sets `used` to the bytes taken. False when the table does
// not fit, a run passes `last`, or a read would leave the data.
bool unpackCodeLengths(const std::uint8_t* data, std::size_t size, std::uint32_t first, std::uint32_t last,
                       std::vector<std::uint64_t>& codes, std::size_t& used) {
  std::fill(codes.begin(), codes.end(), 0);
  std::size_t at = 0;
  std::uint64_t buffer = 0;
  int buffered = 0;
  const auto read = [&](int bits, std::uint64_t& value) {
    while (buffered < bits) {
      if (at >= size) return false;
      buffer = (buffer << 8) | data[at++];
      buffered += 8;
    }
    buffered -= bits;
    value = (buffer >> buffered) & ((std::uint64_t{1} << bits) - 1);
    return true;
  };
  for (std::uint64_t symbol = first; symbol <= last; ++symbol) {
    if (at >= size) return false;
    std::uint64_t length = 0;
    if (!read(6, length)) return false;
    std::uint64_t run = 0;
    if (length == kLongZeroRun) {
      std::uint64_t extra = 0;
      if (!read(8, extra)) return false;
      run = extra + kLongZeroRun - kShortZeroRun + 2;
    } else if (length >= kShortZeroRun) {
      run = length - kShortZeroRun + 2;
    } else {
      codes[symbol] = length;
      continue;
    }
    if (symbol + run > std::uint64_t{last} + 1) return false;
    symbol += run - 1;  // their lengths stay 0
  }
  used = at;
  assignCanonicalCodes(codes);
  return true;
}

// The look-up of codes [first, last]; false when two codes share their bits
// or a code has more bits than its length.
bool buildLookup(HuffmanScratch& s, std::uint32_t first, std::uint32_t last) {
  std::fill(s.entries.begin(), s.entries.end(), HuffmanScratch::Entry{});
  s.longCodes.clear();
  for (std::uint32_t symbol = first; symbol <= last; ++symbol) {
    const std::uint64_t bits = codeBits(s.codes[symbol]);
    const auto length = static_cast<int>(codeLength(s.codes[symbol]));
    if ((bits >> length) != 0) return false;
    if (length > kLookupBits) {
      HuffmanScratch::Entry& e = s.entries[static_cast<std::size_t>(bits >> (length - kLookupBits))];
      if (e.length != 0) return false;
      if (e.longCodes < 0) {
        e.longCodes = static_cast<std::int32_t>(s.longCodes.size());
        s.longCodes.emplace_back();
      }
      s.longCodes[static_cast<std::size_t>(e.longCodes)].push_back(symbol);
    } else if (length > 0) {
      const std::size_t begin = static_cast<std::size_t>(bits) << (kLookupBits - length);
      const std::size_t end = begin + (std::size_t{1} << (kLookupBits - length));
      for (std::size_t i = begin; i < end; ++i) {
        HuffmanScratch::Entry& e = s.entries[i];
        if (e.length != 0 || e.longCodes >= 0) return false;
        e.length = static_cast<std::uint8_t>(length);
        e.symbol = symbol;
      }
    }
  }
  return true;
}

// Whether `bitCount` bits of codes decode to exactly `expected` symbols, each
// code one the table knows and within the bits, a repeat never first and
// never past the end. Works as TinyEXR's decoder does, which is OpenEXR's;
// the symbols themselves are not kept.
bool codesDecode(const HuffmanScratch& s, const std::uint8_t* in, std::uint64_t bitCount, std::uint32_t repeatSymbol,
                 std::uint64_t expected) {
  const std::uint8_t* end = in + (bitCount + 7) / 8;
  std::uint64_t buffer = 0;
  std::int64_t buffered = 0;
  std::uint64_t produced = 0;
  const auto emit = [&](std::uint32_t symbol) {
    if (symbol != repeatSymbol) {
      if (produced >= expected) return false;
      ++produced;
      return true;
    }
    if (buffered < 8) {
      if (in >= end) return false;
      buffer = (buffer << 8) | *in++;
      buffered += 8;
    }
    buffered -= 8;
    const std::uint64_t repeats = (buffer >> buffered) & 0xFF;
    if (produced == 0 || repeats > expected - produced) return false;
    produced += repeats;
    return true;
  };
  while (in < end) {
    buffer = (buffer << 8) | *in++;
    buffered += 8;
    while (buffered >= kLookupBits) {
      const HuffmanScratch::Entry& e = s.entries[(buffer >> (buffered - kLookupBits)) & kLookupMask];
      if (e.length != 0) {
        buffered -= e.length;
        if (!emit(e.symbol)) return false;
        continue;
      }
      if (e.longCodes < 0) return false;
      bool found = false;
      for (const std::uint32_t symbol : s.longCodes[static_cast<std::size_t>(e.longCodes)]) {
        const auto length = static_cast<std::int64_t>(codeLength(s.codes[symbol]));
        while (buffered < length && in < end) {
          buffer = (buffer << 8) | *in++;
          buffered += 8;
        }
        if (buffered >= length &&
            codeBits(s.codes[symbol]) == ((buffer >> (buffered - length)) & ((std::uint64_t{1} << length) - 1))) {
          buffered -= length;
          found = true;
          if (!emit(symbol)) return false;
          break;
        }
      }
      if (!found) return false;
    }
  }
  // The last byte's bits beyond the count are padding.
  const auto padding = static_cast<int>((8 - bitCount % 8) % 8);
  buffer >>= padding;
  buffered -= padding;
  if (buffered < 0) return false;  // a code ran into the padding
  while (buffered > 0) {
    const HuffmanScratch::Entry& e =
        s.entries[(buffer << (kLookupBits - static_cast<int>(buffered))) & kLookupMask];
    if (e.length == 0 || e.length > buffered) return false;
    buffered -= e.length;
    if (!emit(e.symbol)) return false;
  }
  return produced == expected;
}

// Whether the Huffman data of a PIZ chunk (a 20-byte head: smallest and
// largest symbol, table size, bit count, a spare word; the code lengths; the
// codes) decodes to `expected` symbols.
bool huffmanDataDecodes(const std::uint8_t* data, std::size_t size, std::uint64_t expected, HuffmanScratch& s) {
  if (size < 20) return false;
  const std::uint32_t first = littleEndian32(data);
  const std::uint32_t last = littleEndian32(data + 4);
  const std::uint32_t bitCount = littleEndian32(data + 12);
  if (first >= kHuffmanSymbols || last >= kHuffmanSymbols) return false;
  if (bitCount > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;
  std::size_t tableBytes = 0;
  if (!unpackCodeLengths(data + 20, size - 20, first, last, s.codes, tableBytes)) return false;
  const std::size_t codeBytes = size - 20 - tableBytes;
  if (bitCount > std::uint64_t{8} * codeBytes) return false;
  if (!buildLookup(s, first, last)) return false;
  return codesDecode(s, data + 20 + tableBytes, bitCount, last, expected);
}

// A PIZ chunk: smallest and largest byte of the value bitmap, the bitmap
// between them, the length of the Huffman data and that data; a chunk as long
// as its rows' bytes holds them as they are.
const char* pizChunkFault(const std::uint8_t* data, std::size_t size, std::size_t expectedBytes, HuffmanScratch& s) {
  if (size == expectedBytes) return nullptr;
  if (size < 4) return kPizFault;
  const std::uint32_t minNonZero = data[0] | (std::uint32_t{data[1]} << 8);
  const std::uint32_t maxNonZero = data[2] | (std::uint32_t{data[3]} << 8);
  if (maxNonZero >= 8192) return kPizFault;
  std::size_t at = 4;
  if (minNonZero <= maxNonZero) {
    const std::size_t bitmap = maxNonZero - minNonZero + 1;
    if (bitmap > size - at) return kPizFault;
    at += bitmap;
  }
  if (size - at < 4) return kPizFault;
  const auto length = static_cast<std::int32_t>(littleEndian32(data + at));
  at += 4;
  if (length < 0 || static_cast<std::size_t>(length) > size - at) return kPizFault;
  // TinyEXR counts a chunk's samples in an int.
  const std::uint64_t samples = expectedBytes / 2;
  if (samples > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return kPizFault;
  return huffmanDataDecodes(data + at, static_cast<std::size_t>(length), samples, s) ? nullptr : kHuffmanFault;
}

// A ZIP or ZIPS chunk: a zlib stream of exactly the rows' bytes, or the rows'
// bytes as they are. zlib's own text where it finds the stream damaged.
const char* zipChunkFault(const std::uint8_t* data, std::size_t size, std::size_t expectedBytes,
                          std::vector<std::uint8_t>& inflated) {
  if (size == expectedBytes) return nullptr;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return kZipMismatch;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  std::size_t produced = 0;
  int result = Z_OK;
  while (result == Z_OK && produced <= expectedBytes) {
    stream.next_out = inflated.data();
    stream.avail_out = static_cast<uInt>(inflated.size());
    result = inflate(&stream, Z_NO_FLUSH);
    produced += inflated.size() - stream.avail_out;
  }
  const char* message = result == Z_DATA_ERROR ? stream.msg : nullptr;
  inflateEnd(&stream);
  if (result == Z_STREAM_END && produced == expectedBytes) return nullptr;
  return message != nullptr ? message : kZipMismatch;
}

}  // namespace

std::optional<std::string> findExrChunkFault(const std::vector<std::uint8_t>& bytes, const ExrChunkLayout& layout,
                                             runtime::EvalContext* ctx) {
  // TinyEXR refuses an empty window and a side above 8 Mi pixels.
  constexpr std::int64_t kLargestSide = 1024 * 8192;
  const std::int64_t width = layout.width;
  const std::int64_t height = layout.height;
  if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide) return std::nullopt;
  std::int64_t linesPerChunk = 1;
  if (layout.compression == kZip) linesPerChunk = 16;
  if (layout.compression == kPiz) linesPerChunk = 32;
  const std::int64_t chunkTotal = (height + linesPerChunk - 1) / linesPerChunk;
  // TinyEXR sizes its offset table by the "chunkCount" attribute when there is
  // one (a count of 2^31 - 1 took 16 GiB) and puts an uncompressed chunk into
  // the row of its place in the table (past its planes when the count
  // exceeded the height).
  if (layout.chunkCount > 0 && layout.chunkCount != chunkTotal) return kWindowMismatch;

  // The offset table follows the header; where one of its entries is 0,
  // TinyEXR finds every chunk by walking them from the table's end.
  const std::size_t size = bytes.size();
  const std::size_t table = layout.tableOffset;
  const auto count = static_cast<std::size_t>(chunkTotal);
  if (size <= table || size - table <= 8 * count) return std::nullopt;  // TinyEXR: table cut short
  bool walk = false;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t offset = littleEndian64(bytes.data() + table + 8 * k);
    if (offset >= size) return std::nullopt;  // TinyEXR: offset past the end
    walk = walk || offset == 0;
  }
  // Uncompressed chunks go to the row of their place in the table, as the
  // table lists them by row.
  if (layout.compression == kNone && !walk) return std::nullopt;

  std::vector<Chunk> chunks(count);
  std::size_t next = table + 8 * count;
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t at = 0;
    if (walk) {
      // TinyEXR: no chunk there.
      if (next >= size || size - next <= 8 || littleEndian32(bytes.data() + next + 4) >= size) return std::nullopt;
      at = next;
      next += std::size_t{littleEndian32(bytes.data() + next + 4)} + 8;
    } else {
      at = static_cast<std::size_t>(littleEndian64(bytes.data() + table + 8 * k));
    }
    if (size - at < 8) return std::nullopt;
    const auto line = static_cast<std::int32_t>(littleEndian32(bytes.data() + at));
    const auto length = static_cast<std::int32_t>(littleEndian32(bytes.data() + at + 4));
    // What TinyEXR refuses a chunk for.
    if (length <= 0 || static_cast<std::size_t>(length) > size - at - 8 || line > (2 << 20) || line < -(2 << 20)) {
      return std::nullopt;
    }
    Chunk& c = chunks[k];
    c.at = at + 8;
    c.length = static_cast<std::size_t>(length);
    c.firstRow = std::int64_t{line} - layout.minY;
    c.endRow = std::min(std::int64_t{line} + linesPerChunk, std::int64_t{layout.maxY} + 1) - layout.minY;
    if (c.firstRow < 0 || c.endRow <= c.firstRow) return std::nullopt;
  }

  if (layout.compression == kNone) {
    // Found by walking, the chunks go to the rows of their places in the
    // file; only chunks in the order of their rows land where they belong
    // (a file stored bottom row first came out upside down).
    for (std::size_t k = 0; k < count; ++k) {
      if (chunks[k].firstRow != static_cast<std::int64_t>(k)) return kWindowMismatch;
    }
    return std::nullopt;
  }

  // A compressed chunk goes into the rows it names: one named twice or one
  // missing left rows of freshly allocated memory in the result.
  std::vector<bool> written(static_cast<std::size_t>(height));
  for (const Chunk& c : chunks) std::fill(written.begin() + c.firstRow, written.begin() + c.endRow, true);
  if (std::find(written.begin(), written.end(), false) != written.end()) return kWindowMismatch;

  // TinyEXR takes whatever its PIZ decoder's Huffman stage makes of damaged
  // codes (the whole chunk then has other pixels) and a zlib stream that ends
  // before its rows do (the rest left 0). RLE chunks it checks itself.
  if (layout.compression != kPiz && layout.compression != kZip && layout.compression != kZips) return std::nullopt;
  std::vector<const char*> faults(count, nullptr);
  const std::uint8_t* file = bytes.data();
  parallelRows(ctx, static_cast<int>(count), [&](int begin, int end) {
    std::optional<HuffmanScratch> huffman;
    std::vector<std::uint8_t> inflated;
    for (int k = begin; k < end; ++k) {
      const Chunk& c = chunks[static_cast<std::size_t>(k)];
      const std::size_t expected = static_cast<std::size_t>(c.endRow - c.firstRow) * static_cast<std::size_t>(width) *
                                   layout.bytesPerPixel;
      const char*& fault = faults[static_cast<std::size_t>(k)];
      if (layout.compression == kPiz) {
        if (!huffman) huffman.emplace();
        fault = pizChunkFault(file + c.at, c.length, expected, *huffman);
      } else {
        if (inflated.empty()) inflated.resize(std::size_t{1} << 16);
        fault = zipChunkFault(file + c.at, c.length, expected, inflated);
      }
    }
  });
  for (const char* fault : faults) {
    if (fault != nullptr) return std::string(fault);
  }
  return std::nullopt;
}

}  // namespace velto::nodes::detail

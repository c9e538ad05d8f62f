#include "nodes/io/decode_header_check.h"

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_order.h"
#include "core/input_file.h"
#include "nodes/io/packed_indices.h"

namespace velto::nodes::detail {
namespace {

// stb_image refuses a side longer than this before it allocates anything.
constexpr std::int64_t kStbMaxSide = std::int64_t{1} << 24;

// What the reads guarding stb_image say of a file it read past the end of.
constexpr const char* kReadPastEnd = "corrupt";

// The first bytes of a file, with zeros past its end: stb_image reads what
// lies past the end of a file as zeros, so a header cut short is taken as
// it takes it.
class FileHead {
 public:
  FileHead(core::InputFile& file, std::size_t n) : bytes_(n, 0) { file.readAt(0, bytes_.data(), n); }

  std::uint32_t at(std::size_t offset) const { return offset < bytes_.size() ? bytes_[offset] : 0; }
  std::uint32_t le16(std::size_t offset) const { return at(offset) | at(offset + 1) << 8; }
  std::uint32_t le32(std::size_t offset) const { return le16(offset) | le16(offset + 2) << 16; }
  std::uint32_t be16(std::size_t offset) const { return at(offset) << 8 | at(offset + 1); }
  bool startsWith(std::string_view text) const {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (at(i) != static_cast<unsigned char>(text[i])) return false;
    }
    return true;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A file's bytes one after another from `start` through a buffer; -1 past
// its end.
class ByteCursor {
 public:
  explicit ByteCursor(core::InputFile& file, std::uint64_t start = 0) : file_(file), start_(start) {}

  int next() {
    if (at_ == filled_) {
      start_ += filled_;
      filled_ = file_.readAt(start_, buffer_.data(), buffer_.size());
      at_ = 0;
      if (filled_ == 0) return -1;
    }
    return buffer_[at_++];
  }
  // Where the byte next() hands out next stands in the file.
  std::uint64_t consumed() const { return start_ + at_; }

 private:
  core::InputFile& file_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(std::size_t{1} << 16);
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
  std::uint64_t start_ = 0;
};

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Hands `rows` rows of `rowBytes` bytes, `stride` apart from `start`, to
// `take`, reading them a block of rows at a time (the padding after the last
// row need not be in the file). False when the file ends first.
template <class Take>
bool readRows(core::InputFile& file, std::uint64_t start, std::uint64_t stride, std::uint64_t rowBytes,
              std::uint64_t rows, Take&& take) {
  constexpr std::uint64_t kBlockBytes = std::uint64_t{1} << 20;
  const std::uint64_t rowsABlock = std::max<std::uint64_t>(1, kBlockBytes / stride);
  std::vector<std::uint8_t> block;
  for (std::uint64_t row = 0; row < rows;) {
    const std::uint64_t n = std::min(rowsABlock, rows - row);
    block.resize(static_cast<std::size_t>((n - 1) * stride + rowBytes));
    if (file.readAt(start + row * stride, block.data(), block.size()) != block.size()) return false;
    for (std::uint64_t k = 0; k < n; ++k) take(block.data() + k * stride);
    row += n;
  }
  return true;
}

// stb_image's check that a × b × c bytes fit an int, before it allocates them.
bool stbSizesFit(std::int64_t a, std::int64_t b, std::int64_t c) {
  constexpr std::int64_t kMax = std::numeric_limits<int>::max();
  if (a < 0 || b < 0 || c < 0) return false;
  if (b != 0 && a > kMax / b) return false;
  return c == 0 || a * b <= kMax / c;
}

StbPictureHeader shortOf(std::uint64_t needed, std::uint64_t fileSize, const char* reason) {
  StbPictureHeader header;
  if (needed > fileSize) header.shortfall = reason;
  return header;
}

// The masks stb_image gives uncompressed pixels: 5-5-5 bits of 16-bit ones
// (whose alpha mask stays as read), 8-8-8-8 of 32-bit ones, none of others.
void setStandardMasks(std::uint32_t bitsPerPixel, std::uint32_t (&masks)[4]) {
  if (bitsPerPixel == 16) {
    masks[0] = 31u << 10;
    masks[1] = 31u << 5;
    masks[2] = 31u;
  } else if (bitsPerPixel == 32) {
    masks[0] = 0xFFu << 16;
    masks[1] = 0xFFu << 8;
    masks[2] = 0xFFu;
    masks[3] = 0xFFu << 24;
  } else {
    std::fill(std::begin(masks), std::end(masks), 0u);
  }
}

// The rows of a palette BMP as stb_image reads them.
struct BmpIndexRows {
  std::uint64_t start = 0;
  std::uint64_t stride = 0;  // a row's bytes and its padding
  std::uint64_t rowBytes = 0;
  std::uint64_t rows = 0;
  std::uint64_t width = 0;
  int bits = 8;
};

// Whether the pixels of a palette BMP name an entry stb_image does not hold:
// it reads `entries` of them (a count that is 0 or less when the data's
// offset leaves no room for one, the file's own or, for a core header's
// three-byte entries, four short of them).
std::optional<StbPaletteFault> bmpPaletteFault(core::InputFile& file, std::uint32_t infoSize, std::int64_t offset,
                                               std::int64_t entries, const BmpIndexRows& layout) {
  if (layout.width == 0 || layout.rows == 0) return std::nullopt;
  // The entries the file holds between its header and its pixels.
  const std::int64_t held = infoSize == 12 ? std::max<std::int64_t>(0, offset - 26) / 3 : entries;
  const auto fault = [&](std::int64_t highest) {
    return highest < held ? StbPaletteFault::CorePaletteReadShort : StbPaletteFault::IndexBeyondPalette;
  };
  // stb_image reads no entry at all, and its pixels from elsewhere.
  if (entries <= 0) return fault(0);
  if (entries >= std::int64_t{1} << layout.bits) return std::nullopt;
  const PackedIndices indices(layout.bits);
  int highest = 0;
  const bool whole =
      readRows(file, layout.start, layout.stride, layout.rowBytes, layout.rows,
               [&](const std::uint8_t* row) { highest = std::max(highest, indices.highest(row, layout.width)); });
  if (!whole || highest < entries) return std::nullopt;
  return fault(highest);
}

// BMP, uncompressed and bit fields (stb_image refuses run-length BMP files
// before it allocates anything).
StbPictureHeader bmpHeader(core::InputFile& file, const FileHead& head, std::uint64_t fileSize) {
  const std::int64_t offset = static_cast<std::int32_t>(head.le32(10));
  const std::uint32_t infoSize = head.le32(14);
  if (offset < 0) return {};
  std::int64_t width = 0;
  std::int64_t signedHeight = 0;
  std::uint32_t planes = 0;
  std::uint32_t bitsPerPixel = 0;
  std::int32_t compression = 0;
  std::uint32_t masks[4] = {};  // red, green, blue, alpha
  std::int64_t headerEnd = 14 + infoSize;
  if (infoSize == 12) {
    width = head.le16(18);
    signedHeight = head.le16(20);
    planes = head.le16(22);
    bitsPerPixel = head.le16(24);
  } else {
    width = head.le32(18);
    signedHeight = static_cast<std::int32_t>(head.le32(22));
    planes = head.le16(26);
    bitsPerPixel = head.le16(28);
    compression = static_cast<std::int32_t>(head.le32(30));
  }
  if (planes != 1) return {};
  const bool wide = bitsPerPixel == 16 || bitsPerPixel == 32;
  const bool runLengthOrOther = compression == 1 || compression == 2 || compression >= 4;
  if (infoSize != 12 && (runLengthOrOther || (compression == 3 && !wide))) return {};
  if (infoSize == 40 || infoSize == 56) {
    if (wide && compression == 3) {
      // Read after the header, which a 56-byte one holds as well.
      for (std::size_t i = 0; i < 3; ++i) masks[i] = head.le32(static_cast<std::size_t>(headerEnd) + 4 * i);
      headerEnd += 12;
      if (masks[0] == masks[1] && masks[1] == masks[2]) return {};
    } else if (wide && compression != 0) {
      return {};
    } else if (wide) {
      setStandardMasks(bitsPerPixel, masks);
    }
  } else if (infoSize != 12) {
    for (std::size_t i = 0; i < 4; ++i) masks[i] = head.le32(54 + 4 * i);
    if (compression == 0) setStandardMasks(bitsPerPixel, masks);
  }

  const std::int64_t height = signedHeight < 0 ? -signedHeight : signedHeight;
  if (width > kStbMaxSide || height > kStbMaxSide) return {};  // refused before anything is allocated
  StbPictureHeader header;
  header.size = StbPictureHeader::Size{width, height};

  // The palette's entries, as stb_image counts them from the data's offset.
  std::int64_t paletteSize = 0;
  if (infoSize == 12) {
    if (bitsPerPixel < 24) paletteSize = (offset - 14 - 24) / 3;
  } else if (bitsPerPixel < 16) {
    paletteSize = (offset - 14 - infoSize) >> 2;
  }
  // Where stb_image stands after the header: past the end of the file its
  // reads give zeros without moving on, one byte past the end.
  const std::int64_t position = std::min<std::int64_t>(headerEnd, static_cast<std::int64_t>(fileSize) + 1);
  if (paletteSize == 0 && offset != position) return header;
  if (!stbSizesFit(4, width, height)) return header;

  std::uint64_t rowBytes = 0;
  std::uint64_t padBytes = 0;
  const auto w = static_cast<std::uint64_t>(width);
  if (bitsPerPixel < 16) {
    if (paletteSize == 0 || paletteSize > 256) return header;
    if (bitsPerPixel == 1) {
      rowBytes = std::max<std::uint64_t>(1, ceilDiv(w, 8));  // its first byte is read before the row's pixels
      padBytes = (4 - ceilDiv(w, 8) % 4) % 4;
    } else if (bitsPerPixel == 4 || bitsPerPixel == 8) {
      rowBytes = bitsPerPixel == 4 ? ceilDiv(w, 2) : w;
      padBytes = (4 - rowBytes % 4) % 4;
    } else {
      return header;
    }
  } else {
    const bool plain = bitsPerPixel == 24 || (bitsPerPixel == 32 && masks[2] == 0xFFu && masks[1] == 0xFF00u &&
                                              masks[0] == 0xFF0000u && masks[3] == 0xFF000000u);
    if (!plain) {
      if (masks[0] == 0 || masks[1] == 0 || masks[2] == 0) return header;
      for (const std::uint32_t mask : masks) {
        if (std::popcount(mask) > 8) return header;
      }
    }
    rowBytes = w * (bitsPerPixel == 24 ? 3 : bitsPerPixel == 16 ? 2 : 4);
    padBytes = bitsPerPixel == 32 ? 0 : (4 - rowBytes % 4) % 4;
  }
  // The padding after the last row is skipped, never read.
  const auto rows = static_cast<std::uint64_t>(height);
  const std::uint64_t start = static_cast<std::uint64_t>(std::max(offset, headerEnd));
  const std::uint64_t needed = rows == 0 ? start : start + (rows - 1) * (rowBytes + padBytes) + rowBytes;
  header.shortfall = shortOf(needed, fileSize, kReadPastEnd).shortfall;
  if (!header.shortfall && bitsPerPixel < 16) {
    header.paletteFault =
        bmpPaletteFault(file, infoSize, offset, paletteSize,
                        {start, rowBytes + padBytes, rowBytes, rows, w, static_cast<int>(bitsPerPixel)});
  }
  return header;
}

// stb_image's own test of a TGA file, the last it tries.
bool isStbTga(const FileHead& head) {
  const std::uint32_t colourMap = head.at(1);
  const std::uint32_t type = head.at(2);
  if (colourMap > 1) return false;
  if (colourMap == 1) {
    if (type != 1 && type != 9) return false;
    const std::uint32_t entryBits = head.at(7);
    if (entryBits != 8 && entryBits != 15 && entryBits != 16 && entryBits != 24 && entryBits != 32) return false;
  } else if (type != 2 && type != 3 && type != 10 && type != 11) {
    return false;
  }
  if (head.le16(12) < 1 || head.le16(14) < 1) return false;
  const std::uint32_t bits = head.at(16);
  if (colourMap == 1 && bits != 8 && bits != 16) return false;
  return bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
}

// A TGA pixel's channels as stb_image takes them; 15- and 16-bit colour
// (stored in two bytes) marks `packed`. 0 for depths it does not read.
int tgaChannels(std::uint32_t bits, bool grey, bool& packed) {
  packed = false;
  switch (bits) {
    case 8: return 1;
    case 16:
      if (grey) return 2;
      packed = true;
      return 3;
    case 15: packed = true; return 3;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
  }
}

// Whether the indices of a palette TGA (width × height of them from `start`,
// `indexBytes` each, in run-length packets or not) reach past its `entries`:
// stb_image takes entry 0 for such an index.
std::optional<StbPaletteFault> tgaPaletteFault(core::InputFile& file, std::uint64_t start, std::uint64_t width,
                                               std::uint64_t height, std::uint64_t indexBytes, bool runLength,
                                               std::uint32_t entries) {
  if (entries >= std::uint64_t{1} << (8 * indexBytes)) return std::nullopt;
  if (!runLength) {
    const PackedIndices bytes(8);
    std::uint32_t highest = 0;
    const bool whole =
        readRows(file, start, width * indexBytes, width * indexBytes, height, [&](const std::uint8_t* row) {
          if (indexBytes == 1) {
            highest = std::max<std::uint32_t>(highest, bytes.highest(row, width));
            return;
          }
          for (std::uint64_t i = 0; i < width; ++i) {
            highest = std::max<std::uint32_t>(highest, row[2 * i] | row[2 * i + 1] << 8);
          }
        });
    if (!whole || highest < entries) return std::nullopt;
    return StbPaletteFault::IndexBeyondPalette;
  }
  ByteCursor bytes(file, start);
  const auto index = [&]() -> std::int64_t {
    const int low = bytes.next();
    if (indexBytes == 1 || low < 0) return low;
    const int high = bytes.next();
    return high < 0 ? -1 : low | high << 8;
  };
  for (std::uint64_t left = width * height; left > 0;) {
    const int packet = bytes.next();
    if (packet < 0) return std::nullopt;
    // A run's one index stands for all its pixels; a packet past the last pixel is cut there.
    const std::uint64_t count = std::min<std::uint64_t>(left, 1 + (packet & 0x7F));
    for (std::uint64_t i = 0; i < ((packet & 0x80) != 0 ? 1 : count); ++i) {
      const std::int64_t read = index();
      if (read < 0) return std::nullopt;
      if (read >= entries) return StbPaletteFault::IndexBeyondPalette;
    }
    left -= count;
  }
  return std::nullopt;
}

StbPictureHeader tgaHeader(core::InputFile& file, const FileHead& head, std::uint64_t fileSize) {
  const std::uint32_t idLength = head.at(0);
  const bool indexed = head.at(1) != 0;
  const std::uint32_t type = head.at(2);
  const bool runLength = type >= 8;
  const std::uint32_t paletteStart = head.le16(3);
  const std::uint32_t paletteLength = head.le16(5);
  const std::uint32_t paletteBits = head.at(7);
  const std::uint64_t width = head.le16(12);
  const std::uint64_t height = head.le16(14);
  const std::uint32_t bits = head.at(16);
  bool packed = false;
  const int channels =
      indexed ? tgaChannels(paletteBits, false, packed) : tgaChannels(bits, (runLength ? type - 8 : type) == 3, packed);
  if (channels == 0 || !stbSizesFit(static_cast<std::int64_t>(width), static_cast<std::int64_t>(height), channels)) {
    return {};
  }
  std::uint64_t start = 18 + idLength;
  const std::uint64_t pixels = width * height;
  if (!indexed && !runLength && !packed) return shortOf(start + pixels * channels, fileSize, kReadPastEnd);
  std::uint64_t pixelBytes = packed ? 2 : static_cast<std::uint64_t>(channels);
  if (indexed) {
    if (paletteLength == 0) return {};
    start += paletteStart;
    const std::uint64_t paletteBytes = std::uint64_t{paletteLength} * pixelBytes;
    // stb_image reads a palette of whole bytes in one read, which it checks.
    if (!packed && start + paletteBytes > fileSize) return shortOf(start + paletteBytes, fileSize, "bad palette");
    start += paletteBytes;
    pixelBytes = bits == 8 ? 1 : 2;
  }
  // A packet of a run repeats one pixel up to 128 times.
  const std::uint64_t data = runLength ? ceilDiv(pixels, 128) * (1 + pixelBytes) : pixels * pixelBytes;
  StbPictureHeader header = shortOf(start + data, fileSize, kReadPastEnd);
  if (indexed && !header.shortfall && pixels > 0) {
    header.paletteFault = tgaPaletteFault(file, start, width, height, pixelBytes, runLength, paletteLength);
  }
  return header;
}

// GIF: the first image, the one stb_image decodes, its blocks and LZW codes
// walked as stb_image walks them. stb_image holds every colour table at 256
// entries, those past the file's zero and so transparent: a pixel naming
// one was left out of the picture. The index a graphic control extension
// makes transparent needs no entry, and codes past the image's last pixel
// are no pixels. Nothing is set where stb_image refuses the codes before
// such a pixel or reads past the file's end there.
StbPictureHeader gifHeader(core::InputFile& file) {
  ByteCursor bytes(file, 6);
  bool pastEnd = false;
  const auto next = [&] {
    const int c = bytes.next();
    pastEnd = pastEnd || c < 0;
    return c < 0 ? 0 : c;
  };
  const auto le16 = [&] {
    const int low = next();
    return low | next() << 8;
  };
  const auto skip = [&](int n) {
    for (int i = 0; i < n && !pastEnd; ++i) next();
  };
  const int canvasWidth = le16();
  const int canvasHeight = le16();
  const int flags = next();
  skip(2);  // background and aspect ratio
  const int globalEntries = (flags & 0x80) != 0 ? 2 << (flags & 7) : 0;
  skip(3 * globalEntries);
  int transparent = -1;
  for (;;) {
    const int tag = next();
    if (pastEnd) return {};
    if (tag == 0x2C) break;
    if (tag != 0x21) return {};  // the trailer before any image, or a block stb_image refuses
    if (next() == 0xF9) {
      const int length = next();
      if (length != 4) {
        skip(length);  // and on to the next block, as stb_image goes on
        continue;
      }
      const int controlFlags = next();
      skip(2);  // delay
      transparent = (controlFlags & 1) != 0 ? next() : (skip(1), -1);
    }
    for (int length = next(); length != 0 && !pastEnd; length = next()) skip(length);
  }
  const int x = le16();
  const int y = le16();
  const int width = le16();
  const int height = le16();
  const int imageFlags = next();
  if (x + width > canvasWidth || y + height > canvasHeight) return {};
  int entries = globalEntries;
  if ((imageFlags & 0x80) != 0) {
    entries = 2 << (imageFlags & 7);
    skip(3 * entries);
  } else if (globalEntries == 0) {
    return {};  // no colour table
  }
  const int codeSize = next();
  if (pastEnd || codeSize > 12) return {};
  const int clear = 1 << codeSize;
  // Every index its codes can name is in the table.
  if (std::min(clear, 256) <= entries) return {};

  struct Code {
    std::int16_t prefix = -1;
    std::uint8_t first = 0;
    std::uint8_t suffix = 0;
    std::int32_t length = 1;  // of its string of indices
    bool past = false;        // whether the string names an entry past the table
  };
  const auto pastTable = [&](int index) { return index >= entries && index != transparent; };
  std::vector<Code> codes(8192);
  for (int c = 0; c < clear; ++c) {
    const auto index = static_cast<std::uint8_t>(c);
    codes[static_cast<std::size_t>(c)] = {-1, index, index, 1, pastTable(index)};
  }
  StbPictureHeader beyond;
  beyond.paletteFault = StbPaletteFault::IndexBeyondPalette;
  int codeBits = codeSize + 1;
  int avail = clear + 2;
  int oldCode = -1;
  bool cleared = false;  // stb_image refuses codes before the first clear code
  std::uint32_t bits = 0;
  int validBits = 0;
  int blockLeft = 0;
  for (auto left = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height); left > 0;) {
    if (validBits < codeBits) {
      if (blockLeft == 0) {
        blockLeft = next();
        if (blockLeft == 0) break;  // the image data's end
      }
      --blockLeft;
      bits |= static_cast<std::uint32_t>(next()) << validBits;
      validBits += 8;
      if (pastEnd) return {};
      continue;
    }
    const auto code = static_cast<int>(bits & ((1u << codeBits) - 1));
    bits >>= codeBits;
    validBits -= codeBits;
    if (code == clear) {
      codeBits = codeSize + 1;
      avail = clear + 2;
      oldCode = -1;
      cleared = true;
      continue;
    }
    if (code == clear + 1) break;
    if (code > avail || !cleared || (oldCode < 0 && code == avail)) return {};
    if (oldCode >= 0) {
      if (avail == 8192) return {};  // too many codes
      Code& added = codes[static_cast<std::size_t>(avail++)];
      const Code& before = codes[static_cast<std::size_t>(oldCode)];
      added.prefix = static_cast<std::int16_t>(oldCode);
      added.first = before.first;
      added.suffix = codes[static_cast<std::size_t>(code)].first;
      added.length = before.length + 1;
      added.past = before.past || pastTable(added.suffix);
    }
    // The pixels of the code's string, its first `drawn` indices.
    const Code& string = codes[static_cast<std::size_t>(code)];
    const auto drawn = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(string.length));
    if (drawn == static_cast<std::uint64_t>(string.length)) {
      if (string.past) return beyond;
    } else {
      std::uint64_t after = static_cast<std::uint64_t>(string.length) - drawn;
      for (int c = code; c >= 0; c = codes[static_cast<std::size_t>(c)].prefix) {
        if (after > 0) {
          --after;
        } else if (pastTable(codes[static_cast<std::size_t>(c)].suffix)) {
          return beyond;
        }
      }
    }
    left -= drawn;
    if ((avail & ((1 << codeBits) - 1)) == 0 && avail <= 0x0FFF) ++codeBits;
    oldCode = code;
  }
  return {};
}

// Softimage PIC. stb_image fills the whole picture before it reads a byte of
// its pixels, and checks every read of them itself ("bad file").
StbPictureHeader picHeader(const FileHead& head, std::uint64_t fileSize) {
  if (fileSize <= 96) return {};  // refused before the picture is allocated
  // stb_image's test for the end of the file sees it only once a refill of
  // its 128-byte buffer has come up short: after a file of whole buffers it
  // reads one byte (a zero) past the end before it sees it.
  const std::uint64_t readable = fileSize % 128 == 0 ? fileSize + 1 : fileSize;
  const std::int64_t width = head.be16(92);
  const std::int64_t height = head.be16(94);
  if (!stbSizesFit(width, height, 4)) return {};
  StbPictureHeader header;
  header.size = StbPictureHeader::Size{width, height};
  std::uint64_t at = 104;
  std::uint64_t rowBytes = 0;
  const auto w = static_cast<std::uint64_t>(width);
  // The first row's bytes before the first packet of a kind stb_image does
  // not know, which it refuses there, and whether they are exact.
  std::optional<std::uint64_t> beforeUnknown;
  bool exactBeforeUnknown = true;
  for (int packets = 0;; ++packets) {
    if (packets == 10) {
      header.shortfall = "bad format";  // too many packets
      return header;
    }
    const std::uint32_t chained = head.at(at);
    const std::uint32_t sampleBits = head.at(at + 1);
    const std::uint32_t kind = head.at(at + 2);
    const auto channels = static_cast<std::uint64_t>(std::popcount(head.at(at + 3) & 0xF0u));
    at += 4;
    if (at >= readable) {
      header.shortfall = "bad file";
      return header;
    }
    if (sampleBits != 8) {
      header.shortfall = "bad format";
      return header;
    }
    if (kind > 2) {
      if (!beforeUnknown) beforeUnknown = rowBytes;
    } else if (w > 0) {
      if (!beforeUnknown) exactBeforeUnknown = exactBeforeUnknown && kind == 0;
      switch (kind) {
        case 0: rowBytes += w * channels; break;
        case 1: rowBytes += ceilDiv(w, 255) * (1 + channels); break;  // a count of at most 255, then a value
        default:
          // Runs of at most 128 pixels, or one run of up to 65535 whose count takes two bytes more.
          rowBytes += std::min(ceilDiv(w, 128) * (1 + channels), w <= 128 ? 1 + channels : 3 + channels);
          break;
      }
    }
    if (chained == 0) break;
  }
  if (beforeUnknown && height > 0) {
    if (at + *beforeUnknown > readable) {
      header.shortfall = "bad file";
    } else if (exactBeforeUnknown) {
      header.shortfall = "bad format";
    }
    return header;
  }
  header.shortfall = shortOf(at + static_cast<std::uint64_t>(height) * rowBytes, readable, "bad file").shortfall;
  return header;
}

// The fields of a binary PNM header as stb_image reads them: white space and
// "#" comments before each of width, height and maximum value, the samples
// right after the character that ends the maximum value.
struct PnmFields {
  bool numbersFit = true;
  std::int64_t values[3] = {};  // width, height, maximum value
  std::uint64_t samplesStart = 0;
};

std::optional<PnmFields> readPnmFields(core::InputFile& file) {
  ByteCursor bytes(file);
  const int p = bytes.next();
  const int t = bytes.next();
  if (p != 'P' || (t != '5' && t != '6')) return std::nullopt;
  const auto space = [](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  PnmFields fields;
  int c = bytes.next();
  for (std::int64_t& value : fields.values) {
    for (;;) {
      while (space(c)) c = bytes.next();
      if (c != '#') break;
      while (c != -1 && c != '\n' && c != '\r') c = bytes.next();
    }
    for (; c >= '0' && c <= '9'; c = bytes.next()) {
      value = value * 10 + (c - '0');
      if (value > std::numeric_limits<int>::max()) {
        fields.numbersFit = false;
        return fields;
      }
    }
  }
  fields.samplesStart = bytes.consumed();
  return fields;
}

StbPictureHeader pnmHeader(core::InputFile& file, bool colour) {
  const std::optional<PnmFields> fields = readPnmFields(file);
  if (!fields || !fields->numbersFit || fields->values[2] > 65535) return {};
  const std::int64_t width = fields->values[0];
  const std::int64_t height = fields->values[1];
  const std::int64_t pixelBytes = (colour ? 3 : 1) * (fields->values[2] > 255 ? 2 : 1);
  if (width > kStbMaxSide || height > kStbMaxSide || !stbSizesFit(width, height, pixelBytes)) return {};
  const std::uint64_t needed =
      fields->samplesStart + static_cast<std::uint64_t>(width * height * pixelBytes);
  return shortOf(needed, file.size(), kReadPastEnd);
}

// Radiance RGBE: flat pixels of four bytes for widths below 8 or from 32768
// on, run-length scanlines for the others, walked here as stb_image reads
// them: what a scanline needs shows only in its counts. stb_image takes a
// literal count of 0, and reads past the end of the file as zeros without
// moving on, so a cut file or such a count sent it round the same byte for
// ever; both are refused, as stb_image refuses a count past the scanline's
// end ("corrupt"). A scanline that does not start as a run-length one makes
// stb_image read every pixel flat from there; one of another length it
// refuses itself.
StbPictureHeader radianceHeader(core::InputFile& file, const std::string& path) {
  int width = 0;
  int height = 0;
  int channels = 0;
  // stb_image's own reading of the size line.
  if (stbi_info(path.c_str(), &width, &height, &channels) == 0) return {};
  if (width > kStbMaxSide || height > kStbMaxSide || !stbSizesFit(width, height, 4 * sizeof(float))) return {};
  ByteCursor bytes(file);
  const auto skipLine = [&bytes](int c) {
    while (c != -1 && c != '\n') c = bytes.next();
  };
  skipLine(bytes.next());  // "#?RADIANCE" or "#?RGBE"
  // The header's lines end with one that is empty, or that starts with a
  // zero byte, which stb_image's reading of it takes for an empty one.
  for (;;) {
    const int c = bytes.next();
    if (c == -1 || c == '\n') break;
    skipLine(c);
    if (c == 0) break;
  }
  skipLine(bytes.next());  // the size line
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (width < 8 || width >= 32768) return shortOf(bytes.consumed() + 4 * pixels, file.size(), kReadPastEnd);

  bool pastEnd = false;
  const auto next = [&] {
    const int c = bytes.next();
    pastEnd = pastEnd || c < 0;
    return c < 0 ? 0 : c;
  };
  StbPictureHeader refused;
  refused.shortfall = kReadPastEnd;
  for (int y = 0; y < height; ++y) {
    const std::uint64_t rowStart = bytes.consumed();
    const int c1 = next();
    const int c2 = next();
    const int high = next();
    if (c1 != 2 || c2 != 2 || (high & 0x80) != 0) {
      // Flat from here on: this scanline's head is its first pixel.
      return pastEnd ? refused : shortOf(rowStart + 4 * pixels, file.size(), kReadPastEnd);
    }
    if ((high << 8 | next()) != width) return {};
    for (int k = 0; k < 4; ++k) {
      for (int x = 0; x < width;) {
        int count = next();
        if (count > 128) {
          count -= 128;
          next();
        } else {
          if (count == 0) return refused;
          for (int i = 0; i < count; ++i) next();
        }
        if (count > width - x) return refused;
        x += count;
      }
    }
  }
  return pastEnd ? refused : StbPictureHeader{};
}

// The zlib stream of a PNG's image data inflates to at most 1032 bytes a
// byte (deflate's longest match, 258 bytes, takes at least two bits); a file
// whose image data is too short for the rows its header gives is refused as
// stb_image refuses it once it has inflated them. Only a file whose chunks
// stb_image reads to IEND without a fault of another kind is judged.
StbPictureHeader pngHeader(core::InputFile& file) {
  constexpr std::uint64_t kMostInflation = 1032;
  const std::uint64_t fileSize = file.size();
  std::uint64_t at = 8;
  bool sawHeader = false;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t depth = 0;
  std::uint64_t channels = 0;
  bool indexed = false;
  bool interlaced = false;
  std::uint64_t paletteEntries = 0;
  std::uint64_t imageData = 0;
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    if (at + 8 > fileSize || file.readAt(at, chunk.data(), chunk.size()) != chunk.size()) return {};
    const std::uint32_t length = core::readBigEndianU32(chunk.data());
    const std::string type(chunk.begin() + 4, chunk.end());
    // stb_image reads no data of IEND, whatever length its chunk claims.
    if (sawHeader && type == "IEND") break;
    if (length > 0x7FFFFFFFu || at + 12 + length > fileSize) return {};
    if (!sawHeader && type != "IHDR" && type != "CgBI") return {};
    if (type == "IHDR") {
      std::array<std::uint8_t, 13> h{};
      if (sawHeader || length != 13 || file.readAt(at + 8, h.data(), h.size()) != h.size()) return {};
      sawHeader = true;
      width = core::readBigEndianU32(h.data());
      height = core::readBigEndianU32(h.data() + 4);
      depth = h[8];
      const std::uint32_t colour = h[9];
      if (width == 0 || height == 0 || width > kStbMaxSide || height > kStbMaxSide) return {};
      if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return {};
      if (colour > 6 || (colour == 3 && depth == 16) || (colour != 3 && (colour & 1) != 0)) return {};
      if (h[10] != 0 || h[11] != 0 || h[12] > 1) return {};
      indexed = colour == 3;
      interlaced = h[12] == 1;
      channels = indexed ? 1 : ((colour & 2) != 0 ? 3 : 1) + ((colour & 4) != 0 ? 1 : 0);
      if ((std::uint64_t{1} << 30) / width / (indexed ? 4 : channels) < height) return {};
    } else if (type == "PLTE") {
      if (length > 768 || length % 3 != 0) return {};
      paletteEntries = length / 3;
    } else if (type == "tRNS") {
      if (imageData > 0) return {};
      if (indexed ? paletteEntries == 0 || length > paletteEntries : channels % 2 == 0 || length != channels * 2) {
        return {};
      }
    } else if (type == "IDAT") {
      if (indexed && paletteEntries == 0) return {};
      imageData += length;
      if (imageData > 0x7FFFFFFFu) return {};  // more than stb_image's int holds: it gives up
    } else if (type != "CgBI" && (chunk[4] & 0x20) == 0) {
      return {};  // a critical chunk stb_image does not know
    }
    at += 12 + length;
  }
  if (imageData == 0) return {};
  // The filtered rows, a filter byte before each, pass by pass when interlaced.
  const auto rowsBytes = [&](std::uint64_t w, std::uint64_t h) {
    return w == 0 || h == 0 ? 0 : ((channels * w * depth + 7) / 8 + 1) * h;
  };
  std::uint64_t rows = 0;
  if (!interlaced) {
    rows = rowsBytes(width, height);
  } else {
    constexpr std::array<std::uint64_t, 7> kX0 = {0, 4, 0, 2, 0, 1, 0};
    constexpr std::array<std::uint64_t, 7> kY0 = {0, 0, 4, 0, 2, 0, 1};
    constexpr std::array<std::uint64_t, 7> kDx = {8, 8, 4, 4, 2, 2, 1};
    constexpr std::array<std::uint64_t, 7> kDy = {8, 8, 8, 4, 4, 2, 2};
    for (std::size_t p = 0; p < 7; ++p) {
      rows += rowsBytes((width - kX0[p] + kDx[p] - 1) / kDx[p], (height - kY0[p] + kDy[p] - 1) / kDy[p]);
    }
  }
  StbPictureHeader header = shortOf(rows, imageData * kMostInflation, "not enough pixels");
  if (indexed && paletteEntries < (std::uint64_t{1} << depth)) {
    header.pngIndexedRows = PngIndexedRows{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                           static_cast<int>(depth), interlaced, static_cast<int>(paletteEntries)};
  }
  return header;
}

}  // namespace

StbPictureHeader readStbPictureHeader(const std::string& path) {
  core::InputFile file(path);
  if (!file.isOpen()) return {};
  const FileHead head(file, 256);
  const std::uint64_t size = file.size();
  // In the order stb_image tries them (JPEG files never reach it).
  if (head.startsWith("\x89PNG\r\n\x1A\n")) return pngHeader(file);
  if (head.startsWith("BM")) {
    const std::uint32_t infoSize = head.le32(14);
    if (infoSize == 12 || infoSize == 40 || infoSize == 56 || infoSize == 108 || infoSize == 124) {
      return bmpHeader(file, head, size);
    }
  }
  if (head.startsWith("GIF87a") || head.startsWith("GIF89a")) return gifHeader(file);
  if (head.startsWith("8BPS")) return {};
  const bool pic = head.startsWith("\x53\x80\xF6\x34") && head.at(88) == 'P' && head.at(89) == 'I' &&
                   head.at(90) == 'C' && head.at(91) == 'T';
  if (pic) return picHeader(head, size);
  if (head.startsWith("P5") || head.startsWith("P6")) return pnmHeader(file, head.at(1) == '6');
  if (head.startsWith("#?RADIANCE\n") || head.startsWith("#?RGBE\n")) return radianceHeader(file, path);
  if (isStbTga(head)) return tgaHeader(file, head, size);
  return {};
}

bool pnmHeaderNumbersFit(const std::string& path) {
  core::InputFile file(path);
  if (!file.isOpen()) return true;
  const std::optional<PnmFields> fields = readPnmFields(file);
  return !fields || fields->numbersFit;
}

}  // namespace velto::nodes::detail

#include "nodes/io/png_checksums.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/byte_order.h"
#include "core/input_file.h"
#include "nodes/io/packed_indices.h"

namespace velto::nodes::detail {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A chunk's type as its name, when it is four ASCII letters.
std::string chunkName(const std::uint8_t* type) {
  for (int i = 0; i < 4; ++i) {
    const bool letter = (type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z');
    if (!letter) return "PNG chunk";
  }
  return std::string(reinterpret_cast<const char*>(type), 4);
}

// The filtered rows of an indexed image, pass by pass, taken as they inflate:
// each row unfiltered against the row before it in its pass (filters step
// one byte for every depth of indices) and its indices compared with the
// palette's entries. Data past the last row is left over, as the decoder
// leaves it; a filter type it does not know ends the look, the decoder
// refuses that row itself.
class IndexRows {
 public:
  explicit IndexRows(const PngIndexedRows& layout) : layout_(layout), indices_(layout.depth) { startPass(0); }

  bool beyond() const { return beyond_; }

  void take(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && !done_) {
      const std::size_t n = std::min(size, row_.size() - filled_);
      std::memcpy(row_.data() + filled_, data, n);
      filled_ += n;
      data += n;
      size -= n;
      if (filled_ == row_.size()) finishRow();
    }
  }

 private:
  struct Pass {
    std::uint32_t x, y, dx, dy;
  };
  static constexpr std::array<Pass, 7> kAdam7 = {
      {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};

  // The first pass from `pass` on that holds pixels; done after the last.
  void startPass(std::size_t pass) {
    const std::size_t passes = layout_.interlaced ? kAdam7.size() : 1;
    for (; pass < passes; ++pass) {
      const Pass p = layout_.interlaced ? kAdam7[pass] : Pass{0, 0, 1, 1};
      if (layout_.width <= p.x || layout_.height <= p.y) continue;
      pass_ = pass;
      pixels_ = (layout_.width - p.x + p.dx - 1) / p.dx;
      rowsLeft_ = (layout_.height - p.y + p.dy - 1) / p.dy;
      // A filter byte before each row's bytes, in the buffers as in the data.
      row_.assign(1 + (pixels_ * static_cast<std::uint64_t>(layout_.depth) + 7) / 8, 0);
      prior_.assign(row_.size(), 0);
      filled_ = 0;
      return;
    }
    done_ = true;
  }

  void finishRow() {
    std::uint8_t* cur = row_.data() + 1;
    const std::uint8_t* up = prior_.data() + 1;
    const std::size_t n = row_.size() - 1;
    switch (row_[0]) {
      case 0: break;
      case 1:
        for (std::size_t i = 1; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - 1]);
        break;
      case 2:
        for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + up[i]);
        break;
      case 3:
        cur[0] = static_cast<std::uint8_t>(cur[0] + (up[0] >> 1));
        for (std::size_t i = 1; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + ((up[i] + cur[i - 1]) >> 1));
        break;
      case 4:
        cur[0] = static_cast<std::uint8_t>(cur[0] + up[0]);
        for (std::size_t i = 1; i < n; ++i) {
          cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(cur[i - 1], up[i], up[i - 1]));
        }
        break;
      default: done_ = true; return;
    }
    if (indices_.highest(cur, pixels_) >= layout_.paletteEntries) {
      beyond_ = true;
      done_ = true;
      return;
    }
    std::swap(row_, prior_);
    filled_ = 0;
    if (--rowsLeft_ == 0) startPass(pass_ + 1);
  }

  // The one of the three nearest left + up - upLeft (ties to left, then up),
  // in a form without branches that gives the same for every three bytes.
  static int paeth(int left, int up, int upLeft) {
    const int threshold = 3 * upLeft - (left + up);
    const int low = std::min(left, up);
    const int high = std::max(left, up);
    const int nearer = high <= threshold ? low : upLeft;
    return threshold <= low ? high : nearer;
  }

  PngIndexedRows layout_;
  PackedIndices indices_;
  std::size_t pass_ = 0;
  std::uint64_t pixels_ = 0;  // a row's in the pass
  std::uint64_t rowsLeft_ = 0;
  std::vector<std::uint8_t> row_;
  std::vector<std::uint8_t> prior_;
  std::size_t filled_ = 0;
  bool beyond_ = false;
  bool done_ = false;
};

// The zlib stream that all IDAT chunks together hold, inflated as it comes
// to reach its end (and zlib's check of the Adler-32 there), and handed to
// the rows' check when there is one.
class ImageDataStream {
 public:
  ImageDataStream() = default;
  ~ImageDataStream() {
    if (started_) inflateEnd(&stream_);
  }
  ImageDataStream(const ImageDataStream&) = delete;
  ImageDataStream& operator=(const ImageDataStream&) = delete;

  // Apple's CgBI files hold raw deflate data without zlib's header and check.
  void setRaw() { raw_ = true; }
  void setRows(IndexRows* rows) { rows_ = rows; }
  bool ended() const { return ended_; }

  // Feeds `size` more bytes; zlib's text for damaged data, else null.
  const char* feed(const std::uint8_t* data, std::size_t size) {
    if (ended_ || size == 0) return nullptr;
    if (!started_) {
      if (inflateInit2(&stream_, raw_ ? -MAX_WBITS : MAX_WBITS) != Z_OK) return "out of memory";
      started_ = true;
    }
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    while (stream_.avail_in > 0) {
      stream_.next_out = scratch_.data();
      stream_.avail_out = static_cast<uInt>(scratch_.size());
      const int result = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t inflated = scratch_.size() - stream_.avail_out;
      if (rows_ != nullptr && (result == Z_OK || result == Z_STREAM_END)) rows_->take(scratch_.data(), inflated);
      if (result == Z_STREAM_END) {
        ended_ = true;  // bytes after the stream's end are left over, as libpng leaves them
        return nullptr;
      }
      if (result != Z_OK) return stream_.msg != nullptr ? stream_.msg : "invalid compressed data";
    }
    return nullptr;
  }

 private:
  z_stream stream_{};
  bool started_ = false;
  bool raw_ = false;
  bool ended_ = false;
  IndexRows* rows_ = nullptr;
  std::vector<Bytef> scratch_ = std::vector<Bytef>(std::size_t{1} << 16);
};

// Why the file's checksums fail, its image data inflated into `rows` when
// given.
std::optional<std::string> checksumFault(const std::string& path, IndexRows* rows) {
  core::InputFile file(path);
  std::array<std::uint8_t, 8> head{};
  if (file.read(head.data(), head.size()) != head.size() || head != kSignature) return std::nullopt;
  ImageDataStream imageData;
  imageData.setRows(rows);
  bool sawImageData = false;
  std::vector<std::uint8_t> piece(std::size_t{1} << 16);
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    if (file.read(chunk.data(), chunk.size()) != chunk.size()) return std::nullopt;
    const std::uint32_t length = core::readBigEndianU32(chunk.data());
    const std::uint8_t* type = chunk.data() + 4;
    if (length > 0x7FFFFFFFu) return std::nullopt;  // no PNG holds such a chunk: the decoder refuses it
    const bool isImageData = std::memcmp(type, "IDAT", 4) == 0;
    if (std::memcmp(type, "CgBI", 4) == 0 && !sawImageData) imageData.setRaw();
    sawImageData = sawImageData || isImageData;
    uLong crc = crc32(0, type, 4);
    for (std::uint32_t left = length; left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, piece.size());
      if (file.read(piece.data(), n) != n) return std::nullopt;
      crc = crc32(crc, piece.data(), static_cast<uInt>(n));
      if (isImageData) {
        if (const char* fault = imageData.feed(piece.data(), n)) return "IDAT: " + std::string(fault);
      }
      left -= static_cast<std::uint32_t>(n);
    }
    std::array<std::uint8_t, 4> stored{};
    if (file.read(stored.data(), stored.size()) != stored.size()) return std::nullopt;
    if (core::readBigEndianU32(stored.data()) != static_cast<std::uint32_t>(crc)) return chunkName(type) + ": CRC error";
    if (std::memcmp(type, "IEND", 4) == 0) break;
  }
  if (sawImageData && !imageData.ended()) return std::string("IDAT: compressed data ends early");
  return std::nullopt;
}

}  // namespace

bool isPngFile(const std::string& path) {
  const std::vector<std::uint8_t> head = core::readInputFileHead(path, kSignature.size());
  return head.size() == kSignature.size() && std::equal(head.begin(), head.end(), kSignature.begin());
}

std::optional<std::string> findPngChecksumFault(const std::string& path) { return checksumFault(path, nullptr); }

PngImageDataCheck checkPngImageData(const std::string& path, const std::optional<PngIndexedRows>& indexed) {
  PngImageDataCheck check;
  std::optional<IndexRows> rows;
  if (indexed) rows.emplace(*indexed);
  check.checksumFault = checksumFault(path, rows ? &*rows : nullptr);
  check.indexBeyondPalette = rows && rows->beyond();
  return check;
}

}  // namespace velto::nodes::detail

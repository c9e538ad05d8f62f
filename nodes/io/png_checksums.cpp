#include "nodes/io/png_checksums.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/input_file.h"

namespace velto::nodes::detail {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A chunk's type as its name, when it is four ASCII letters.
std::string chunkName(const std::uint8_t* type) {
  for (int i = 0; i < 4; ++i) {
    const bool letter = (type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z');
    if (!letter) return "PNG chunk";
  }
  return std::string(reinterpret_cast<const char*>(type), 4);
}

// The zlib stream that all IDAT chunks together hold, inflated as it comes
// only to reach its end (and zlib's check of the Adler-32 there).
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
  std::vector<Bytef> scratch_ = std::vector<Bytef>(std::size_t{1} << 16);
};

}  // namespace

bool isPngFile(const std::string& path) {
  const std::vector<std::uint8_t> head = core::readInputFileHead(path, kSignature.size());
  return head.size() == kSignature.size() && std::equal(head.begin(), head.end(), kSignature.begin());
}

std::optional<std::string> findPngChecksumFault(const std::string& path) {
  core::InputFile file(path);
  std::array<std::uint8_t, 8> head{};
  if (file.read(head.data(), head.size()) != head.size() || head != kSignature) return std::nullopt;
  ImageDataStream imageData;
  bool sawImageData = false;
  std::vector<std::uint8_t> piece(std::size_t{1} << 16);
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    if (file.read(chunk.data(), chunk.size()) != chunk.size()) return std::nullopt;
    const std::uint32_t length = bigEndian32(chunk.data());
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
    if (bigEndian32(stored.data()) != static_cast<std::uint32_t>(crc)) return chunkName(type) + ": CRC error";
    if (std::memcmp(type, "IEND", 4) == 0) break;
  }
  if (sawImageData && !imageData.ended()) return std::string("IDAT: compressed data ends early");
  return std::nullopt;
}

}  // namespace velto::nodes::detail

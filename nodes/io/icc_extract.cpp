/*
 * Finds the ICC profile inside a PNG or JPEG file by walking the container's own structure,
 * without decoding pixels. The path overload looks at the first bytes, reads the whole file only
 * for these two types and hands the bytes to the in-memory overload, which picks the walker. The
 * PNG walker passes its compressed data on to the inflater, while the JPEG walker gathers numbered
 * pieces and joins them. Each failure is reported as an empty vector, so callers cannot tell a
 * missing profile from an unreadable one.
 */
#include "nodes/io/icc_extract.h"

#include <zlib.h>

#include <cstring>
#include <optional>

#include "core/input_file.h"
#include "nodes/io/decoded_image.h"

namespace velto::nodes::detail {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kInflateStep = 65536;

std::uint32_t bigEndian32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before shifting, as a plain int shifted by 24 could reach the
  // sign bit. The bytes 00 00 01 02 give 258.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// A quick type test on four bytes, though it asks for eight to be present. pngProfile compares the
// full signature afterwards.
bool isPngHead(const std::uint8_t* head, std::size_t size) {
  return size >= 8 && head[0] == 0x89 && head[1] == 0x50 && head[2] == 0x4E && head[3] == 0x47;
}

bool isJpegHead(const std::uint8_t* head, std::size_t size) { return size >= 2 && head[0] == 0xFF && head[1] == 0xD8; }

// Inflates a zlib stream; empty when it is damaged, ends early or grows past
// kMaxEmbeddedIccBytes.
std::vector<std::uint8_t> inflateProfile(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> result;
  // zlib counts its input in a uInt, so a larger size would be cut short by the cast below.
  if (size > 0xFFFFFFFFu) return result;
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  if (inflateInit_(&stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) return result;
  std::vector<std::uint8_t> buffer(kInflateStep);
  for (;;) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int code = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - stream.avail_out;
    // Z_BUF_ERROR is tolerated only if this round still produced output. A stream that ends early
    // eventually yields no output and no end mark, and this test then stops the loop instead of
    // letting it spin.
    if (code != Z_OK && code != Z_STREAM_END && !(code == Z_BUF_ERROR && produced > 0)) {
      inflateEnd(&stream);
      return {};
    }
    // Checked before the append, so the result never grows beyond the limit, whatever the stream
    // would expand to.
    if (result.size() + produced > kMaxEmbeddedIccBytes) {
      inflateEnd(&stream);
      return {};
    }
    result.insert(result.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(produced));
    if (code == Z_STREAM_END) {
      inflateEnd(&stream);
      return result;
    }
  }
}

std::vector<std::uint8_t> pngProfile(const std::vector<std::uint8_t>& file) {
  if (file.size() < 8 || std::memcmp(file.data(), kPngSignature, 8) != 0) return {};
  const std::uint64_t size = file.size();
  std::uint64_t p = 8;
  // Twelve bytes are the fixed part of a chunk: length, type and checksum, four each. The 64-bit
  // arithmetic keeps p + 12 + length from wrapping for a length near 4 GiB.
  while (p + 12 <= size) {
    const std::uint64_t length = bigEndian32(file.data() + p);
    const std::uint8_t* type = file.data() + p + 4;
    const std::uint64_t next = p + 12 + length;
    if (next > size) return {};
    // The PNG standard places iCCP before the image data, so the search can end here.
    if (std::memcmp(type, "IDAT", 4) == 0) return {};
    if (std::memcmp(type, "iCCP", 4) == 0) {
      const std::uint8_t* chunk = file.data() + p + 8;
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(chunk, 0, static_cast<std::size_t>(length)));
      if (nul == nullptr) return {};
      const auto nameLength = static_cast<std::uint64_t>(nul - chunk);
      if (nameLength + 1 >= length) return {};  // the compression method must lie inside the data
      if (chunk[nameLength + 1] != 0) return {};
      // Skips the name, its terminating zero and the method byte. With length 20 and a 4-byte
      // name, the stream starts at offset 6 and is 14 bytes long.
      return inflateProfile(chunk + nameLength + 2, static_cast<std::size_t>(length - nameLength - 2));
    }
    p = next;
  }
  return {};
}

std::vector<std::uint8_t> jpegProfile(const std::vector<std::uint8_t>& file) {
  if (file.size() < 4 || !isJpegHead(file.data(), file.size())) return {};
  const std::size_t size = file.size();
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t p = 2;
  while (p + 4 <= size) {
    if (file[p] != 0xFF) break;
    const std::uint8_t marker = file[p + 1];
    // End of image or start of scan: compressed data follows a scan header, and it cannot be
    // walked as segments.
    if (marker == 0xD9 || marker == 0xDA) break;
    const std::size_t length = (std::size_t{file[p + 2]} << 8) | file[p + 3];
    if (length < 2 || p + 2 + length > size) break;
    // The length counts its own two bytes, so 16 is the least that holds them, the 12-byte
    // identifier and the two numbering bytes read next.
    if (marker == 0xE2 && length >= 16 && std::memcmp(file.data() + p + 4, "ICC_PROFILE", 11) == 0) {
      const std::uint8_t sequence = file[p + 16];
      const std::uint8_t count = file[p + 17];
      if (sequence != 0 && count != 0 && sequence <= count) {
        // Sequence numbers start at 1 and serve as indices, so slot 0 stays empty; a count of 3
        // needs 4 slots. Segments may arrive in any order, and a repeated number replaces the
        // earlier piece.
        if (pieces.size() < std::size_t{count} + 1) pieces.resize(std::size_t{count} + 1);
        pieces[sequence].assign(file.begin() + static_cast<std::ptrdiff_t>(p + 18),
                                file.begin() + static_cast<std::ptrdiff_t>(p + 2 + length));
      }
    }
    p += 2 + length;
  }
  std::vector<std::uint8_t> result;
  // The first stored piece makes at least two slots, so fewer means no profile segment was
  // accepted.
  if (pieces.size() < 2) return result;
  for (std::size_t i = 1; i < pieces.size(); ++i) result.insert(result.end(), pieces[i].begin(), pieces[i].end());
  return result;
}

}  // namespace

std::vector<std::uint8_t> extractEmbeddedIccProfile(const std::vector<std::uint8_t>& fileBytes) {
  if (isPngHead(fileBytes.data(), fileBytes.size())) return pngProfile(fileBytes);
  if (isJpegHead(fileBytes.data(), fileBytes.size())) return jpegProfile(fileBytes);
  return {};
}

std::vector<std::uint8_t> extractEmbeddedIccProfile(const std::string& path) {
  // Only PNG and JPEG files are read whole.
  const std::vector<std::uint8_t> head = core::readInputFileHead(path, 8);
  if (!isPngHead(head.data(), head.size()) && !isJpegHead(head.data(), head.size())) return {};
  const std::optional<std::vector<std::uint8_t>> bytes = core::readInputFile(path, kMaxImageFileBytes);
  if (!bytes) return {};
  return extractEmbeddedIccProfile(*bytes);
}

}  // namespace velto::nodes::detail

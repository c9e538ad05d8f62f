/*
 * Writes an editing patch and the details of an embedded original as velto elements in XMP text,
 * and finds them again in TIFF, JPEG and PNG files. For writing, containerXmpElements turns a
 * payload into elements and compresses a long patch. For reading, readContainerInfo picks a format
 * by the first bytes, lets the matching helper extract the XMP, and searches it for the elements.
 * That search compares plain strings and parses no XML, so the tags written and the tags searched
 * for must stay identical.
 */
#include "nodes/io/patch_container.h"

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "core/input_file.h"
#include "core/text_format.h"
#include "nodes/io/byte_encoders.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/output_metadata.h"
#include "nodes/lut/lut_file.h"

namespace velto::nodes::detail {
namespace {

// encodeBase64 indexes this table, while decodeBase64Lenient computes the same values from
// character ranges; a change to one needs the other.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Written into the start tag and searched for verbatim by readXmpPatch. Other quotes or spacing
// would make a compressed patch be read as plain text.
constexpr char kEncodingAttribute[] = "velto:patchEncoding=\"zlib+base64\"";
// Deflate cannot expand data by more than about 1032 : 1, so a stored length
// beyond that ratio of the compressed size is a lie.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// to_chars ignores the locale, so no grouping marks can enter the file. The buffer exceeds the 20
// characters a 64-bit integer needs at most.
template <typename Int>
std::string decimal(Int value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Puts the content in unchanged, so text must be escaped by the caller. The name "version" with
// "1.2" gives <velto:version>1.2</velto:version>.
std::string element(const char* name, const std::string& content) {
  std::string xmp = "<velto:";
  xmp += name;
  xmp += ">";
  xmp += content;
  xmp += "</velto:";
  xmp += name;
  xmp += ">";
  return xmp;
}

// The block of a long patch: its length as 64-bit big-endian, then the zlib
// stream. A compression failure leaves only the length.
std::vector<std::uint8_t> compressedPatchBlock(const std::string& patch) {
  std::vector<std::uint8_t> block;
  const std::uint64_t length = patch.size();
  // The high half goes first: a patch of 70000 bytes starts with 0, 0, 0, 0, 0, 1, 17, 112.
  appendBigEndianU32(block, static_cast<std::uint32_t>(length >> 32));
  appendBigEndianU32(block, static_cast<std::uint32_t>(length));
  // compressBound gives the worst-case size, so the output buffer is large enough even for data
  // that does not shrink. compress2 then replaces the value with the size really used.
  uLongf compressedSize = compressBound(static_cast<uLong>(patch.size()));
  std::vector<std::uint8_t> compressed(compressedSize);
  // If this fails the block holds just its 8 length bytes, which decodeCompressedPatch rejects
  // because no compressed bytes can justify a non-zero length.
  if (compress2(compressed.data(), &compressedSize, reinterpret_cast<const Bytef*>(patch.data()),
                static_cast<uLong>(patch.size()), 9) == Z_OK) {
    block.insert(block.end(), compressed.begin(),
                 compressed.begin() + static_cast<std::ptrdiff_t>(compressedSize));
  }
  return block;
}

// Base64 as the reader accepts it: LF, CR, blank and "=" are skipped anywhere.
std::optional<std::vector<std::uint8_t>> decodeBase64Lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  // Holds the bits not yet given out; `bitCount` says how many there are. For "TQ==" the values 19
  // and 16 make 12 bits, of which the upper 8 are 77, the letter M, and 4 remain.
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '\n' || c == '\r' || c == ' ' || c == '=') continue;
    else return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bitCount));
      // Clears the bits just written. At most 6 stay behind between characters, so the next shift
      // by 6 cannot overflow.
      bits &= (1u << bitCount) - 1;
    }
  }
  // Leftover bits are dropped, and neither the padding nor the text length is checked.
  return out;
}

// Reverses compressedPatchBlock after the Base64 step. An empty string means a patch of length
// zero, while nullopt means that the block is damaged.
std::optional<std::string> decodeCompressedPatch(std::string_view base64) {
  const auto block = decodeBase64Lenient(base64);
  // The first 8 bytes are the length, so a shorter block has no usable header.
  if (!block || block->size() < 8) return std::nullopt;
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | (*block)[static_cast<std::size_t>(i)];
  if (length == 0) return std::string();
  const std::uint64_t compressedSize = block->size() - 8;
  // Checked before the buffer is allocated, since the length comes from the file. With 100
  // compressed bytes a declared length above 103200 is refused.
  if (length > kMaxCompressedPatchLength || length > compressedSize * kMaxDeflateRatio) {
    return std::nullopt;
  }
  std::string patch(static_cast<std::size_t>(length), '\0');
  // On entry the room in the buffer, on return the number of bytes written.
  uLongf produced = static_cast<uLongf>(length);
  const int rc = uncompress(reinterpret_cast<Bytef*>(patch.data()), &produced, block->data() + 8,
                            static_cast<uLong>(compressedSize));
  // A stream that ends early can still return Z_OK, so the produced size must equal the declared
  // one too; otherwise the patch would end in zero bytes.
  if (rc != Z_OK || produced != length) return std::nullopt;
  return patch;
}

// Number parsing that accepts what the C library's stoi/stod/stoull accept
// (leading white space, an optional sign, trailing text), independent of the
// process locale.
std::string_view numberStart(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isCSpace(s[i])) ++i;
  s.remove_prefix(i);
  // from_chars does not accept a plus sign, so one is removed. "+5" becomes "5", but "+-5" keeps
  // its plus and fails rather than being read as -5.
  if (s.size() >= 2 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

// Digits up to the first other character count, so "12px" gives 12. Text without a leading number,
// or a number outside int, gives nullopt.
std::optional<int> parseInt(const std::string& text) {
  const std::string_view s = numberStart(text);
  int value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (r.ec != std::errc()) return std::nullopt;
  return value;
}

// from_chars takes a point as the decimal separator under any locale, which matches the scale that
// containerXmpElements writes.
std::optional<double> parseDouble(const std::string& text) {
  const std::string_view s = numberStart(text);
  double value = 0.0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  if (r.ec != std::errc()) return std::nullopt;
  return value;
}

// For an unsigned type from_chars accepts no minus sign, so "-1" gives nullopt.
std::optional<std::uint64_t> parseU64(const std::string& text) {
  const std::string_view s = numberStart(text);
  std::uint64_t value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (r.ec != std::errc()) return std::nullopt;
  return value;
}

// Returning 1 tells libtiff that the message has been dealt with, so its global handlers do not
// print it.
int acceptSilently(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Lets libtiff find the tag through the file's directory, without loading the whole image into
// memory. An empty result stands for a failed open as well as for a missing packet.
std::string xmpFromTiff(const std::string& path) {
  core::InputFile file(path);
  if (!file.isOpen()) return {};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return {};
  TIFFOpenOptionsSetErrorHandlerExtR(options, acceptSilently, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, acceptSilently, nullptr);
  // libtiff reads the descriptor and closes it with the handle.
  TIFF* tif = TIFFFdOpenExt(file.descriptor(), path.c_str(), "r", options);
  // The options are needed just for the open call; they are freed before the null check so that
  // both outcomes release them.
  TIFFOpenOptionsFree(options);
  if (tif == nullptr) return {};
  // From here the TIFF handle owns the descriptor, and keeping it in `file` as well would close it
  // twice. After a failed open it stays with `file`.
  file.releaseDescriptor();
  std::string xmp;
  std::uint32_t count = 0;
  void* data = nullptr;
  // The data belongs to the handle and must be copied before TIFFClose. `count` gives its length;
  // no closing zero is relied on.
  if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) == 1 && count > 0 && data != nullptr) {
    xmp.assign(static_cast<const char*>(data), count);
  }
  TIFFClose(tif);
  return xmp;
}

// One segment of extended XMP: its GUID, the whole length, and its piece.
struct ExtendedXmpPiece {
  // This view and `bytes` point into the file's buffer, so a piece must not outlive it.
  std::string_view guid;
  std::uint32_t total = 0;
  // Position of this piece in the joined text, not in the file.
  std::uint32_t offset = 0;
  std::string_view bytes;
};

// The GUID a standard packet names for its extended XMP (as an element or as
// an attribute of the description); empty when it names none.
std::string_view extendedXmpGuid(std::string_view packet) {
  constexpr std::string_view kName = "xmpNote:HasExtendedXMP";
  const std::size_t at = packet.find(kName);
  if (at == std::string_view::npos) return {};
  std::size_t start = at + kName.size();
  // A substr near the end returns fewer characters and does not throw, as `start` never exceeds
  // the packet's size. A truncated packet thus fails the comparisons.
  if (packet.substr(start, 1) == ">") {
    start += 1;
  } else if (packet.substr(start, 2) == "=\"" || packet.substr(start, 2) == "='") {
    start += 2;
  } else {
    return {};
  }
  const std::string_view guid = packet.substr(start, 32);
  const bool hex = guid.size() == 32 && std::all_of(guid.begin(), guid.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
                   });
  return hex ? guid : std::string_view();
}

// The case of the letters A to F is ignored, because a file may spell its digest differently from
// md5Hex.
bool sameHex(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// The extended XMP of `guid` joined from its pieces: all of one whole length,
// without gap or overlap from the start to the end, whose MD5 digest is the
// GUID. Empty when the pieces do not give that.
std::string joinExtendedXmp(std::vector<ExtendedXmpPiece> pieces, std::string_view guid) {
  // The vector is taken by value, so filtering and sorting do not affect the caller. Here the GUID
  // is compared exactly, as file and packet should carry the same spelling.
  std::erase_if(pieces, [&](const ExtendedXmpPiece& p) { return p.guid != guid; });
  if (pieces.empty()) return {};
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const ExtendedXmpPiece& a, const ExtendedXmpPiece& b) { return a.offset < b.offset; });
  const std::uint32_t total = pieces.front().total;
  // 64 bits wide, so the sum of the pieces cannot wrap round and match a 32-bit total by accident.
  std::uint64_t covered = 0;
  for (const ExtendedXmpPiece& p : pieces) {
    // Two pieces of 100 and 50 bytes must have offsets 0 and 100 and a total of 150. A repeated
    // first piece has offset 0 where 100 is due, and the whole text is given up.
    if (p.total != total || p.offset != covered) return {};
    covered += p.bytes.size();
  }
  if (covered != total) return {};
  std::string joined;
  // Reserving after the coverage check means that `total` is backed by bytes really present.
  joined.reserve(total);
  for (const ExtendedXmpPiece& p : pieces) joined += p.bytes;
  return sameHex(core::md5Hex(joined), guid) ? joined : std::string();
}

// The standard XMP packet of a JPEG file, followed by its extended XMP when
// the packet names one and the file holds all of it.
std::string xmpFromJpeg(const std::vector<std::uint8_t>& b) {
  static const char kSignature[] = "http://ns.adobe.com/xap/1.0/";  // with its zero: 29 bytes
  constexpr std::size_t kExtendedHead = sizeof kExtendedXmpSignature + 32 + 8;  // signature, GUID, two lengths
  const std::size_t size = b.size();
  const char* text = reinterpret_cast<const char*>(b.data());
  std::string_view packet;
  bool found = false;
  std::vector<ExtendedXmpPiece> pieces;
  // Skips the two-byte start marker that readContainerInfo has already checked.
  std::size_t pos = 2;
  // The first comparison keeps the unsigned subtraction from wrapping when `pos` has passed the
  // end.
  while (pos <= size && size - pos >= 4) {
    if (b[pos] != 0xFF) break;
    const std::uint8_t code = b[pos + 1];
    // After the start of scan come compressed image data, and after the end marker nothing, so the
    // header segments are over.
    if (code == 0xD9 || code == 0xDA) break;
    // These markers stand alone, with no length after them; reading one would misplace the next
    // segment.
    if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      pos += 2;
      continue;
    }
    // The length includes its own two bytes but not the marker, so the segment ends at pos + 2 +
    // length.
    const std::size_t length = core::readBigEndianU16(b.data() + pos + 2);
    if (length < 2 || pos + 2 + length > size) break;
    const std::size_t data = pos + 4;
    const std::size_t dataSize = length - 2;
    // 32 is 2 length bytes, the 29 of the signature and at least 1 of text. The first standard
    // packet is the one kept.
    if (code == 0xE1 && !found && length >= 32 && std::memcmp(b.data() + data, kSignature, 29) == 0) {
      packet = std::string_view(text + data + 29, length - 31);
      found = true;
    } else if (code == 0xE1 && dataSize >= kExtendedHead &&
               std::memcmp(b.data() + data, kExtendedXmpSignature, sizeof kExtendedXmpSignature) == 0) {
      const std::size_t guidAt = data + sizeof kExtendedXmpSignature;
      pieces.push_back({std::string_view(text + guidAt, 32), core::readBigEndianU32(b.data() + guidAt + 32),
                        core::readBigEndianU32(b.data() + guidAt + 36),
                        std::string_view(text + data + kExtendedHead, dataSize - kExtendedHead)});
    }
    pos += 2 + length;
  }
  std::string xmp(packet);
  // The extended part is appended, so the searches for the first matching tag prefer the standard
  // packet.
  if (const std::string_view guid = extendedXmpGuid(packet); !guid.empty()) xmp += joinExtendedXmp(pieces, guid);
  return xmp;
}

std::string xmpFromPng(const std::vector<std::uint8_t>& b) {
  static const char kKeyword[] = "XML:com.adobe.xmp";  // with its zero: 18 bytes
  const std::size_t size = b.size();
  std::size_t pos = 8;
  while (pos <= size && size - pos >= 8) {
    const std::uint64_t length = core::readBigEndianU32(b.data() + pos);
    const char* type = reinterpret_cast<const char*>(b.data() + pos + 4);
    // Subtracting from what is left, rather than adding to `pos`, avoids overflow for huge
    // lengths. The last 4 bytes are the chunk's checksum, which is not verified.
    if (size - pos - 8 < length || size - pos - 8 - length < 4) break;  // chunk must end inside
    if (std::memcmp(type, "IEND", 4) == 0) break;
    const std::uint8_t* data = b.data() + pos + 8;
    const std::size_t n = static_cast<std::size_t>(length);
    // Data starts with the keyword and its zero, 18 bytes, then the compression flag and method,
    // which makes 20. Only a flag of 0 is taken, since the text is returned without inflating.
    if (std::memcmp(type, "iTXt", 4) == 0 && n >= 20 && std::memcmp(data, kKeyword, 18) == 0 &&
        data[18] == 0) {
      // After the compression method: language tag and translated keyword,
      // both zero-terminated inside the chunk.
      const void* languageEnd = std::memchr(data + 20, 0, n - 20);
      if (languageEnd != nullptr) {
        const std::size_t afterLanguage = static_cast<std::size_t>(
            static_cast<const std::uint8_t*>(languageEnd) - data) + 1;
        // When the language tag's zero is the chunk's last byte there is no room for a translated
        // keyword, and the chunk is passed over.
        const void* keywordEnd = afterLanguage < n ? std::memchr(data + afterLanguage, 0, n - afterLanguage)
                                                   : nullptr;
        if (keywordEnd != nullptr) {
          const std::size_t start = static_cast<std::size_t>(
              static_cast<const std::uint8_t*>(keywordEnd) - data) + 1;
          // The text runs to the end of the chunk and has no closing zero, hence the explicit
          // length.
          return std::string(reinterpret_cast<const char*>(data) + start, n - start);
        }
      }
    }
    // 4 bytes of length, 4 of type and 4 of checksum surround the data, so a 13-byte chunk moves
    // the position by 25.
    pos += 12 + n;
  }
  return {};
}

}  // namespace

// Three bytes become four characters: 77, 97, 110 give "TWFu". A remainder is padded, so 77, 97
// give "TWE=" and 77 alone gives "TQ==".
std::string encodeBase64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // One byte fills the first character and two bits of the second; the other four bits are zero.
  if (size - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Returns one string per element so that callers can place them singly; appendContainerXmpElements
// joins them. Empty or zero fields of the payload leave out their elements.
std::vector<std::string> containerXmpElements(const ContainerPayload& p) {
  std::vector<std::string> elements;
  if (!p.patchJson.empty()) {
    // The limit is compared with the raw text, before escaping makes it longer. readXmpPatch tells
    // the two forms apart by the attribute and not by size.
    if (p.patchJson.size() <= kInlinePatchLimit) {
      elements.push_back(element("patch", xmlEscape(p.patchJson)));
    } else {
      const std::vector<std::uint8_t> block = compressedPatchBlock(p.patchJson);
      std::string patch = "<velto:patch ";
      patch += kEncodingAttribute;
      patch += ">";
      patch += encodeBase64(block.data(), block.size());
      patch += "</velto:patch>";
      elements.push_back(std::move(patch));
    }
  }
  if (!p.version.empty()) elements.push_back(element("version", xmlEscape(p.version)));
  // Page 0 means that no original is embedded, so its scale, hash and node id are not written
  // either.
  if (p.originalPage != 0) {
    elements.push_back(element("originalPage", decimal(p.originalPage)));
    elements.push_back(element("originalScale", formatFixedDecimals(p.originalScale, 6)));
    elements.push_back(element("originalHash", decimal(p.originalHash)));
    if (p.sourceNodeId != 0) elements.push_back(element("sourceNodeId", decimal(p.sourceNodeId)));
  }
  return elements;
}

void appendContainerXmpElements(std::string& xmp, const ContainerPayload& p) {
  for (const std::string& e : containerXmpElements(p)) xmp += e;
}

// Returns nullopt when the element is missing, cut off or cannot be decoded; an empty patch comes
// back as an empty string.
std::optional<std::string> readXmpPatch(const std::string& xmp) {
  // The tag is searched without its closing bracket, so it matches the plain form as well as the
  // one with the encoding attribute.
  const std::size_t open = xmp.find("<velto:patch");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t tagEnd = xmp.find('>', open);
  if (tagEnd == std::string::npos) return std::nullopt;
  const std::size_t close = xmp.find("</velto:patch>", tagEnd);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view startTag(xmp.data() + open, tagEnd - open);
  const std::string_view content(xmp.data() + tagEnd + 1, close - tagEnd - 1);
  if (startTag.find(kEncodingAttribute) != std::string_view::npos) return decodeCompressedPatch(content);
  return xmlUnescape(std::string(content));
}

// Matches a start tag without attributes, as element() writes it. The bracket is part of the
// search, so a name cannot match a longer one that begins the same way.
std::optional<std::string> readXmpElementText(const std::string& xmp, const std::string& name) {
  const std::string openTag = "<velto:" + name + ">";
  const std::string closeTag = "</velto:" + name + ">";
  const std::size_t open = xmp.find(openTag);
  if (open == std::string::npos) return std::nullopt;
  const std::size_t start = open + openTag.size();
  const std::size_t close = xmp.find(closeTag, start);
  if (close == std::string::npos) return std::nullopt;
  return xmlUnescape(xmp.substr(start, close - start));
}

std::optional<ContainerInfo> readContainerInfo(const std::string& path) {
  std::string xmp;
  std::uint8_t head[4] = {0, 0, 0, 0};
  core::InputFile file(path);
  if (!file.isOpen()) return std::nullopt;
  const bool haveHead = file.read(head, 4) == 4;
  // The byte order mark followed by 42 in that order: 2A 00 after "II", 00 2A after "MM".
  const bool tiff = haveHead && ((head[0] == 'I' && head[1] == 'I' && head[2] == 0x2A && head[3] == 0) ||
                                 (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 0x2A));
  if (tiff) {
    // Opens the file a second time by its path, because libtiff takes over the descriptor it reads
    // from.
    xmp = xmpFromTiff(path);
  } else {
    std::vector<std::uint8_t> content;
    // The tests below expect the content from the file's first byte, including the four already
    // read. A failed read ends in nullopt, like a file that cannot be opened.
    const auto bytes = file.readAll(content, kMaxImageFileBytes) ? std::optional(std::move(content)) : std::nullopt;
    if (!bytes || bytes->empty()) return std::nullopt;
    const std::vector<std::uint8_t>& b = *bytes;
    static const std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) {
      xmp = xmpFromJpeg(b);
    } else if (b.size() >= 16 && std::memcmp(b.data(), kPngSignature, 8) == 0) {
      xmp = xmpFromPng(b);
    }
  }
  // Ends the search for other file types, which leave `xmp` empty, and for images whose XMP has no
  // velto element.
  if (xmp.empty() || xmp.find("<velto:") == std::string::npos) return std::nullopt;

  ContainerInfo info;
  // May stay empty in a valid result, for instance when a file carries just a version or the patch
  // cannot be decoded.
  info.patchJson = readXmpPatch(xmp);
  info.version = readXmpElementText(xmp, "version").value_or(std::string());
  // The page decides whether the rest is read: without a readable number, scale, hash and node id
  // keep their defaults in ContainerInfo.
  if (const auto page = readXmpElementText(xmp, "originalPage")) {
    if (const auto number = parseInt(*page)) {
      info.originalPage = *number;
      if (const auto scale = readXmpElementText(xmp, "originalScale")) {
        // A scale that is present but not a number counts as 1.0, while an unreadable hash or node
        // id becomes 0; neither invalidates the rest.
        info.originalScale = parseDouble(*scale).value_or(1.0);
      }
      if (const auto hash = readXmpElementText(xmp, "originalHash")) {
        info.originalHash = parseU64(*hash).value_or(0);
      }
      if (const auto node = readXmpElementText(xmp, "sourceNodeId")) {
        info.sourceNodeId = parseU64(*node).value_or(0);
      }
    }
  }
  return info;
}

}  // namespace velto::nodes::detail

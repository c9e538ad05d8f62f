/*
 * Finds the EXIF block in image bytes and decodes values from its tag directories. A file read
 * starts in viewOfFile, which turns the result of findExifTiffHeader into a bounded view;
 * readIfd0Checked then lists the entries of IFD0, and the value readers decode single entries. An
 * entry stores the position of its value rather than the value, so the view must accompany it
 * until it is decoded. Failure travels through the ok flags and becomes an empty optional or
 * default field at the public functions. Resetting the orientation uses the same lookup, then
 * writes into the caller's block.
 */
#include "nodes/io/exif_reader.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "nodes/io/webp_chunks.h"

namespace velto::nodes::detail {
namespace {

// Make, model, orientation and the Exif IFD pointer are looked up in IFD0; the exposure tags and
// the date only in the directory that the pointer leads to.
constexpr std::uint16_t kTagMake = 271;
constexpr std::uint16_t kTagModel = 272;
constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagExifIfd = 34665;
constexpr std::uint16_t kTagIso = 34855;
constexpr std::uint16_t kTagFNumber = 33437;
constexpr std::uint16_t kTagExposureTime = 33434;
constexpr std::uint16_t kTagFocalLength = 37386;
constexpr std::uint16_t kTagDateTimeOriginal = 36867;

// The value readers decode these four types only. typeSize knows more, but an entry of another
// type still fails.
constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;

// Whether n bytes starting at pos lie inside the buffer, without overflow.
bool fits(const ExifBlockView& view, std::size_t pos, std::size_t n) {
  // Subtracting only after pos <= size keeps the unsigned result from wrapping. With size 10, pos
  // 8 and n 4, the remainder 2 is too small and the test fails.
  return pos <= view.size && view.size - pos >= n;
}

// Does no bounds check: call fits() for the same position first. The same holds for u32At.
std::uint16_t u16At(const ExifBlockView& view, std::size_t pos) {
  const std::uint8_t* p = view.data + pos;
  return view.bigEndian ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                        : static_cast<std::uint16_t>((p[1] << 8) | p[0]);
}

// Each byte is widened to 32 bits before the shift, since a byte promoted to int could be shifted
// into the sign bit.
std::uint32_t u32At(const ExifBlockView& view, std::size_t pos) {
  const std::uint8_t* p = view.data + pos;
  if (view.bigEndian) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  }
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         std::uint32_t{p[0]};
}

// Bytes per single value of a TIFF type; 0 marks an unknown type, which callers must reject before
// computing with it.
std::size_t typeSize(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: return 4;
    case 5: case 10: return 8;
    default: return 0;
  }
}

// Absolute position of an entry's value: inline when it fits into the 4-byte
// field, else at the offset stored there.
std::size_t valuePosition(const ExifBlockView& view, const ExifIfdEntry& entry, std::size_t byteCount,
                          bool& ok) {
  // Two shorts (4 bytes) are stored inline; one rational (8 bytes) never is, so its field holds an
  // offset. Offsets count from the TIFF header, not from the start of the file.
  if (byteCount <= 4) return entry.valuePos;
  const std::uint32_t offset = readExifU32(view, entry.valuePos, ok);
  if (!ok) return 0;
  if (view.tiffBase > view.size) {
    ok = false;
    return 0;
  }
  return view.tiffBase + offset;  // a position past the end fails the caller's fits()
}

// With duplicate tags the first entry wins. The result points into entries, so the vector must
// outlive it.
const ExifIfdEntry* firstWithTag(const std::vector<ExifIfdEntry>& entries, std::uint16_t tag) {
  for (const ExifIfdEntry& e : entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

// The view of a file's EXIF block, or none when it holds no usable one. Reads
// end where the block ends: an offset past it names other bytes of the file
// (the next segment of a JPEG), never the tag's value.
std::optional<ExifBlockView> viewOfFile(std::span<const std::uint8_t> fileBytes) {
  if (fileBytes.empty()) return std::nullopt;
  const auto [start, end] = findExifTiffHeader(fileBytes.data(), fileBytes.data() + fileBytes.size());
  // Eight bytes are the smallest TIFF header: byte order mark, the number 42 and the offset of
  // IFD0.
  if (start == kNoExifBlock || end > fileBytes.size() || start > end || end - start < 8) {
    return std::nullopt;
  }
  ExifBlockView view;
  view.data = fileBytes.data();
  view.size = end;
  view.tiffBase = start;
  view.bigEndian = fileBytes[start] == 'M';
  return view;
}

// Reads IFD0 with its header checks; ok is cleared on any failure.
std::vector<ExifIfdEntry> readIfd0Checked(const ExifBlockView& view, bool& ok) {
  // The 42 is read in the view's byte order, so a wrong order shows up here: the bytes 2A 00 read
  // as big-endian give 10752.
  if (!fits(view, view.tiffBase + 2, 2) || u16At(view, view.tiffBase + 2) != 42) {
    ok = false;
    return {};
  }
  const std::uint32_t ifd0 = readExifU32(view, view.tiffBase + 4, ok);
  // A failure has to return here, because readExifIfd sets ok to true when it succeeds and would
  // hide it.
  if (!ok) return {};
  return readExifIfd(view, ifd0, ok);
}

// A WebP file's "EXIF" chunk holds the TIFF structure itself; some writers
// put JPEG's "Exif" and two zero bytes before it.
std::pair<std::size_t, std::size_t> webpExifBlock(const std::uint8_t* b, std::size_t size) {
  const std::optional<WebpChunk> chunk = findWebpChunk(b, size, "EXIF");
  if (!chunk) return {kNoExifBlock, 0};
  // The size test comes first so that memcmp stays within the chunk. For a chunk at offset 30 with
  // 100 bytes and the prefix, the block is 36 to 130.
  const std::size_t prefix = chunk->size >= 6 && std::memcmp(b + chunk->offset, "Exif\0\0", 6) == 0 ? 6 : 0;
  return {chunk->offset + prefix, chunk->offset + chunk->size};
}

}  // namespace

std::pair<std::size_t, std::size_t> findExifTiffHeader(const std::uint8_t* begin, const std::uint8_t* end) {
  const std::pair<std::size_t, std::size_t> none{kNoExifBlock, 0};
  if (begin == nullptr || end < begin) return none;
  const std::size_t size = static_cast<std::size_t>(end - begin);
  if (size < 4) return none;
  const std::uint8_t* b = begin;
  // Both patterns are the number 42 after the byte order mark, in the order that mark announces.
  // The whole file then counts as the block.
  if ((b[0] == 'I' && b[1] == 'I' && b[2] == 0x2A && b[3] == 0x00) ||
      (b[0] == 'M' && b[1] == 'M' && b[2] == 0x00 && b[3] == 0x2A)) {
    return {0, size};
  }
  if (hasWebpHeader(b, size)) return webpExifBlock(b, size);
  // Anything else must be a JPEG, which starts with the marker FF D8.
  if (b[0] != 0xFF || b[1] != 0xD8) return none;

  std::size_t pos = 2;
  while (true) {
    if (size - pos < 2) return none;  // pos never exceeds size here
    if (b[pos] != 0xFF) return none;
    const std::uint8_t code = b[pos + 1];
    // These markers stand alone without a length field, so only their two bytes are skipped.
    if (code == 0xD8 || code == 0xD9 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (size - pos < 4) return none;
    // JPEG lengths are big-endian whatever the EXIF byte order, and count their own two bytes but
    // not the marker. A segment at pos 2 with length 16 ends at 20; its signature fills 6 to 11,
    // leaving 12 to 20 as the TIFF block.
    const std::size_t length = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    if (length < 2) return none;
    const std::size_t segmentEnd = pos + 2 + length;
    if (segmentEnd > size) return none;
    // The minimum of 8 is the length field plus the six signature bytes. APP1 segments with other
    // content, such as XMP, are passed over.
    if (code == 0xE1 && length >= 8 && std::memcmp(b + pos + 4, "Exif\0\0", 6) == 0) {
      return {pos + 10, segmentEnd};
    }
    // Compressed image data follows the start of scan, so there are no more segments to step
    // through by length.
    if (code == 0xDA) return none;
    pos = segmentEnd;
  }
}

std::uint32_t readExifU32(const ExifBlockView& view, std::size_t pos, bool& ok) {
  if (!fits(view, pos, 4)) {
    ok = false;
    return 0;
  }
  return u32At(view, pos);
}

std::vector<ExifIfdEntry> readExifIfd(const ExifBlockView& view, std::uint32_t ifdOffset, bool& ok) {
  if (view.tiffBase > view.size) {
    ok = false;
    return {};
  }
  // ifdOffset counts from the TIFF header. A directory is a 2-byte count followed by 12-byte
  // entries, so three entries take 38 bytes.
  const std::size_t start = view.tiffBase + ifdOffset;
  if (!fits(view, start, 2)) {
    ok = false;
    return {};
  }
  const std::uint16_t count = u16At(view, start);
  std::vector<ExifIfdEntry> entries;
  // Entries must all lie inside the buffer; checking that first keeps a hostile
  // count from reserving memory for entries that do not exist.
  if (!fits(view, start + 2, std::size_t{count} * 12)) {
    ok = false;
    return {};
  }
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = start + 2 + i * 12;
    ExifIfdEntry e;
    e.tag = u16At(view, at);
    e.type = u16At(view, at + 2);
    e.count = u32At(view, at + 4);
    // Only the position is kept: whether the field holds the value or an offset depends on type
    // and count, which valuePosition resolves later.
    e.valuePos = at + 8;
    entries.push_back(e);
  }
  ok = true;
  return entries;
}

// An unreadable directory and one without entries both give an empty vector; use readIfd0Checked
// where the difference matters.
std::vector<ExifIfdEntry> readExifIfd0(const ExifBlockView& view) {
  bool ok = true;
  std::vector<ExifIfdEntry> entries = readIfd0Checked(view, ok);
  if (!ok) return {};
  return entries;
}

double readExifNumber(const ExifBlockView& view, const ExifIfdEntry& entry, bool& ok) {
  const std::size_t size = typeSize(entry.type);
  if (size == 0 || entry.count < 1) {
    ok = false;
    return 0.0;
  }
  // The size of all values decides the place, though only the first is read. Three shorts need 6
  // bytes and lie at an offset, even though the first alone would fit inline.
  const std::size_t pos = valuePosition(view, entry, size * entry.count, ok);
  if (!ok) return 0.0;
  switch (entry.type) {
    case kTypeShort:
      if (!fits(view, pos, 2)) break;
      return u16At(view, pos);
    case kTypeLong:
      if (!fits(view, pos, 4)) break;
      return u32At(view, pos);
    case kTypeRational: {
      if (!fits(view, pos, 8)) break;
      const std::uint32_t num = u32At(view, pos);
      const std::uint32_t den = u32At(view, pos + 4);
      // A zero denominator counts as unreadable; 28/10 gives 2.8.
      if (den == 0) break;
      return static_cast<double>(num) / static_cast<double>(den);
    }
    default:
      break;
  }
  // Every break above ends here, so a value out of bounds, a zero denominator and an undecoded
  // type all fail alike.
  ok = false;
  return 0.0;
}

std::string readExifAscii(const ExifBlockView& view, const ExifIfdEntry& entry, bool& ok) {
  if (entry.type != kTypeAscii || entry.count < 1) {
    ok = false;
    return {};
  }
  const std::size_t pos = valuePosition(view, entry, entry.count, ok);
  if (!ok || !fits(view, pos, entry.count)) {
    ok = false;
    return {};
  }
  const char* text = reinterpret_cast<const char*>(view.data + pos);
  // The text ends at the first zero byte, or after count bytes when there is none. Five letters
  // and a zero with count 6 give a string of length 5.
  const void* zero = std::memchr(text, 0, entry.count);
  const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : entry.count;
  ok = true;
  return std::string(text, length);
}

std::optional<ExifInfo> readExifInfo(const std::vector<std::uint8_t>& fileBytes) {
  return readExifInfo(std::span<const std::uint8_t>(fileBytes));
}

std::optional<ExifInfo> readExifInfo(std::span<const std::uint8_t> fileBytes) {
  const std::optional<ExifBlockView> view = viewOfFile(fileBytes);
  if (!view) return std::nullopt;
  bool ok = true;
  const std::vector<ExifIfdEntry> ifd0 = readIfd0Checked(*view, ok);
  // Only an unusable block or IFD0 gives no result. Missing tags still give an ExifInfo, with
  // zeros and empty strings.
  if (!ok) return std::nullopt;

  ExifInfo info;
  // Both helpers use a flag of their own, so one damaged tag leaves just its field at the default
  // and the others are still read.
  auto text = [&](const std::vector<ExifIfdEntry>& entries, std::uint16_t tag) {
    const ExifIfdEntry* e = firstWithTag(entries, tag);
    if (e == nullptr) return std::string();
    bool good = true;
    std::string s = readExifAscii(*view, *e, good);
    return good ? s : std::string();
  };
  auto number = [&](const std::vector<ExifIfdEntry>& entries, std::uint16_t tag) {
    const ExifIfdEntry* e = firstWithTag(entries, tag);
    if (e == nullptr) return 0.0;
    bool good = true;
    const double v = readExifNumber(*view, *e, good);
    return good ? v : 0.0;
  };

  const std::string make = text(ifd0, kTagMake);
  const std::string model = text(ifd0, kTagModel);
  // The space is added only when both parts exist; otherwise the sum is simply the one that does.
  info.camera = (!make.empty() && !model.empty()) ? make + " " + model : make + model;

  const ExifIfdEntry* pointer = firstWithTag(ifd0, kTagExifIfd);
  if (pointer != nullptr && pointer->type == kTypeLong) {
    bool good = true;
    // A single LONG fits into the value field, so the offset is read there directly. If it leads
    // nowhere, the camera name is still returned.
    const std::uint32_t offset = readExifU32(*view, pointer->valuePos, good);
    std::vector<ExifIfdEntry> sub;
    if (good) sub = readExifIfd(*view, offset, good);
    if (good && !sub.empty()) {
      info.iso = number(sub, kTagIso);
      info.aperture = number(sub, kTagFNumber);
      info.exposureTime = number(sub, kTagExposureTime);
      info.focalLength = number(sub, kTagFocalLength);
      info.dateTaken = text(sub, kTagDateTimeOriginal);
    }
  }
  return info;
}

namespace {

// The Orientation of IFD0 in a block, only when it is 1 to 8.
std::optional<int> orientationOf(const ExifBlockView& view) {
  const std::vector<ExifIfdEntry> ifd0 = readExifIfd0(view);
  const ExifIfdEntry* e = firstWithTag(ifd0, kTagOrientation);
  if (e == nullptr) return std::nullopt;
  bool ok = true;
  const double v = readExifNumber(view, *e, ok);
  // Readable numbers are at most 2^32 - 1, so the truncation below is defined.
  if (!ok || !(v >= 1.0 && v < 9.0)) return std::nullopt;
  // A rational such as 13/2 passes the range test and truncates to 6.
  return static_cast<int>(v);
}

}  // namespace

std::optional<int> readExifOrientation(const std::vector<std::uint8_t>& fileBytes) {
  return readExifOrientation(std::span<const std::uint8_t>(fileBytes));
}

std::optional<int> readExifOrientation(std::span<const std::uint8_t> fileBytes) {
  const std::optional<ExifBlockView> view = viewOfFile(fileBytes);
  if (!view) return std::nullopt;
  return orientationOf(*view);
}

// Overwrites the first value in its existing type and width, so the block keeps its size and
// layout. Without a readable numeric orientation entry nothing changes.
void resetExifOrientation(std::vector<std::uint8_t>& tiffBlock) {
  if (tiffBlock.size() < 8) return;
  ExifBlockView view;
  view.data = tiffBlock.data();
  view.size = tiffBlock.size();
  view.tiffBase = 0;
  view.bigEndian = tiffBlock[0] == 'M';
  const std::vector<ExifIfdEntry> ifd0 = readExifIfd0(view);
  const ExifIfdEntry* e = firstWithTag(ifd0, kTagOrientation);
  if (e == nullptr || e->count < 1 || typeSize(e->type) == 0) return;
  // The value the reader takes: the first one, inline or at the offset the
  // entry holds when all of them do not fit in it.
  bool ok = true;
  const std::size_t pos = valuePosition(view, *e, typeSize(e->type) * e->count, ok);
  if (!ok) return;
  // Writes value in the block's byte order: 1 in two bytes becomes 00 01 for big-endian and 01 00
  // for little-endian.
  auto put = [&](std::size_t at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
      const std::size_t shift = 8 * (view.bigEndian ? bytes - 1 - i : i);
      tiffBlock[at + i] = static_cast<std::uint8_t>(value >> shift);
    }
  };
  const std::size_t width = e->type == kTypeShort ? 2 : e->type == kTypeLong ? 4 : e->type == kTypeRational ? 8 : 0;
  if (width == 0 || !fits(view, pos, width)) return;
  const std::vector<std::uint8_t> before(tiffBlock.begin() + static_cast<std::ptrdiff_t>(pos),
                                         tiffBlock.begin() + static_cast<std::ptrdiff_t>(pos + width));
  // A rational is set to 1/1: four bytes of numerator here, four of denominator on the next line.
  put(pos, 1, std::min<std::size_t>(width, 4));
  if (width == 8) put(pos + 4, 1, 4);
  // A damaged block can keep the value inside the directory itself, so that
  // writing it changes where the orientation is found: such a block is left
  // as it was.
  const std::optional<int> now = orientationOf(view);
  if (now && *now != 1) std::copy(before.begin(), before.end(), tiffBlock.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace velto::nodes::detail

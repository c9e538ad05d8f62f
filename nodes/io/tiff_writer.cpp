/*
 * Writes uncompressed four-sample TIFF pages, RGBA or CMYK, optionally followed by a second page
 * with an original image. The public functions wrap the caller's buffers in a Page, and where
 * needed an Original, which borrow that memory until the call returns. buildTiff then settles
 * every offset and produces the bytes around the pixels before a file is opened, so an image too
 * large for 32-bit offsets is turned down first. Frame and pixels go through a ReplacingFile
 * strictly in file order, either whole or as bands made by a callback, and commitToDisk comes
 * last, only after every write has succeeded.
 */
#include "nodes/io/tiff_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "core/hash.h"
#include "nodes/io/file_bytes.h"
#include "platform/fresh_memory.h"

namespace velto::nodes::detail {
namespace {

constexpr std::uint16_t kByte = 1;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
// Eight bytes, a numerator and then a denominator, so a value of this type never fits in an entry
// and is stored by offset.
constexpr std::uint16_t kRational = 5;
constexpr std::uint16_t kUndefined = 7;

// Metadata tags the writer carries, in the order their values are stored.
constexpr std::array<std::uint16_t, 5> kMetadataTags = {270, 305, 315, 700, 33432};

// Rows produced and written at a time when a page comes a band at a time.
constexpr std::size_t kRowBandBytes = std::size_t{16} << 20;

// Entries of the second page's directory and the bytes up to its pixels.
constexpr std::uint64_t kSecondIfdEntries = 13;
// An entry count of 2 bytes, 12 bytes per entry and a 4-byte link to the next directory. The list
// of entries for the second page in buildTiff must have exactly kSecondIfdEntries elements, or the
// offsets derived from this size point to the wrong bytes.
constexpr std::uint64_t kSecondIfdSize = 2 + kSecondIfdEntries * 12 + 4;  // 162
// The extra 16 bytes are two arrays of four shorts: bits per sample, then sample format.
constexpr std::uint64_t kSecondIfdToPixels = kSecondIfdSize + 16;        // 178

// One directory entry before it is serialized. `value` is either the value itself, when it takes
// at most 4 bytes, or the file offset where it is stored.
struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;
};

// What buildTiff needs to describe the first page. All pointers are borrowed: the pixels, profile
// and tags must outlive the write.
struct Page {
  bool cmyk = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bits = 8;
  // May stay null when the pixels arrive in bands: buildTiff reads only `pixelBytes`, and only
  // writeTiff follows this pointer.
  const std::uint8_t* pixels = nullptr;
  std::size_t pixelBytes = 0;
  const std::vector<std::uint8_t>* icc = nullptr;
  std::int32_t dpi = 0;
  // Half-open range of metadata tags; a null `tagsFirst` means none.
  const TiffMetadataTag* tagsFirst = nullptr;
  const TiffMetadataTag* tagsLast = nullptr;
};

// The second page. It has no sample depth of its own: it is described with the bits of the first
// page, so both buffers must hold samples of the same size.
struct Original {
  std::int32_t width = 0;
  std::int32_t height = 0;
  const std::uint8_t* pixels = nullptr;
  std::size_t pixelBytes = 0;
  // Selects the subfile type in tag 254: 1 marks a reduced-resolution image, 2 a page of a
  // multi-page file.
  bool reduced = false;
};

// A value of up to 4 bytes as it sits left-justified in an entry's field.
std::uint32_t inlineValue(const std::vector<std::uint8_t>& bytes) {
  // The first byte goes into the lowest bits because the field is later written low byte first:
  // bytes 41 42 00 (hex) give 0x00004241 and come out in the file as 41 42 00 00.
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) v |= std::uint32_t{bytes[i]} << (8 * i);
  return v;
}

void appendU16Le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// TIFF requires entries in ascending tag order, while buildTiff adds them grouped by condition, so
// they are sorted here. The order does not affect the offsets, which were fixed beforehand. A
// `nextIfd` of 0 ends the chain of directories.
void appendDirectory(std::vector<std::uint8_t>& out, std::vector<Entry>& entries, std::uint32_t nextIfd) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  appendU16Le(out, static_cast<std::uint16_t>(entries.size()));
  for (const Entry& e : entries) appendTiffEntry(out, e.tag, e.type, e.count, e.value);
  core::appendU32Le(out, nextIfd);
}

// One value for each of the four samples. These 8 bytes do not fit in an entry, which is why the
// layout reserves 8 bytes for each such array.
void appendFourShorts(std::vector<std::uint8_t>& out, std::uint16_t v) {
  for (int i = 0; i < 4; ++i) appendU16Le(out, v);
}

// The bytes of a file around its pixels: everything before the first page's
// pixels, and between them and the original's.
struct TiffFrame {
  std::vector<std::uint8_t> head;
  // Stays empty for a file of one page; otherwise it starts with the padding byte, if one is
  // needed.
  std::vector<std::uint8_t> middle;
};

// The file's frame, or none when it would need offsets beyond 32 bits.
std::optional<TiffFrame> buildTiff(const Page& page, const Original* original) {
  // Slots follow kMetadataTags, whatever order the caller used. The first occurrence of a tag
  // wins, and tags outside that list are dropped.
  std::array<const TiffMetadataTag*, kMetadataTags.size()> meta{};
  for (const TiffMetadataTag* t = page.tagsFirst; t != nullptr && t != page.tagsLast; ++t) {
    for (std::size_t i = 0; i < kMetadataTags.size(); ++i) {
      if (t->tag == kMetadataTags[i] && meta[i] == nullptr) meta[i] = t;
    }
  }
  const bool withIcc = page.icc != nullptr && !page.icc->empty();
  // CMYK pages carry no resolution, and a `dpi` of zero or less leaves out all three resolution
  // entries.
  const bool withResolution = !page.cmyk && page.dpi > 0;

  // Must equal the number of entries pushed below, as the layout depends on it. The 12 for CMYK
  // already includes the profile entry, since writeTiffCmyk8 refuses an empty profile; the 11 for
  // RGBA does not, so the profile is added separately.
  std::uint64_t count = page.cmyk ? 12 : 11;
  if (!page.cmyk) {
    count += (original ? 1 : 0) + (withIcc ? 1 : 0) + (withResolution ? 3 : 0);
  }
  for (const TiffMetadataTag* t : meta) count += t ? 1 : 0;

  // Every offset is known before anything is written.
  const std::uint64_t ifdEnd = 12 * count + 14;
  // The directory ends at 8 bytes of header + 2 of entry count + 12 per entry + 4 of link. With 11
  // entries that is 146, so bits per sample sit at 146, sample formats at 154 and the next free
  // byte is 162.
  const std::uint64_t bitsAt = ifdEnd;
  const std::uint64_t formatAt = ifdEnd + 8;
  std::uint64_t cursor = ifdEnd + 16;
  // From here the cursor hands out space in the order the head is filled further down:
  // resolutions, long metadata values, profile. Changing one order without the other makes the
  // entries point to the wrong data.
  const std::uint64_t resolutionAt = cursor;
  if (withResolution) cursor += 16;
  std::array<std::uint64_t, kMetadataTags.size()> metaAt{};
  for (std::size_t i = 0; i < meta.size(); ++i) {
    // Values of up to 4 bytes travel inside their entry and take no space here.
    if (meta[i] && meta[i]->bytes.size() > 4) {
      metaAt[i] = cursor;
      cursor += meta[i]->bytes.size();
    }
  }
  const std::uint64_t iccAt = cursor;
  if (withIcc) cursor += page.icc->size();
  const std::uint64_t pixelsAt = cursor;
  cursor += page.pixelBytes;
  std::uint64_t secondIfdAt = 0;
  std::uint64_t padding = 0;
  if (original) {
    // Directories start on a word boundary.
    padding = cursor % 2;
    // An odd end is moved up by one: pixels ending at 1001 put the directory at 1002, and the
    // single zero byte opens `middle`.
    secondIfdAt = cursor + padding;
    cursor = secondIfdAt + kSecondIfdToPixels + original->pixelBytes;
  }
  // The cursor is now the length of the whole file, so this one test covers every offset and size
  // narrowed by `u32` below.
  if (cursor > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };

  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  const std::uint32_t bits = static_cast<std::uint32_t>(page.bits);
  entries.push_back({256, kLong, 1, static_cast<std::uint32_t>(page.width)});
  entries.push_back({257, kLong, 1, static_cast<std::uint32_t>(page.height)});
  entries.push_back({258, kShort, 4, u32(bitsAt)});
  entries.push_back({259, kShort, 1, 1});
  // Photometric interpretation: 5 is separated inks, 2 is RGB.
  entries.push_back({262, kShort, 1, page.cmyk ? 5u : 2u});
  entries.push_back({273, kLong, 1, u32(pixelsAt)});
  entries.push_back({277, kShort, 1, 4});
  // Rows per strip equal to the height makes the page a single strip, so one offset and one byte
  // count describe all its pixels.
  entries.push_back({278, kLong, 1, static_cast<std::uint32_t>(page.height)});
  entries.push_back({279, kLong, 1, u32(page.pixelBytes)});
  if (page.cmyk) {
    // Ink set 1 declares the four samples as CMYK; the other branch declares the fourth sample as
    // unassociated alpha, meaning colours are not multiplied by it.
    entries.push_back({332, kShort, 1, 1});
  } else {
    entries.push_back({338, kShort, 1, 2});
  }
  entries.push_back({339, kShort, 4, u32(formatAt)});
  if (withResolution) {
    // Horizontal and vertical resolution are two separate 8-byte rationals, and unit 2 means
    // inches.
    entries.push_back({282, kRational, 1, u32(resolutionAt)});
    entries.push_back({283, kRational, 1, u32(resolutionAt + 8)});
    entries.push_back({296, kShort, 1, 2});
  }
  // Two shorts packed into one field: the low half is written first and holds the page number, the
  // high half holds the total.
  if (original) entries.push_back({297, kShort, 2, 2u << 16});  // page 0 of 2
  for (std::size_t i = 0; i < meta.size(); ++i) {
    if (!meta[i]) continue;
    const std::vector<std::uint8_t>& bytes = meta[i]->bytes;
    // The count is the number of bytes, which fits types whose values take one byte each.
    entries.push_back({kMetadataTags[i], meta[i]->type, u32(bytes.size()),
                       bytes.size() > 4 ? u32(metaAt[i]) : inlineValue(bytes)});
  }
  if (withIcc) entries.push_back({34675, kUndefined, u32(page.icc->size()), u32(iccAt)});

  TiffFrame frame;
  std::vector<std::uint8_t>& out = frame.head;
  out.reserve(static_cast<std::size_t>(pixelsAt));
  out.push_back('I');
  out.push_back('I');
  appendU16Le(out, 42);
  // The first directory follows directly after the 8-byte header.
  core::appendU32Le(out, 8);
  // `secondIfdAt` is still 0 without an original, which marks this directory as the last.
  appendDirectory(out, entries, u32(secondIfdAt));
  appendFourShorts(out, static_cast<std::uint16_t>(bits));
  appendFourShorts(out, 1);
  if (withResolution) {
    for (int i = 0; i < 2; ++i) {
      // Each rational is dpi over 1: 300 dpi is stored as 300/1, twice.
      core::appendU32Le(out, static_cast<std::uint32_t>(page.dpi));
      core::appendU32Le(out, 1);
    }
  }
  for (const TiffMetadataTag* t : meta) {
    if (t && t->bytes.size() > 4) out.insert(out.end(), t->bytes.begin(), t->bytes.end());
  }
  if (withIcc) out.insert(out.end(), page.icc->begin(), page.icc->end());

  if (original) {
    // These offsets count from the start of the file, not of `middle`: for a directory at 1002,
    // bits per sample lie at 1164, formats at 1172 and pixels at 1180. The second page gets no
    // profile, resolution or metadata entries.
    std::vector<std::uint8_t>& second = frame.middle;
    second.resize(static_cast<std::size_t>(padding), 0);
    std::vector<Entry> entries2 = {
        {254, kLong, 1, original->reduced ? 1u : 2u},
        {256, kLong, 1, static_cast<std::uint32_t>(original->width)},
        {257, kLong, 1, static_cast<std::uint32_t>(original->height)},
        {258, kShort, 4, u32(secondIfdAt + kSecondIfdSize)},
        {259, kShort, 1, 1},
        {262, kShort, 1, 2},
        {273, kLong, 1, u32(secondIfdAt + kSecondIfdToPixels)},
        {277, kShort, 1, 4},
        {278, kLong, 1, static_cast<std::uint32_t>(original->height)},
        {279, kLong, 1, u32(original->pixelBytes)},
        {297, kShort, 2, 1u | (2u << 16)},  // page 1 of 2
        {338, kShort, 1, 2},
        {339, kShort, 4, u32(secondIfdAt + kSecondIfdSize + 8)},
    };
    appendDirectory(second, entries2, 0);
    appendFourShorts(second, static_cast<std::uint16_t>(bits));
    appendFourShorts(second, 1);
  }
  return frame;
}

// Writes the frame with the pixels in their places, straight from where they
// are: the file is never assembled in memory.
bool writeTiff(const std::string& path, const Page& page, const Original* original) {
  const std::optional<TiffFrame> frame = buildTiff(page, original);
  if (!frame) return false;
  core::ReplacingFile file(path);
  // The write order is the layout computed by buildTiff: head, pixels, middle, original. The first
  // failure stops the chain, and the commit is then skipped.
  bool ok = file.isOpen() && file.write(frame->head.data(), frame->head.size()) &&
            file.write(page.pixels, page.pixelBytes);
  if (ok && original) {
    ok = file.write(frame->middle.data(), frame->middle.size()) && file.write(original->pixels, original->pixelBytes);
  }
  return ok && file.commitToDisk();
}

// Counts samples, not bytes, so it serves 8-bit and 16-bit vectors alike, and CMYK too with its
// four inks: a 3 x 2 image needs exactly 24.
bool holdsRgbaSamples(std::int32_t width, std::int32_t height, std::size_t samples) {
  // Both dimensions fit in 31 bits, so the product cannot overflow 64 bits.
  return width >= 1 && height >= 1 &&
         samples == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// 16-bit samples as little-endian bytes; on a little-endian machine that is
// their memory as it is.
struct LittleEndianSamples {
  std::vector<std::uint8_t> converted;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  // On a little-endian machine `data` points into the caller's vector, which must therefore
  // outlive this object and stay unchanged.
  explicit LittleEndianSamples(const std::vector<std::uint16_t>& samples) {
    size = samples.size() * 2;
    if constexpr (std::endian::native == std::endian::little) {
      data = reinterpret_cast<const std::uint8_t*>(samples.data());
    } else {
      converted.reserve(size);
      for (std::uint16_t s : samples) appendU16Le(converted, s);
      data = converted.data();
    }
  }
};

Page rgbaPage(std::int32_t width, std::int32_t height, std::int32_t bits, const std::uint8_t* pixels,
              std::size_t pixelBytes, const std::vector<std::uint8_t>& icc, std::int32_t dpi,
              const TiffMetadataTag* tagsFirst, const TiffMetadataTag* tagsLast) {
  Page page;
  page.width = width;
  page.height = height;
  page.bits = bits;
  page.pixels = pixels;
  page.pixelBytes = pixelBytes;
  page.icc = &icc;
  page.dpi = dpi;
  page.tagsFirst = tagsFirst;
  page.tagsLast = tagsLast;
  return page;
}

// Also valid for an empty vector, where begin and end are equal and no tag is visited.
const TiffMetadataTag* tagsEnd(const std::vector<TiffMetadataTag>& tags) { return tags.data() + tags.size(); }

// Writes bands to a file in order, each (when asked) on a thread of its own
// while the caller makes the next; a band's memory must stay untouched until
// the following write or finish returns. Where no thread can be started the
// band is written at once.
class BandWriter {
 public:
  explicit BandWriter(core::ReplacingFile& file) : file_(file) {}
  BandWriter(const BandWriter&) = delete;
  BandWriter& operator=(const BandWriter&) = delete;
  // Joining here matters on early returns and exceptions: destroying a std::thread that is still
  // joinable terminates the program, and the thread uses this object, the file and the band.
  ~BandWriter() { finish(); }

  // False when an earlier band failed to go to the file.
  bool write(const std::uint8_t* band, std::size_t bytes, bool inBackground) {
    // Waiting first keeps the bands in order and frees the memory of the previous one. After a
    // failure nothing more is written, so `ok_` stays false.
    if (!finish()) return false;
    if (inBackground) {
      try {
        // Returning true means only that the write has started; its result shows up in the next
        // write or finish.
        thread_ = std::thread([this, band, bytes] { ok_ = file_.write(band, bytes); });
        return true;
      } catch (const std::system_error&) {
        // No thread to be had: this band goes now.
      }
    }
    ok_ = file_.write(band, bytes);
    return ok_;
  }

  // Waits for the band under way; whether every band went to the file.
  bool finish() {
    if (thread_.joinable()) thread_.join();
    return ok_;
  }

 private:
  core::ReplacingFile& file_;
  std::thread thread_;
  // Set by the background thread but read only after the join, so it needs no lock.
  bool ok_ = true;
};

}  // namespace

// Appends exactly 12 bytes, the size the offset calculations count on. A short passed in the low
// 16 bits ends up in the first two bytes of the field, where TIFF expects it.
void appendTiffEntry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                     std::uint32_t valueOrOffset) {
  appendU16Le(out, tag);
  appendU16Le(out, type);
  core::appendU32Le(out, count);
  core::appendU32Le(out, valueOrOffset);
}

bool writeTiffRgba(const std::string& path, std::int32_t width, std::int32_t height, std::int32_t bitsPerSample,
                   const std::uint8_t* pixelBytes, std::size_t pixelByteCount,
                   const std::vector<std::uint8_t>& icc, std::int32_t dpi, const TiffMetadataTag* tagsFirst,
                   const TiffMetadataTag* tagsLast) {
  return writeTiff(path,
                   rgbaPage(width, height, bitsPerSample, pixelBytes, pixelByteCount, icc, dpi, tagsFirst, tagsLast),
                   nullptr);
}

bool writeTiffRgba8(const std::string& path, std::int32_t width, std::int32_t height,
                    const std::vector<std::uint8_t>& pixels, const std::vector<std::uint8_t>& icc,
                    std::int32_t dpi, const std::vector<TiffMetadataTag>& tags) {
  if (!holdsRgbaSamples(width, height, pixels.size())) return false;
  return writeTiffRgba(path, width, height, 8, pixels.data(), pixels.size(), icc, dpi, tags.data(),
                       tagsEnd(tags));
}

bool writeTiffRgba16(const std::string& path, std::int32_t width, std::int32_t height,
                     const std::vector<std::uint16_t>& pixels, const std::vector<std::uint8_t>& icc,
                     std::int32_t dpi, const std::vector<TiffMetadataTag>& tags) {
  if (!holdsRgbaSamples(width, height, pixels.size())) return false;
  const LittleEndianSamples bytes(pixels);
  return writeTiffRgba(path, width, height, 16, bytes.data, bytes.size, icc, dpi, tags.data(), tagsEnd(tags));
}

bool writeTiffRgbaRows(const std::string& path, std::int32_t width, std::int32_t height, std::int32_t bitsPerSample,
                       const TiffRowWriter& rows, const std::vector<std::uint8_t>& icc, std::int32_t dpi,
                       const std::vector<TiffMetadataTag>& tags) {
  if (width < 1 || height < 1 || (bitsPerSample != 8 && bitsPerSample != 16)) return false;
  // Four samples of 1 or 2 bytes: a row of 4000 pixels at 16 bits takes 32000 bytes.
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(bitsPerSample / 8);
  const Page page = rgbaPage(width, height, bitsPerSample, nullptr, rowBytes * static_cast<std::size_t>(height), icc,
                             dpi, tags.data(), tagsEnd(tags));
  const std::optional<TiffFrame> frame = buildTiff(page, nullptr);
  if (!frame) return false;
  core::ReplacingFile file(path);
  if (!file.isOpen() || !file.write(frame->head.data(), frame->head.size())) return false;
  // At least one row, however wide, and at most the whole page. Rows of 32000 bytes give 16777216
  // / 32000 = 524 per band, so a page of 3000 rows goes out as five full bands and one of 380.
  const auto bandRows = static_cast<std::int32_t>(std::clamp<std::size_t>(kRowBandBytes / rowBytes, 1, static_cast<std::size_t>(height)));
  // `rows` fills every byte of its rows: the bands need no zeros, and large
  // pages spare them thousands of page faults on their first fill.
  const std::size_t bandBytes = static_cast<std::size_t>(bandRows) * rowBytes;
  // With a single band there is nothing to prepare during the write, so one buffer is enough and
  // no thread is started.
  const bool severalBands = bandRows < height;
  std::unique_ptr<std::uint8_t[]> bands[2];
  for (int b = 0; b < (severalBands ? 2 : 1); ++b) {
    bands[b] = std::make_unique_for_overwrite<std::uint8_t[]>(bandBytes);
    platform::prepareLargeBuffer(bands[b].get(), bandBytes);
  }
  // While one band goes to the file on a thread of its own, the rows of the
  // next are made; the file sees the bands in order, one write at a time.
  BandWriter writer(file);
  int next = 0;
  for (std::int32_t y0 = 0; y0 < height; y0 += bandRows) {
    const std::int32_t y1 = std::min(height, y0 + bandRows);
    std::uint8_t* const band = bands[next].get();
    rows(y0, y1, band);
    // The last band may be shorter, so its size comes from its actual rows. Once this returns, the
    // write of the other buffer has ended and the next pass may refill it.
    if (!writer.write(band, static_cast<std::size_t>(y1 - y0) * rowBytes, severalBands)) return false;
    next = severalBands ? 1 - next : 0;
  }
  // The last band may still be under way in the background; committing before finish would miss
  // its bytes or its failure.
  return writer.finish() && file.commitToDisk();
}

bool writeTiffRgbaWithOriginal(const std::string& path, std::int32_t width, std::int32_t height,
                               const std::uint8_t* pixelBytes, std::size_t pixelByteCount,
                               std::int32_t originalWidth, std::int32_t originalHeight,
                               const std::uint8_t* originalBytes, std::size_t originalByteCount,
                               std::int32_t bitsPerSample, bool originalReduced,
                               const std::vector<std::uint8_t>& icc, std::int32_t dpi,
                               const TiffMetadataTag* tagsFirst, const TiffMetadataTag* tagsLast) {
  Original original;
  original.width = originalWidth;
  original.height = originalHeight;
  original.pixels = originalBytes;
  original.pixelBytes = originalByteCount;
  original.reduced = originalReduced;
  return writeTiff(path,
                   rgbaPage(width, height, bitsPerSample, pixelBytes, pixelByteCount, icc, dpi, tagsFirst, tagsLast),
                   &original);
}

bool writeTiffRgba16WithOriginal(const std::string& path, std::int32_t width, std::int32_t height,
                                 const std::vector<std::uint16_t>& pixels, std::int32_t originalWidth,
                                 std::int32_t originalHeight, const std::vector<std::uint16_t>& originalPixels,
                                 bool originalReduced, const std::vector<std::uint8_t>& icc, std::int32_t dpi,
                                 const std::vector<TiffMetadataTag>& tags) {
  if (!holdsRgbaSamples(width, height, pixels.size()) ||
      !holdsRgbaSamples(originalWidth, originalHeight, originalPixels.size())) {
    return false;
  }
  // Both objects must live until the call below returns, as it receives only pointers to their
  // bytes.
  const LittleEndianSamples bytes(pixels);
  const LittleEndianSamples originalBytes(originalPixels);
  return writeTiffRgbaWithOriginal(path, width, height, bytes.data, bytes.size, originalWidth, originalHeight,
                                   originalBytes.data, originalBytes.size, 16, originalReduced, icc, dpi,
                                   tags.data(), tagsEnd(tags));
}

bool writeTiffCmyk8(const std::string& path, std::int32_t width, std::int32_t height,
                    const std::vector<std::uint8_t>& cmyk, const std::vector<std::uint8_t>& icc,
                    const std::vector<TiffMetadataTag>& tags) {
  // The profile is mandatory: buildTiff counts its entry for every CMYK page, so an empty one
  // would leave the directory shorter than its offsets assume.
  if (!holdsRgbaSamples(width, height, cmyk.size()) || icc.empty()) return false;
  Page page;
  page.cmyk = true;
  page.width = width;
  page.height = height;
  page.bits = 8;
  page.pixels = cmyk.data();
  page.pixelBytes = cmyk.size();
  page.icc = &icc;
  page.tagsFirst = tags.data();
  page.tagsLast = tagsEnd(tags);
  return writeTiff(path, page, nullptr);
}

}  // namespace velto::nodes::detail

/*
 * Encodes layered RGB documents as version 1 PSD bytes, in two forms: 16-bit sample vectors at
 * depth 8 or 16 with optional layer masks and alpha channels, and a compact form of 8-bit RGBA.
 * Work runs in two steps. A layer is first checked and turned into a sample-free record plus
 * finished channel blocks; then the stream functions write header, resources, layer section and
 * merged image in file order to a sink. The blocks have to exist before streaming because the
 * section's length precedes its content. The whole-document functions chain both steps in memory,
 * while the writers of encoded layers stream straight into a file.
 */
#include "nodes/io/psd_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <limits>

#include "nodes/io/byte_encoders.h"
#include "nodes/io/file_bytes.h"

namespace velto::nodes::detail {

namespace {

// Stands in for malformed UTF-8 and for code points that UTF-16 cannot hold.
constexpr std::uint32_t kReplacement = 0xFFFD;
// A name's length is stored in one byte, so 255 is the most it can state.
constexpr std::size_t kMaxNameBytes = 255;
// The layer count goes into a 16-bit field that PSD readers take as signed, a negative count
// having its own meaning, so the positive half is the limit.
constexpr std::size_t kMaxLayers = 32767;
// With the four composite channels this makes 56, the most channels a PSD header may state.
constexpr std::size_t kMaxAlphaChannels = 52;

// The cast keeps the two's complement bits, so a negative edge such as -1 is stored as FF FF FF
// FF.
void appendI32(std::vector<std::uint8_t>& out, std::int32_t value) {
  appendBigEndianU32(out, static_cast<std::uint32_t>(value));
}

void appendBytes(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Zero bytes are added until the bytes since `start` are a multiple of `multiple`; what lies
// before `start` does not count. From start 10 and size 16, a multiple of 4 gives two bytes (6 to
// 8).
void padTo(std::vector<std::uint8_t>& out, std::size_t start, std::size_t multiple) {
  while ((out.size() - start) % multiple != 0) out.push_back(0);
}

// Length of the run of bytes equal to bytes[i], at most 128 and at most what remains.
int runLength(const std::uint8_t* bytes, int count, int i) {
  // The byte at i counts itself, so the result is at least 1; i must be below count.
  int r = 1;
  while (r < 128 && i + r < count && bytes[i + r] == bytes[i]) ++r;
  return r;
}

// Taken as 64 bits so that callers can pass any int or int32 side without narrowing.
bool sideFits(std::int64_t side) { return side >= 1 && side <= kPsdMaxSide; }

// top + height and left + width must be representable.
bool rectFits(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  // Added in 64 bits because the 32-bit sum could itself overflow: top 2147483647 with height 1
  // gives 2147483648 here and is refused. No lower bound is tested, since sides of at least 1 only
  // move the sum upwards.
  const std::int64_t bottom = static_cast<std::int64_t>(top) + height;
  const std::int64_t right = static_cast<std::int64_t>(left) + width;
  return sideFits(width) && sideFits(height) && bottom <= std::numeric_limits<std::int32_t>::max() &&
         right <= std::numeric_limits<std::int32_t>::max();
}

// Both sides must have passed sideFits: a negative side would turn into a huge size_t.
std::size_t pixelCount(std::int32_t width, std::int32_t height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// At depth 8 packBitsSampleChannel keeps the low byte of a sample, so 256 would be stored as 0;
// such input is refused here instead.
bool samplesInRange(const std::vector<std::uint16_t>& samples, int depth) {
  if (depth != 8) return true;  // 16-bit containers cannot exceed 65,535
  return std::all_of(samples.begin(), samples.end(), [](std::uint16_t s) { return s <= 255; });
}

// `channels` counts the composite's four and the extra alpha channels, and must equal the number
// of planes the merged image later writes.
void appendHeader(std::vector<std::uint8_t>& out, int channels, std::int32_t width, std::int32_t height, int depth) {
  appendFourCc(out, "8BPS");
  appendBigEndianU16(out, 1);
  out.insert(out.end(), 6, 0);
  appendBigEndianU16(out, static_cast<std::uint16_t>(channels));
  // Height comes before width in the file, the reverse of the parameter order.
  appendI32(out, height);
  appendI32(out, width);
  appendBigEndianU16(out, static_cast<std::uint16_t>(depth));
  appendBigEndianU16(out, 3);  // RGB
}

// One length byte, the name bytes and zero bytes up to a multiple of 4.
void appendPaddedName(std::vector<std::uint8_t>& out, const std::string& bytes) {
  // The length byte belongs to the padded size: five characters take 1 + 5 = 6 bytes and grow to
  // 8, and an empty name takes 4.
  const std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  padTo(out, start, 4);
}

// Adds the layer name as UTF-16, which keeps the characters that the one-byte name replaces by '?'
// or cuts off. The body is built first because its size is written ahead of it.
void appendUnicodeNameBlock(std::vector<std::uint8_t>& out, const std::string& name) {
  const std::vector<std::uint16_t> units = utf16FromUtf8(name);
  std::vector<std::uint8_t> body;
  // Counts UTF-16 units, not characters, so a surrogate pair counts as two. No terminating zero
  // follows here.
  appendBigEndianU32(body, static_cast<std::uint32_t>(units.size()));
  for (const std::uint16_t u : units) appendBigEndianU16(body, u);
  // The padding is part of the stated size: three units take 4 + 6 = 10 bytes and are stored as
  // 12.
  padTo(body, 0, 4);
  appendFourCc(out, "8BIM");
  appendFourCc(out, "luni");
  appendBigEndianU32(out, static_cast<std::uint32_t>(body.size()));
  appendBytes(out, body);
}

// A layer channel carries its own compression code (1, PackBits) and row counts directly before
// its data. The merged image groups the counts of all planes instead, see streamPackBitsPlanes.
void appendPackBitsBlock(std::vector<std::uint8_t>& out, const PackBitsChannel& channel) {
  out.reserve(out.size() + 2 + 2 * channel.rowByteCounts.size() + channel.data.size());
  appendBigEndianU16(out, 1);
  for (const std::uint16_t count : channel.rowByteCounts) appendBigEndianU16(out, count);
  appendBytes(out, channel.data);
}

// The start of the layer and mask information section around layer info of
// `length` bytes (padded to a multiple of 4). False when a length does not
// fit 32 bits. Depth 8 ends the section with a zero global mask length after
// the layer info.
bool appendLayerSectionStart(std::vector<std::uint8_t>& out, std::uint64_t length, int depth) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (depth == 8) {
    // The extra 8 bytes are the layer info length field and the closing mask length; the section's
    // own length field is not counted. A layer info of 100 bytes gives a section of 108.
    if (length + 8 > kMax) return false;
    appendBigEndianU32(out, static_cast<std::uint32_t>(length + 8));
    appendBigEndianU32(out, static_cast<std::uint32_t>(length));
    return true;
  }
  // At depth 16 the ordinary layer info and the global mask are both empty, and the layers sit in
  // a tagged block after them. The 20 bytes are two zero lengths, the signature, the key and the
  // block length, so 100 bytes of layers give 120.
  if (length + 20 > kMax) return false;
  appendBigEndianU32(out, static_cast<std::uint32_t>(length + 20));
  appendBigEndianU32(out, 0);
  appendBigEndianU32(out, 0);
  appendFourCc(out, "8BIM");
  appendFourCc(out, "Lr16");
  appendBigEndianU32(out, static_cast<std::uint32_t>(length));
  return true;
}

// Hands byte vectors to a sink, keeping its first failure.
struct SinkWriter {
  // Held by reference, so the sink must outlive the writer.
  const PsdByteSink& sink;
  bool ok = true;
  void put(const std::vector<std::uint8_t>& bytes) {
    // After a failure the sink is not called again, which lets callers put several pieces in a row
    // and look at `ok` once at the end. Empty vectors are skipped, as their data pointer may be
    // null.
    if (ok && !bytes.empty()) ok = sink(bytes.data(), bytes.size());
  }
};

// The layer section from the layer count, the records and the channel blocks
// in order; `head` (what comes before the section) goes out first.
bool streamLayerSection(SinkWriter& w, std::vector<std::uint8_t> head, std::size_t layerCount,
                        const std::vector<std::uint8_t>& records,
                        const std::vector<const std::vector<std::vector<std::uint8_t>>*>& blocks, int depth) {
  // Starts with the two bytes of the layer count. This sum must match what is put below byte for
  // byte, because it is written before the content.
  std::uint64_t length = 2 + records.size();
  for (const auto* layerBlocks : blocks) {
    for (const std::vector<std::uint8_t>& block : *layerBlocks) length += block.size();
  }
  // Gives 0 to 3: a length of 10 needs 2 bytes, and 12 needs none thanks to the outer remainder.
  const std::uint64_t pad = (4 - length % 4) % 4;
  // An oversized section is refused before the sink has received a single byte.
  if (!appendLayerSectionStart(head, length + pad, depth)) return false;
  appendBigEndianU16(head, static_cast<std::uint16_t>(layerCount));
  w.put(head);
  w.put(records);
  for (const auto* layerBlocks : blocks) {
    for (const std::vector<std::uint8_t>& block : *layerBlocks) w.put(block);
  }
  // The padding closes the layer info and is counted in its length. The four mask bytes added at
  // depth 8 come after it and count only towards the section.
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(pad), 0);
  if (depth == 8) appendBigEndianU32(tail, 0);
  w.put(tail);
  return w.ok;
}

// PackBits planes as the merged image holds them: the compression field, the
// row byte counts of every plane, then their data.
void streamPackBitsPlanes(SinkWriter& w, const std::vector<PackBitsChannel>& planes) {
  std::vector<std::uint8_t> counts;
  // One compression code covers all planes of the merged image.
  appendBigEndianU16(counts, 1);
  for (const PackBitsChannel& plane : planes) {
    for (const std::uint16_t count : plane.rowByteCounts) appendBigEndianU16(counts, count);
  }
  w.put(counts);
  for (const PackBitsChannel& plane : planes) w.put(plane.data);
}

// count values, `stride` apart from `from`, as big-endian 16-bit samples.
void streamRawSamples(SinkWriter& w, const std::uint16_t* from, std::size_t count, std::size_t stride) {
  // Converting 65,536 values at a time holds the buffer to 128 KiB whatever the image size. For
  // 100,000 values the loop writes 65,536 and then 34,464.
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kChunk * 2);
  for (std::size_t done = 0; done < count && w.ok; done += kChunk) {
    bytes.clear();
    const std::size_t n = std::min(kChunk, count - done);
    for (std::size_t i = 0; i < n; ++i) appendBigEndianU16(bytes, from[(done + i) * stride]);
    w.put(bytes);
  }
}

// The layer without its samples.
PsdLayer layerRecord(const PsdLayer& layer) {
  PsdLayer record;
  record.name = layer.name;
  record.left = layer.left;
  record.top = layer.top;
  record.width = layer.width;
  record.height = layer.height;
  record.blendKey = layer.blendKey;
  record.hasMask = layer.hasMask;
  record.maskLeft = layer.maskLeft;
  record.maskTop = layer.maskTop;
  record.maskWidth = layer.maskWidth;
  record.maskHeight = layer.maskHeight;
  record.maskDefaultColor = layer.maskDefaultColor;
  return record;
}

// The rectangle is tested before pixelCount sees it, which keeps negative sides out of the
// product. `samples` holds four interleaved values per pixel, the mask one. Mask fields are not
// looked at when hasMask is false.
bool layerAccepted(const PsdLayer& layer, int depth) {
  if (!rectFits(layer.left, layer.top, layer.width, layer.height) || layer.blendKey.size() != 4) return false;
  if (layer.samples.size() != pixelCount(layer.width, layer.height) * 4) return false;
  if (!samplesInRange(layer.samples, depth)) return false;
  if (!layer.hasMask) return true;
  if (!rectFits(layer.maskLeft, layer.maskTop, layer.maskWidth, layer.maskHeight)) return false;
  if (layer.maskSamples.size() != pixelCount(layer.maskWidth, layer.maskHeight)) return false;
  if (layer.maskDefaultColor != 0 && layer.maskDefaultColor != 255) return false;
  return samplesInRange(layer.maskSamples, depth);
}

// The document apart from its layers' samples.
bool layeredFrameAccepted(std::int32_t width, std::int32_t height, int depth, std::size_t layerCount,
                          const std::vector<std::uint16_t>& composite,
                          const std::vector<PsdAlphaChannel>& alphaChannels) {
  if (!sideFits(width) || !sideFits(height)) return false;
  if (layerCount == 0 || layerCount > kMaxLayers) return false;
  if (depth != 8 && depth != 16) return false;
  if (alphaChannels.size() > kMaxAlphaChannels) return false;
  const std::size_t pixels = pixelCount(width, height);
  if (composite.size() != pixels * 4 || !samplesInRange(composite, depth)) return false;
  for (const PsdAlphaChannel& alpha : alphaChannels) {
    if (alpha.samples.size() != pixels || !samplesInRange(alpha.samples, depth)) return false;
  }
  return true;
}

// Checks everything before the first layer is compressed. encodePsdLayer and streamLayeredPsd
// repeat their share because they can also be called by themselves.
bool layeredDocumentAccepted(const PsdDocument& doc) {
  if (!layeredFrameAccepted(doc.width, doc.height, doc.depth, doc.layers.size(), doc.composite, doc.alphaChannels)) {
    return false;
  }
  return std::all_of(doc.layers.begin(), doc.layers.end(),
                     [&](const PsdLayer& layer) { return layerAccepted(layer, doc.depth); });
}

// No range test is needed, as the samples are already bytes.
bool compactLayerAccepted(const Rgba8PsdLayer& layer) {
  if (!rectFits(layer.left, layer.top, layer.width, layer.height) || layer.blendKey.size() != 4) return false;
  return layer.rgba.size() == pixelCount(layer.width, layer.height) * 4;
}

bool compactFrameAccepted(int width, int height, const std::vector<std::uint8_t>& composite, std::size_t layerCount) {
  if (!sideFits(width) || !sideFits(height) || layerCount == 0 || layerCount > kMaxLayers) return false;
  return composite.size() == pixelCount(width, height) * 4;
}

// Writes the edges as top, left, bottom, right: left 10, top 20, width 100 and height 50 become
// 20, 10, 70, 110. The sums are 32-bit and rely on the rectangle having passed rectFits. The mask
// rectangle uses the same layout.
void appendLayerRecordStart(std::vector<std::uint8_t>& out, std::int32_t left, std::int32_t top, std::int32_t width,
                            std::int32_t height) {
  appendI32(out, top);
  appendI32(out, left);
  appendI32(out, top + height);
  appendI32(out, left + width);
}

// Each layer is written fully opaque, unclipped and visible; its transparency lies in its alpha
// samples alone.
void appendBlendFields(std::vector<std::uint8_t>& out, const std::string& blendKey) {
  appendFourCc(out, "8BIM");
  appendFourCc(out, blendKey.c_str());
  out.push_back(255);  // opacity
  out.push_back(0);    // clipping
  out.push_back(0);    // flags
  out.push_back(0);    // filler
}

// The encoders return an empty vector on failure, so that case ends here, before the file at
// `path` is touched.
bool writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return false;
  return writeFileReplacing(path, bytes.data(), bytes.size());
}

}  // namespace

namespace {

// packBitsRow appended to `out`.
void appendPackBitsRow(std::vector<std::uint8_t>& out, const std::uint8_t* bytes, int count) {
  // Switches between repeat and literal packets. AA AA AA 01 02 becomes FE AA (repeat three times)
  // and 01 01 02 (two literal bytes). No bytes, or a null pointer, append nothing.
  if (count < 1 || bytes == nullptr) return;
  int i = 0;
  while (i < count) {
    if (count - i >= 2) {
      const int r = runLength(bytes, count, i);
      // A repeat packet costs two bytes, so a pair gains nothing by it and stays literal. Of 130
      // equal bytes the first 128 form a repeat and the last two a literal packet.
      if (r >= 3) {
        // The header is 1 - r as a signed byte: 5 equal bytes give -4, stored as FC. With r from 3
        // to 128 it lies between -2 and -127, so -128, which decoders skip as empty, does not
        // occur.
        out.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(1 - r)));
        out.push_back(bytes[i]);
        i += r;
        continue;
      }
    }
    int j = i;
    int length = 0;
    while (true) {
      // The row's last byte always joins the literal packet, since nothing is left for it to
      // repeat.
      if (j + 1 == count) {
        ++length;
        ++j;
        break;
      }
      // Stops ahead of a run that is worth a repeat packet. This cannot happen in the first pass,
      // because the run at i was just found shorter than three, so the packet holds at least one
      // byte and its header is not negative.
      if (runLength(bytes, count, j) >= 3) break;
      ++length;
      ++j;
      // A literal header reaches 127, which stands for 128 bytes; the outer loop opens a new
      // packet for the rest.
      if (length == 128) break;
    }
    out.push_back(static_cast<std::uint8_t>(length - 1));
    out.insert(out.end(), bytes + i, bytes + i + length);
    i = j;
  }
}

// Packs `height` rows of `width` bytes, row y put together by fillRow.
template <typename FillRow>
PackBitsChannel packRows(int width, int height, const FillRow& fillRow) {
  PackBitsChannel result;
  if (width < 1 || height < 1) return result;
  // One buffer serves all rows, so fillRow must set each of the `width` bytes or values of the row
  // before would remain.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width));
  result.rowByteCounts.reserve(static_cast<std::size_t>(height));
  // Room for the longest packing (a header per 128 bytes), so that the data
  // never moves as it grows; pages it does not reach are never touched.
  const std::size_t longestRow = static_cast<std::size_t>(width) + (static_cast<std::size_t>(width) + 127) / 128;
  // At a width of 300 the bound is 300 + 3 = 303 bytes per row.
  result.data.reserve(longestRow * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    fillRow(y, row.data());
    // The row's packed size is how far `data` grows; readers use these counts to find where each
    // row starts.
    const std::size_t before = result.data.size();
    appendPackBitsRow(result.data, row.data(), width);
    result.rowByteCounts.push_back(static_cast<std::uint16_t>(result.data.size() - before));
  }
  return result;
}

}  // namespace

std::vector<std::uint8_t> packBitsRow(const std::uint8_t* bytes, int count) {
  std::vector<std::uint8_t> out;
  appendPackBitsRow(out, bytes, count);
  return out;
}

// Picks byte `channel` (0 to 3) of each pixel. `rgba` must hold width × height × 4 bytes, which
// the callers check beforehand.
PackBitsChannel packBitsRgba8Channel(const std::vector<std::uint8_t>& rgba, int width, int height, int channel) {
  return packRows(width, height, [&](int y, std::uint8_t* row) {
    const std::uint8_t* from = rgba.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4;
    for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = from[static_cast<std::size_t>(x) * 4 + channel];
  });
}

// Takes every `channels`-th sample starting at `channel`: 4 for interleaved layers and composites,
// 1 for masks and alpha channels. Samples must be at most 255, as samplesInRange ensures for depth
// 8.
PackBitsChannel packBitsSampleChannel(const std::vector<std::uint16_t>& samples, int width, int height, int channels,
                                      int channel, int depth) {
  (void)depth;  // both depths pack the low byte; only depth 8 documents pack at all
  if (channels < 1) return {};
  const std::size_t stride = static_cast<std::size_t>(channels);
  return packRows(width, height, [&](int y, std::uint8_t* row) {
    const std::uint16_t* from = samples.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * stride;
    for (int x = 0; x < width; ++x) {
      row[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(from[static_cast<std::size_t>(x) * stride + channel]);
    }
  });
}

// Returns one finished channel block, compression code first: PackBits at depth 8, otherwise zlib
// over row differences. `ok` is set to false on failure and left alone on success, so the caller
// must start it as true.
std::vector<std::uint8_t> encodePsdChannel(const std::vector<std::uint16_t>& samples, int width, int height,
                                           int channels, int channel, int depth, bool& ok) {
  std::vector<std::uint8_t> block;
  if (depth == 8) {
    appendPackBitsBlock(block, packBitsSampleChannel(samples, width, height, channels, channel, depth));
    return block;
  }
  // Differences along each row compress far better than the samples.
  const std::size_t stride = static_cast<std::size_t>(channels);
  std::vector<std::uint8_t> deltas;
  deltas.reserve(pixelCount(width, height) * 2);
  for (int y = 0; y < height; ++y) {
    // Starts afresh on each row, so the first sample is stored unchanged and a row can be rebuilt
    // without the one above.
    std::uint16_t previous = 0;
    const std::uint16_t* from = samples.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * stride;
    for (int x = 0; x < width; ++x) {
      const std::uint16_t sample = from[static_cast<std::size_t>(x) * stride + channel];
      // The difference wraps modulo 65,536: samples 100 and 90 are stored as 100 and 65526. Adding
      // modulo 65,536 brings the 90 back, so no extra bit is needed.
      appendBigEndianU16(deltas, static_cast<std::uint16_t>(sample - previous));
      previous = sample;
    }
  }
  // compressBound gives the largest possible result, so the buffer is big enough for any input.
  // compress then replaces packedSize with the length really used.
  uLongf packedSize = compressBound(static_cast<uLong>(deltas.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (compress(packed.data(), &packedSize, deltas.data(), static_cast<uLong>(deltas.size())) != Z_OK) {
    ok = false;
    return {};
  }
  // Code 3 means ZIP with prediction; a reader must know it to undo the row differences.
  appendBigEndianU16(block, 3);
  // Only the used part is copied, since `packed` still has its worst-case size.
  block.insert(block.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedSize));
  return block;
}

// Reads the length of each sequence from its lead byte and shifts in six bits per following byte.
// C3 A9 gives 3, then 3 × 64 + 41 = 233 (é). Malformed input does not fail; it yields replacement
// characters.
std::vector<std::uint32_t> decodeUtf8CodePoints(const std::string& text) {
  std::vector<std::uint32_t> points;
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      points.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07u;
    } else {
      // Reached by a continuation byte without a lead and by values from F8 up, which start no
      // sequence.
      points.push_back(kReplacement);
      ++i;
      continue;
    }
    // Tested before the inner loop, which would otherwise read past the end. A sequence cut short
    // yields one replacement for all the bytes left.
    if (i + length > size) {
      points.push_back(kReplacement);
      break;
    }
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      value = (value << 6) | (next & 0x3Fu);
    }
    if (!valid) {
      points.push_back(kReplacement);
      // Moves on by one byte only, so the byte that broke the sequence is read again by itself: C3
      // 41 gives a replacement and then 'A'.
      ++i;
      continue;
    }
    // The value's range is not tested here. utf16FromUtf8 replaces surrogates and values above
    // 10FFFF, and the one-byte conversions write '?' for them.
    points.push_back(value);
    i += length;
  }
  return points;
}

// The first 256 code points equal Latin-1, so they are copied as they are. Anything else becomes
// '?', and output stops at 255 characters.
std::string latin1FromUtf8(const std::string& text) {
  std::string out;
  for (const std::uint32_t c : decodeUtf8CodePoints(text)) {
    if (out.size() >= kMaxNameBytes) break;
    out.push_back(c < 256 ? static_cast<char>(c) : '?');
  }
  return out;
}

// ASCII is the same in both encodings and passes through; other code points are looked up in the
// table and become '?' if absent. Like latin1FromUtf8 it stops at 255 characters, so the result
// fits a one-byte length.
std::string macRomanFromUtf8(const std::string& text) {
  // The Latin-1 letters Mac OS Roman also has, by code point.
  static constexpr std::uint8_t kLetters[][2] = {
      {0xC0, 0xCB}, {0xC1, 0xE7}, {0xC2, 0xE5}, {0xC3, 0xCC}, {0xC4, 0x80}, {0xC5, 0x81}, {0xC7, 0x82},
      {0xC8, 0xE9}, {0xC9, 0x83}, {0xCA, 0xE6}, {0xCB, 0xE8}, {0xCC, 0xED}, {0xCD, 0xEA}, {0xCE, 0xEB},
      {0xCF, 0xEC}, {0xD1, 0x84}, {0xD2, 0xF1}, {0xD3, 0xEE}, {0xD4, 0xEF}, {0xD5, 0xCD}, {0xD6, 0x85},
      {0xD9, 0xF4}, {0xDA, 0xF2}, {0xDB, 0xF3}, {0xDC, 0x86}, {0xDF, 0xA7}, {0xE0, 0x88}, {0xE1, 0x87},
      {0xE2, 0x89}, {0xE3, 0x8B}, {0xE4, 0x8A}, {0xE5, 0x8C}, {0xE7, 0x8D}, {0xE8, 0x8F}, {0xE9, 0x8E},
      {0xEA, 0x90}, {0xEB, 0x91}, {0xEC, 0x93}, {0xED, 0x92}, {0xEE, 0x94}, {0xEF, 0x95}, {0xF1, 0x96},
      {0xF2, 0x98}, {0xF3, 0x97}, {0xF4, 0x99}, {0xF5, 0x9B}, {0xF6, 0x9A}, {0xF9, 0x9D}, {0xFA, 0x9C},
      {0xFB, 0x9E}, {0xFC, 0x9F}};
  std::string out;
  for (const std::uint32_t c : decodeUtf8CodePoints(text)) {
    if (out.size() >= kMaxNameBytes) break;
    char byte = '?';
    if (c < 0x80) {
      byte = static_cast<char>(c);
    } else {
      for (const auto& letter : kLetters) {
        if (letter[0] == c) {
          byte = static_cast<char>(letter[1]);
          break;
        }
      }
    }
    out.push_back(byte);
  }
  return out;
}

std::vector<std::uint16_t> utf16FromUtf8(const std::string& text) {
  std::vector<std::uint16_t> units;
  for (const std::uint32_t c : decodeUtf8CodePoints(text)) {
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // U+1F600 becomes D83D DE00: F600 shifted right by ten is 3D, and the low ten bits are 200.
      // The low half needs no subtraction, because 10000 has no bits there.
      units.push_back(static_cast<std::uint16_t>(0xD800 | ((c - 0x10000) >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 | (c & 0x3FF)));
    } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
      units.push_back(static_cast<std::uint16_t>(c));
    } else {
      // Lone surrogates and values above 10FFFF have no valid UTF-16 form.
      units.push_back(static_cast<std::uint16_t>(kReplacement));
    }
  }
  return units;
}

void appendPsdImageResource(std::vector<std::uint8_t>& out, std::uint16_t id, const std::vector<std::uint8_t>& data) {
  appendFourCc(out, "8BIM");
  appendBigEndianU16(out, id);
  appendBigEndianU16(out, 0);  // empty name, padded to an even length
  // The size leaves out the padding byte added below: 5 data bytes state 5 and occupy 6. Readers
  // round up by themselves to find the next resource.
  appendBigEndianU32(out, static_cast<std::uint32_t>(data.size()));
  appendBytes(out, data);
  if (data.size() % 2 != 0) out.push_back(0);
}

// A refused layer leaves `out` untouched. If compression fails, `out` is already partly filled and
// must not be used.
bool encodePsdLayer(const PsdLayer& layer, int depth, EncodedPsdLayer& out, const ParallelFor& parallel) {
  if (!layerAccepted(layer, depth)) return false;
  out.record = layerRecord(layer);
  // Blocks are in file order R, G, B, A and then the mask, the order streamLayeredPsd's channel
  // ids rely on. The vector gets its full size now, so that parallel workers assign separate
  // elements and nothing moves.
  out.blocks.assign(layer.hasMask ? 5 : 4, {});
  // char rather than bool: vector<bool> packs neighbours into shared bytes, and workers setting
  // their own flags would then race.
  std::vector<char> failed(out.blocks.size(), 0);
  runRows(parallel, out.blocks.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      bool ok = true;
      // The mask has its own size and one sample per pixel, hence a channel count of 1 and channel
      // 0.
      out.blocks[k] = k < 4 ? encodePsdChannel(layer.samples, layer.width, layer.height, 4, static_cast<int>(k), depth, ok)
                            : encodePsdChannel(layer.maskSamples, layer.maskWidth, layer.maskHeight, 1, 0, depth, ok);
      failed[k] = ok ? 0 : 1;
    }
  });
  // A worker cannot return from the function, so failures are gathered from the flags once all
  // blocks are done.
  return std::find(failed.begin(), failed.end(), 1) == failed.end();
}

// The 8-bit counterpart of encodePsdLayer, with four channels and no mask. PackBits has no failure
// to report, so no flags are needed after the check.
bool encodeRgba8PsdLayer(const Rgba8PsdLayer& layer, EncodedRgba8PsdLayer& out, const ParallelFor& parallel) {
  if (!compactLayerAccepted(layer)) return false;
  // Positional initialisation that follows the field order of Rgba8PsdLayer; the empty braces
  // leave out the pixels.
  out.record = Rgba8PsdLayer{layer.name, layer.left, layer.top, layer.width, layer.height, {}, layer.blendKey};
  out.blocks.assign(4, {});
  runRows(parallel, 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      appendPackBitsBlock(out.blocks[c], packBitsRgba8Channel(layer.rgba, layer.width, layer.height, static_cast<int>(c)));
    }
  });
  return true;
}

// Expects layers that encodePsdLayer made at the same `depth`. The frame and the block counts are
// checked here, but not the rectangles or how the blocks were encoded. False after streaming has
// begun means the sink may already hold part of a document.
bool streamLayeredPsd(std::int32_t width, std::int32_t height, int depth, const std::vector<EncodedPsdLayer>& layers,
                      const std::vector<std::uint16_t>& composite, const std::vector<PsdAlphaChannel>& alphaChannels,
                      const PsdByteSink& sink, const ParallelFor& parallel) {
  if (!layeredFrameAccepted(width, height, depth, layers.size(), composite, alphaChannels)) return false;
  for (const EncodedPsdLayer& layer : layers) {
    // A block too many would read past the five channel ids, and a mask block without hasMask
    // would contradict the record.
    if (layer.blocks.size() != (layer.record.hasMask ? 5u : 4u)) return false;
  }

  std::vector<std::uint8_t> head;
  appendHeader(head, 4 + static_cast<int>(alphaChannels.size()), width, height, depth);
  appendBigEndianU32(head, 0);  // colour mode data

  // Without alpha channels this stays empty, and the section is written as a zero length.
  std::vector<std::uint8_t> resources;
  if (!alphaChannels.empty()) {
    std::vector<std::uint8_t> names;
    std::vector<std::uint8_t> unicodeNames;
    for (const PsdAlphaChannel& alpha : alphaChannels) {
      const std::string roman = macRomanFromUtf8(alpha.name);
      // One length byte and the characters per name, joined without padding between the names;
      // macRomanFromUtf8's limit of 255 makes the length fit.
      names.push_back(static_cast<std::uint8_t>(roman.size()));
      names.insert(names.end(), roman.begin(), roman.end());
      const std::vector<std::uint16_t> units = utf16FromUtf8(alpha.name);
      // This count includes the terminating zero added below, unlike the one in the layer's
      // Unicode name block. A three-unit name states 4.
      appendBigEndianU32(unicodeNames, static_cast<std::uint32_t>(units.size() + 1));
      for (const std::uint16_t u : units) appendBigEndianU16(unicodeNames, u);
      appendBigEndianU16(unicodeNames, 0);
    }
    appendPsdImageResource(resources, 1006, names);
    appendPsdImageResource(resources, 1045, unicodeNames);
  }
  appendBigEndianU32(head, static_cast<std::uint32_t>(resources.size()));
  appendBytes(head, resources);

  std::vector<std::uint8_t> records;
  std::vector<const std::vector<std::vector<std::uint8_t>>*> blocks;
  for (const EncodedPsdLayer& encoded : layers) {
    const PsdLayer& layer = encoded.record;
    // Red, green, blue, transparency (-1) and layer mask (-2), matched to the blocks by index. As
    // 16-bit fields the negative ids become FFFF and FFFE.
    static constexpr std::int16_t kChannelIds[] = {0, 1, 2, -1, -2};
    appendLayerRecordStart(records, layer.left, layer.top, layer.width, layer.height);
    appendBigEndianU16(records, static_cast<std::uint16_t>(encoded.blocks.size()));
    for (std::size_t k = 0; k < encoded.blocks.size(); ++k) {
      appendBigEndianU16(records, static_cast<std::uint16_t>(kChannelIds[k]));
      // The block's full size, including its two-byte compression code.
      appendBigEndianU32(records, static_cast<std::uint32_t>(encoded.blocks[k].size()));
    }
    appendBlendFields(records, layer.blendKey);

    // Collected apart from `records`, because its length has to be written first.
    std::vector<std::uint8_t> extra;
    if (layer.hasMask) {
      // 16 bytes of rectangle, one of default colour, one of flags and two of padding.
      appendBigEndianU32(extra, 20);
      appendLayerRecordStart(extra, layer.maskLeft, layer.maskTop, layer.maskWidth, layer.maskHeight);
      extra.push_back(layer.maskDefaultColor);
      extra.push_back(0);  // flags
      extra.push_back(0);
      extra.push_back(0);
    } else {
      appendBigEndianU32(extra, 0);
    }
    appendBigEndianU32(extra, 0);  // blending ranges
    appendPaddedName(extra, macRomanFromUtf8(layer.name));
    appendUnicodeNameBlock(extra, layer.name);
    appendBigEndianU32(records, static_cast<std::uint32_t>(extra.size()));
    appendBytes(records, extra);
    // Only a pointer is kept, so the compressed data is not copied; `layers` must stay unchanged
    // until the section has been streamed.
    blocks.push_back(&encoded.blocks);
  }
  SinkWriter w{sink};
  if (!streamLayerSection(w, std::move(head), layers.size(), records, blocks, depth)) return false;

  // Merged image: composite R, G, B, A, then the alpha channels.
  if (depth == 8) {
    // All planes are packed before any is written, since the row counts of every plane precede the
    // first plane's data.
    std::vector<PackBitsChannel> planes(4 + alphaChannels.size());
    runRows(parallel, planes.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        planes[k] = k < 4 ? packBitsSampleChannel(composite, width, height, 4, static_cast<int>(k), depth)
                          : packBitsSampleChannel(alphaChannels[k - 4].samples, width, height, 1, 0, depth);
      }
    });
    streamPackBitsPlanes(w, planes);
  } else {
    // At depth 16 the merged image is raw (code 0) and its size is known, so the samples go out in
    // chunks and no packed copy is held.
    w.put({0, 0});
    const std::size_t pixels = pixelCount(width, height);
    // Starting at sample c with a stride of 4 turns the interleaved composite into one plane after
    // another.
    for (std::size_t c = 0; c < 4; ++c) streamRawSamples(w, composite.data() + c, pixels, 4);
    for (const PsdAlphaChannel& alpha : alphaChannels) streamRawSamples(w, alpha.samples.data(), pixels, 1);
  }
  return w.ok;
}

// The compact counterpart of streamLayeredPsd: depth 8, four channels, no image resources and no
// masks. Its layers come from encodeRgba8PsdLayer, whose rectangle check is not repeated here.
bool streamRgba8Psd(int width, int height, const std::vector<std::uint8_t>& compositeRgba8,
                    const std::vector<EncodedRgba8PsdLayer>& layers, const PsdByteSink& sink,
                    const ParallelFor& parallel) {
  if (!compactFrameAccepted(width, height, compositeRgba8, layers.size())) return false;
  for (const EncodedRgba8PsdLayer& layer : layers) {
    if (layer.blocks.size() != 4) return false;
  }

  std::vector<std::uint8_t> head;
  appendHeader(head, 4, width, height, 8);
  appendBigEndianU32(head, 0);  // colour mode data
  appendBigEndianU32(head, 0);  // image resources

  std::vector<std::uint8_t> records;
  std::vector<const std::vector<std::vector<std::uint8_t>>*> blocks;
  for (const EncodedRgba8PsdLayer& encoded : layers) {
    const Rgba8PsdLayer& layer = encoded.record;
    static constexpr std::int16_t kChannelIds[] = {0, 1, 2, -1};
    appendLayerRecordStart(records, layer.left, layer.top, layer.width, layer.height);
    appendBigEndianU16(records, 4);
    for (int c = 0; c < 4; ++c) {
      appendBigEndianU16(records, static_cast<std::uint16_t>(kChannelIds[c]));
      appendBigEndianU32(records, static_cast<std::uint32_t>(encoded.blocks[static_cast<std::size_t>(c)].size()));
    }
    appendBlendFields(records, layer.blendKey);
    std::vector<std::uint8_t> name;
    // This form stores the name as Latin-1 and adds no Unicode block, so characters beyond Latin-1
    // appear as '?'.
    appendPaddedName(name, latin1FromUtf8(layer.name));
    // The 8 bytes are the two zero lengths that follow, for mask data and blending ranges.
    appendBigEndianU32(records, static_cast<std::uint32_t>(8 + name.size()));
    appendBigEndianU32(records, 0);  // layer mask data
    appendBigEndianU32(records, 0);  // blending ranges
    appendBytes(records, name);
    blocks.push_back(&encoded.blocks);
  }
  SinkWriter w{sink};
  if (!streamLayerSection(w, std::move(head), layers.size(), records, blocks, 8)) return false;

  std::vector<PackBitsChannel> planes(4);
  runRows(parallel, 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      planes[c] = packBitsRgba8Channel(compositeRgba8, width, height, static_cast<int>(c));
    }
  });
  streamPackBitsPlanes(w, planes);
  return w.ok;
}

namespace {

// Captures `out` by reference, so the vector must outlive the sink. It does not report failure;
// running out of memory throws instead.
PsdByteSink appendingTo(std::vector<std::uint8_t>& out) {
  return [&out](const std::uint8_t* data, std::size_t size) {
    out.insert(out.end(), data, data + size);
    return true;
  };
}

// Streams a document into a file that replaces `path` once all of it is written.
template <typename Stream>
bool streamToFile(const std::string& path, const Stream& stream) {
  core::ReplacingFile file(path);
  if (!file.isOpen()) return false;
  // The commit is reached only when the stream reports success, so a failed write or a refused
  // document does not replace the file at `path`.
  if (!stream([&file](const std::uint8_t* data, std::size_t size) { return file.write(data, size); })) return false;
  return file.commitToDisk();
}

}  // namespace

// An empty result means failure; a valid document always has at least its header. Layers are
// encoded one after another, and all encoded blocks are held together with the growing output.
std::vector<std::uint8_t> encodeLayeredPsd(const PsdDocument& doc) {
  if (!layeredDocumentAccepted(doc)) return {};
  std::vector<EncodedPsdLayer> layers(doc.layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!encodePsdLayer(doc.layers[i], doc.depth, layers[i])) return {};
  }
  std::vector<std::uint8_t> out;
  // On failure the bytes gathered so far are dropped, so callers do not see a partial document.
  if (!streamLayeredPsd(doc.width, doc.height, doc.depth, layers, doc.composite, doc.alphaChannels, appendingTo(out))) {
    return {};
  }
  return out;
}

// The frame, including the rule of at least one layer, is checked in streamRgba8Psd, after the
// layers have been encoded.
std::vector<std::uint8_t> encodeRgba8Psd(int width, int height, const std::vector<std::uint8_t>& compositeRgba8,
                                         const std::vector<Rgba8PsdLayer>& layers) {
  std::vector<EncodedRgba8PsdLayer> encoded(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!encodeRgba8PsdLayer(layers[i], encoded[i])) return {};
  }
  std::vector<std::uint8_t> out;
  if (!streamRgba8Psd(width, height, compositeRgba8, encoded, appendingTo(out))) return {};
  return out;
}

// Builds the complete file in memory first. writeEncodedLayeredPsdFile avoids that by streaming
// layers that are already encoded.
bool writeLayeredPsdFile(const std::string& path, const PsdDocument& doc) {
  return writeBytes(path, encodeLayeredPsd(doc));
}

bool writeRgba8PsdFile(const std::string& path, int width, int height, const std::vector<std::uint8_t>& compositeRgba8,
                       const std::vector<Rgba8PsdLayer>& layers) {
  return writeBytes(path, encodeRgba8Psd(width, height, compositeRgba8, layers));
}

bool writeEncodedLayeredPsdFile(const std::string& path, std::int32_t width, std::int32_t height, int depth,
                         const std::vector<EncodedPsdLayer>& layers, const std::vector<std::uint16_t>& composite,
                         const std::vector<PsdAlphaChannel>& alphaChannels, const ParallelFor& parallel) {
  // A refused document leaves no temporary file behind.
  if (!layeredFrameAccepted(width, height, depth, layers.size(), composite, alphaChannels)) return false;
  // The block counts are checked inside the stream, after the file has been opened; a mismatch
  // there returns false and skips the commit.
  return streamToFile(path, [&](const PsdByteSink& sink) {
    return streamLayeredPsd(width, height, depth, layers, composite, alphaChannels, sink, parallel);
  });
}

bool writeEncodedRgba8PsdFile(const std::string& path, int width, int height,
                              const std::vector<std::uint8_t>& compositeRgba8,
                              const std::vector<EncodedRgba8PsdLayer>& layers, const ParallelFor& parallel) {
  // The same early check as in writeEncodedLayeredPsdFile: a frame that is refused here opens no
  // file.
  if (!compactFrameAccepted(width, height, compositeRgba8, layers.size())) return false;
  return streamToFile(path, [&](const PsdByteSink& sink) {
    return streamRgba8Psd(width, height, compositeRgba8, layers, sink, parallel);
  });
}

}  // namespace velto::nodes::detail

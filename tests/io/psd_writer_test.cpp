/*
 * Checks the PSD encoding helpers and the two file encoders against bytes worked out by hand. The
 * first tests cover the pieces: packed rows, channel blocks, text conversion and image resources.
 * Later ones compare finished files with a sequence built through Expect, or read single length
 * fields back with be32 at fixed offsets. The encoders signal refusal with an empty result, so
 * tests change one thing in a small valid document and look for emptiness. The last test goes
 * through the disk, where a refusal must leave an existing file as it was.
 */
#include "nodes/io/psd_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/input_file.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/file_bytes.h"
#include "tests/core/scratch_folder.h"

namespace velto::nodes::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packed(const Bytes& row) { return packBitsRow(row.data(), static_cast<int>(row.size())); }

// The caller must ensure that four bytes exist from `at`, as nothing is checked here. The bytes
// are widened before the shift because a byte of 128 or more, promoted to int, would not fit when
// shifted by 24.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// Big-endian building blocks for expected files.
struct Expect {
  Bytes bytes;
  Expect& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Expect& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Expect& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  Expect& text(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
};

// Samples are interleaved RGBA. The values stay 10, 20, 30, 255 at either depth, so at 16 bits
// they are simply very dark.
PsdDocument onePixelDocument(int depth) {
  PsdDocument doc;
  doc.width = 1;
  doc.height = 1;
  doc.depth = depth;
  doc.composite = {10, 20, 30, 255};
  PsdLayer layer;
  layer.name = "A";
  layer.width = 1;
  layer.height = 1;
  layer.samples = {10, 20, 30, 255};
  doc.layers.push_back(layer);
  return doc;
}

TEST(PsdWriter, PackBitsRows) {
  EXPECT_EQ(packed({0x41}), (Bytes{0x00, 0x41}));
  // A run of two stays inside the literal: header 2 means three bytes follow. Only the run of
  // three below becomes a repeat, with 0xFE (-2) for three copies.
  EXPECT_EQ(packed({0x41, 0x41, 0x42}), (Bytes{0x02, 0x41, 0x41, 0x42}));
  EXPECT_EQ(packed({0x41, 0x42, 0x42, 0x42}), (Bytes{0x00, 0x41, 0xFE, 0x42}));
  EXPECT_TRUE(packBitsRow(nullptr, 0).empty());

  // A repeat covers at most 128 bytes, so 300 splits into 128 + 128 + 44. The headers are 1 minus
  // the count: -127 is 0x81 and -43 is 0xD5.
  EXPECT_EQ(packed(Bytes(300, 7)), (Bytes{0x81, 7, 0x81, 7, 0xD5, 7}));

  // Alternating bytes hold no run, and a literal also ends at 128 bytes. The result is 1 + 128
  // bytes, then a second header for the one left over: 131.
  Bytes literal(129);
  for (std::size_t i = 0; i < literal.size(); ++i) literal[i] = static_cast<std::uint8_t>(i % 2);
  const Bytes out = packed(literal);
  ASSERT_EQ(out.size(), 131u);
  EXPECT_EQ(out[0], 0x7F);
  EXPECT_EQ(out[129], 0x00);
  EXPECT_EQ(out[130], 0);
}

TEST(PsdWriter, SixteenBitChannelsHoldRowDifferences) {
  bool ok = true;
  const std::vector<std::uint16_t> samples = {65535, 0, 500, 500};  // two rows of two, one channel
  // Each row starts with its own first sample, then holds differences modulo 65536: 0 - 65535
  // gives 1. The second row starts afresh at 500 (0x01F4), followed by 0.
  const Bytes block = encodePsdChannel(samples, 2, 2, 1, 0, 16, ok);
  ASSERT_TRUE(ok);
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 3);
  Bytes raw(8);
  // In and out: uncompress takes the buffer's capacity here and stores the length it wrote.
  uLongf size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &size, block.data() + 2, block.size() - 2), Z_OK);
  EXPECT_EQ(raw, (Bytes{0xFF, 0xFF, 0x00, 0x01, 0x01, 0xF4, 0x00, 0x00}));

  // At 8 bits the block is PackBits instead: compression 1, the row's packed length 2, then a
  // one-byte literal.
  const Bytes eight = encodePsdChannel({10}, 1, 1, 1, 0, 8, ok);
  EXPECT_EQ(eight, (Bytes{0x00, 0x01, 0x00, 0x02, 0x00, 0x0A}));
}

TEST(PsdWriter, NameConversions) {
  // The literal is split because a hex escape takes in every hex digit that follows, and 'e' is
  // one.
  EXPECT_EQ(macRomanFromUtf8("Straße"), "Stra\xA7" "e");
  EXPECT_EQ(latin1FromUtf8("Straße"), "Stra\xDF" "e");
  EXPECT_EQ(macRomanFromUtf8("\xC3\x86x"), "?x");  // Æ
  EXPECT_EQ(macRomanFromUtf8("\xC3\x84\xC3\xBC\xC3\x80"), "\x80\x9F\xCB");
  EXPECT_EQ(latin1FromUtf8("\xE2\x82\xAC"), "?");  // the euro sign
  // 255 is the most that the one-byte length before a layer name can express.
  EXPECT_EQ(latin1FromUtf8(std::string(300, 'n')).size(), 255u);

  // A bad continuation byte costs one replacement and one byte; a cut-off
  // sequence ends the text.
  EXPECT_EQ(decodeUtf8CodePoints("a\xC3(b"), (std::vector<std::uint32_t>{'a', 0xFFFD, '(', 'b'}));
  EXPECT_EQ(decodeUtf8CodePoints("a\xE2\x82"), (std::vector<std::uint32_t>{'a', 0xFFFD}));
  // 0xFF cannot start a sequence, so it costs one replacement and decoding resumes at the very
  // next byte.
  EXPECT_EQ(decodeUtf8CodePoints("\xFF\xF0\x9F\x98\x80"), (std::vector<std::uint32_t>{0xFFFD, 0x1F600}));
  // 0x1F600 - 0x10000 is 0xF600; its upper ten bits, 0x3D, go into 0xD83D and its lower ten,
  // 0x200, into 0xDE00.
  EXPECT_EQ(utf16FromUtf8("\xF0\x9F\x98\x80"), (std::vector<std::uint16_t>{0xD83D, 0xDE00}));
  EXPECT_EQ(utf16FromUtf8("\xED\xA0\x80"), (std::vector<std::uint16_t>{0xFFFD}));  // a surrogate
  EXPECT_EQ(utf16FromUtf8("\xF7\xBF\xBF\xBF"), (std::vector<std::uint16_t>{0xFFFD}));  // beyond U+10FFFF
}

TEST(PsdWriter, ImageResourcePadsOddData) {
  Bytes out;
  appendPsdImageResource(out, 1006, {0x01, 0x41, 0x42});
  // The length field says 3, without the padding byte. A reader has to round up to find the next
  // resource.
  EXPECT_EQ(out, (Expect{}.text("8BIM").u16(1006).u16(0).u32(3).u8(1).u8(0x41).u8(0x42).u8(0).bytes));
}

TEST(PsdWriter, OnePixelCompactFileIsExact) {
  Rgba8PsdLayer layer;
  layer.name = "A";
  layer.width = 1;
  layer.height = 1;
  layer.rgba = {10, 20, 30, 255};
  const Bytes file = encodeRgba8Psd(1, 1, {10, 20, 30, 255}, {layer});

  Expect e;
  e.text("8BPS").u16(1).u32(0).u16(0).u16(4).u32(1).u32(1).u16(8).u16(3);
  e.u32(0).u32(0);      // colour mode data, image resources
  // 96 is the layer count (2), the layer record (70) and four channel blocks of 6. The section
  // adds the layer info's length field and the global mask's, 4 bytes each: 104.
  e.u32(104).u32(96);   // layer and mask section, layer info
  e.u16(1);             // one layer
  e.u32(0).u32(0).u32(1).u32(1).u16(4);
  // 0xFFFF is -1, the transparency channel. Length 6 counts the compression code, one row length
  // and two packed bytes.
  for (const std::uint16_t id : {0, 1, 2, 0xFFFF}) e.u16(id).u32(6);
  e.text("8BIMnorm").u8(255).u8(0).u8(0).u8(0);
  // The 12 bytes of extra data are an empty mask, empty blending ranges, and the name with its
  // length byte padded to four.
  e.u32(12).u32(0).u32(0).u8(1).text("A").u8(0).u8(0);
  for (const std::uint8_t v : {10, 20, 30, 255}) e.u16(1).u16(2).u8(0).u8(v);
  e.u32(0);  // global layer mask
  // Unlike the layer's channels, the composite has one compression code for the whole image, then
  // the row lengths of every channel before any pixel data.
  e.u16(1).u16(2).u16(2).u16(2).u16(2);
  for (const std::uint8_t v : {10, 20, 30, 255}) e.u8(0).u8(v);
  EXPECT_EQ(file.size(), 160u);
  EXPECT_EQ(file, e.bytes);
}

TEST(PsdWriter, OnePixelLayeredFile) {
  const Bytes file = encodeLayeredPsd(onePixelDocument(8));
  // 20 bytes more than the compact file: the Unicode name block, with 12 bytes of signature, key
  // and length and 8 of data. Both lengths below grow by the same 20.
  ASSERT_EQ(file.size(), 180u);
  EXPECT_EQ(be32(file, 34), 124u);  // section length
  EXPECT_EQ(be32(file, 38), 116u);  // layer info length
  // The Unicode name block: "8BIM" "luni", length 8, count 1, 'A', padding.
  const std::string all(file.begin(), file.end());
  const std::size_t luni = all.find("luni");
  ASSERT_NE(luni, std::string::npos);
  EXPECT_EQ(be32(file, luni + 4), 8u);
  EXPECT_EQ(be32(file, luni + 8), 1u);
  EXPECT_EQ(file[luni + 12], 0);
  EXPECT_EQ(file[luni + 13], 'A');
}

TEST(PsdWriter, AlphaChannelResourcesAndCounts) {
  PsdDocument doc = onePixelDocument(8);
  EXPECT_EQ(be32(encodeLayeredPsd(doc), 30), 0u);  // no image resources without alpha channels
  doc.alphaChannels.push_back({"A", {128}});
  const Bytes file = encodeLayeredPsd(doc);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ((file[12] << 8) | file[13], 5);
  // Offset 30 follows the 26-byte header and the empty colour mode length. The slice keeps the
  // resources' own length field, hence the `- 4` below.
  const Bytes resources(file.begin() + 30, file.begin() + 34 + be32(file, 30));
  Expect e;
  e.u32(static_cast<std::uint32_t>(resources.size() - 4));
  e.text("8BIM").u16(1006).u16(0).u32(2).u8(1).text("A");
  // The count is 2 because this name includes its terminating zero, unlike the layer's Unicode
  // name, which counts 1 for "A".
  e.text("8BIM").u16(1045).u16(0).u32(8).u32(2).u16(0x41).u16(0);
  EXPECT_EQ(resources, e.bytes);

  // Four colour and transparency channels plus 52 make 56, the most accepted; a 53rd alpha channel
  // is refused.
  doc.alphaChannels.assign(52, {"x", {0}});
  const Bytes many = encodeLayeredPsd(doc);
  ASSERT_FALSE(many.empty());
  EXPECT_EQ((many[12] << 8) | many[13], 56);
  doc.alphaChannels.push_back({"x", {0}});
  EXPECT_TRUE(encodeLayeredPsd(doc).empty());
}

TEST(PsdWriter, RefusedDocuments) {
  const auto refused = [](auto change) {
    PsdDocument doc = onePixelDocument(8);
    change(doc);
    return encodeLayeredPsd(doc).empty();
  };
  // The unchanged document is accepted, so each refusal below comes from its one change.
  EXPECT_FALSE(refused([](PsdDocument&) {}));
  EXPECT_TRUE(refused([](PsdDocument& d) { d.layers.clear(); }));
  EXPECT_TRUE(refused([](PsdDocument& d) { d.depth = 32; }));
  EXPECT_TRUE(refused([](PsdDocument& d) { d.composite[0] = 256; }));
  EXPECT_TRUE(refused([](PsdDocument& d) { d.layers[0].blendKey = "mul"; }));
  EXPECT_TRUE(refused([](PsdDocument& d) { d.layers[0].samples.pop_back(); }));
  EXPECT_TRUE(refused([](PsdDocument& d) {
    d.layers[0].hasMask = true;
    d.layers[0].maskWidth = d.layers[0].maskHeight = 1;
    d.layers[0].maskSamples = {255};
    // The mask is otherwise complete for one pixel, which leaves the default colour 128 as the
    // reason for refusal.
    d.layers[0].maskDefaultColor = 128;
  }));
  EXPECT_TRUE(refused([](PsdDocument& d) { d.alphaChannels.push_back({"a", {1, 2}}); }));
  EXPECT_FALSE(refused([](PsdDocument& d) {
    d.depth = 16;
    d.composite[0] = 65535;
  }));
}

TEST(PsdWriter, CanvasBeyondThePsdLimitIsRefused) {
  const auto document = [](int width) {
    PsdDocument doc;
    doc.width = width;
    doc.height = 1;
    // The buffer matches the canvas even beyond the limit, so that the width alone decides. One
    // row keeps it small.
    doc.composite.assign(static_cast<std::size_t>(width) * 4, 0);
    PsdLayer layer;
    layer.width = 1;
    layer.height = 1;
    layer.samples = {0, 0, 0, 0};
    doc.layers.push_back(layer);
    return doc;
  };
  EXPECT_FALSE(encodeLayeredPsd(document(kPsdMaxSide)).empty());
  EXPECT_TRUE(encodeLayeredPsd(document(kPsdMaxSide + 1)).empty());

  Rgba8PsdLayer layer;
  layer.width = 1;
  layer.height = 1;
  layer.rgba = {0, 0, 0, 0};
  EXPECT_FALSE(encodeRgba8Psd(kPsdMaxSide, 1, Bytes(kPsdMaxSide * 4), {layer}).empty());
  EXPECT_TRUE(encodeRgba8Psd(kPsdMaxSide + 1, 1, Bytes((kPsdMaxSide + 1) * 4), {layer}).empty());
  // The limit holds for a layer's own size too, here on a canvas of one pixel.
  layer.width = kPsdMaxSide + 1;
  layer.rgba.assign(static_cast<std::size_t>(layer.width) * 4, 0);
  EXPECT_TRUE(encodeRgba8Psd(1, 1, Bytes(4), {layer}).empty());
}

TEST(PsdWriter, LayerInfoIsPaddedToFourBytes) {
  // A 3 x 1 layer of distinct values gives channel blocks of odd length.
  Rgba8PsdLayer layer;
  layer.name = "odd";
  layer.width = 3;
  layer.height = 1;
  layer.rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes compact = encodeRgba8Psd(3, 1, layer.rgba, {layer});
  ASSERT_FALSE(compact.empty());
  EXPECT_EQ(be32(compact, 38) % 4, 0u);
  // The 8 bytes are the layer info's length field and the empty global layer mask's. Padding
  // therefore has to be counted in both lengths.
  EXPECT_EQ(be32(compact, 34), be32(compact, 38) + 8);

  PsdDocument doc;
  doc.width = 3;
  doc.height = 1;
  doc.composite.assign(layer.rgba.begin(), layer.rgba.end());
  PsdLayer l;
  l.width = 3;
  l.height = 1;
  l.samples = doc.composite;
  doc.layers.push_back(l);
  const Bytes layered = encodeLayeredPsd(doc);
  ASSERT_FALSE(layered.empty());
  EXPECT_EQ(be32(layered, 38) % 4, 0u);
}

class PsdWriterFiles : public core::ScratchFolderTest {};

TEST_F(PsdWriterFiles, RefusedDocumentLeavesTheFileAlone) {
  const std::string old = "old";
  ASSERT_TRUE(writeFileReplacing(at("a.psd"), old.data(), old.size()));
  PsdDocument doc = onePixelDocument(8);
  doc.layers.clear();
  EXPECT_FALSE(writeLayeredPsdFile(at("a.psd"), doc));
  EXPECT_FALSE(writeRgba8PsdFile(at("a.psd"), 1, 1, {1, 2, 3, 4}, {}));
  // An unreadable file becomes an empty one here and fails the comparison, so size 3 shows that
  // "old" is still there.
  EXPECT_EQ(core::readInputFile(at("a.psd"), kMaxImageFileBytes).value_or(Bytes()).size(), 3u);

  // The same path accepts a valid document, so the refusals above were not caused by the location.
  ASSERT_TRUE(writeLayeredPsdFile(at("a.psd"), onePixelDocument(16)));
  EXPECT_EQ(core::readInputFile(at("a.psd"), kMaxImageFileBytes), encodeLayeredPsd(onePixelDocument(16)));
  EXPECT_FALSE(writeLayeredPsdFile(at("missing/b.psd"), onePixelDocument(8)));
}

}  // namespace
}  // namespace velto::nodes::detail

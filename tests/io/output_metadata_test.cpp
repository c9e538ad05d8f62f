#include "nodes/io/output_metadata.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <fstream>

#include "nodes/io/exif_reader.h"
#include "nodes/io/xmp_namespace.h"
#include "nodes/lut/lut_file.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/metadata_test_text.h"
#include "tests/support/message_locale_guard.h"

namespace velto::nodes::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kHead =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
const std::string kTail = "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(OutputMetadata, PacketWithOnlyAnAuthor) {
  OutputMetadata m;
  m.creator = "A&B";
  const std::string expected =
      kHead + ">" + "<dc:creator><rdf:Seq><rdf:li>A&amp;B</rdf:li></rdf:Seq></dc:creator>" +
      "<xmp:CreatorTool>Orbisal Velto</xmp:CreatorTool>" + kTail;
  EXPECT_EQ(buildXmpPacket(m), expected);
  EXPECT_EQ(std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>").size(), 53u);
}

TEST(OutputMetadata, PacketWithOnlySoftware) {
  OutputMetadata m;
  EXPECT_EQ(buildXmpPacket(m), kHead + "><xmp:CreatorTool>Orbisal Velto</xmp:CreatorTool>" + kTail);
}

TEST(OutputMetadata, PacketFieldsInOrderAndEscaped) {
  OutputMetadata m;
  m.copyright = "(c) 'me'";
  m.description = "say \"hi\"";
  m.title = "a & <b>";
  m.keywords = {"one", "", "two"};
  const std::string packet = buildXmpPacket(m);
  const std::string body =
      "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">(c) &apos;me&apos;</rdf:li></rdf:Alt></dc:rights>"
      "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">say &quot;hi&quot;</rdf:li></rdf:Alt>"
      "</dc:description>"
      "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">a &amp; &lt;b&gt;</rdf:li></rdf:Alt></dc:title>"
      "<dc:subject><rdf:Bag><rdf:li>one</rdf:li><rdf:li>two</rdf:li></rdf:Bag></dc:subject>"
      "<xmp:CreatorTool>Orbisal Velto</xmp:CreatorTool>";
  EXPECT_EQ(packet, kHead + ">" + body + kTail);
}

TEST(OutputMetadata, ContainerFallbacksAndNamespace) {
  OutputMetadata m;
  ContainerPayload c;
  c.patchAuthor = "Patch Author";
  c.patchName = "Look";
  c.patchDescription = "Desc";
  c.version = "1.0";
  m.container = c;
  std::string packet = buildXmpPacket(m);
  EXPECT_NE(packet.find(std::string(" xmlns:velto=\"") + kVeltoXmpNamespaceUri + "\">"), std::string::npos);
  EXPECT_NE(packet.find("<rdf:li>Patch Author</rdf:li>"), std::string::npos);
  EXPECT_NE(packet.find(">Look</rdf:li></rdf:Alt></dc:title>"), std::string::npos);
  EXPECT_NE(packet.find(">Desc</rdf:li></rdf:Alt></dc:description>"), std::string::npos);
  EXPECT_NE(packet.find("</xmp:CreatorTool><velto:version>1.0</velto:version></rdf:Description>"),
            std::string::npos);
  m.creator = "Me";
  packet = buildXmpPacket(m);
  EXPECT_NE(packet.find("<rdf:li>Me</rdf:li>"), std::string::npos);
  EXPECT_EQ(packet.find("Patch Author"), std::string::npos);
  // The TIFF and PNG text fields carry only the record's own fields.
  for (const TiffMetadataTag& t : buildTiffMetadataTags(m)) EXPECT_NE(t.tag, 270);
}

TEST(OutputMetadata, KeywordsAndTrimming) {
  EXPECT_EQ(splitKeywords("a, b,, c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitKeywords(" , ,\t,").empty());
  EXPECT_EQ(trimWhitespace(" \t\r\nx y\n "), "x y");
  EXPECT_EQ(trimWhitespace(" \t "), "");
  EXPECT_EQ(trimWhitespace("\vx\v"), "\vx\v");  // only the four blank characters
  OutputMetadata m;
  m.keywords = splitKeywords(", ,");
  EXPECT_EQ(buildXmpPacket(m).find("dc:subject"), std::string::npos);
}

TEST(OutputMetadata, ExtraLinesOverrideParameters) {
  const OutputMetadata m = buildOutputMetadata(
      "Creator", "Copy", "Desc", "Title", "p, q",
      "keywords = x , y\r\nTitle=ignored\ntitle=\nno equals sign\ncreator= New =Name \nunknown=1", false, "");
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.creator, "New =Name");
  EXPECT_EQ(m.copyright, "Copy");
  EXPECT_EQ(m.description, "Desc");
  EXPECT_EQ(m.software, "Orbisal Velto");
  EXPECT_TRUE(m.exif.empty());
  EXPECT_FALSE(m.container);
}

class OutputMetadataFiles : public core::ScratchFolderTest {};

TEST_F(OutputMetadataFiles, KeepExifCopiesTheBlockWithOrientationReset) {
  // A JPEG whose EXIF says Orientation 6 (little-endian, SHORT).
  const Bytes block = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  Bytes file = {0xFF, 0xD8, 0xFF, 0xE1, 0, static_cast<std::uint8_t>(block.size() + 8), 'E', 'x', 'i', 'f', 0, 0};
  file.insert(file.end(), block.begin(), block.end());
  const Bytes scanAndEnd = {0xFF, 0xDA, 0, 2, 0xFF, 0xD9};
  file.insert(file.end(), scanAndEnd.begin(), scanAndEnd.end());
  std::ofstream(at("src.jpg"), std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                      static_cast<std::streamsize>(file.size()));
  ASSERT_EQ(readExifOrientation(file), 6);

  OutputMetadata m = buildOutputMetadata("", "", "", "", "", "", true, at("src.jpg"));
  ASSERT_EQ(m.exif.size(), block.size());
  EXPECT_EQ(readExifOrientation(m.exif), 1);
  m = buildOutputMetadata("", "", "", "", "", "", false, at("src.jpg"));
  EXPECT_TRUE(m.exif.empty());
  m = buildOutputMetadata("", "", "", "", "", "", true, at("missing.jpg"));
  EXPECT_TRUE(m.exif.empty());
  std::ofstream(at("plain.txt")) << "no exif here";
  m = buildOutputMetadata("", "", "", "", "", "", true, at("plain.txt"));
  EXPECT_TRUE(m.exif.empty());
}

TEST(OutputMetadata, JpegSegmentsAndSizeLimits) {
  OutputMetadata m;
  m.exif = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const Bytes segments = buildJpegMetadataSegments(m);
  // EXIF: FF E1, length = 8 + 8, "Exif\0\0", the block.
  ASSERT_GE(segments.size(), 18u);
  EXPECT_EQ(Bytes(segments.begin(), segments.begin() + 10), (Bytes{0xFF, 0xE1, 0, 16, 'E', 'x', 'i', 'f', 0, 0}));
  const std::string packet = buildXmpPacket(m);
  const std::size_t xmpAt = 18;
  EXPECT_EQ(segments[xmpAt], 0xFF);
  EXPECT_EQ(segments[xmpAt + 1], 0xE1);
  EXPECT_EQ((segments[xmpAt + 2] << 8) | segments[xmpAt + 3], static_cast<int>(packet.size() + 31));
  EXPECT_EQ(std::string(segments.begin() + xmpAt + 4, segments.begin() + xmpAt + 33),
            std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  EXPECT_EQ(std::string(segments.begin() + xmpAt + 33, segments.end()), packet);

  // A 70,000-byte packet goes whole into TIFF and PNG (into JPEG split, below).
  OutputMetadata big;
  big.description = std::string(70000, 'd');
  bool sawPacket = false;
  for (const TiffMetadataTag& t : buildTiffMetadataTags(big)) {
    if (t.tag == 700) sawPacket = t.bytes.size() == buildXmpPacket(big).size();
  }
  EXPECT_TRUE(sawPacket);
  EXPECT_GT(buildPngMetadataChunks(big).size(), 140000u);
  // The largest EXIF block that fits is 65,527 bytes.
  OutputMetadata edge;
  edge.exif.assign(65527, 0);
  EXPECT_EQ(buildJpegMetadataSegments(edge)[2], 0xFF);
  EXPECT_EQ(jpegMetadataWarning(edge), "");
  edge.exif.assign(65528, 0);
  EXPECT_EQ(buildJpegMetadataSegments(edge)[4], 'h');  // only the XMP segment
  EXPECT_EQ(jpegMetadataWarning(edge),
            "EXIF-Daten der Quelle (65528 Bytes) passen nicht in eine JPEG-Datei (höchstens 65527 Bytes) und wurden "
            "weggelassen");
  const velto::testing::MessageLocaleGuard english(core::MessageLocale::English);
  EXPECT_EQ(jpegMetadataWarning(edge),
            "The source's EXIF data (65528 bytes) do not fit into a JPEG file (at most 65527 bytes) and were left out");
}

// A packet beyond one segment is split as extended XMP: the standard packet
// keeps what fits in one segment and names the GUID, the largest properties
// go to the extended part, which follows in pieces of at most 65,400 bytes,
// each with the GUID, the whole length and its offset; the GUID is the
// upper-case MD5 digest of the extended part, and the two parts hold each
// property of the whole packet once.
TEST(OutputMetadata, PacketBeyondOneSegmentGoesIntoExtendedXmp) {
  const std::string xmpId("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::string extensionId("http://ns.adobe.com/xmp/extension/\0", 35);
  const std::string description = "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + std::string(70000, 'd') +
                                   "</rdf:li></rdf:Alt></dc:description>";
  const std::string title = "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Gipfel</rdf:li></rdf:Alt></dc:title>";
  const std::string tool = "<xmp:CreatorTool>Orbisal Velto</xmp:CreatorTool>";
  const std::string version = "<velto:version>1.0</velto:version>";
  for (const bool longPatch : {false, true}) {
    SCOPED_TRACE(longPatch ? "long patch" : "short patch");
    OutputMetadata m;
    m.title = "Gipfel";
    m.description = std::string(70000, 'd');
    ContainerPayload c;
    c.patchJson = longPatch ? "{\"text\":\"" + test::variedLetters(150000) + "\"}" : "{}";
    c.version = "1.0";
    m.container = c;
    const std::string whole = buildXmpPacket(m);
    const std::size_t patchAt = whole.find("<velto:patch");
    const std::string patch = whole.substr(patchAt, whole.find("</velto:patch>") + 14 - patchAt);

    const std::vector<std::string> payloads = test::segmentPayloads(buildJpegMetadataSegments(m));
    ASSERT_GE(payloads.size(), longPatch ? 4u : 3u);
    ASSERT_EQ(payloads[0].substr(0, 29), xmpId);
    const std::string standard = payloads[0].substr(29);
    EXPECT_LE(standard.size(), kMaxJpegXmpPacket);
    const std::string note = "<xmpNote:HasExtendedXMP>";
    const std::size_t noteAt = standard.find(note);
    ASSERT_NE(noteAt, std::string::npos);
    const std::string guid = standard.substr(noteAt + note.size(), 32);
    EXPECT_NE(standard.find("xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\""), std::string::npos);
    std::string extended;
    std::uint32_t total = 0;
    for (std::size_t i = 1; i < payloads.size(); ++i) {
      const std::string& piece = payloads[i];
      ASSERT_EQ(piece.substr(0, 35), extensionId);
      EXPECT_EQ(piece.substr(35, 32), guid);
      const Bytes numbers(piece.begin() + 67, piece.begin() + 75);
      total = be32(numbers, 0);
      EXPECT_EQ(be32(numbers, 4), extended.size());
      EXPECT_LE(piece.size() - 75, 65400u);
      extended += piece.substr(75);
    }
    EXPECT_EQ(total, extended.size());
    std::string digest = core::md5Hex(extended);
    for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(guid, digest);
    EXPECT_EQ(extended.rfind("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">", 0), 0u);  // no packet wrapper
    // The description moves first; the patch too when it is still too large.
    for (const std::string* property : {&description, &title, &tool, &version, &patch}) {
      const bool moved = property == &description || (longPatch && property == &patch);
      EXPECT_EQ(standard.find(*property) != std::string::npos, !moved) << property->substr(0, 30);
      EXPECT_EQ(extended.find(*property) != std::string::npos, moved) << property->substr(0, 30);
    }
  }
}

TEST(OutputMetadata, TiffTagsInOrder) {
  OutputMetadata m;
  m.creator = "Artist";
  m.copyright = "C";
  m.description = "";
  const std::vector<TiffMetadataTag> tags = buildTiffMetadataTags(m);
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].tag, 305);
  EXPECT_EQ(tags[0].type, 2);
  EXPECT_EQ(tags[0].bytes, (Bytes{'O', 'r', 'b', 'i', 's', 'a', 'l', ' ', 'V', 'e', 'l', 't', 'o', 0}));
  EXPECT_EQ(tags[1].tag, 315);
  EXPECT_EQ(tags[2].tag, 700);
  EXPECT_EQ(tags[2].type, 1);
  EXPECT_EQ(std::string(tags[2].bytes.begin(), tags[2].bytes.end()), buildXmpPacket(m));
  EXPECT_EQ(tags[3].tag, 33432);
  EXPECT_EQ(tags[3].bytes, (Bytes{'C', 0}));
}

TEST(OutputMetadata, PngChunksWithCrc) {
  OutputMetadata m;
  m.creator = "Au";
  m.description = "De";
  const Bytes chunks = buildPngMetadataChunks(m);
  const std::string packet = buildXmpPacket(m);
  // iTXt first: keyword, five zero bytes, the packet.
  const std::uint32_t length = be32(chunks, 0);
  EXPECT_EQ(length, 17u + 5u + packet.size());
  EXPECT_EQ(std::string(chunks.begin() + 4, chunks.begin() + 8), "iTXt");
  EXPECT_EQ(std::string(chunks.begin() + 8, chunks.begin() + 25), "XML:com.adobe.xmp");
  EXPECT_EQ(Bytes(chunks.begin() + 25, chunks.begin() + 30), Bytes(5, 0));
  const uLong crc = crc32(0, chunks.data() + 4, 4 + length);
  EXPECT_EQ(be32(chunks, 8 + length), crc);
  // Then tEXt Author, Description, Software (no Copyright: it is empty).
  std::vector<std::string> texts;
  for (std::size_t at = 12 + length; at < chunks.size();) {
    const std::uint32_t n = be32(chunks, at);
    EXPECT_EQ(std::string(chunks.begin() + at + 4, chunks.begin() + at + 8), "tEXt");
    texts.emplace_back(chunks.begin() + at + 8, chunks.begin() + at + 8 + n);
    EXPECT_EQ(be32(chunks, at + 8 + n), crc32(0, chunks.data() + at + 4, 4 + n));
    at += 12 + n;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{std::string("Author\0Au", 9), std::string("Description\0De", 14),
                                             std::string("Software\0Orbisal Velto", 22)}));
}

}  // namespace
}  // namespace velto::nodes::detail

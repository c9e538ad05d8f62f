/*
 * Checks how a patch and the facts around it travel inside XMP, at two levels. The first tests
 * work on strings: a payload goes through packetOf, and the readers must return what went in or
 * refuse it. The PatchContainerFiles tests wrap packets into small JPEG and PNG files built byte
 * by byte and read them back from disk with readContainerInfo. Several inputs are built by hand
 * rather than by the writer, so that stored lengths, marker order and damaged pieces can take
 * values the writer does not give.
 */
#include "nodes/io/patch_container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "nodes/io/byte_encoders.h"
#include "nodes/io/output_metadata.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/metadata_test_text.h"

namespace velto::nodes::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Leaves the other metadata fields at their defaults, so the velto elements in the packet come
// from the payload alone.
std::string packetOf(const ContainerPayload& payload) {
  OutputMetadata m;
  m.container = payload;
  return buildXmpPacket(m);
}

// The text between the velto:patch start tag and its end tag.
std::string patchElement(const std::string& packet, std::string* startTag = nullptr) {
  // The search string has no closing bracket, so it matches the start tag with and without the
  // patchEncoding attribute.
  const std::size_t open = packet.find("<velto:patch");
  const std::size_t tagEnd = packet.find('>', open);
  const std::size_t close = packet.find("</velto:patch>");
  if (startTag) *startTag = packet.substr(open, tagEnd + 1 - open);
  return packet.substr(tagEnd + 1, close - tagEnd - 1);
}

// A second decoder, kept apart from the code under test, so that a mistake shared by the encoder
// and its reader would still show. It expects nothing but characters of the alphabet before the
// first '=': find gives npos for others, which would set all the bits.
Bytes decodeBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  std::uint32_t bits = 0;
  int n = 0;
  for (char c : text) {
    if (c == '=') break;
    // Six new bits enter at the bottom and n counts those not yet written out. Bits already used
    // drift off the top of the unsigned word, so no masking is needed. Four characters give 24
    // bits and so three bytes, written after the second, third and fourth.
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    n += 6;
    if (n >= 8) {
      n -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> n));
    }
  }
  return out;
}

// A bare element without the packet around it; the reader looks for the element and needs no
// complete XMP document.
std::string compressedElement(const Bytes& block) {
  return std::string("<velto:patch velto:patchEncoding=\"zlib+base64\">") + encodeBase64(block.data(), block.size()) +
         "</velto:patch>";
}

// Stores the length it is told, not the length of the text, so that a test can make the two
// disagree.
Bytes blockWithLength(std::uint64_t length, const std::string& text) {
  Bytes block;
  appendBigEndianU32(block, static_cast<std::uint32_t>(length >> 32));
  appendBigEndianU32(block, static_cast<std::uint32_t>(length));
  // compressBound gives the worst case. compress2 then replaces size with the bytes really
  // written, and just that many are appended; the rest of z is unused.
  uLongf size = compressBound(text.size());
  Bytes z(size);
  compress2(z.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  block.insert(block.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(size));
  return block;
}

TEST(PatchContainer, InlineUpTo65536BytesCompressedAbove) {
  ContainerPayload p;
  // The largest patch still written as plain text; one byte more, below, changes the form.
  p.patchJson = std::string(65536, 'a');
  std::string startTag;
  std::string packet = packetOf(p);
  EXPECT_EQ(patchElement(packet, &startTag), p.patchJson);
  EXPECT_EQ(startTag, "<velto:patch>");
  EXPECT_EQ(readXmpPatch(packet), p.patchJson);

  p.patchJson = std::string(65537, 'a');
  packet = packetOf(p);
  const std::string base64 = patchElement(packet, &startTag);
  EXPECT_EQ(startTag, "<velto:patch velto:patchEncoding=\"zlib+base64\">");
  EXPECT_EQ(base64.size() % 4, 0u);
  // The writer puts the Base64 on one line, although the reader also takes broken lines.
  // decodeBase64 relies on this.
  EXPECT_EQ(base64.find_first_of("\r\n "), std::string::npos);
  const Bytes block = decodeBase64(base64);
  // Fatal when it fails, because the lines below step eight bytes into the block and subtract
  // eight from its size. The length 65537 is 0x10001, hence the bytes 0, 1, 0, 1 at the end of the
  // prefix.
  ASSERT_GT(block.size(), 8u);
  // Eight bytes of length, big-endian, then a zlib stream of the patch.
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 8), (Bytes{0, 0, 0, 0, 0, 1, 0, 1}));
  std::string inflated(65537, '\0');
  // Goes in as the room available and comes back as the inflated size. A stream longer than 65537
  // bytes would make uncompress fail instead of being cut.
  uLongf size = inflated.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, block.data() + 8, block.size() - 8), Z_OK);
  EXPECT_EQ(size, 65537u);
  EXPECT_EQ(inflated, p.patchJson);
  EXPECT_EQ(readXmpPatch(packet), p.patchJson);
}

TEST(PatchContainer, EscapedPatchSurvivesByteForByte) {
  ContainerPayload p;
  // Holds markup, both kinds of quote, an entity that is part of the text itself, and a two-byte
  // UTF-8 character. The literal entity must come back as it was and not as a bare ampersand.
  p.patchJson = "{\"a\":\"<x> & 'y' &amp;\"}\xC3\xA4";
  const std::string packet = packetOf(p);
  EXPECT_EQ(packet.find("<x>"), std::string::npos);
  EXPECT_EQ(readXmpPatch(packet), p.patchJson);
  // Unescaping is a single pass: the ampersand made from the first entity is not read again
  // together with the "lt;" behind it. Numeric references, unknown names and a lone ampersand stay
  // as they are.
  EXPECT_EQ(xmlUnescape("&amp;lt; &#65; &bogus; &"), "&lt; &#65; &bogus; &");
}

TEST(PatchContainer, CompressedReaderRules) {
  const std::string text(70000, 'j');
  const Bytes block = blockWithLength(text.size(), text);
  const std::string element = compressedElement(block);
  EXPECT_EQ(readXmpPatch(element), text);

  // Base64 broken into lines with LF or CRLF still decodes; a tab does not.
  std::string b64 = encodeBase64(block.data(), block.size());
  std::string lf, crlf;
  // The last piece may be shorter than 60 characters, as substr stops at the end of the string.
  for (std::size_t i = 0; i < b64.size(); i += 60) {
    lf += b64.substr(i, 60) + "\n";
    crlf += b64.substr(i, 60) + "\r\n";
  }
  const std::string open = "<velto:patch velto:patchEncoding=\"zlib+base64\">";
  EXPECT_EQ(readXmpPatch(open + lf + "</velto:patch>"), text);
  EXPECT_EQ(readXmpPatch(open + crlf + "</velto:patch>"), text);
  EXPECT_FALSE(readXmpPatch(open + "\t" + b64 + "</velto:patch>"));

  // A stored length that differs from the inflated size.
  EXPECT_FALSE(readXmpPatch(compressedElement(blockWithLength(text.size() + 1, text))));
  // One less than the text: the stream holds more than the length promises, which must be refused
  // and not cut to fit.
  EXPECT_FALSE(readXmpPatch(compressedElement(blockWithLength(text.size() - 1, text))));
  // Length 0 is an empty patch; fewer than 8 bytes is none.
  EXPECT_EQ(readXmpPatch(compressedElement(Bytes(8, 0))), std::string());
  EXPECT_FALSE(readXmpPatch(compressedElement(Bytes(7, 0))));
  // No end tag, no element.
  EXPECT_FALSE(readXmpPatch("<velto:patch>abc"));
  EXPECT_FALSE(readXmpPatch("<x/>"));
}

// A run of one letter deflates to very few bytes, so the stored length is out of all proportion to
// the data. The tests see the refusal; a reader that trusted the prefix would first ask for the
// stated amount of memory.
TEST(PatchContainer, ImplausibleStoredLengthIsRefusedBeforeAllocating) {
  const std::string text(1000, 'k');
  // Far beyond what deflate can expand the few compressed bytes to.
  EXPECT_FALSE(readXmpPatch(compressedElement(blockWithLength(std::uint64_t{1} << 40, text))));
  // The largest 64-bit value, where adding even one would wrap to 0 and make the length look
  // small.
  EXPECT_FALSE(readXmpPatch(compressedElement(blockWithLength(~std::uint64_t{0}, text))));
  // Above the fixed cap even when the ratio would allow it.
  const std::string huge(200000, 'z');
  // One above the cap, the smallest length the cap has to refuse. Without the padding below, the
  // ratio rule could refuse the block first and the cap would go untested.
  Bytes capped = blockWithLength(kMaxCompressedPatchLength + 1, huge);
  capped.resize(capped.size() + 70000, 0);  // enough compressed bytes for the ratio
  EXPECT_FALSE(readXmpPatch(compressedElement(capped)));
}

TEST(PatchContainer, OriginalPageElements) {
  ContainerPayload p;
  // Page 0 means no original. The source node id is then left out as well, although it is set.
  p.originalPage = 0;
  p.sourceNodeId = 5;
  std::string packet = packetOf(p);
  EXPECT_EQ(packet.find("velto:original"), std::string::npos);
  EXPECT_EQ(packet.find("velto:sourceNodeId"), std::string::npos);

  p.originalPage = 2;
  p.originalScale = 0.512;
  // The largest unsigned 64-bit value, which a signed or floating-point conversion on the way to
  // text would change.
  p.originalHash = 18446744073709551615ull;
  p.sourceNodeId = 0;
  p.version = "v<1>";
  packet = packetOf(p);
  // One unbroken string fixes the order, the escaping of the version and the six decimals of the
  // scale. As the description ends right after the hash, it also shows that a source node id of 0
  // is not written.
  EXPECT_NE(packet.find("</xmp:CreatorTool><velto:version>v&lt;1&gt;</velto:version><velto:originalPage>2"
                        "</velto:originalPage><velto:originalScale>0.512000</velto:originalScale>"
                        "<velto:originalHash>18446744073709551615</velto:originalHash></rdf:Description>"),
            std::string::npos);
  // The name is given without its prefix, and the text comes back unescaped.
  EXPECT_EQ(readXmpElementText(packet, "version"), "v<1>");
  EXPECT_FALSE(readXmpElementText(packet, "sourceNodeId"));
  p.sourceNodeId = 77;
  EXPECT_NE(packetOf(p).find("<velto:sourceNodeId>77</velto:sourceNodeId>"), std::string::npos);
}

class PatchContainerFiles : public core::ScratchFolderTest {
 protected:
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a test reads it. Binary mode keeps line feed bytes from being changed on platforms that
  // translate them.
  void writeFile(const std::string& name, const Bytes& bytes) {
    std::ofstream(at(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// Builds the smallest file the marker walk needs: start of image, one APP1 segment, an empty scan
// header and end of image, with the APP1 before or after the scan. There is no picture data.
Bytes jpegWithXmp(const std::string& xmp, bool afterScan) {
  Bytes app1 = {0xFF, 0xE1};
  // The segment length counts its own two bytes and the 29 of the signature, whose closing zero
  // belongs to it: 2 + 29 = 31. The field has 16 bits, so the packet may have at most 65504 bytes.
  const std::size_t length = xmp.size() + 31;
  app1.push_back(static_cast<std::uint8_t>(length >> 8));
  app1.push_back(static_cast<std::uint8_t>(length));
  const char sig[] = "http://ns.adobe.com/xap/1.0/";
  app1.insert(app1.end(), sig, sig + 29);
  app1.insert(app1.end(), xmp.begin(), xmp.end());
  const Bytes scan = {0xFF, 0xDA, 0, 2};
  Bytes out = {0xFF, 0xD8};
  if (afterScan) out.insert(out.end(), scan.begin(), scan.end());
  out.insert(out.end(), app1.begin(), app1.end());
  if (!afterScan) out.insert(out.end(), scan.begin(), scan.end());
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

TEST_F(PatchContainerFiles, JpegPacketIsFoundBeforeTheScanOnly) {
  ContainerPayload p;
  p.patchJson = "{\"k\":1}";
  p.version = "9.9";
  const std::string xmp = packetOf(p);
  writeFile("a.jpg", jpegWithXmp(xmp, false));
  // The same packet, moved behind the scan header, where it must not be found.
  writeFile("b.jpg", jpegWithXmp(xmp, true));
  const auto info = readContainerInfo(at("a.jpg"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->patchJson, p.patchJson);
  EXPECT_EQ(info->version, "9.9");
  EXPECT_FALSE(info->originalPage);
  EXPECT_FALSE(readContainerInfo(at("b.jpg")));
  // A packet without velto elements is no container; nor is a missing file.
  writeFile("c.jpg", jpegWithXmp(buildXmpPacket(OutputMetadata()), false));
  EXPECT_FALSE(readContainerInfo(at("c.jpg")));
  EXPECT_FALSE(readContainerInfo(at("missing.jpg")));
  writeFile("empty.jpg", {});
  EXPECT_FALSE(readContainerInfo(at("empty.jpg")));
}

// A JPEG file of the given APP1 payloads, then a scan.
Bytes jpegWithApp1(const std::vector<std::string>& payloads) {
  Bytes out = {0xFF, 0xD8};
  for (const std::string& p : payloads) {
    // The length includes its own two bytes, so a payload may have at most 65533.
    out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>((p.size() + 2) >> 8),
                           static_cast<std::uint8_t>(p.size() + 2)});
    out.insert(out.end(), p.begin(), p.end());
  }
  out.insert(out.end(), {0xFF, 0xDA, 0, 2, 0xFF, 0xD9});
  return out;
}

// A patch whose packet is beyond one JPEG segment is read back whole from
// the standard and the extended XMP, also with the pieces in another order
// and with the GUID named by an attribute, as other writers name it; with a
// piece damaged, missing or of another GUID, the extended part is not used
// and the patch is not read (the rest of the container still is).
TEST_F(PatchContainerFiles, JpegPatchBeyondOneSegmentComesBackFromExtendedXmp) {
  OutputMetadata m;
  ContainerPayload p;
  p.patchJson = "{\"text\":\"" + test::variedLetters(150000) + "\"}";
  p.version = "2.0";
  m.container = p;
  m.description = std::string(70000, 'd');
  const std::vector<std::string> payloads = test::segmentPayloads(buildJpegMetadataSegments(m));
  // One standard packet and at least three pieces. The cases below change or drop payloads[2],
  // which is then a middle piece with others on both sides.
  ASSERT_GE(payloads.size(), 4u);
  const std::string& standard = payloads[0];
  const std::vector<std::string> pieces(payloads.begin() + 1, payloads.end());
  // A piece starts with a 35-byte signature, its closing zero included, followed by the 32
  // characters of the GUID.
  const std::string guid = pieces[0].substr(35, 32);
  std::string attributed = standard;
  const std::string note = "<xmpNote:HasExtendedXMP>" + guid + "</xmpNote:HasExtendedXMP>";
  // If the element or the namespace declaration were not found, erase or insert would throw, so a
  // change in the writer's layout cannot quietly turn this case into the plain one.
  attributed.erase(attributed.find(note), note.size());
  attributed.insert(attributed.find(" xmlns:dc="), " xmpNote:HasExtendedXMP=\"" + guid + "\"");
  std::vector<std::string> reversed = {standard};
  reversed.insert(reversed.end(), pieces.rbegin(), pieces.rend());
  std::vector<std::string> withAttribute = {attributed};
  withAttribute.insert(withAttribute.end(), pieces.begin(), pieces.end());
  std::vector<std::string> damaged = payloads;
  // Byte 500 lies beyond the 75 bytes of header (signature 35, GUID 32, full length 4, offset 4).
  // The header still fits the other pieces, and just one bit of the content differs.
  damaged[2][500] ^= 1;
  std::vector<std::string> missing = payloads;
  missing.erase(missing.begin() + 2);
  std::vector<std::string> otherGuid = payloads;
  // Starts at 1, so the standard packet keeps naming the old GUID. The new first character differs
  // from the old one whatever that was.
  for (std::size_t i = 1; i < otherGuid.size(); ++i) otherGuid[i][35] = guid[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    bool whole;
  };
  for (const Case& c : {Case{"as written", payloads, true}, Case{"pieces reversed", reversed, true},
                        Case{"GUID in an attribute", withAttribute, true}, Case{"a piece damaged", damaged, false},
                        Case{"a piece missing", missing, false}, Case{"pieces of another GUID", otherGuid, false}}) {
    SCOPED_TRACE(c.name);
    writeFile("big.jpg", jpegWithApp1(c.payloads));
    const auto info = readContainerInfo(at("big.jpg"));
    ASSERT_TRUE(info);
    // Expected in the failing cases too: the version must then come from the standard packet.
    EXPECT_EQ(info->version, "2.0");
    if (c.whole) {
      EXPECT_EQ(info->patchJson, p.patchJson);
    } else {
      EXPECT_FALSE(info->patchJson);
    }
  }
}

TEST_F(PatchContainerFiles, PngUncompressedXmpOnly) {
  ContainerPayload p;
  p.patchJson = "{}";
  OutputMetadata m;
  m.container = p;
  const Bytes chunks = buildPngMetadataChunks(m);
  const Bytes head = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // An end chunk without data: length 0, the type, then its checksum.
  const Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  Bytes png = head;
  png.insert(png.end(), chunks.begin(), chunks.end());
  png.insert(png.end(), iend.begin(), iend.end());
  writeFile("a.png", png);
  const auto info = readContainerInfo(at("a.png"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->patchJson, "{}");
  // The same chunk marked compressed is skipped.
  Bytes compressed = png;
  // Skips the 8-byte file signature, the 8 bytes of chunk length and type, and the 18-byte keyword
  // with its closing zero, which leads to the compression flag at index 34. This needs the XMP
  // chunk to be the first one built.
  compressed[8 + 8 + 18] = 1;
  writeFile("b.png", compressed);
  EXPECT_FALSE(readContainerInfo(at("b.png")));
  // A chunk running past the end of the file stops the walk.
  Bytes cut(png.begin(), png.begin() + 40);
  // The 40 bytes are the file signature, the chunk's length and type, and 24 bytes of its data, so
  // the stated length reaches past the end.
  writeFile("c.png", cut);
  EXPECT_FALSE(readContainerInfo(at("c.png")));
}

TEST_F(PatchContainerFiles, NumbersFallBackWhenUnreadable) {
  // The plain patch "p" makes the file a container in each call, so a missing record cannot be
  // confused with a number that could not be read.
  auto container = [&](const std::string& elements) {
    const std::string xmp = "<x><velto:patch>p</velto:patch>" + elements + "</x>";
    writeFile("n.jpg", jpegWithXmp(xmp, false));
    return readContainerInfo(at("n.jpg"));
  };
  auto info = container("<velto:originalPage>abc</velto:originalPage><velto:originalScale>0.5</velto:originalScale>");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->originalPage);
  // The scale is readable, but without a readable page it keeps its default of 1.
  EXPECT_EQ(info->originalScale, 1.0);

  info = container(
      "<velto:originalPage> 2</velto:originalPage><velto:originalScale>0.25x</velto:originalScale>"
      "<velto:originalHash>123</velto:originalHash><velto:sourceNodeId>x</velto:sourceNodeId>");
  ASSERT_TRUE(info);
  // A leading space and trailing letters are tolerated: " 2" reads as 2 and "0.25x" as 0.25. The
  // id "x" has no digits and stays 0.
  EXPECT_EQ(info->originalPage, 2);
  EXPECT_EQ(info->originalScale, 0.25);
  EXPECT_EQ(info->originalHash, 123u);
  EXPECT_EQ(info->sourceNodeId, 0u);

  // Without originalPage the other numbers keep their defaults.
  info = container("<velto:originalScale>0.5</velto:originalScale><velto:originalHash>9</velto:originalHash>");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->originalScale, 1.0);
  EXPECT_EQ(info->originalHash, 0u);

  // An undecodable patch still gives a record, without patch text.
  info = container("<velto:version>1</velto:version>");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->patchJson, "p");
  // "AAAA" decodes to three bytes, fewer than the eight of the length prefix. The element itself
  // is there, so the file still counts as a container.
  writeFile("bad.jpg", jpegWithXmp("<velto:patch velto:patchEncoding=\"zlib+base64\">AAAA</velto:patch>", false));
  info = readContainerInfo(at("bad.jpg"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->patchJson);
}

}  // namespace
}  // namespace velto::nodes::detail

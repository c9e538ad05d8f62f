#include "nodes/io/output_metadata.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/input_file.h"
#include "core/messages.h"
#include "nodes/io/byte_encoders.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/exif_reader.h"
#include "nodes/io/patch_container.h"
#include "nodes/io/xmp_namespace.h"
#include "nodes/lut/lut_file.h"

namespace velto::nodes::detail {
namespace {

constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";  // 28 bytes, a zero follows
// A segment of extended XMP: after this (and its zero) the GUID, the whole
// length and the piece's offset, then at most this many bytes of it (what
// Adobe's writers put in one, within the segment's 65,533 bytes).
constexpr std::size_t kExtendedXmpPiece = 65400;

void appendText(std::vector<std::uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::string trimWhitespace(const std::string& text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::vector<std::string> splitKeywords(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string piece = trimWhitespace(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                     : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c; break;
    }
  }
  return out;
}

OutputMetadata buildOutputMetadata(const std::string& creator, const std::string& copyright,
                                   const std::string& description, const std::string& title,
                                   const std::string& keywordsText, const std::string& extraText,
                                   bool keepExif, const std::string& sourcePath) {
  OutputMetadata m;
  m.creator = creator;
  m.copyright = copyright;
  m.description = description;
  m.title = title;
  m.keywords = splitKeywords(keywordsText);

  std::size_t start = 0;
  while (start <= extraText.size()) {
    const std::size_t lf = extraText.find('\n', start);
    std::string line = extraText.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) {
      const std::string key = trimWhitespace(line.substr(0, eq));
      const std::string value = trimWhitespace(line.substr(eq + 1));
      if (key == "title") m.title = value;
      else if (key == "creator") m.creator = value;
      else if (key == "copyright") m.copyright = value;
      else if (key == "description") m.description = value;
      else if (key == "keywords") m.keywords = splitKeywords(value);
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }

  if (keepExif && !sourcePath.empty()) {
    if (const auto bytes = core::readInputFile(sourcePath, kMaxImageFileBytes); bytes && !bytes->empty()) {
      const auto [begin, end] = findExifTiffHeader(bytes->data(), bytes->data() + bytes->size());
      if (begin != kNoExifBlock && end > begin && end <= bytes->size()) {
        m.exif.assign(bytes->begin() + static_cast<std::ptrdiff_t>(begin),
                      bytes->begin() + static_cast<std::ptrdiff_t>(end));
        resetExifOrientation(m.exif);
      }
    }
  }
  return m;
}

namespace {

constexpr char kPacketHeader[] = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
constexpr char kPacketTrailer[] = "<?xpacket end=\"w\"?>";
constexpr char kXmpNoteNamespace[] = "http://ns.adobe.com/xmp/note/";

// The properties of the record's packet, each one complete element, in the
// packet's order.
std::vector<std::string> xmpProperties(const OutputMetadata& m) {
  const ContainerPayload* c = m.container ? &*m.container : nullptr;
  const std::string& creator = (m.creator.empty() && c) ? c->patchAuthor : m.creator;
  const std::string& description = (m.description.empty() && c) ? c->patchDescription : m.description;
  const std::string& title = (m.title.empty() && c) ? c->patchName : m.title;
  std::vector<std::string> p;
  if (!creator.empty()) {
    p.push_back("<dc:creator><rdf:Seq><rdf:li>" + xmlEscape(creator) + "</rdf:li></rdf:Seq></dc:creator>");
  }
  if (!m.copyright.empty()) {
    p.push_back("<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xmlEscape(m.copyright) +
                "</rdf:li></rdf:Alt></dc:rights>");
  }
  if (!description.empty()) {
    p.push_back("<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xmlEscape(description) +
                "</rdf:li></rdf:Alt></dc:description>");
  }
  if (!title.empty()) {
    p.push_back("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xmlEscape(title) +
                "</rdf:li></rdf:Alt></dc:title>");
  }
  bool anyKeyword = false;
  for (const std::string& k : m.keywords) anyKeyword = anyKeyword || !k.empty();
  if (anyKeyword) {
    std::string subject = "<dc:subject><rdf:Bag>";
    for (const std::string& k : m.keywords) {
      if (!k.empty()) subject += "<rdf:li>" + xmlEscape(k) + "</rdf:li>";
    }
    p.push_back(subject + "</rdf:Bag></dc:subject>");
  }
  if (!m.software.empty()) p.push_back("<xmp:CreatorTool>" + xmlEscape(m.software) + "</xmp:CreatorTool>");
  if (c) {
    for (std::string& e : containerXmpElements(*c)) p.push_back(std::move(e));
  }
  return p;
}

// The xmpmeta element holding one description of `properties` (those whose
// flag in `chosen` is set, all when it is empty); a `guid` adds the namespace
// of the extended-XMP note and its element naming the GUID.
std::string xmpMeta(const OutputMetadata& m, const std::vector<std::string>& properties,
                    const std::vector<bool>& chosen, const std::string* guid) {
  std::string x = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
  x += "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
  x += "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
       "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
  if (m.container) {
    x += " xmlns:velto=\"";
    x += kVeltoXmpNamespaceUri;
    x += "\"";
  }
  if (guid != nullptr) {
    x += " xmlns:xmpNote=\"";
    x += kXmpNoteNamespace;
    x += "\"";
  }
  x += ">";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (chosen.empty() || chosen[i]) x += properties[i];
  }
  if (guid != nullptr) x += "<xmpNote:HasExtendedXMP>" + *guid + "</xmpNote:HasExtendedXMP>";
  x += "</rdf:Description></rdf:RDF></x:xmpmeta>";
  return x;
}

std::string wrapped(const std::string& meta) { return kPacketHeader + meta + kPacketTrailer; }

}  // namespace

std::string buildXmpPacket(const OutputMetadata& m) { return wrapped(xmpMeta(m, xmpProperties(m), {}, nullptr)); }

std::optional<SplitXmpPacket> splitXmpPacket(const OutputMetadata& m, std::size_t limit) {
  const std::vector<std::string> properties = xmpProperties(m);
  std::vector<bool> standard(properties.size(), true);
  const std::string placeholder(32, '0');  // a GUID's length
  // The largest properties move first, until the rest fits.
  while (wrapped(xmpMeta(m, properties, standard, &placeholder)).size() > limit) {
    std::size_t largest = properties.size();
    for (std::size_t i = 0; i < properties.size(); ++i) {
      if (standard[i] && (largest == properties.size() || properties[i].size() > properties[largest].size())) {
        largest = i;
      }
    }
    if (largest == properties.size()) return std::nullopt;
    standard[largest] = false;
  }
  std::vector<bool> extended(properties.size());
  for (std::size_t i = 0; i < properties.size(); ++i) extended[i] = !standard[i];
  SplitXmpPacket split;
  split.extended = xmpMeta(m, properties, extended, nullptr);
  if (split.extended.size() > UINT32_MAX) return std::nullopt;  // beyond what its pieces can say
  split.guid = core::md5Hex(split.extended);
  for (char& c : split.guid) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  split.standard = wrapped(xmpMeta(m, properties, standard, &split.guid));
  return split;
}

std::string jpegMetadataWarning(const OutputMetadata& m) {
  if (m.exif.empty() || m.exif.size() <= kMaxJpegExifBlock) return {};
  const auto text = [](std::size_t n) {
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  };
  const std::string bytes = text(m.exif.size());
  const std::string most = text(kMaxJpegExifBlock);
  return core::localizedMessage("EXIF-Daten der Quelle (" + bytes + " Bytes) passen nicht in eine JPEG-Datei (höchstens " +
                                    most + " Bytes) und wurden weggelassen",
                                "The source's EXIF data (" + bytes + " bytes) do not fit into a JPEG file (at most " +
                                    most + " bytes) and were left out");
}

// gcc 12 follows the vector through the inlined inserts below and warns that
// they copy past the end of a two-byte buffer: it takes the size of the
// buffer from the two bytes pushed first and misses that each insert grows
// the vector before it copies. The warning is false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
std::vector<std::uint8_t> buildJpegMetadataSegments(const OutputMetadata& m) {
  std::vector<std::uint8_t> out;
  if (!m.exif.empty() && m.exif.size() <= kMaxJpegExifBlock) {
    out.push_back(0xFF);
    out.push_back(0xE1);
    appendBigEndianU16(out, static_cast<std::uint16_t>(m.exif.size() + 8));
    static const std::uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
    out.insert(out.end(), kExifId, kExifId + 6);
    out.insert(out.end(), m.exif.begin(), m.exif.end());
  }
  const auto appendPacket = [&out](const std::string& packet) {
    out.push_back(0xFF);
    out.push_back(0xE1);
    appendBigEndianU16(out, static_cast<std::uint16_t>(packet.size() + 31));
    out.insert(out.end(), kXmpSignature, kXmpSignature + sizeof kXmpSignature);  // with its zero
    appendText(out, packet);
  };
  if (const std::string packet = buildXmpPacket(m); packet.size() <= kMaxJpegXmpPacket) {
    appendPacket(packet);
    return out;
  }
  // Too large for one segment: the standard packet names the rest, which
  // follows in pieces, each with the GUID, the whole length and its offset.
  const std::optional<SplitXmpPacket> split = splitXmpPacket(m, kMaxJpegXmpPacket);
  if (!split) return out;
  appendPacket(split->standard);
  const std::string& extended = split->extended;
  for (std::size_t offset = 0; offset < extended.size(); offset += kExtendedXmpPiece) {
    const std::size_t n = std::min(kExtendedXmpPiece, extended.size() - offset);
    out.push_back(0xFF);
    out.push_back(0xE1);
    appendBigEndianU16(out, static_cast<std::uint16_t>(2 + sizeof kExtendedXmpSignature + 32 + 8 + n));
    out.insert(out.end(), kExtendedXmpSignature, kExtendedXmpSignature + sizeof kExtendedXmpSignature);
    appendText(out, split->guid);
    appendBigEndianU32(out, static_cast<std::uint32_t>(extended.size()));
    appendBigEndianU32(out, static_cast<std::uint32_t>(offset));
    out.insert(out.end(), extended.begin() + static_cast<std::ptrdiff_t>(offset),
               extended.begin() + static_cast<std::ptrdiff_t>(offset + n));
  }
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void addTiffAsciiTag(std::vector<TiffMetadataTag>& tags, int tag, const std::string& text) {
  if (text.empty()) return;
  TiffMetadataTag t;
  t.tag = static_cast<std::uint16_t>(tag);
  t.type = 2;
  t.bytes.assign(text.begin(), text.end());
  t.bytes.push_back(0);
  tags.push_back(std::move(t));
}

std::vector<TiffMetadataTag> buildTiffMetadataTags(const OutputMetadata& m) {
  std::vector<TiffMetadataTag> tags;
  addTiffAsciiTag(tags, 270, m.description);
  addTiffAsciiTag(tags, 305, m.software);
  addTiffAsciiTag(tags, 315, m.creator);
  const std::string packet = buildXmpPacket(m);
  if (!packet.empty()) {
    TiffMetadataTag t;
    t.tag = 700;
    t.type = 1;
    t.bytes.assign(packet.begin(), packet.end());
    tags.push_back(std::move(t));
  }
  addTiffAsciiTag(tags, 33432, m.copyright);
  return tags;
}

void appendPngTextChunk(std::vector<std::uint8_t>& out, const char* keyword, std::size_t keywordLength,
                        const std::string& text) {
  if (text.empty()) return;
  std::vector<std::uint8_t> data(keyword, keyword + keywordLength);
  data.push_back(0);
  appendText(data, text);
  appendPngChunk(out, "tEXt", data.data(), data.size());
}

std::vector<std::uint8_t> buildPngMetadataChunks(const OutputMetadata& m) {
  std::vector<std::uint8_t> out;
  static const char kKeyword[] = "XML:com.adobe.xmp";  // 17 bytes
  std::vector<std::uint8_t> itxt(kKeyword, kKeyword + 17);
  // keyword end, compression flag, compression method, language tag end,
  // translated keyword end
  for (int i = 0; i < 5; ++i) itxt.push_back(0);
  appendText(itxt, buildXmpPacket(m));
  appendPngChunk(out, "iTXt", itxt.data(), itxt.size());
  appendPngTextChunk(out, "Author", 6, m.creator);
  appendPngTextChunk(out, "Copyright", 9, m.copyright);
  appendPngTextChunk(out, "Description", 11, m.description);
  appendPngTextChunk(out, "Software", 8, m.software);
  return out;
}

}  // namespace velto::nodes::detail

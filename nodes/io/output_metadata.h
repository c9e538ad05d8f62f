#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/png_chunk.h"
#include "nodes/io/container_payload.h"

namespace velto::nodes::detail {

// Metadata embedded into written image files.
struct OutputMetadata {
  std::string creator;
  std::string copyright;
  std::string description;
  std::string title;
  std::vector<std::string> keywords;  // trimmed, none empty
  std::string software = "Orbisal Velto";
  std::vector<std::uint8_t> exif;  // source EXIF block from its TIFF header on, Orientation 1
  std::optional<ContainerPayload> container;
};

// One TIFF IFD entry of metadata; ASCII values include their terminating zero.
struct TiffMetadataTag {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;  // 1 BYTE or 2 ASCII
  std::vector<std::uint8_t> bytes;
};

// The record from an output node's settings: extra "key=value" lines override
// the fields; with keepExif the source file's EXIF block is copied.
OutputMetadata buildOutputMetadata(const std::string& creator, const std::string& copyright,
                                   const std::string& description, const std::string& title,
                                   const std::string& keywordsText, const std::string& extraText,
                                   bool keepExif, const std::string& sourcePath);

std::vector<std::string> splitKeywords(const std::string& text);
// Strips blanks, tabs, CR and LF at both ends.
std::string trimWhitespace(const std::string& text);
std::string xmlEscape(const std::string& text);

// The whole XMP packet on one line.
std::string buildXmpPacket(const OutputMetadata& metadata);

// The largest EXIF block and XMP packet one JPEG APP1 segment holds.
inline constexpr std::size_t kMaxJpegExifBlock = 65527;
inline constexpr std::size_t kMaxJpegXmpPacket = 65504;
// What a segment of extended XMP starts with (a zero follows).
inline constexpr char kExtendedXmpSignature[] = "http://ns.adobe.com/xmp/extension/";

// A packet too large for one JPEG segment, split the standard way: the
// standard packet keeps what fits and names, by its GUID (the upper-case hex
// MD5 digest of the extended serialisation), the extended one (an xmpmeta
// element without packet wrapper) that holds the rest.
struct SplitXmpPacket {
  std::string standard;
  std::string extended;
  std::string guid;
};
// The largest properties go to the extended part, one at a time, until the
// standard packet is at most `limit` bytes long.
std::optional<SplitXmpPacket> splitXmpPacket(const OutputMetadata& metadata, std::size_t limit);

// APP1 EXIF and APP1 XMP segments, markers included, for after SOI; a packet
// beyond kMaxJpegXmpPacket as the standard packet and the extended one in
// as many segments as it takes. An EXIF block beyond kMaxJpegExifBlock is
// left out.
std::vector<std::uint8_t> buildJpegMetadataSegments(const OutputMetadata& metadata);

// What an output node says when a JPEG file it writes cannot carry all of
// the record: the EXIF block that was left out. Empty when all of it fits.
std::string jpegMetadataWarning(const OutputMetadata& metadata);

std::vector<TiffMetadataTag> buildTiffMetadataTags(const OutputMetadata& metadata);
void addTiffAsciiTag(std::vector<TiffMetadataTag>& tags, int tag, const std::string& text);

// iTXt XMP chunk and tEXt chunks, complete with length and CRC, for before IEND.
std::vector<std::uint8_t> buildPngMetadataChunks(const OutputMetadata& metadata);
void appendPngTextChunk(std::vector<std::uint8_t>& out, const char* keyword, std::size_t keywordLength,
                        const std::string& text);
using core::appendPngChunk;

}  // namespace velto::nodes::detail

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nodes/io/output_metadata.h"

// The program's own baseline TIFF writer: little-endian, uncompressed, one
// strip per page, interleaved samples. Every function returns true when the
// whole file was written; on false an existing file at the path is unchanged.
namespace velto::nodes::detail {

bool writeTiffRgba8(const std::string& path, std::int32_t width, std::int32_t height,
                    const std::vector<std::uint8_t>& pixels, const std::vector<std::uint8_t>& icc,
                    std::int32_t dpi, const std::vector<TiffMetadataTag>& tags);
bool writeTiffRgba16(const std::string& path, std::int32_t width, std::int32_t height,
                     const std::vector<std::uint16_t>& pixels, const std::vector<std::uint8_t>& icc,
                     std::int32_t dpi, const std::vector<TiffMetadataTag>& tags);
// Fills `bytes` with rows [y0, y1) of a page's samples as the file stores them
// (interleaved, 16-bit samples little-endian).
using TiffRowWriter = std::function<void(std::int32_t y0, std::int32_t y1, std::uint8_t* bytes)>;
// One RGBA page of 8 or 16 bits whose pixels come a band of rows at a time
// from `rows`, so that no copy of the whole image is made.
bool writeTiffRgbaRows(const std::string& path, std::int32_t width, std::int32_t height, std::int32_t bitsPerSample,
                       const TiffRowWriter& rows, const std::vector<std::uint8_t>& icc, std::int32_t dpi,
                       const std::vector<TiffMetadataTag>& tags);
// No checks of its own: the pixel bytes are taken as they are.
bool writeTiffRgba(const std::string& path, std::int32_t width, std::int32_t height, std::int32_t bitsPerSample,
                   const std::uint8_t* pixelBytes, std::size_t pixelByteCount,
                   const std::vector<std::uint8_t>& icc, std::int32_t dpi, const TiffMetadataTag* tagsFirst,
                   const TiffMetadataTag* tagsLast);
// Two pages: the image, then the unprocessed original. No checks of its own.
bool writeTiffRgbaWithOriginal(const std::string& path, std::int32_t width, std::int32_t height,
                               const std::uint8_t* pixelBytes, std::size_t pixelByteCount,
                               std::int32_t originalWidth, std::int32_t originalHeight,
                               const std::uint8_t* originalBytes, std::size_t originalByteCount,
                               std::int32_t bitsPerSample, bool originalReduced,
                               const std::vector<std::uint8_t>& icc, std::int32_t dpi,
                               const TiffMetadataTag* tagsFirst, const TiffMetadataTag* tagsLast);
bool writeTiffRgba16WithOriginal(const std::string& path, std::int32_t width, std::int32_t height,
                                 const std::vector<std::uint16_t>& pixels, std::int32_t originalWidth,
                                 std::int32_t originalHeight, const std::vector<std::uint16_t>& originalPixels,
                                 bool originalReduced, const std::vector<std::uint8_t>& icc, std::int32_t dpi,
                                 const std::vector<TiffMetadataTag>& tags);
bool writeTiffCmyk8(const std::string& path, std::int32_t width, std::int32_t height,
                    const std::vector<std::uint8_t>& cmyk, const std::vector<std::uint8_t>& icc,
                    const std::vector<TiffMetadataTag>& tags);

void appendTiffEntry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                     std::uint32_t valueOrOffset);

}  // namespace velto::nodes::detail

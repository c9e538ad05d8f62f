#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// EXIF data read out of the bytes of a JPEG, TIFF or WebP file held in
// memory. Every read is bounded by the view's size, which for a file ends with
// its EXIF block; malformed data gives an empty result, never an exception.
namespace velto::nodes::detail {

// A view of a buffer that holds an EXIF block (a TIFF structure) at tiffBase.
struct ExifBlockView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;  // where reads end: the end of the EXIF block within the buffer
  std::size_t tiffBase = 0;
  bool bigEndian = false;
};

struct ExifIfdEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::size_t valuePos = 0;  // absolute position of the entry's 4-byte value field
};

struct ExifInfo {
  double iso = 0.0;
  double aperture = 0.0;
  double exposureTime = 0.0;
  double focalLength = 0.0;
  std::string camera;
  std::string dateTaken;
};

// No EXIF block found: the first position of findExifTiffHeader's result.
inline constexpr std::size_t kNoExifBlock = static_cast<std::size_t>(-1);

// (start, end) of the EXIF block: (0, size) for a TIFF file, the TIFF structure
// inside the first "Exif" APP1 segment for a JPEG, in the first "EXIF" chunk for
// a WebP file; start = kNoExifBlock when none.
std::pair<std::size_t, std::size_t> findExifTiffHeader(const std::uint8_t* begin,
                                                       const std::uint8_t* end);

// The readers taking `ok` expect it set to true by the caller and clear it on
// failure; their result is only meaningful while `ok` stays true.
std::uint32_t readExifU32(const ExifBlockView& view, std::size_t pos, bool& ok);
std::vector<ExifIfdEntry> readExifIfd(const ExifBlockView& view, std::uint32_t ifdOffset, bool& ok);
std::vector<ExifIfdEntry> readExifIfd0(const ExifBlockView& view);
double readExifNumber(const ExifBlockView& view, const ExifIfdEntry& entry, bool& ok);
std::string readExifAscii(const ExifBlockView& view, const ExifIfdEntry& entry, bool& ok);

// The span forms read bytes held elsewhere without copying them.
std::optional<ExifInfo> readExifInfo(const std::vector<std::uint8_t>& fileBytes);
std::optional<ExifInfo> readExifInfo(std::span<const std::uint8_t> fileBytes);
// The Orientation tag of IFD0, only when it is 1 to 8.
std::optional<int> readExifOrientation(const std::vector<std::uint8_t>& fileBytes);
std::optional<int> readExifOrientation(std::span<const std::uint8_t> fileBytes);
// Sets the Orientation of a block that starts with its TIFF header to 1, in place.
void resetExifOrientation(std::vector<std::uint8_t>& tiffBlock);

}  // namespace velto::nodes::detail

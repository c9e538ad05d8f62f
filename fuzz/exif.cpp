// EXIF blocks in JPEG and TIFF file bytes through readExifInfo and
// readExifOrientation, and the in-place orientation reset of a bare block.

#include <optional>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "nodes/io/exif_reader.h"

VELTO_FUZZ_TARGET(exif) {
  using namespace velto::nodes::detail;
  std::vector<std::uint8_t> bytes(data, data + size);
  (void)readExifInfo(bytes);
  const std::optional<int> orientation = readExifOrientation(bytes);
  velto::fuzz::check(!orientation || (*orientation >= 1 && *orientation <= 8), "EXIF orientation outside 1 to 8");
  const auto [start, end] = findExifTiffHeader(bytes.data(), bytes.data() + bytes.size());
  if (start != kNoExifBlock) {
    velto::fuzz::check(start <= end && end <= bytes.size(), "EXIF block outside the file");
    std::vector<std::uint8_t> block(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<std::uint8_t> original = block;
    resetExifOrientation(block);
    // 1, none, or (a block whose value lies inside its own directory) as it was.
    const std::optional<int> reset = readExifOrientation(block);
    velto::fuzz::check(!reset || *reset == 1 || block == original, "a reset EXIF orientation is not 1");
  }
  return 0;
}

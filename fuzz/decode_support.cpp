#include "fuzz/decode_support.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/exr_reader.h"
#include "nodes/io/image_decode.h"
#include "nodes/io/pdf_render.h"
#include "nodes/io/psd_reader.h"
#include "nodes/io/system_image_decode.h"
#include "nodes/io/tiff_reader.h"
#include "nodes/io/webp_reader.h"

namespace velto::fuzz {
namespace {

using namespace velto::nodes::detail;

// True when `tiles` (four channels) hold exactly the samples of `image`.
bool sameSamples(const core::ImageBuffer& tiles, const DecodedImage& image) {
  if (tiles.desc.width != image.width || tiles.desc.height != image.height || tiles.desc.channels != 4) return false;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const float* tile = tiles.tile(x / core::kTileSize, y / core::kTileSize)->data;
      const float* got = tile + (static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize +
                                 static_cast<std::size_t>(x % core::kTileSize)) * 4;
      const float* want = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
      if (std::memcmp(got, want, 4 * sizeof(float)) != 0) return false;
    }
  }
  return true;
}

// What the decoder's dispatch would make of the file, RAW aside.
ImageFamily familyOfContent(const std::string& path) {
  if (isTiffFile(path)) return ImageFamily::Tiff;
  if (isExrFile(path)) return ImageFamily::Exr;
  if (isWebpFile(path)) return ImageFamily::Webp;
  if (detectHeifKind(readFileHead(path)) != 0) return ImageFamily::Heif;
  if (isPdfFile(path)) return ImageFamily::Pdf;
  if (isPsdFile(path)) return ImageFamily::Psd;
  return ImageFamily::Stb;
}

}  // namespace

int decodeImageInput(ImageFamily family, const std::uint8_t* data, std::size_t size) {
  const std::string path = writeScratchFile(family == ImageFamily::Raw ? "input.dng" : "input.img", data, size);
  if (family != ImageFamily::Raw && familyOfContent(path) != family) return -1;
  DecodeOptions options;
  // Small enough that a damaged size is cheap to refuse or decode (a
  // megapixel decodes in well under the time limit under the sanitizers);
  // anything that still allocates past the fuzzer's memory limit is a finding.
  options.maxPixels = std::uint64_t{1} << 20;
  options.applyExifOrientation = size % 2 == 0;
  std::string error;
  const std::optional<DecodedImage> image = decodeImageFileToLinear(path, error, nullptr, options);
  if (image) {
    check(image->width > 0 && image->height > 0, "decoded image without pixels");
    check(static_cast<std::uint64_t>(image->width) * static_cast<std::uint64_t>(image->height) <= options.maxPixels,
          "decoded image larger than the pixel limit");
    check(image->pixels.size() == static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4,
          "decoded pixel count does not match the size");
  } else {
    check(!error.empty(), "decode failed without a message");
    check(error.find(path) != std::string::npos, "decode failure does not name the file");
  }
  // The same file straight into tiles: the same outcome, the same samples.
  core::BufferPool pool;
  std::string tiledError;
  const std::optional<core::ImageBuffer> tiles = decodeImageFileToTiles(path, tiledError, nullptr, pool, options);
  check(tiles.has_value() == image.has_value() && tiledError == error, "the tiled decode ends otherwise");
  if (tiles && image) check(sameSamples(*tiles, *image), "the tiles differ from the interleaved decode");

  // Row by row to a caller: the rows as stored, every one of them, of the
  // decode that does not turn the picture when it would be turned.
  DecodedImage rows;
  std::vector<std::uint8_t> arrived;
  bool rowOutside = false;
  const DecodedRowSink sink{[&](int width, int height) {
                              rows.width = width;
                              rows.height = height;
                              rows.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0.0f);
                              arrived.assign(static_cast<std::size_t>(height), 0);
                            },
                            [&](int y, const float* row) {
                              if (y < 0 || y >= rows.height) {
                                rowOutside = true;
                                return;
                              }
                              arrived[static_cast<std::size_t>(y)] = 1;
                              std::memcpy(rows.pixels.data() + static_cast<std::size_t>(y) * rows.width * 4, row,
                                          static_cast<std::size_t>(rows.width) * 4 * sizeof(float));
                            },
                            {}};
  std::string rowsError;
  RowDecode done = decodeImageFileToRows(path, rowsError, nullptr, sink, options);
  std::optional<DecodedImage> stored;
  std::string storedError = error;
  if (done == RowDecode::NeedsTurning) {
    check(options.applyExifOrientation && rowsError.empty(), "rows refused for a picture that is not turned");
    options.applyExifOrientation = false;
    storedError.clear();
    stored = decodeImageFileToLinear(path, storedError, nullptr, options);
    rowsError.clear();
    done = decodeImageFileToRows(path, rowsError, nullptr, sink, options);
  } else if (image) {
    stored = *image;
  }
  check((done == RowDecode::Done) == stored.has_value() && rowsError == storedError, "the row decode ends otherwise");
  if (done == RowDecode::Done && stored) {
    bool whole = !rowOutside && rows.width == stored->width && rows.height == stored->height;
    for (const std::uint8_t a : arrived) whole = whole && a != 0;
    check(whole && std::memcmp(rows.pixels.data(), stored->pixels.data(), stored->pixels.size() * sizeof(float)) == 0,
          "the rows differ from the interleaved decode");
  }
  return 0;
}

}  // namespace velto::fuzz

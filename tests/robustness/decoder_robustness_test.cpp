// Image files as a host hands them over: every format the writers produce,
// truncated and with damaged bytes, decodes to an image or fails with a
// message; the embedded profile and container readers take the same files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/io/exif_reader.h"
#include "nodes/io/icc_extract.h"
#include "nodes/io/image_decode.h"
#include "nodes/io/image_file_writer.h"
#include "nodes/io/output_format.h"
#include "nodes/io/output_metadata.h"
#include "nodes/io/patch_container.h"
#include "tests/io/decode_test_files.h"
#include "tests/io/jpeg_test_file.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/robustness/mutation.h"
#include "tests/robustness/sample_documents.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_image.h"

namespace velto::nodes::detail {
namespace {

using test::Bytes;
using test::readBytes;
using test::writeBytes;
using velto::testing::HangGuard;
using velto::testing::MutationRandom;

struct Seed {
  std::string name;  // file name with the extension the decoder sees
  Bytes bytes;
};

// One small picture in every format the writers produce, with EXIF, XMP and a
// patch container where the format carries them.
std::vector<Seed> seedFiles(const std::filesystem::path& folder) {
  core::BufferPool pool;
  const core::ImageBuffer image = velto::testing::makeImage(pool, 9, 7, 4, [](int x, int y, int c) {
    return c == 3 ? 0.25f + 0.05f * static_cast<float>(x) : static_cast<float>((x * 3 + y * 5 + c) % 11) / 10.0f;
  });
  OutputMetadata metadata;
  metadata.title = "Probe";
  metadata.keywords = {"a", "b"};
  metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  ContainerPayload container;
  container.patchJson = R"({"format":"velto-patch","formatVersion":1})";
  container.version = "1.0.0";
  metadata.container = container;

  std::vector<Seed> seeds;
  const std::vector<std::pair<OutputFormat, std::string>> formats = {
      {OutputFormat::Png, "png"},    {OutputFormat::Jpeg, "jpg"},    {OutputFormat::Bmp, "bmp"},
      {OutputFormat::Tga, "tga"},    {OutputFormat::Hdr, "hdr"},     {OutputFormat::Tiff8, "tif"},
      {OutputFormat::Tiff16, "tif"}, {OutputFormat::Exr, "exr"},     {OutputFormat::Webp, "webp"},
      {OutputFormat::WebpLossless, "webp"}};
  for (const auto& [format, extension] : formats) {
    ImageWriteOptions options;
    options.format = static_cast<std::int32_t>(format);
    options.metadata = &metadata;
    options.dpi = 300;
    const std::string path = (folder / ("seed." + extension)).string();
    std::string error;
    if (!writeImageFile(image, path, options, error)) {
      ADD_FAILURE() << extension << ": " << error;
      continue;
    }
    seeds.push_back({"probe." + extension, readBytes(path)});
  }
  seeds.push_back({"probe.psd", velto::testing::sampleLayeredPsd()});

  // Grey and CMYK pictures with their profiles, which damage reaches too.
  const Bytes grey = test::greyProfile(1.6);
  Bytes greySamples(9 * 7);
  for (std::size_t i = 0; i < greySamples.size(); ++i) greySamples[i] = static_cast<std::uint8_t>(i * 4);
  seeds.push_back(
      {"grey.png", test::pngFile(9, 7, 8, 0, greySamples, test::pngChunk("iCCP", test::iccpChunkData(grey)))});
  const std::string tiff = (folder / "grey.tif").string();
  if (!test::writeTiff(tiff, {{.width = 9, .height = 7, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_MINISBLACK,
                               .icc = grey, .samples = greySamples}})) {
    ADD_FAILURE() << "grey TIFF";
  }
  seeds.push_back({"grey.tif", readBytes(tiff)});
  const test::JpegEncoding cmyk{.input = JCS_CMYK, .stored = JCS_CMYK, .icc = test::pressCmykProfile(3)};
  seeds.push_back({"cmyk.jpg", test::encodeJpeg(cmyk, 9, 7, [](int x, int y, int c) {
                     return static_cast<std::uint8_t>(x * 20 + y * 9 + c * 50);
                   })});
  return seeds;
}

// One to four byte edits: a random byte, a flipped bit, a 16- or 32-bit field
// set to a value at the edge of its range (both byte orders), a deleted or a
// repeated span.
Bytes mutateBytes(Bytes bytes, MutationRandom& random) {
  static const std::vector<std::uint32_t> kEdges = {0,      1,          2,          0x7F,       0x80,       0xFF,
                                                    0x100,  0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x7FFFFFFF,
                                                    0x80000000, 0xFFFFFFFE, 0xFFFFFFFF, 16384, 65500};
  for (std::size_t edits = 1 + random.below(4); edits > 0 && bytes.size() > 8; --edits) {
    const std::size_t at = random.below(bytes.size() - 4);
    switch (random.below(6)) {
      case 0:
        bytes[at] = random.byte();
        break;
      case 1:
        bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ (1u << random.below(8)));
        break;
      case 2:
      case 3: {
        const std::uint32_t v = random.pick(kEdges);
        const std::size_t width = random.below(2) == 0 ? 2 : 4;
        const bool big = random.oneIn(2);
        for (std::size_t i = 0; i < width; ++i) {
          const std::size_t shift = 8 * (big ? width - 1 - i : i);
          bytes[at + i] = static_cast<std::uint8_t>(v >> shift);
        }
        break;
      }
      case 4:
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1 + random.below(32))));
        break;
      default: {
        const std::size_t length = std::min(bytes.size() - at, 1 + random.below(32));
        const Bytes span(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(random.below(bytes.size())), span.begin(),
                     span.end());
        break;
      }
    }
  }
  return bytes;
}

// With `tiled` the decode into tiles is made as well and must agree.
void decodeChecked(const std::string& path, const Bytes& bytes, bool upright, bool tiled = false) {
  writeBytes(path, bytes);
  std::string error;
  DecodeOptions options;
  options.applyExifOrientation = upright;
  options.maxPixels = std::uint64_t{1} << 22;  // a damaged size stays cheap to refuse or decode
  const std::optional<DecodedImage> image = decodeImageFileToLinear(path, error, nullptr, options);
  if (image) {
    ASSERT_GT(image->width, 0);
    ASSERT_GT(image->height, 0);
    ASSERT_EQ(image->pixels.size(),
              static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 4);
  } else {
    ASSERT_FALSE(error.empty());
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  if (tiled) {
    core::BufferPool pool;
    std::string tiledError;
    const std::optional<core::ImageBuffer> tiles = decodeImageFileToTiles(path, tiledError, nullptr, pool, options);
    ASSERT_EQ(tiles.has_value(), image.has_value()) << error << " / " << tiledError;
    EXPECT_EQ(tiledError, error);
    if (tiles) test::expectTilesHoldPixels(*tiles, *image);
  }
  (void)extractEmbeddedIccProfile(bytes);
  (void)readContainerInfo(path);
  (void)readExifInfo(bytes);
}

TEST(DecoderRobustness, DamagedFilesDecodeOrFail) {
  velto::testing::TempFolder folder("decoder_robustness");
  const std::vector<Seed> seeds = seedFiles(folder.path());
  ASSERT_FALSE(HasFailure());
  MutationRandom random(0xdec0de5eedULL);
  HangGuard guard("decodeImageFileToLinear");
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    const std::string path = (folder.path() / seed.name).string();
    guard.run(std::string(seed.bytes.begin(), seed.bytes.end()), [&] { decodeChecked(path, seed.bytes, true, true); });
    for (std::size_t n = 0; n < seed.bytes.size(); n += 1 + n / 8) {
      const Bytes cut(seed.bytes.begin(), seed.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      guard.run(std::string(cut.begin(), cut.end()), [&] { decodeChecked(path, cut, true, true); });
      if (HasFatalFailure()) return;
    }
    for (int round = 0; round < 150; ++round) {
      const Bytes damaged = mutateBytes(seed.bytes, random);
      guard.run(std::string(damaged.begin(), damaged.end()), [&] { decodeChecked(path, damaged, round % 2 == 0); });
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail

#include "nodes/io/webp_reader.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstdlib>

#include "core/messages.h"
#include "nodes/io/image_decode.h"
#include "tests/io/decode_test_files.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using test::Bytes;

float lin8(int byte) { return srgb8ToLinearTable()[byte]; }

Bytes fromLibwebp(std::uint8_t* data, std::size_t size) {
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

Bytes losslessRgba(const Bytes& rgba, int width, int height) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &out);
  return fromLibwebp(out, size);
}

Bytes riffChunk(const char* code, const Bytes& payload) {
  Bytes chunk(code, code + 4);
  test::appendLittleEndian32(chunk, static_cast<std::uint32_t>(payload.size()));
  chunk.insert(chunk.end(), payload.begin(), payload.end());
  if (payload.size() % 2 == 1) chunk.push_back(0);
  return chunk;
}

Bytes riffFile(const Bytes& chunks) {
  Bytes file = {'R', 'I', 'F', 'F'};
  test::appendLittleEndian32(file, static_cast<std::uint32_t>(chunks.size() + 4));
  file.insert(file.end(), {'W', 'E', 'B', 'P'});
  file.insert(file.end(), chunks.begin(), chunks.end());
  return file;
}

Bytes vp8x(std::uint8_t flags, int width, int height) {
  Bytes payload = {flags, 0, 0, 0};
  for (int v : {width - 1, height - 1}) {
    payload.insert(payload.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16)});
  }
  return riffChunk("VP8X", payload);
}

// A lossless still image with an extended header and an "ICCP" chunk (and an
// odd-sized chunk before it that the walk must skip with its pad byte).
Bytes withProfile(const Bytes& rgba, int width, int height, const Bytes& icc) {
  const Bytes simple = losslessRgba(rgba, width, height);
  const Bytes bitstream(simple.begin() + 12, simple.end());
  Bytes chunks = vp8x(0x20 | 0x10, width, height);
  const Bytes odd = riffChunk("XTRA", {1, 2, 3});
  chunks.insert(chunks.end(), odd.begin(), odd.end());
  const Bytes iccp = riffChunk("ICCP", icc);
  chunks.insert(chunks.end(), iccp.begin(), iccp.end());
  chunks.insert(chunks.end(), bitstream.begin(), bitstream.end());
  return riffFile(chunks);
}

// A lossless still image with an extended header and, after its image data
// as writers put it, an "EXIF" chunk whose block gives the orientation
// (after JPEG's "Exif" and two zero bytes where `prefixed`).
Bytes withOrientation(const Bytes& rgba, int width, int height, std::uint16_t orientation, bool prefixed = false) {
  const Bytes simple = losslessRgba(rgba, width, height);
  Bytes chunks = vp8x(0x08 | 0x10, width, height);
  chunks.insert(chunks.end(), simple.begin() + 12, simple.end());
  const Bytes segment = test::exifOrientationSegment(orientation);
  const Bytes exif = riffChunk("EXIF", Bytes(segment.begin() + (prefixed ? 4 : 10), segment.end()));
  chunks.insert(chunks.end(), exif.begin(), exif.end());
  return riffFile(chunks);
}

class WebpReader : public test::DecodeTest {
 protected:
  std::optional<DecodedImage> decode(const Bytes& bytes, runtime::EvalContext* ctx = nullptr) {
    path = dir.file("w.webp");
    test::writeBytes(path, bytes);
    error.clear();
    return decodeWebpFileToLinear(path, error, ctx);
  }

};

TEST_F(WebpReader, LosslessKeepsAlphaAndLossyIsOpaque) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const Bytes rgba = {255, 0, 128, 255, 10, 20, 30, 64, 0, 0, 0, 0};
  const auto lossless = decode(losslessRgba(rgba, 3, 1), &ctx);
  ASSERT_TRUE(lossless) << error;
  ASSERT_EQ(lossless->width, 3);
  EXPECT_EQ(lossless->pixels[0], 1.0f);
  EXPECT_EQ(lossless->pixels[2], lin8(128));
  EXPECT_EQ(lossless->pixels[4], lin8(10));
  EXPECT_FLOAT_EQ(lossless->pixels[7], 64.0f / 255.0f);
  EXPECT_EQ(lossless->pixels[11], 0.0f);

  Bytes grey(16 * 16 * 3, 128);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeRGB(grey.data(), 16, 16, 16 * 3, 90.0f, &out);
  const auto lossy = decode(fromLibwebp(out, size));
  ASSERT_TRUE(lossy) << error;
  for (std::size_t i = 0; i < lossy->pixels.size(); i += 4) {
    ASSERT_EQ(lossy->pixels[i + 3], 1.0f);
    ASSERT_NEAR(lossy->pixels[i], lin8(128), 0.01f);
  }
}

TEST_F(WebpReader, RgbProfileIsHonouredOthersAreIgnored) {
  const Bytes rgba = {255, 0, 0, 255};
  const auto wide = decode(withProfile(rgba, 1, 1, test::rec2020LinearProfile()));
  ASSERT_TRUE(wide) << error;
  test::expectColourNear(wide->pixels.data(), test::referenceLinearSrgb(test::kRec2020Primaries, 1.0, {1, 0, 0}, 1.0));
  EXPECT_EQ(wide->pixels[3], 1.0f);

  for (const Bytes& icc : {test::greyProfile(), test::naiveCmykProfile(), Bytes{}, Bytes{1, 2, 3}}) {
    const auto plain = decode(withProfile(rgba, 1, 1, icc));
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->pixels[0], 1.0f);
    EXPECT_EQ(plain->pixels[1], 0.0f);
  }
}

TEST_F(WebpReader, TilesHoldTheSamplesOfTheInterleavedDecode) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  constexpr int w = 300;
  constexpr int h = 260;
  Bytes rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 7) % 251);
  for (const Bytes& file : {losslessRgba(rgba, w, h), withProfile(rgba, w, h, test::adobeRgbProfile())}) {
    path = dir.file("w.webp");
    test::writeBytes(path, file);
    test::expectTiledDecodeMatches(path, &ctx);
  }
}

// The orientation of a WebP file's EXIF chunk turns the picture upright as
// a JPEG file's does: the dispatch gives the stored picture turned, on every
// road, also from a file larger than the head the orientation is looked for
// in first; asked not to, it gives the picture as stored.
TEST_F(WebpReader, ExifOrientationTurnsThePictureUpright) {
  constexpr int w = 5;
  constexpr int h = 3;
  Bytes rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 11);
  // Pixels of noise make a file of some 400 KB, whose EXIF chunk lies far
  // beyond the first 256 KB.
  constexpr int bigW = 320;
  constexpr int bigH = 320;
  Bytes noise(static_cast<std::size_t>(bigW) * bigH * 4);
  std::uint32_t seed = 7;
  for (std::uint8_t& v : noise) v = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  struct Case {
    const char* name;
    Bytes file;
    int orientation;
  };
  const std::vector<Case> cases = {
      {"3", withOrientation(rgba, w, h, 3), 3},
      {"6", withOrientation(rgba, w, h, 6), 6},
      {"8", withOrientation(rgba, w, h, 8), 8},
      {"6 after Exif", withOrientation(rgba, w, h, 6, true), 6},
      {"8 beyond the head", withOrientation(noise, bigW, bigH, 8), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("turned.webp");
    test::writeBytes(path, c.file);
    std::string storedError;
    std::optional<DecodedImage> stored = decodeWebpFileToLinear(path, storedError, nullptr);
    ASSERT_TRUE(stored) << storedError;
    const int storedWidth = stored->width;
    const int storedHeight = stored->height;
    const DecodedImage upright = applyExifOrientation(std::move(*stored), c.orientation);
    EXPECT_EQ(upright.width, c.orientation == 3 ? storedWidth : storedHeight);
    error.clear();
    const std::optional<DecodedImage> got = decodeImageFileToLinear(path, error, nullptr, {});
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(got->width, upright.width);
    EXPECT_EQ(got->height, upright.height);
    EXPECT_EQ(got->pixels, upright.pixels);
    test::expectTiledDecodeMatches(path, nullptr);
    DecodeOptions asStored;
    asStored.applyExifOrientation = false;
    const std::optional<DecodedImage> plain = decodeImageFileToLinear(path, error, nullptr, asStored);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->width, storedWidth);
  }
}

TEST_F(WebpReader, UndecodableFilesFail) {
  const Bytes header12 = riffFile({});
  Bytes animated = vp8x(0x02, 4, 4);
  const Bytes anim = riffChunk("ANIM", {0, 0, 0, 0, 0, 0});
  animated.insert(animated.end(), anim.begin(), anim.end());
  const Bytes broken = riffFile(riffChunk("VP8 ", Bytes(40, 0x33)));
  const Bytes lossless = losslessRgba({1, 2, 3, 4}, 1, 1);
  const Bytes truncated(lossless.begin(), lossless.begin() + static_cast<std::ptrdiff_t>(lossless.size() / 2));
  for (const Bytes& file : {header12, riffFile(animated), broken, truncated}) {
    EXPECT_FALSE(decode(file));
    EXPECT_EQ(error, "Failed to decode WebP file: " + path);
  }
  EXPECT_TRUE(isWebpFile(path));
  test::writeBytes(path, header12);
  EXPECT_TRUE(isWebpFile(path));
  EXPECT_FALSE(decode({}));
  EXPECT_EQ(error, "Failed to read WebP file: " + path);
  EXPECT_FALSE(isWebpFile(path));
}

}  // namespace
}  // namespace velto::nodes::detail

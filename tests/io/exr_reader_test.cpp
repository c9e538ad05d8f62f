#include "nodes/io/exr_reader.h"

#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <openexr.h>
#include <gtest/gtest.h>
#include <tinyexr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "tests/io/decode_test_files.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using test::Bytes;

struct ExrChannel {
  std::string name;
  int storedType = TINYEXR_PIXELTYPE_HALF;
  std::vector<float> values;  // width × height; unsigned channels store them truncated
};

// A scan-line EXR file written by TinyEXR.
Bytes exrFile(int width, int height, const std::vector<ExrChannel>& channels,
              int compression = TINYEXR_COMPRESSIONTYPE_NONE,
              std::optional<std::array<float, 8>> chromaticities = std::nullopt) {
  EXRHeader header;
  InitEXRHeader(&header);
  EXRImage image;
  InitEXRImage(&image);
  const int n = static_cast<int>(channels.size());
  std::vector<EXRChannelInfo> infos(channels.size());
  std::vector<int> inputTypes(channels.size()), storedTypes(channels.size());
  std::vector<std::vector<unsigned>> uints(channels.size());
  std::vector<unsigned char*> planes(channels.size());
  for (int c = 0; c < n; ++c) {
    std::strncpy(infos[c].name, channels[c].name.c_str(), 255);
    infos[c].x_sampling = 1;
    infos[c].y_sampling = 1;
    storedTypes[c] = channels[c].storedType;
    if (channels[c].storedType == TINYEXR_PIXELTYPE_UINT) {
      for (float v : channels[c].values) uints[c].push_back(static_cast<unsigned>(v));
      inputTypes[c] = TINYEXR_PIXELTYPE_UINT;
      planes[c] = reinterpret_cast<unsigned char*>(uints[c].data());
    } else {
      inputTypes[c] = TINYEXR_PIXELTYPE_FLOAT;
      planes[c] = reinterpret_cast<unsigned char*>(const_cast<float*>(channels[c].values.data()));
    }
  }
  header.num_channels = n;
  header.channels = infos.data();
  header.pixel_types = inputTypes.data();
  header.requested_pixel_types = storedTypes.data();
  header.compression_type = compression;
  EXRAttribute attribute{};
  std::array<unsigned char, 32> value{};
  if (chromaticities) {
    std::strcpy(attribute.name, "chromaticities");
    std::strcpy(attribute.type, "chromaticities");
    std::memcpy(value.data(), chromaticities->data(), 32);
    attribute.value = value.data();
    attribute.size = 32;
    header.num_custom_attributes = 1;
    header.custom_attributes = &attribute;
  }
  image.num_channels = n;
  image.width = width;
  image.height = height;
  image.images = planes.data();
  unsigned char* memory = nullptr;
  const char* err = nullptr;
  const std::size_t size = SaveEXRImageToMemory(&image, &header, &memory, &err);
  if (err != nullptr) FreeEXRErrorMessage(err);
  Bytes out(memory, memory + size);
  std::free(memory);
  return out;
}

// The position of the first byte after "name\0type\0size" of a header attribute.
std::size_t attributeValue(const Bytes& file, const std::string& name) {
  const std::string key = name + '\0';
  for (std::size_t i = 8; i + key.size() < file.size(); ++i) {
    if (std::memcmp(file.data() + i, key.data(), key.size()) == 0) {
      std::size_t p = i + key.size();
      while (file[p] != 0) ++p;  // type name
      return p + 1 + 4;
    }
  }
  return 0;
}

void putInt(Bytes& file, std::size_t at, std::int32_t v) { std::memcpy(file.data() + at, &v, 4); }

class ExrReader : public test::DecodeTest {
 protected:
  std::optional<DecodedImage> decode(const Bytes& bytes, runtime::EvalContext* ctx = nullptr) {
    path = dir.file("e.exr");
    test::writeBytes(path, bytes);
    error.clear();
    return decodeExrFileToLinear(path, error, ctx);
  }

};

TEST_F(ExrReader, ChannelLayouts) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  struct Case {
    const char* name;
    std::vector<ExrChannel> channels;
    std::array<float, 4> expected;
  };
  const std::vector<Case> cases = {
      {"rgba half", {{"A", TINYEXR_PIXELTYPE_HALF, {0.5f}}, {"B", TINYEXR_PIXELTYPE_HALF, {0.25f}},
                     {"G", TINYEXR_PIXELTYPE_HALF, {2.0f}}, {"R", TINYEXR_PIXELTYPE_HALF, {-1.5f}}},
       {-3.0f, 4.0f, 0.5f, 0.5f}},
      {"rgb float unclamped", {{"B", TINYEXR_PIXELTYPE_FLOAT, {3.0f}}, {"G", TINYEXR_PIXELTYPE_FLOAT, {1e6f}},
                               {"R", TINYEXR_PIXELTYPE_FLOAT, {-0.125f}}},
       {-0.125f, 1e6f, 3.0f, 1.0f}},
      {"missing blue", {{"G", TINYEXR_PIXELTYPE_FLOAT, {0.5f}}, {"R", TINYEXR_PIXELTYPE_FLOAT, {0.75f}}},
       {0.75f, 0.5f, 0.0f, 1.0f}},
      {"luminance", {{"Y", TINYEXR_PIXELTYPE_HALF, {0.5f}}}, {0.5f, 0.5f, 0.5f, 1.0f}},
      {"luminance alpha", {{"A", TINYEXR_PIXELTYPE_HALF, {0.25f}}, {"Y", TINYEXR_PIXELTYPE_HALF, {0.5f}}},
       {2.0f, 2.0f, 2.0f, 0.25f}},
      {"luminance chroma", {{"BY", TINYEXR_PIXELTYPE_HALF, {9.0f}}, {"RY", TINYEXR_PIXELTYPE_HALF, {9.0f}},
                            {"Y", TINYEXR_PIXELTYPE_HALF, {0.5f}}},
       {0.5f, 0.5f, 0.5f, 1.0f}},
      {"single channel", {{"Z", TINYEXR_PIXELTYPE_FLOAT, {7.0f}}}, {7.0f, 7.0f, 7.0f, 1.0f}},
      {"unsigned channel without role",
       {{"B", TINYEXR_PIXELTYPE_HALF, {0.0f}}, {"G", TINYEXR_PIXELTYPE_HALF, {0.0f}},
        {"R", TINYEXR_PIXELTYPE_HALF, {1.0f}}, {"id", TINYEXR_PIXELTYPE_UINT, {42.0f}}},
       {1.0f, 0.0f, 0.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = decode(exrFile(1, 1, c.channels), &ctx);
    ASSERT_TRUE(image) << error;
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(image->pixels[k], c.expected[k]);
  }
}

// EXR colour is stored multiplied by alpha; decoded images carry straight
// alpha. Where alpha is not above 0 the stored colour stays.
TEST_F(ExrReader, PremultipliedColourIsDividedByAlpha) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<ExrChannel> channels;
    std::array<float, 4> expected;
  };
  const auto rgba = [](float r, float g, float b, float a) {
    return std::vector<ExrChannel>{{"A", TINYEXR_PIXELTYPE_FLOAT, {a}}, {"B", TINYEXR_PIXELTYPE_FLOAT, {b}},
                                   {"G", TINYEXR_PIXELTYPE_FLOAT, {g}}, {"R", TINYEXR_PIXELTYPE_FLOAT, {r}}};
  };
  const std::vector<Case> cases = {
      {"half alpha", rgba(0.25f, 0.125f, -0.5f, 0.5f), {0.5f, 0.25f, -1.0f, 0.5f}},
      {"alpha above 1", rgba(1.0f, 3.0f, 0.0f, 2.0f), {0.5f, 1.5f, 0.0f, 2.0f}},
      {"alpha 0 keeps the stored colour", rgba(0.3f, 0.0f, 1.0f, 0.0f), {0.3f, 0.0f, 1.0f, 0.0f}},
      {"negative alpha keeps the stored colour", rgba(0.3f, 0.5f, 1.0f, -0.5f), {0.3f, 0.5f, 1.0f, -0.5f}},
      {"NaN alpha keeps the stored colour", rgba(0.3f, 0.5f, 1.0f, nan), {0.3f, 0.5f, 1.0f, nan}},
      {"an alpha too small for the colour keeps what would be infinite", rgba(1e30f, 1e-39f, 0.0f, 1e-38f),
       {1e30f, 1e-39f / 1e-38f, 0.0f, 1e-38f}},
      {"grey", {{"A", TINYEXR_PIXELTYPE_HALF, {0.25f}}, {"Y", TINYEXR_PIXELTYPE_HALF, {0.125f}}},
       {0.5f, 0.5f, 0.5f, 0.25f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = decode(exrFile(1, 1, c.channels));
    ASSERT_TRUE(image) << error;
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(image->pixels[k], c.expected[k]) << k;
    if (std::isnan(c.expected[3])) {
      EXPECT_TRUE(std::isnan(image->pixels[3]));
    } else {
      EXPECT_EQ(image->pixels[3], c.expected[3]);
    }
  }
}

// A file written by OpenEXR's own RGBA writer, which stores what `channels`
// asks for: RGB, A, luminance Y or luminance with chroma (RY and BY, each
// subsampled 2 × 2), colour premultiplied by alpha.
void writeOpenExrRgba(const std::string& path, int width, int height, const std::vector<Imf::Rgba>& pixels,
                      Imf::RgbaChannels channels, Imf::Compression compression = Imf::ZIP_COMPRESSION,
                      Imf::LineOrder lineOrder = Imf::INCREASING_Y) {
  Imf::RgbaOutputFile out(path.c_str(), Imf::Header(width, height, 1.0f, Imath::V2f(0, 0), 1.0f, lineOrder, compression),
                          channels);
  out.setFrameBuffer(pixels.data(), 1, static_cast<std::size_t>(width));
  out.writePixels(height);
}

// The pixels OpenEXR's own reader gives (premultiplied), as floats.
std::vector<std::array<float, 4>> readOpenExrRgba(const std::string& path) {
  Imf::RgbaInputFile in(path.c_str());
  const Imath::Box2i window = in.dataWindow();
  const int width = window.max.x - window.min.x + 1;
  const int height = window.max.y - window.min.y + 1;
  std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  in.setFrameBuffer(pixels.data() - window.min.x - static_cast<std::ptrdiff_t>(window.min.y) * width, 1,
                    static_cast<std::size_t>(width));
  in.readPixels(window.min.y, window.max.y);
  std::vector<std::array<float, 4>> out;
  for (const Imf::Rgba& p : pixels) out.push_back({p.r, p.g, p.b, p.a});
  return out;
}

// Files from OpenEXR's own writer read as its own reader reads them, colour
// then divided by alpha: RGB with alpha, luminance, luminance with alpha.
// Luminance with subsampled chroma is refused: TinyEXR reads every channel
// at full size, so neither Y nor the chroma would come out right.
TEST_F(ExrReader, FilesOfOpenExrsOwnWriter) {
  constexpr int w = 6;  // chroma is subsampled by even sides
  constexpr int h = 4;
  std::vector<Imf::Rgba> pixels;
  for (int i = 0; i < w * h; ++i) {
    const float a = static_cast<float>(i % 5) / 4.0f;  // 0 to 1
    pixels.emplace_back(0.3f * a, (0.1f + 0.05f * static_cast<float>(i)) * a, 0.8f * a, a);
  }
  path = dir.file("o.exr");
  for (const auto& [name, channels] : {std::pair{"rgba", Imf::WRITE_RGBA}, std::pair{"rgb", Imf::WRITE_RGB},
                                       std::pair{"y", Imf::WRITE_Y}, std::pair{"ya", Imf::WRITE_YA}}) {
    SCOPED_TRACE(name);
    writeOpenExrRgba(path, w, h, pixels, channels);
    const std::vector<std::array<float, 4>> reference = readOpenExrRgba(path);
    error.clear();
    const auto image = decodeExrFileToLinear(path, error, nullptr);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->width, w);
    ASSERT_EQ(image->height, h);
    for (std::size_t i = 0; i < reference.size(); ++i) {
      SCOPED_TRACE(i);
      const std::array<float, 4>& p = reference[i];
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(image->pixels[i * 4 + k], p[3] > 0.0f ? p[k] / p[3] : p[k]) << k;
      }
      EXPECT_EQ(image->pixels[i * 4 + 3], p[3]);
    }
  }
  for (const auto& [name, channels] : {std::pair{"yc", Imf::WRITE_YC}, std::pair{"yca", Imf::WRITE_YCA}}) {
    SCOPED_TRACE(name);
    writeOpenExrRgba(path, w, h, pixels, channels);
    EXPECT_FALSE(decodeExrFileToLinear(path, error, nullptr));
    EXPECT_EQ(error, "Unsupported EXR channel layout (expected R/G/B/A, Y, or exactly one channel): " + path);
  }
}

TEST_F(ExrReader, RefusedLayoutsAndTypes) {
  const std::string layout = "Unsupported EXR channel layout (expected R/G/B/A, Y, or exactly one channel): ";
  EXPECT_FALSE(decode(exrFile(1, 1, {{"Z", TINYEXR_PIXELTYPE_HALF, {1}}, {"depth", TINYEXR_PIXELTYPE_HALF, {1}}})));
  EXPECT_EQ(error, layout + path);
  EXPECT_FALSE(decode(exrFile(1, 1, {{"G", TINYEXR_PIXELTYPE_HALF, {1}}, {"R", TINYEXR_PIXELTYPE_UINT, {1}}})));
  EXPECT_EQ(error, "EXR channel with UINT pixel type is not supported (Half/Float only): " + path);
  EXPECT_FALSE(decode({0x76, 0x2F, 0x31, 0x01, 1, 0, 0, 0}));
  EXPECT_EQ(error, "Invalid EXR version header: " + path);
  // A file flagged as tiled or deep, here with a tile description shorter
  // than the nine bytes it has: refused before its header is read.
  Bytes tiled = exrFile(1, 1, {{"Y", TINYEXR_PIXELTYPE_HALF, {1}}});
  const std::string description("tiles\0tiledesc\0\x08\0\0\0\x10\0\0\0\x10\0\0\0", 27);
  tiled.insert(tiled.begin() + 8, description.begin(), description.end());  // before the first attribute
  for (std::uint8_t flag : {std::uint8_t{0x02}, std::uint8_t{0x08}}) {
    tiled[5] = flag;
    EXPECT_FALSE(decode(tiled));
    EXPECT_EQ(error, "Tiled or deep EXR files are not supported: " + path);
  }
  EXPECT_FALSE(decode({}));
  EXPECT_EQ(error, "Failed to read EXR file: " + path);
}

TEST_F(ExrReader, RowsOfALargerImageAndAnOffsetDataWindow) {
  std::vector<float> r(6 * 5), g(6 * 5, 0.0f), b(6 * 5, 0.0f);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<float>(i);
  Bytes file = exrFile(6, 5, {{"B", TINYEXR_PIXELTYPE_FLOAT, b}, {"G", TINYEXR_PIXELTYPE_FLOAT, g},
                              {"R", TINYEXR_PIXELTYPE_FLOAT, r}},
                       TINYEXR_COMPRESSIONTYPE_ZIP);
  const std::size_t window = attributeValue(file, "dataWindow");
  ASSERT_NE(window, 0u);
  putInt(file, window, 7);           // min x
  putInt(file, window + 8, 7 + 5);   // max x: the width stays 6
  const auto image = decode(file);
  ASSERT_TRUE(image) << error;
  ASSERT_EQ(image->width, 6);
  ASSERT_EQ(image->height, 5);
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(image->pixels[i * 4], r[i]);
}

TEST_F(ExrReader, ChromaticitiesConvertUnlessRec709) {
  const std::vector<ExrChannel> red = {{"B", TINYEXR_PIXELTYPE_FLOAT, {0.0f}},
                                       {"G", TINYEXR_PIXELTYPE_FLOAT, {0.0f}},
                                       {"R", TINYEXR_PIXELTYPE_FLOAT, {1.0f}}};
  const std::array<float, 8> nearRec709 = {0.6405f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.329f};
  auto same = decode(exrFile(1, 1, red, TINYEXR_COMPRESSIONTYPE_NONE, nearRec709));
  ASSERT_TRUE(same) << error;
  EXPECT_EQ(same->pixels[0], 1.0f);
  EXPECT_EQ(same->pixels[1], 0.0f);

  const std::array<float, 8> ap0 = {0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.077f, 0.32168f, 0.33767f};
  auto wide = decode(exrFile(1, 1, red, TINYEXR_COMPRESSIONTYPE_NONE, ap0));
  ASSERT_TRUE(wide) << error;
  EXPECT_GT(wide->pixels[0], 1.0f);
  EXPECT_LT(wide->pixels[1], 0.0f);
  EXPECT_LT(wide->pixels[2], 0.0f);
  EXPECT_EQ(wide->pixels[3], 1.0f);

  EXPECT_TRUE(isRec709Chromaticities({0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329}));
  EXPECT_TRUE(isRec709Chromaticities({0.6409, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329}));
  EXPECT_FALSE(isRec709Chromaticities({0.6415, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329}));
}

// Two tile columns and two row bands: grey with alpha, and colour with a
// channel no role reads and primaries that need converting.
TEST_F(ExrReader, TilesHoldTheSamplesOfTheInterleavedDecode) {
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  constexpr int w = 300;
  constexpr int h = 260;
  const auto plane = [](float scale) {
    std::vector<float> values(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(i) * scale);
    return values;
  };
  const std::array<float, 8> ap0 = {0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.077f, 0.32168f, 0.33767f};
  const std::vector<Bytes> files = {
      exrFile(w, h, {{"A", TINYEXR_PIXELTYPE_HALF, plane(0.01f)}, {"Y", TINYEXR_PIXELTYPE_FLOAT, plane(0.02f)}},
              TINYEXR_COMPRESSIONTYPE_ZIP),
      exrFile(w, h,
              {{"B", TINYEXR_PIXELTYPE_HALF, plane(0.03f)}, {"G", TINYEXR_PIXELTYPE_HALF, plane(0.04f)},
               {"R", TINYEXR_PIXELTYPE_FLOAT, plane(0.05f)}, {"Z", TINYEXR_PIXELTYPE_FLOAT, plane(0.06f)}},
              TINYEXR_COMPRESSIONTYPE_NONE, ap0),
  };
  for (const Bytes& file : files) {
    path = dir.file("e.exr");
    test::writeBytes(path, file);
    test::expectTiledDecodeMatches(path, &ctx);
  }
}

TEST_F(ExrReader, DamagedFilesFailCleanly) {
  std::vector<float> plane(16 * 16);
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = std::sin(static_cast<float>(i));
  const Bytes good = exrFile(16, 16, {{"B", TINYEXR_PIXELTYPE_HALF, plane}, {"G", TINYEXR_PIXELTYPE_HALF, plane},
                                      {"R", TINYEXR_PIXELTYPE_HALF, plane}},
                             TINYEXR_COMPRESSIONTYPE_ZIP);
  ASSERT_TRUE(decode(good)) << error;

  // The offset table follows the header (ending in a 0 byte) directly.
  std::size_t headerEnd = attributeValue(good, "screenWindowWidth") + 4;
  ASSERT_EQ(good[headerEnd], 0);
  const std::size_t table = headerEnd + 1;

  Bytes badChunk = good;
  for (std::size_t i = table + 8 + 8; i < table + 8 + 40 && i < badChunk.size(); ++i) badChunk[i] ^= 0x5A;
  Bytes badOffset = good;
  putInt(badOffset, table, 0x7FFFFFF0);
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() - 20));
  Bytes hugeWindow = good;
  const std::size_t window = attributeValue(hugeWindow, "dataWindow");
  putInt(hugeWindow, window + 8, 99999);
  putInt(hugeWindow, window + 12, 99999);

  for (const Bytes* file : {&badChunk, &badOffset, &truncated, &hugeWindow}) {
    EXPECT_FALSE(decode(*file));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(path), std::string::npos) << error;
    // TinyEXR's texts end with a line feed; the message is one line.
    EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
    EXPECT_EQ(error.find(" )"), std::string::npos) << error;
  }
  EXPECT_FALSE(decode(badChunk));
  EXPECT_EQ(error.rfind("Failed to read EXR image data: " + path + " (", 0), 0u) << error;
  EXPECT_NE(error.substr(error.size() - 2), "()") << error;
  EXPECT_FALSE(decode(hugeWindow));
  EXPECT_EQ(error.rfind("Image is too large to decode (100000 × 100000 pixels", 0), 0u) << error;
  EXPECT_FALSE(decode(Bytes(good.begin(), good.begin() + 40)));
  EXPECT_EQ(error.rfind("Failed to read EXR header: " + path, 0), 0u) << error;

  // Windows wider or taller than int holds: TinyEXR's int arithmetic
  // overflowed on them (an empty other side lets them past the pixel limit).
  struct Window {
    std::int32_t minX, minY, maxX, maxY;
    const char* reason;
  };
  for (const Window& w : {Window{std::numeric_limits<std::int32_t>::min(), 1, 100, 0, "Invalid data width value"},
                          Window{0, std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max(),
                                 "Invalid data height value"}}) {
    Bytes outside = good;
    for (const auto& [offset, value] : {std::pair{0, w.minX}, std::pair{4, w.minY}, std::pair{8, w.maxX}, std::pair{12, w.maxY}}) {
      putInt(outside, window + static_cast<std::size_t>(offset), value);
    }
    EXPECT_FALSE(decode(outside));
    EXPECT_EQ(error, "Failed to read EXR image data: " + path + " (" + w.reason + ")");
  }
}

// Header attribute: name, type, 32-bit size, value.
void appendAttribute(Bytes& out, const std::string& name, const std::string& type, const Bytes& value) {
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  out.insert(out.end(), type.begin(), type.end());
  out.push_back(0);
  test::appendLittleEndian32(out, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

Bytes littleEndianWords(std::initializer_list<std::uint32_t> words) {
  Bytes out;
  for (std::uint32_t w : words) test::appendLittleEndian32(out, w);
  return out;
}

using ChannelList = std::vector<std::pair<std::string, std::uint32_t>>;  // name, pixel type

// The attributes the hand-made files below share: `channels`, each sampled
// 1 × 1, a data and display window `width` pixels wide and `height` tall.
void appendScanLineHeader(Bytes& file, const ChannelList& channels, std::uint32_t height = 1,
                          std::uint8_t compression = TINYEXR_COMPRESSIONTYPE_NONE, std::uint32_t width = 1) {
  const std::uint32_t one = 0x3F800000u;  // 1.0f
  Bytes list;
  for (const auto& [name, pixelType] : channels) {
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
    const Bytes channel = littleEndianWords({pixelType, 0, 1, 1});  // pLinear + reserved, sampling 1 × 1
    list.insert(list.end(), channel.begin(), channel.end());
  }
  list.push_back(0);
  appendAttribute(file, "channels", "chlist", list);
  appendAttribute(file, "compression", "compression", {compression});
  appendAttribute(file, "dataWindow", "box2i", littleEndianWords({0, 0, width - 1, height - 1}));
  appendAttribute(file, "displayWindow", "box2i", littleEndianWords({0, 0, width - 1, height - 1}));
  appendAttribute(file, "lineOrder", "lineOrder", {0});
  appendAttribute(file, "pixelAspectRatio", "float", littleEndianWords({one}));
  appendAttribute(file, "screenWindowCenter", "v2f", littleEndianWords({0, 0}));
  appendAttribute(file, "screenWindowWidth", "float", littleEndianWords({one}));
}

// A single-part scan-line file of one pixel with `channels`, each sample 0.5
// (a float's or a half's bytes; four zero bytes for other types), and with
// `partType` a "type" attribute of that text.
Bytes onePixelExr(const std::optional<std::string>& partType, const ChannelList& channels) {
  Bytes file = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  appendScanLineHeader(file, channels);
  if (partType) appendAttribute(file, "type", "string", Bytes(partType->begin(), partType->end()));
  file.push_back(0);
  Bytes samples;
  for (const auto& [name, pixelType] : channels) {
    if (pixelType == TINYEXR_PIXELTYPE_HALF) {
      samples.insert(samples.end(), {0x00, 0x38});
    } else {
      const Bytes word = littleEndianWords({pixelType == TINYEXR_PIXELTYPE_FLOAT ? 0x3F000000u : 0u});
      samples.insert(samples.end(), word.begin(), word.end());
    }
  }
  const Bytes table = littleEndianWords({static_cast<std::uint32_t>(file.size() + 8), 0});
  file.insert(file.end(), table.begin(), table.end());
  const Bytes chunk = littleEndianWords({0, static_cast<std::uint32_t>(samples.size())});
  file.insert(file.end(), chunk.begin(), chunk.end());
  file.insert(file.end(), samples.begin(), samples.end());
  return file;
}

// A scan-line file one pixel wide and `height` tall with a float channel
// "Y", its chunks naming the rows in `lines` (one row each, 0.5 stored
// as is: a ZIPS chunk as long as its row is taken uncompressed), with a
// "chunkCount" attribute when `chunkCount` is given, and an offset table of
// zeros (the reader then walks the chunks) when `walk` is set.
Bytes chunkedExr(std::uint8_t compression, std::uint32_t height, const std::vector<std::int32_t>& lines,
                 std::optional<std::int32_t> chunkCount = std::nullopt, bool walk = false) {
  Bytes file = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  appendScanLineHeader(file, {{"Y", TINYEXR_PIXELTYPE_FLOAT}}, height, compression);
  if (chunkCount) appendAttribute(file, "chunkCount", "int", littleEndianWords({static_cast<std::uint32_t>(*chunkCount)}));
  file.push_back(0);
  const std::size_t table = file.size();
  file.resize(table + 8 * lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (!walk) putInt(file, table + 8 * k, static_cast<std::int32_t>(file.size()));
    const Bytes chunk = littleEndianWords({static_cast<std::uint32_t>(lines[k]), 4, 0x3F000000u});
    file.insert(file.end(), chunk.begin(), chunk.end());
  }
  return file;
}

// A two-part file, each part one 1 × 1 float channel "Y", uncompressed.
Bytes twoPartExr(float first, float second) {
  Bytes file = {0x76, 0x2F, 0x31, 0x01, 2, 0x10, 0, 0};
  for (const char* name : {"first", "second"}) {
    appendScanLineHeader(file, {{"Y", TINYEXR_PIXELTYPE_FLOAT}});
    appendAttribute(file, "name", "string", Bytes(name, name + std::strlen(name)));
    appendAttribute(file, "type", "string", Bytes{'s', 'c', 'a', 'n', 'l', 'i', 'n', 'e', 'i', 'm', 'a', 'g', 'e'});
    appendAttribute(file, "chunkCount", "int", littleEndianWords({1}));
    file.push_back(0);
  }
  file.push_back(0);
  const std::size_t tables = file.size();
  const std::size_t chunk0 = tables + 16;
  const std::size_t chunk1 = chunk0 + 16;
  for (std::size_t offset : {chunk0, chunk1}) {
    const Bytes word = littleEndianWords({static_cast<std::uint32_t>(offset), 0});
    file.insert(file.end(), word.begin(), word.end());
  }
  for (std::uint32_t part = 0; part < 2; ++part) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, part == 0 ? &first : &second, 4);
    const Bytes chunk = littleEndianWords({part, 0, 4, bits});
    file.insert(file.end(), chunk.begin(), chunk.end());
  }
  return file;
}

// The library's single-part loader cannot read them, and its multi-part
// header parser leaks on damaged ones: whole or cut, they are refused.
TEST_F(ExrReader, MultipartFilesAreRefused) {
  Bytes cut = twoPartExr(0.25f, 0.75f);
  cut.resize(cut.size() - 30);
  for (const Bytes& file : {twoPartExr(0.25f, 0.75f), cut}) {
    EXPECT_FALSE(decode(file));
    EXPECT_EQ(error, "Multi-part EXR files are not supported: " + path);
  }
}

// TinyEXR stops the process on a part type it does not know, on a tiled or
// deep one in a file flagged as scan lines, and on a channel whose pixel type
// it does not know: those files are refused before it meets them.
TEST_F(ExrReader, PartAndPixelTypesTinyExrCannotTakeAreRefused) {
  const char* tiledOrDeep = "Tiled or deep EXR files are not supported: ";
  const char* header = "Failed to read EXR header: ";
  const ChannelList y = {{"Y", TINYEXR_PIXELTYPE_FLOAT}};
  struct Case {
    std::optional<std::string> partType;
    ChannelList channels;
    const char* failure;  // before the path; null: decodes to 0.5
    const char* reason;   // after the path
  };
  const Case cases[] = {
      {std::nullopt, y, nullptr, ""},
      {"scanlineimage", y, nullptr, ""},
      {"", y, nullptr, ""},  // an empty value names no type
      {"tiledimage", y, tiledOrDeep, ""},
      {"deeptile", y, tiledOrDeep, ""},
      {"deepscanline", y, nullptr, ""},  // TinyEXR reads it as scan lines
      {"scanline", y, header, " (Unknown part type)"},
      {std::string("tiledimage\0", 11), y, tiledOrDeep, ""},  // read up to its first 0 byte
      {std::nullopt, {{"Y", TINYEXR_PIXELTYPE_HALF}, {"Z", TINYEXR_PIXELTYPE_UINT}}, nullptr, ""},
      {std::nullopt, {{"Y", TINYEXR_PIXELTYPE_FLOAT}, {"Z", 3}}, header, " (Unknown pixel type)"},
      {std::nullopt, {{"Y", TINYEXR_PIXELTYPE_FLOAT}, {"Z", 0xFFFFFFFFu}}, header, " (Unknown pixel type)"},
      {std::nullopt, {{"Y", 7}}, header, " (Unknown pixel type)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partType.value_or("(no type)") + ", " + std::to_string(c.channels.size()) + " channels");
    const std::optional<DecodedImage> image = decode(onePixelExr(c.partType, c.channels));
    if (c.failure == nullptr) {
      ASSERT_TRUE(image) << error;
      EXPECT_EQ(image->width, 1);
      EXPECT_EQ(image->pixels[0], 0.5f);
    } else {
      EXPECT_FALSE(image);
      EXPECT_EQ(error, c.failure + path + c.reason);
    }
  }
  // TinyEXR converts what it read of a header even when the rest fails to
  // parse: a file cut off after an unknown type stopped the process too.
  Bytes cut = onePixelExr("scanline", y);
  cut.resize(cut.size() - 21);  // the header's end, the offset table and the chunk
  EXPECT_FALSE(decode(cut));
  EXPECT_EQ(error, header + path + " (Unknown part type)");
}

// TinyEXR trusts a file's chunks: it sized its offset table by the
// "chunkCount" attribute, wrote an uncompressed chunk into the row of its
// place in the table (past the end of its planes when the count exceeded the
// height) and a compressed one into the rows it names, leaving rows of freshly
// allocated memory where none did. Files whose chunks do not write each row
// of the window are refused; the order of the chunks is free.
TEST_F(ExrReader, ChunksMustWriteEveryRowOfTheWindow) {
  constexpr std::uint8_t kNone = TINYEXR_COMPRESSIONTYPE_NONE;
  constexpr std::uint8_t kZips = TINYEXR_COMPRESSIONTYPE_ZIPS;
  const std::string mismatch = " (Scan line chunks do not match the data window)";
  struct Case {
    const char* what;
    std::uint8_t compression;
    std::uint32_t height;
    std::vector<std::int32_t> lines;
    std::optional<std::int32_t> chunkCount;
    bool walk;
    bool decodes;
  };
  const Case cases[] = {
      {"uncompressed", kNone, 2, {0, 1}, std::nullopt, false, true},
      {"uncompressed, counted", kNone, 2, {0, 1}, 2, false, true},
      {"uncompressed, rows by place", kNone, 2, {0, 0}, std::nullopt, false, true},
      {"uncompressed, one more than rows", kNone, 1, {0, 0}, 2, false, false},
      {"uncompressed, one fewer than rows", kNone, 2, {0}, 1, false, false},
      {"uncompressed, count 2^31 - 1", kNone, 1, {0}, 0x7FFFFFFF, false, false},
      // Found by walking, uncompressed chunks go to the rows of their places
      // in the file: only ones in the order of their rows land right.
      {"uncompressed, found by walking", kNone, 2, {0, 1}, std::nullopt, true, true},
      {"uncompressed, found by walking, rows reversed", kNone, 2, {1, 0}, std::nullopt, true, false},
      {"ZIPS", kZips, 2, {0, 1}, std::nullopt, false, true},
      {"ZIPS, rows reversed", kZips, 2, {1, 0}, std::nullopt, false, true},
      {"ZIPS, found by walking", kZips, 2, {1, 0}, std::nullopt, true, true},
      {"ZIPS, a row twice", kZips, 2, {0, 0}, std::nullopt, false, false},
      {"ZIPS, a row twice, found by walking", kZips, 2, {1, 1}, std::nullopt, true, false},
      {"ZIPS, one more than rows", kZips, 2, {0, 1, 1}, 3, false, false},
      {"ZIPS, count 2^31 - 1", kZips, 1, {0}, 0x7FFFFFFF, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<DecodedImage> image = decode(chunkedExr(c.compression, c.height, c.lines, c.chunkCount, c.walk));
    if (c.decodes) {
      ASSERT_TRUE(image) << error;
      ASSERT_EQ(image->height, static_cast<int>(c.height));
      for (std::size_t y = 0; y < c.height; ++y) EXPECT_EQ(image->pixels[4 * y], 0.5f) << y;
    } else {
      EXPECT_FALSE(image);
      EXPECT_EQ(error, "Failed to read EXR image data: " + path + mismatch);
    }
  }
  // A chunk naming a row outside the window is TinyEXR's own to refuse.
  EXPECT_FALSE(decode(chunkedExr(kZips, 2, {0, 5})));
  EXPECT_EQ(error.rfind("Failed to read EXR image data: " + path + " (", 0), 0u) << error;
  EXPECT_EQ(error.find(mismatch), std::string::npos) << error;
}

// OpenEXR's own reader of `path`, as floats; nothing when it refuses the file.
std::optional<std::vector<std::array<float, 4>>> openExrPixels(const std::string& path) {
  try {
    return readOpenExrRgba(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether OpenEXR's core library decodes every chunk of the scan-line file
// `path` (as half samples) without an error. Its C++ reader of this version
// decodes PIZ codes with a faster decoder that passes over what the core's
// reports, so the core is the reference for damaged chunk data.
bool openExrCoreDecodes(const std::string& path) {
  exr_context_t file = nullptr;
  const exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  if (exr_start_read(&file, path.c_str(), &init) != EXR_ERR_SUCCESS) return false;
  int32_t chunks = 0;
  int32_t linesPerChunk = 0;
  exr_attr_box2i_t window{};
  bool decoded = exr_get_chunk_count(file, 0, &chunks) == EXR_ERR_SUCCESS &&
                 exr_get_scanlines_per_chunk(file, 0, &linesPerChunk) == EXR_ERR_SUCCESS &&
                 exr_get_data_window(file, 0, &window) == EXR_ERR_SUCCESS;
  const int width = window.max.x - window.min.x + 1;
  for (int32_t c = 0; decoded && c < chunks; ++c) {
    exr_chunk_info_t chunk{};
    decoded = exr_read_scanline_chunk_info(file, 0, window.min.y + c * linesPerChunk, &chunk) == EXR_ERR_SUCCESS;
    exr_decode_pipeline_t pipeline = EXR_DECODE_PIPELINE_INITIALIZER;
    if (!decoded || exr_decoding_initialize(file, 0, &chunk, &pipeline) != EXR_ERR_SUCCESS) {
      decoded = false;
      break;
    }
    std::vector<std::vector<std::uint16_t>> planes(static_cast<std::size_t>(pipeline.channel_count));
    for (int k = 0; k < pipeline.channel_count; ++k) {
      planes[static_cast<std::size_t>(k)].resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(chunk.height));
      exr_coding_channel_info_t& channel = pipeline.channels[k];
      channel.decode_to_ptr = reinterpret_cast<std::uint8_t*>(planes[static_cast<std::size_t>(k)].data());
      channel.user_pixel_stride = 2;
      channel.user_line_stride = 2 * width;
      channel.user_bytes_per_element = 2;
      channel.user_data_type = EXR_PIXEL_HALF;
    }
    decoded = exr_decoding_choose_default_routines(file, 0, &pipeline) == EXR_ERR_SUCCESS &&
              exr_decoding_run(file, 0, &pipeline) == EXR_ERR_SUCCESS;
    exr_decoding_destroy(file, &pipeline);
  }
  exr_finish(&file);
  return decoded;
}

// Pixels of a 64 × 70 picture in steps PIZ compresses well, alpha from 1/4
// to 1: several chunks of 16 and 32 rows, the last one shorter.
constexpr int kChunkedWidth = 64;
constexpr int kChunkedHeight = 70;

std::vector<Imf::Rgba> chunkedPixels() {
  std::vector<Imf::Rgba> pixels;
  for (int y = 0; y < kChunkedHeight; ++y) {
    for (int x = 0; x < kChunkedWidth; ++x) {
      const float a = static_cast<float>((x / 8 + y / 8) % 4 + 1) / 4.0f;
      pixels.emplace_back(static_cast<float>((x * 3 + y) % 64) / 64.0f * a, static_cast<float>(y % 32) / 32.0f * a,
                          static_cast<float>((x / 4) % 8) / 8.0f * a, a);
    }
  }
  return pixels;
}

// Our decode of `path` against what OpenEXR reads (colour then divided by alpha).
void expectOpenExrPixels(const std::optional<DecodedImage>& image, const std::vector<std::array<float, 4>>& reference) {
  ASSERT_TRUE(image);
  ASSERT_EQ(image->pixels.size(), reference.size() * 4);
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const std::array<float, 4>& p = reference[i];
    for (std::size_t k = 0; k < 3; ++k) {
      ASSERT_EQ(image->pixels[i * 4 + k], p[3] > 0.0f ? p[k] / p[3] : p[k]) << i << " " << k;
    }
    ASSERT_EQ(image->pixels[i * 4 + 3], p[3]) << i;
  }
}

// Every compression TinyEXR decodes, in both line orders of a scan-line file:
// the chunks name their own rows, so a file stored bottom row first reads as
// the one stored top row first.
TEST_F(ExrReader, EveryCompressionAndLineOrderReadsAsOpenExrReadsIt) {
  const std::vector<Imf::Rgba> pixels = chunkedPixels();
  path = dir.file("o.exr");
  for (const Imf::Compression compression : {Imf::NO_COMPRESSION, Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION,
                                             Imf::ZIP_COMPRESSION, Imf::PIZ_COMPRESSION}) {
    for (const Imf::LineOrder order : {Imf::INCREASING_Y, Imf::DECREASING_Y}) {
      SCOPED_TRACE(std::to_string(compression) + " " + std::to_string(order));
      writeOpenExrRgba(path, kChunkedWidth, kChunkedHeight, pixels, Imf::WRITE_RGBA, compression, order);
      error.clear();
      expectOpenExrPixels(decodeExrFileToLinear(path, error, nullptr), readOpenExrRgba(path));
      EXPECT_EQ(error, "");
    }
  }
}

// Where the header of a single-part file ends: past its closing 0 byte.
std::size_t exrHeaderEnd(const Bytes& file) {
  std::size_t at = 8;
  while (file.at(at) != 0) {
    for (int text = 0; text < 2; ++text) at = static_cast<std::size_t>(std::find(file.begin() + static_cast<std::ptrdiff_t>(at), file.end(), 0) - file.begin()) + 1;
    std::uint32_t size = 0;
    std::memcpy(&size, file.data() + at, 4);
    at += 4 + size;
  }
  return at + 1;
}

// The fields of the first chunk of a PIZ file, by their places in the file.
struct PizChunk {
  std::size_t minNonZero = 0;  // then maxNonZero, then the bitmap
  std::size_t length = 0;      // of the Huffman data that follows it
  std::size_t huffman = 0;     // im, iM, table length, bit count, a spare word, the table, the bits
  std::size_t bits = 0;
  std::uint32_t bitCount = 0;
};

PizChunk firstPizChunk(const Bytes& file) {
  std::uint64_t offset = 0;
  std::memcpy(&offset, file.data() + exrHeaderEnd(file), 8);
  std::int32_t size = 0;
  std::memcpy(&size, file.data() + offset + 4, 4);
  EXPECT_LT(size, kChunkedWidth * 32 * 4 * 2);  // compressed, not stored as it is
  PizChunk c;
  c.minNonZero = static_cast<std::size_t>(offset) + 8;
  std::uint16_t range[2];
  std::memcpy(range, file.data() + c.minNonZero, 4);
  c.length = c.minNonZero + 4 + (range[0] <= range[1] ? range[1] - range[0] + 1u : 0u);
  c.huffman = c.length + 4;
  std::uint32_t tableLength = 0;
  std::memcpy(&tableLength, file.data() + c.huffman + 8, 4);
  std::memcpy(&c.bitCount, file.data() + c.huffman + 12, 4);
  c.bits = c.huffman + 20 + tableLength;
  return c;
}

// TinyEXR decodes the Huffman data of a PIZ chunk without looking at what its
// decoder reports: a bit flipped there gave the whole chunk (32 rows) other
// pixels without a word. Each bit of 16 bytes inside the first chunk's codes
// is flipped in turn: a file OpenEXR's core refuses is refused; one it
// decodes (the codes still make sense: nothing can tell) reads as OpenEXR
// reads it.
TEST_F(ExrReader, PizChunksOpenExrFindsDamagedAreRefused) {
  path = dir.file("o.exr");
  writeOpenExrRgba(path, kChunkedWidth, kChunkedHeight, chunkedPixels(), Imf::WRITE_RGBA, Imf::PIZ_COMPRESSION);
  const Bytes good = test::readBytes(path);
  const PizChunk chunk = firstPizChunk(good);
  ASSERT_GT(chunk.bitCount, 8u * 64);
  const std::size_t first = chunk.bits + chunk.bitCount / 16;
  int refused = 0;
  for (std::size_t bit = 0; bit < 16 * 8; ++bit) {
    SCOPED_TRACE(bit);
    Bytes damaged = good;
    damaged[first + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    test::writeBytes(path, damaged);
    error.clear();
    const auto image = decodeExrFileToLinear(path, error, nullptr);
    if (openExrCoreDecodes(path)) {
      expectOpenExrPixels(image, readOpenExrRgba(path));
    } else {
      ++refused;
      EXPECT_FALSE(image);
      EXPECT_EQ(error, "Failed to read EXR image data: " + path + " (Huffman decode error)");
    }
  }
  EXPECT_GT(refused, 64);  // most flips leave no valid code stream
}

// The fields around a PIZ chunk's codes, each made impossible: OpenEXR
// refuses every such file, TinyEXR took some of them (reading past the chunk
// for a few) and gave other pixels.
TEST_F(ExrReader, PizChunkFieldsOutOfRangeAreRefused) {
  path = dir.file("o.exr");
  writeOpenExrRgba(path, kChunkedWidth, kChunkedHeight, chunkedPixels(), Imf::WRITE_RGBA, Imf::PIZ_COMPRESSION);
  const Bytes good = test::readBytes(path);
  const PizChunk chunk = firstPizChunk(good);
  std::int32_t length = 0;
  std::memcpy(&length, good.data() + chunk.length, 4);
  const auto put16 = [](Bytes& file, std::size_t at, std::uint16_t v) { std::memcpy(file.data() + at, &v, 2); };
  const auto put32 = [](Bytes& file, std::size_t at, std::uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string reason;
  };
  const std::string huffman = "Huffman decode error";
  const std::string piz = "Invalid PIZ data";
  const std::uint32_t dataBits = 8 * static_cast<std::uint32_t>(static_cast<std::size_t>(length) - (chunk.bits - chunk.huffman));
  const std::vector<Case> cases = {
      {"bitmap range past the chunk",
       [&](Bytes& f) {
         put16(f, chunk.minNonZero, 0);
         put16(f, chunk.minNonZero + 2, 8191);
       },
       piz},
      {"Huffman data shorter than its header", [&](Bytes& f) { put32(f, chunk.length, 19); }, huffman},
      {"negative Huffman length", [&](Bytes& f) { put32(f, chunk.length, 0xFFFFFFF0u); }, piz},
      {"smallest code beyond the table", [&](Bytes& f) { put32(f, chunk.huffman, 65537); }, huffman},
      {"largest code beyond the table", [&](Bytes& f) { put32(f, chunk.huffman + 4, 70000); }, huffman},
      {"more bits than the data holds", [&](Bytes& f) { put32(f, chunk.huffman + 12, dataBits + 1); }, huffman},
      {"bit count of 2^31 and more", [&](Bytes& f) { put32(f, chunk.huffman + 12, 0x80000010u); }, huffman},
      {"table of zero-length codes only",
       [&](Bytes& f) {
         std::fill(f.begin() + static_cast<std::ptrdiff_t>(chunk.huffman + 20),
                   f.begin() + static_cast<std::ptrdiff_t>(chunk.bits), std::uint8_t{0});
       },
       huffman},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = good;
    c.damage(damaged);
    test::writeBytes(path, damaged);
    EXPECT_FALSE(openExrCoreDecodes(path));
    error.clear();
    EXPECT_FALSE(decodeExrFileToLinear(path, error, nullptr));
    EXPECT_EQ(error, "Failed to read EXR image data: " + path + " (" + c.reason + ")");
  }
}

// A scan-line file of 64 × `chunks.size()` pixels with a float channel "Y",
// ZIPS-compressed, each row's chunk holding `chunks[y]` as its data.
constexpr std::uint32_t kZipsWidth = 64;

Bytes zipsExr(const std::vector<Bytes>& chunks) {
  Bytes file = {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0};
  appendScanLineHeader(file, {{"Y", TINYEXR_PIXELTYPE_FLOAT}}, static_cast<std::uint32_t>(chunks.size()),
                       TINYEXR_COMPRESSIONTYPE_ZIPS, kZipsWidth);
  file.push_back(0);
  const std::size_t table = file.size();
  file.resize(table + 8 * chunks.size());
  for (std::size_t y = 0; y < chunks.size(); ++y) {
    putInt(file, table + 8 * y, static_cast<std::int32_t>(file.size()));
    const Bytes head = littleEndianWords({static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(chunks[y].size())});
    file.insert(file.end(), head.begin(), head.end());
    file.insert(file.end(), chunks[y].begin(), chunks[y].end());
  }
  return file;
}

// The bytes of a row as a ZIP chunk holds them before zlib: first bytes at
// even places, then those at odd places, each stored as its difference from
// the one before, plus 128.
Bytes zipPredicted(const Bytes& row) {
  Bytes out;
  for (std::size_t start : {std::size_t{0}, std::size_t{1}}) {
    for (std::size_t i = start; i < row.size(); i += 2) out.push_back(row[i]);
  }
  for (std::size_t i = out.size() - 1; i > 0; --i) out[i] = static_cast<std::uint8_t>(out[i] - out[i - 1] + 128);
  return out;
}

// A ZIP chunk's zlib data, which TinyEXR inflates with its Adler-32 checked
// but took when it ended before the chunk's rows did: the rest stayed 0. A
// chunk must decode to exactly its rows' bytes, as OpenEXR's core requires.
TEST_F(ExrReader, ZipChunksMustDecodeToTheirRowsBytes) {
  Bytes row;
  for (std::uint32_t x = 0; x < kZipsWidth; ++x) {
    const Bytes sample = littleEndianWords({x % 4 == 0 ? 0x3F000000u : 0x3E800000u});  // 0.5 and 0.25
    row.insert(row.end(), sample.begin(), sample.end());
  }
  const Bytes predicted = zipPredicted(row);
  const Bytes whole = test::deflateBytes(predicted);
  ASSERT_LT(whole.size(), row.size());
  Bytes badCheck = whole;
  badCheck.back() ^= 0x01;
  Bytes longer = predicted;
  longer.push_back(128);
  struct Case {
    const char* what;
    Bytes second;
    const char* reason;  // null: decodes as OpenEXR decodes it
  };
  const Case cases[] = {
      {"whole", whole, nullptr},
      {"stored as it is", row, nullptr},
      {"one byte short", test::deflateBytes(Bytes(predicted.begin(), predicted.end() - 1)),
       "ZIP data does not decode to the chunk's rows"},
      {"half", test::deflateBytes(Bytes(predicted.begin(), predicted.begin() + 128)),
       "ZIP data does not decode to the chunk's rows"},
      {"one byte over", test::deflateBytes(longer), "ZIP data does not decode to the chunk's rows"},
      {"cut", Bytes(whole.begin(), whole.end() - 3), "ZIP data does not decode to the chunk's rows"},
      {"Adler-32 wrong", badCheck, "incorrect data check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto image = decode(zipsExr({whole, c.second}));
    if (c.reason == nullptr) {
      ASSERT_TRUE(image) << error;
      ASSERT_TRUE(openExrCoreDecodes(path));
      const std::vector<std::array<float, 4>> reference = readOpenExrRgba(path);
      ASSERT_EQ(image->pixels.size(), reference.size() * 4);
      for (std::size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(image->pixels[4 * i], reference[i][1]) << i;
      EXPECT_EQ(image->pixels[4 * kZipsWidth + 4], 0.25f);
    } else {
      EXPECT_FALSE(openExrCoreDecodes(path));
      EXPECT_FALSE(image);
      EXPECT_EQ(error, "Failed to read EXR image data: " + path + " (" + c.reason + ")");
    }
  }
}

// Header values OpenEXR refuses and TinyEXR took: a line order beyond the two
// of scan-line files (TinyEXR read every one but 0 as bottom row first),
// empty windows and an impossible pixel aspect ratio or screen window.
TEST_F(ExrReader, HeadersOpenExrRefusesAreRefused) {
  path = dir.file("o.exr");
  writeOpenExrRgba(path, kChunkedWidth, kChunkedHeight, chunkedPixels(), Imf::WRITE_RGBA, Imf::ZIPS_COMPRESSION);
  const Bytes good = test::readBytes(path);
  const auto putFloat = [](Bytes& f, std::size_t at, float v) { std::memcpy(f.data() + at, &v, 4); };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"line order 2", [](Bytes& f) { f[attributeValue(f, "lineOrder")] = 2; }, "Invalid line order in image header"},
      {"line order 3", [](Bytes& f) { f[attributeValue(f, "lineOrder")] = 3; }, "Invalid line order in image header"},
      {"line order 255", [](Bytes& f) { f[attributeValue(f, "lineOrder")] = 255; }, "Invalid line order in image header"},
      {"display window empty", [](Bytes& f) { putInt(f, attributeValue(f, "displayWindow") + 8, -1); },
       "Invalid display window in image header"},
      {"display window far out", [](Bytes& f) { putInt(f, attributeValue(f, "displayWindow"), -1073741823); },
       "Invalid display window in image header"},
      {"data window far out",
       [](Bytes& f) {
         putInt(f, attributeValue(f, "dataWindow"), -1073741823);
         putInt(f, attributeValue(f, "dataWindow") + 8, -1073741823 + kChunkedWidth - 1);
       },
       "Invalid data window in image header"},
      {"pixel aspect ratio 0", [&](Bytes& f) { putFloat(f, attributeValue(f, "pixelAspectRatio"), 0.0f); },
       "Invalid pixel aspect ratio in image header"},
      {"pixel aspect ratio NaN",
       [&](Bytes& f) { putFloat(f, attributeValue(f, "pixelAspectRatio"), std::numeric_limits<float>::quiet_NaN()); },
       "Invalid pixel aspect ratio in image header"},
      {"pixel aspect ratio 2e6", [&](Bytes& f) { putFloat(f, attributeValue(f, "pixelAspectRatio"), 2e6f); },
       "Invalid pixel aspect ratio in image header"},
      {"screen window width -1", [&](Bytes& f) { putFloat(f, attributeValue(f, "screenWindowWidth"), -1.0f); },
       "Invalid screen window width in image header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = good;
    c.damage(damaged);
    test::writeBytes(path, damaged);
    EXPECT_FALSE(openExrPixels(path));
    error.clear();
    EXPECT_FALSE(decodeExrFileToLinear(path, error, nullptr));
    EXPECT_EQ(error, "Failed to read EXR header: " + path + " (" + c.reason + ")");
  }
}

TEST_F(ExrReader, SignatureTest) {
  test::writeBytes(dir.file("m"), {0x76, 0x2F, 0x31, 0x01});
  EXPECT_TRUE(isExrFile(dir.file("m")));
  test::writeBytes(dir.file("n"), {0x76, 0x2F, 0x31});
  EXPECT_FALSE(isExrFile(dir.file("n")));
  EXPECT_FALSE(isExrFile(dir.file("missing")));
}

}  // namespace
}  // namespace velto::nodes::detail

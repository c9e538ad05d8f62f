#include "nodes/io/exr_reader.h"

#include <ImfHeader.h>
#include <ImfRgbaFile.h>
#include <gtest/gtest.h>
#include <tinyexr.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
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
                      Imf::RgbaChannels channels) {
  Imf::RgbaOutputFile out(path.c_str(), Imf::Header(width, height), channels);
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
// 1 × 1, a data and display window one pixel wide and `height` tall.
void appendScanLineHeader(Bytes& file, const ChannelList& channels, std::uint32_t height = 1,
                          std::uint8_t compression = TINYEXR_COMPRESSIONTYPE_NONE) {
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
  appendAttribute(file, "dataWindow", "box2i", littleEndianWords({0, 0, 0, height - 1}));
  appendAttribute(file, "displayWindow", "box2i", littleEndianWords({0, 0, 0, height - 1}));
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

TEST_F(ExrReader, SignatureTest) {
  test::writeBytes(dir.file("m"), {0x76, 0x2F, 0x31, 0x01});
  EXPECT_TRUE(isExrFile(dir.file("m")));
  test::writeBytes(dir.file("n"), {0x76, 0x2F, 0x31});
  EXPECT_FALSE(isExrFile(dir.file("n")));
  EXPECT_FALSE(isExrFile(dir.file("missing")));
}

}  // namespace
}  // namespace velto::nodes::detail

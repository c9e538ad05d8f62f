#include "nodes/io/raw_develop.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodes/io/image_decode.h"
#include "nodes/io/raw_develop_rows.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/dng_test_file.h"
#include "tests/io/tiff_test_support.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/used_memory.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::DngSpec;
using velto::testing::writeLinearDng;

// A little-endian TIFF-like file of one IFD, as camera RAW files are built:
// the entries in ascending tag order, then the values longer than four bytes,
// then the data the strip entries point to.
class OneIfdFile {
 public:
  explicit OneIfdFile(std::uint16_t magic = 42) : magic_(magic) {}
  // A value of up to four bytes stands in the entry itself, first byte first.
  OneIfdFile& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    entries_.push_back({tag, type, count, value, {}, false});
    return *this;
  }
  OneIfdFile& values(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::vector<std::uint8_t> bytes) {
    entries_.push_back({tag, type, count, 0, std::move(bytes), false});
    return *this;
  }
  OneIfdFile& text(std::uint16_t tag, const std::string& value) {
    std::vector<std::uint8_t> chars(value.begin(), value.end());
    chars.push_back(0);
    const auto count = static_cast<std::uint32_t>(chars.size());
    return values(tag, 2, count, std::move(chars));
  }
  // A long holding where the data starts, plus `beyond`.
  OneIfdFile& dataOffset(std::uint16_t tag, std::uint32_t beyond = 0) {
    entries_.push_back({tag, 4, 1, beyond, {}, true});
    return *this;
  }
  OneIfdFile& data(std::vector<std::uint8_t> bytes) {
    data_ = std::move(bytes);
    return *this;
  }
  // False when the file cannot be written.
  bool write(const std::string& path) {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::vector<std::uint8_t> out = {'I', 'I', static_cast<std::uint8_t>(magic_),
                                     static_cast<std::uint8_t>(magic_ >> 8), 8, 0, 0, 0};
    const auto put16 = [&](std::uint32_t value) {
      out.push_back(static_cast<std::uint8_t>(value));
      out.push_back(static_cast<std::uint8_t>(value >> 8));
    };
    const auto put32 = [&](std::uint32_t value) {
      put16(value & 0xFFFF);
      put16(value >> 16);
    };
    const auto valuesAt = static_cast<std::uint32_t>(8 + 2 + entries_.size() * 12 + 4);
    std::vector<std::uint8_t> longValues;
    for (const Entry& e : entries_) {
      if (e.bytes.size() > 4) longValues.insert(longValues.end(), e.bytes.begin(), e.bytes.end());
    }
    const auto dataAt = valuesAt + static_cast<std::uint32_t>(longValues.size());
    put16(static_cast<std::uint32_t>(entries_.size()));
    std::uint32_t nextValueAt = valuesAt;
    for (const Entry& e : entries_) {
      put16(e.tag);
      put16(e.type);
      put32(e.count);
      if (e.bytes.size() > 4) {
        put32(nextValueAt);
        nextValueAt += static_cast<std::uint32_t>(e.bytes.size());
      } else if (!e.bytes.empty()) {
        std::uint32_t packed = 0;
        for (std::size_t i = 0; i < e.bytes.size(); ++i) packed |= std::uint32_t{e.bytes[i]} << (8 * i);
        put32(packed);
      } else {
        put32(e.atData ? dataAt + e.value : e.value);
      }
    }
    put32(0);  // no further IFD
    out.insert(out.end(), longValues.begin(), longValues.end());
    out.insert(out.end(), data_.begin(), data_.end());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file);
  }

 private:
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;  // beyond the data's start when atData
    std::vector<std::uint8_t> bytes;
    bool atData;
  };
  std::uint16_t magic_;
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> data_;
};

// A Panasonic RW2 that is a header alone: its one IFD gives the sensor size,
// the maker and where the sensor data starts, past the end of the file.
// False when the file cannot be written.
bool writeHeaderOnlyRw2(const std::string& path, std::uint16_t width, std::uint16_t height) {
  // Panasonic's own tags: 1 the version ("0300"), 2 and 3 the sensor size.
  return OneIfdFile(0x55)
      .entry(1, 7, 4, 0x30303330)
      .entry(2, 3, 1, width)
      .entry(3, 3, 1, height)
      .text(271, "Panasonic")
      .dataOffset(280, 4096)  // where the sensor data would start
      .write(path);
}

using Bytes = std::vector<std::uint8_t>;

Bytes littleEndianSamples(const std::vector<std::uint16_t>& samples) {
  Bytes bytes;
  for (const std::uint16_t sample : samples) {
    bytes.push_back(static_cast<std::uint8_t>(sample));
    bytes.push_back(static_cast<std::uint8_t>(sample >> 8));
  }
  return bytes;
}

// One strip of 16-bit samples under a colour filter array. `byteCount` is
// what the strip's entry claims, the strip's own size when 0.
OneIfdFile mosaicStrip(std::uint32_t width, std::uint32_t height, std::uint16_t compression, const std::string& make,
                       const std::string& model, Bytes strip, std::uint32_t byteCount = 0) {
  if (byteCount == 0) byteCount = static_cast<std::uint32_t>(strip.size());
  OneIfdFile file;
  file.entry(256, 4, 1, width)
      .entry(257, 4, 1, height)
      .entry(258, 3, 1, 16)
      .entry(259, 3, 1, compression)
      .entry(262, 3, 1, 32803)  // colour filter array
      .text(271, make)
      .text(272, model)
      .dataOffset(273)
      .entry(277, 3, 1, 1)
      .entry(278, 4, 1, height)
      .entry(279, 4, 1, byteCount)
      .data(std::move(strip));
  return file;
}

// A mosaic DNG of one strip under an RGGB pattern.
bool writeMosaicDng(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint16_t compression,
                    Bytes strip, std::uint32_t byteCount = 0) {
  return mosaicStrip(width, height, compression, "Velto", "Testkamera", std::move(strip), byteCount)
      .entry(254, 4, 1, 0)
      .values(33421, 3, 2, {2, 0, 2, 0})
      .values(33422, 1, 4, {0, 1, 1, 2})
      .values(50706, 1, 4, {1, 4, 0, 0})
      .values(50707, 1, 4, {1, 4, 0, 0})
      .write(path);
}

// The grey 32768 of a `width` x `height` component at 16 bits, as lossless
// JPEG (predictor 1) up to the entropy-coded data: every difference is 0, so
// the data that follows is width * height zero bits (code "0" of the Huffman
// table, whose codes 0, 10, 110 and so on stand for sizes 0 to 15).
Bytes losslessJpegGreyHeader(std::uint16_t width, std::uint16_t height) {
  Bytes bytes = {0xFF, 0xD8};
  const auto segment = [&](std::uint8_t marker, const Bytes& body) {
    const auto length = static_cast<unsigned>(body.size() + 2);
    bytes.insert(bytes.end(),
                 {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    bytes.insert(bytes.end(), body.begin(), body.end());
  };
  Bytes table = {0x00};                  // DC table 0
  table.insert(table.end(), 16, 1);      // one code of each length
  for (std::uint8_t size = 0; size < 16; ++size) table.push_back(size);
  segment(0xC4, table);
  segment(0xC3, {16, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
                 static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 1, 1, 0x11, 0});
  segment(0xDA, {1, 1, 0x00, 1, 0, 0});  // one component, predictor 1
  return bytes;
}

// A Sony RAW of one strip under Sony's compression tag. LibRaw tells the
// layouts apart by the strip's size: two bytes a pixel are 14-bit samples,
// one byte a pixel ARW2 blocks (16 pixels in 16 bytes).
bool writeSony(const std::string& path, std::uint32_t width, std::uint32_t height, Bytes strip,
               std::uint32_t byteCount = 0) {
  return mosaicStrip(width, height, 32767, "SONY", "DSLR-A700", std::move(strip), byteCount).write(path);
}

// Bytes of no pattern, the same each run.
Bytes noise(std::size_t count, std::uint32_t seed) {
  Bytes bytes(count);
  for (std::uint8_t& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 16);
  }
  return bytes;
}

// What LibRaw itself makes of a file: the decoder it picks and the first data
// error its decoders report while unpacking (offset -1: the file ended).
struct LibRawVerdict {
  std::string decoder;
  bool reported = false;
  int offset = 0;
};

// Without `unpack` only the decoder is named.
LibRawVerdict askLibRaw(const std::string& path, bool unpack = true) {
  LibRawVerdict verdict;
  const auto processor = std::make_unique<LibRaw>();
  processor->set_dataerror_handler(
      [](void* data, const char*, const int offset) {
        auto& v = *static_cast<LibRawVerdict*>(data);
        if (!v.reported) v.offset = offset;
        v.reported = true;
      },
      &verdict);
  if (processor->open_file(path.c_str()) != LIBRAW_SUCCESS) return verdict;
  verdict.decoder = processor->unpack_function_name();
  if (unpack) processor->unpack();
  return verdict;
}

TEST(RawFileExtension, IgnoresCaseAndLooksAtTheLastExtensionOnly) {
  for (const char* yes : {"a.CR2", "b.Dng", "c.3FR", "/x/y/z.nef", "d.iiq", "e.cr3", "f.srw"}) {
    EXPECT_TRUE(isRawFileExtension(yes)) << yes;
  }
  for (const char* no : {"photo.cr2.jpg", "noext", ".cr2", "a.tif", "a.dng.", "dng", ""}) {
    EXPECT_FALSE(isRawFileExtension(no)) << no;
  }
}

TEST(RawErrorText, NamesTheCodeInEnglish) {
  EXPECT_EQ(formatRawError(-100008, "/p.nef", "Failed to open RAW file: "),
            "Failed to open RAW file: /p.nef (Corrupted data or unexpected EOF)");
  EXPECT_EQ(formatRawError(-1, "/p.nef", "X: "), "X: /p.nef (Unspecified error)");
  EXPECT_EQ(formatRawError(-100012, "/p.nef", "X: "), "X: /p.nef (Image too big for processing)");
  EXPECT_EQ(formatRawError(42, "/p.nef", "X: "), "X: /p.nef (Unknown error code)");
  core::setMessageLocale(core::MessageLocale::English);
  EXPECT_EQ(formatRawError(-2, "/p.nef", "ignored"), "Unsupported camera or file format: /p.nef");
  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_EQ(formatRawError(-2, "/p.nef", "ignored"), "Nicht unterstützte Kamera oder Dateiformat: /p.nef");
}

TEST(RawWhiteBalance, MultipliersFollowTheIlluminantColour) {
  struct Case {
    double kelvin;
    double tint;
    std::array<float, 4> expected;
  };
  const std::vector<Case> cases = {
      {5500.0, 0.0, {0.85087f, 1.0f, 1.16194f, 1.0f}},   {6500.0, 0.0, {0.99208f, 1.0f, 1.03737f, 1.0f}},
      {6600.0, 0.0, {1.0f, 1.0f, 1.0f, 1.0f}},  // red and blue both 255, green clamped to 255
      {5500.0, 100.0, {0.85087f, 0.5f, 1.16194f, 0.5f}}, {5500.0, -100.0, {0.85087f, 2.0f, 1.16194f, 2.0f}},
  };
  for (const Case& c : cases) {
    const auto m = manualWhiteBalanceMultipliers(c.kelvin, c.tint);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(m[i], c.expected[i], 2e-4f) << c.kelvin << " " << i;
  }
  // At 1900 K and below blue is 0, floored to 0.000001.
  const auto warm = manualWhiteBalanceMultipliers(1900.0, 0.0);
  const float green = warm[0];  // red is 255 here, so R = green
  EXPECT_NEAR(warm[2], green / 0.000001f, green / 0.000001f * 1e-5f);
  // Nonsense temperatures give finite multipliers.
  for (double k : {0.0, -100.0, std::nan("")}) {
    for (float m : manualWhiteBalanceMultipliers(k, 0.0)) EXPECT_FALSE(std::isnan(m)) << k;
  }
}

TEST(RawRowConversion, DividesAppliesTheMatrixAndTheGain) {
  const std::vector<std::uint16_t> samples = {65535, 0, 0, 32768, 16384, 65535};
  DecodedImage out;
  out.width = 2;
  out.height = 1;
  out.pixels.assign(8, -1.0f);
  RawRowJob job{2, samples.data(), nullptr, 2.0f, &out};
  convertRawRowsToLinear(0, 1, job);
  EXPECT_EQ(out.pixels,
            (std::vector<float>{2.0f, 0.0f, 0.0f, 1.0f, 32768 / 65535.0f * 2.0f, 16384 / 65535.0f * 2.0f, 2.0f, 1.0f}));

  job.matrix = kProPhotoToLinearSrgb.data();
  job.gain = 1.0f;
  convertRawRowsToLinear(0, 1, job);
  // Pure ProPhoto red is far outside sRGB: values are not clamped.
  EXPECT_FLOAT_EQ(out.pixels[0], 2.034193f);
  EXPECT_FLOAT_EQ(out.pixels[1], -0.2288110f);
  EXPECT_FLOAT_EQ(out.pixels[2], -0.0085650f);
  EXPECT_EQ(out.pixels[3], 1.0f);
  // The rows of ProPhoto and Adobe RGB sum to 1: white stays white.
  for (const auto* m : {&kProPhotoToLinearSrgb, &kAdobeRgbToLinearSrgb}) {
    for (int row = 0; row < 3; ++row) {
      EXPECT_NEAR((*m)[row * 3] + (*m)[row * 3 + 1] + (*m)[row * 3 + 2], 1.0f, 1e-5f);
    }
  }
}

class RawDevelop : public core::ScratchFolderTest {
 protected:
  std::string dng(const DngSpec& spec, const std::string& name = "shot.dng") {
    const std::string path = at(name);
    EXPECT_TRUE(writeLinearDng(path, spec)) << path;
    return path;
  }
  std::string error;
};

TEST_F(RawDevelop, LinearDngDevelopsToItsLinearValues) {
  const std::string path = dng({});
  RawDevelopParams params;
  params.outputColorSpace = 1;  // sRGB: LibRaw's values unchanged apart from the division
  RawDevelopMetadata metadata;
  const auto image = developRawFile(path, params, &metadata, error, nullptr);
  ASSERT_TRUE(image) << error;
  ASSERT_EQ(image->width, 32);
  ASSERT_EQ(image->height, 24);
  const float* p = image->pixels.data() + (5 * 32 + 7) * 4;
  EXPECT_NEAR(p[0], 30000 / 65535.0f, 2e-3f);
  EXPECT_NEAR(p[1], 20000 / 65535.0f, 2e-3f);
  EXPECT_NEAR(p[2], 10000 / 65535.0f, 2e-3f);
  EXPECT_EQ(p[3], 1.0f);
  EXPECT_EQ(metadata.camera, "Velto Testkamera");

  // The dispatch's defaults go through ProPhoto and its matrix back to sRGB.
  const auto viaProPhoto = developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr);
  ASSERT_TRUE(viaProPhoto) << error;
  const float* q = viaProPhoto->pixels.data() + (5 * 32 + 7) * 4;
  EXPECT_NEAR(q[0], p[0], 0.01f);
  EXPECT_NEAR(q[1], p[1], 0.01f);
  EXPECT_NEAR(q[2], p[2], 0.01f);

  // One stop more doubles every colour value; alpha stays 1.
  params.exposure = 1.0;
  const auto brighter = developRawFile(path, params, nullptr, error, nullptr);
  ASSERT_TRUE(brighter) << error;
  for (std::size_t i = 0; i < image->pixels.size(); ++i) {
    EXPECT_FLOAT_EQ(brighter->pixels[i], i % 4 == 3 ? 1.0f : image->pixels[i] * 2.0f) << i;
  }
}

TEST_F(RawDevelop, MosaicDevelopsFullAndHalfSize) {
  DngSpec mosaic;
  mosaic.mosaic = true;
  const std::string path = dng(mosaic);
  RawDevelopParams params;
  params.outputColorSpace = 1;
  const auto full = developRawFile(path, params, nullptr, error, nullptr);
  ASSERT_TRUE(full) << error;
  EXPECT_EQ(full->width, 32);
  EXPECT_EQ(full->height, 24);
  // Away from the borders the demosaiced colour is the mosaic's colour.
  const float* p = full->pixels.data() + (12 * 32 + 16) * 4;
  EXPECT_NEAR(p[0], 30000 / 65535.0f, 0.01f);
  EXPECT_NEAR(p[1], 20000 / 65535.0f, 0.01f);
  EXPECT_NEAR(p[2], 10000 / 65535.0f, 0.01f);

  params.halfSize = true;
  const auto half = developRawFile(path, params, nullptr, error, nullptr);
  ASSERT_TRUE(half) << error;
  EXPECT_EQ(half->width, 16);
  EXPECT_EQ(half->height, 12);
  EXPECT_NEAR(half->pixels[(6 * 16 + 8) * 4], 30000 / 65535.0f, 0.01f);
}

TEST_F(RawDevelop, TurnedByTheFileOrientation) {
  DngSpec turned;
  turned.orientation = 6;
  const auto upright = developRawFile(dng(turned, "turned.dng"), RawDevelopParams{}, nullptr, error, nullptr);
  ASSERT_TRUE(upright) << error;
  EXPECT_EQ(upright->width, 24);
  EXPECT_EQ(upright->height, 32);
}

TEST_F(RawDevelop, RowsOverTheContextGiveTheSameImage) {
  const std::string path = dng({});
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const auto inline_ = developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr);
  const auto spread = developRawFile(path, RawDevelopParams{}, nullptr, error, &ctx);
  ASSERT_TRUE(inline_ && spread) << error;
  EXPECT_EQ(inline_->pixels, spread->pixels);
}

TEST_F(RawDevelop, TilesHoldTheSamplesOfTheInterleavedDecode) {
  DngSpec turned;
  turned.width = 300;
  turned.height = 260;
  turned.orientation = 8;
  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  test::expectTiledDecodeMatches(dng(turned, "tiles.dng"), &ctx);
}

TEST_F(RawDevelop, FilesLibRawCannotReadFailCleanly) {
  const std::string text = at("notes.dng");
  {
    std::ofstream out(text);
    for (int i = 0; i < 200; ++i) out << "not a camera file, only words. ";
  }
  EXPECT_FALSE(developRawFile(text, RawDevelopParams{}, nullptr, error, nullptr));
  EXPECT_EQ(error, "Unsupported camera or file format: " + text);

  const std::string missing = at("missing.nef");
  EXPECT_FALSE(developRawFile(missing, RawDevelopParams{}, nullptr, error, nullptr));
  EXPECT_TRUE(error.starts_with("Failed to open RAW file: " + missing + " (")) << error;

  // A DNG whose pixel data is missing: refused or developed, never a crash.
  DngSpec empty;
  empty.writePixels = false;
  const std::string noPixels = dng(empty, "nopixels.dng");
  error.clear();
  if (!developRawFile(noPixels, RawDevelopParams{}, nullptr, error, nullptr)) {
    EXPECT_TRUE(error.ends_with(noPixels) || error.find(noPixels + " (") != std::string::npos) << error;
  }
}

// A mosaic whose samples are stored uncompressed but whose compression tag
// says lossless JPEG: LibRaw's JPEG decoder finds no picture there, reports
// nothing and leaves the sensor buffer as it was allocated. The development
// is the same every time, whatever shots the process developed before (their
// samples showed through).
TEST_F(RawDevelop, DamagedSensorDataDevelopsTheSameAfterAnyOtherShot) {
  DngSpec shot;
  shot.mosaic = true;
  const std::string path = dng(shot, "damaged.dng");
  {
    // The first IFD's compression entry (tag 259) set to 7; libtiff writes
    // the file little-endian.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto read = [&](std::streamoff at, int bytes) {
      unsigned char b[4] = {};
      file.seekg(at);
      file.read(reinterpret_cast<char*>(b), bytes);
      return bytes == 2 ? std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8)
                        : std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
                              (std::uint32_t{b[3]} << 24);
    };
    const std::uint32_t ifd = read(4, 4);
    const std::uint32_t entries = read(ifd, 2);
    bool patched = false;
    for (std::uint32_t i = 0; i < entries && !patched; ++i) {
      const std::streamoff entry = ifd + 2 + i * 12;
      if (read(entry, 2) != 259) continue;
      file.seekp(entry + 8);
      file.put(7);
      patched = true;
    }
    ASSERT_TRUE(patched);
  }
  std::vector<DecodedImage> developed;
  for (const std::uint16_t level : {65535, 0, 30000}) {
    SCOPED_TRACE(level);
    DngSpec before = shot;
    before.r = before.g = before.b = level;
    ASSERT_TRUE(developRawFile(dng(before, "before.dng"), RawDevelopParams{}, nullptr, error, nullptr)) << error;
    std::optional<DecodedImage> image = developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr);
    ASSERT_TRUE(image) << error;
    developed.push_back(std::move(*image));
  }
  for (std::size_t i = 1; i < developed.size(); ++i) {
    ASSERT_EQ(developed[i].pixels.size(), developed[0].pixels.size());
    EXPECT_EQ(std::memcmp(developed[i].pixels.data(), developed[0].pixels.data(),
                          developed[0].pixels.size() * sizeof(float)),
              0)
        << "development " << i;
  }
}

// Panasonic's decoder reads the sensor data in blocks into a buffer LibRaw
// keeps with the processor; where the file ends it decodes what the buffer
// held before. The header-only RW2 develops to the same black picture every
// time: first, after blocks of the size of LibRaw's state were filled and
// freed, and after other damaged files (before, what the heap held there came
// out as the picture, or the unpacking failed on it).
TEST_F(RawDevelop, HeaderOnlyPanasonicDevelopsTheSameWhateverRanBefore) {
  const std::string path = at("p.rw2");
  ASSERT_TRUE(writeHeaderOnlyRw2(path, 256, 128));
  {
    const auto probe = std::make_unique<LibRaw>();
    ASSERT_EQ(probe->open_file(path.c_str()), LIBRAW_SUCCESS);
    ASSERT_STREQ(probe->unpack_function_name(), "panasonic_load_raw()");
  }
  const std::string other = at("other.rw2");
  ASSERT_TRUE(writeHeaderOnlyRw2(other, 512, 384));
  DngSpec truncated;
  truncated.mosaic = true;
  truncated.writePixels = false;
  const std::string dngPath = dng(truncated, "nopixels.dng");

  struct Before {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Before> befores = {
      {"first", [] {}},
      {"used memory", [] { testing::leaveUsedMemory({sizeof(LibRaw), sizeof(LibRaw_TLS), 1 << 20}); }},
      {"another RW2", [&] { developRawFile(other, RawDevelopParams{}, nullptr, error, nullptr); }},
      {"a DNG without pixels", [&] { developRawFile(dngPath, RawDevelopParams{}, nullptr, error, nullptr); }},
      {"used memory again", [] { testing::leaveUsedMemory({sizeof(LibRaw_TLS), sizeof(LibRaw)}); }},
  };
  for (const Before& before : befores) {
    SCOPED_TRACE(before.name);
    before.run();
    error.clear();
    const std::optional<DecodedImage> image = developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->width, 256);
    ASSERT_EQ(image->height, 128);
    std::size_t notBlack = 0;
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
      const float* p = &image->pixels[i];
      notBlack += p[0] != 0.0f || p[1] != 0.0f || p[2] != 0.0f || p[3] != 1.0f ? 1 : 0;
    }
    EXPECT_EQ(notBlack, 0u);
  }
}

// Fixtures of the layouts the damaged files below are made from.
class RawDevelopDamaged : public RawDevelop {
 protected:
  static constexpr std::uint16_t kWidth = 32;
  static constexpr std::uint16_t kHeight = 24;
  static constexpr std::size_t kGreyBits = std::size_t{kWidth} * kHeight;

  std::string mosaicDng(const std::string& name, std::uint16_t compression, Bytes strip,
                        std::uint32_t byteCount = 0) {
    EXPECT_TRUE(writeMosaicDng(at(name), kWidth, kHeight, compression, std::move(strip), byteCount)) << name;
    return at(name);
  }
  std::string greyJpegDng(const std::string& name) {
    Bytes strip = losslessJpegGreyHeader(kWidth, kHeight);
    strip.insert(strip.end(), kGreyBits / 8, 0);
    strip.insert(strip.end(), {0xFF, 0xD9});
    return mosaicDng(name, 7, std::move(strip));
  }
  std::vector<std::uint16_t> sonySamples(std::uint16_t high) const {
    std::vector<std::uint16_t> samples(std::size_t{kWidth} * kHeight, 1000);
    for (std::size_t i = 0; i < samples.size(); i += 7) samples[i] = high;
    return samples;
  }
  std::string sony14(const std::string& name, std::uint16_t high) {
    Bytes strip = littleEndianSamples(sonySamples(high));
    EXPECT_TRUE(writeSony(at(name), kWidth, kHeight, std::move(strip))) << name;
    return at(name);
  }
  // ARW2 blocks of a varied picture: each block's first 32 bits hold its
  // maximum and minimum (11 bits each) and where in the block they stand (4
  // bits each, never the same place); the rest are 7-bit differences.
  static Bytes arw2Blocks() {
    Bytes blocks = noise(kArw2Bytes, 11);
    for (std::size_t at = 0, i = 0; at < blocks.size(); at += 16, ++i) {
      const std::uint32_t head = 1500u | (700u << 11) | std::uint32_t(i % 16) << 22 |
                                 std::uint32_t((i + 3) % 16) << 26 | std::uint32_t(blocks[at + 3] & 0xC0) << 24;
      for (int b = 0; b < 4; ++b) blocks[at + b] = static_cast<std::uint8_t>(head >> (8 * b));
    }
    return blocks;
  }
  // The strip's entry claims the whole picture's blocks whatever `blocks` holds.
  std::string sonyArw2(const std::string& name, Bytes blocks) {
    EXPECT_TRUE(writeSony(at(name), kWidth, kHeight, std::move(blocks), kArw2Bytes)) << name;
    return at(name);
  }
  static constexpr std::uint32_t kArw2Bytes = std::uint32_t{kWidth} * kHeight;
};

// Intact files of the layouts develop, each through the decoder its damaged
// copies below reach, without a word from LibRaw.
TEST_F(RawDevelopDamaged, IntactFilesOfTheLayoutsDevelop) {
  struct Case {
    std::string path;
    const char* decoder;
  };
  const std::vector<Case> cases = {
      {greyJpegDng("grey.dng"), "lossless_dng_load_raw()"},
      {sony14("sony14.arw", 16383), "unpacked_load_raw()"},
      {sonyArw2("arw2.arw", arw2Blocks()), "sony_arw2_load_raw()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const LibRawVerdict verdict = askLibRaw(c.path);
    EXPECT_EQ(verdict.decoder, c.decoder);
    EXPECT_FALSE(verdict.reported);
    const std::optional<DecodedImage> image = developRawFile(c.path, RawDevelopParams{}, nullptr, error, nullptr);
    ASSERT_TRUE(image) << error;
    EXPECT_GT(image->pixels[(12 * image->width + 16) * 4 + 1], 0.0f);
    // The same pixels after the heap held other bytes.
    testing::leaveUsedMemory({kArw2Bytes + 1, sizeof(LibRaw_TLS), kGreyBits * 2, 1 << 20});
    const std::optional<DecodedImage> again = developRawFile(c.path, RawDevelopParams{}, nullptr, error, nullptr);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(again->pixels == image->pixels);
  }
  // The grey is one grey all over.
  const std::optional<DecodedImage> grey = developRawFile(at("grey.dng"), RawDevelopParams{}, nullptr, error, nullptr);
  ASSERT_TRUE(grey) << error;
  for (std::size_t i = 0; i < grey->pixels.size(); ++i) ASSERT_EQ(grey->pixels[i], grey->pixels[i % 4]) << i;
}

// Sensor data LibRaw's decoders report as damaged, the file ending inside it
// or values no intact file holds (most decoders go on after the report and
// leave garbage or black where the data was), is refused with the report,
// the same way every time, whatever ran before.
TEST_F(RawDevelopDamaged, SensorDataLibRawReportsDamagedIsRefusedTheSameEveryTime) {
  struct Case {
    const char* name;
    std::string path;
    const char* decoder;
    bool endOfFile;
    // Where LibRaw's decoder reports nothing itself: the offset of the
    // damaged data (when not the end of the file). LibRaw's own unpacking of
    // these reads past its buffer, so it is not run here.
    std::optional<std::uintmax_t> silentAt = std::nullopt;
  };
  const Bytes header = losslessJpegGreyHeader(kWidth, kHeight);
  const auto jpegSize = static_cast<std::uint32_t>(header.size() + kGreyBits / 8 + 2);
  // Garbage from a quarter of the entropy-coded data on, then the end of the
  // JPEG and the rest of the file.
  Bytes garbage = header;
  garbage.insert(garbage.end(), kGreyBits / 32, 0);
  const Bytes rest = noise(kGreyBits / 8 - kGreyBits / 32, 7);
  garbage.insert(garbage.end(), rest.begin(), rest.end());
  garbage.insert(garbage.end(), {0xFF, 0xD9});
  garbage.insert(garbage.end(), 4096, 0);
  Bytes cutJpeg = header;
  cutJpeg.insert(cutJpeg.end(), kGreyBits / 16, 0);
  const Bytes samples = littleEndianSamples(std::vector<std::uint16_t>(std::size_t{kWidth} * kHeight, 30000));
  const auto samplesSize = static_cast<std::uint32_t>(samples.size());
  const Bytes arw2 = arw2Blocks();
  // The second block of the fourth row: both places 5.
  constexpr std::size_t kSamePlaceBlock = 3 * kWidth + 16;
  Bytes samePlace = arw2;
  samePlace[kSamePlaceBlock + 2] = static_cast<std::uint8_t>((samePlace[kSamePlaceBlock + 2] & 0x3F) | 0x40);
  samePlace[kSamePlaceBlock + 3] = static_cast<std::uint8_t>((samePlace[kSamePlaceBlock + 3] & 0xC0) | 0x15);
  // The blocks are the file's last bytes.
  const auto arw2DataAt = [&](const char* name) { return std::filesystem::file_size(at(name)) - kArw2Bytes; };
  const std::vector<Case> cases = {
      {"lossless JPEG with garbage in its data", mosaicDng("garbage.dng", 7, garbage), "lossless_dng_load_raw()",
       false},
      {"lossless JPEG cut short", mosaicDng("cut.dng", 7, cutJpeg, jpegSize), "lossless_dng_load_raw()", true},
      {"uncompressed DNG cut short",
       mosaicDng("cutplain.dng", 1, Bytes(samples.begin(), samples.begin() + samples.size() / 2), samplesSize),
       "packed_dng_load_raw()", true},
      {"Sony samples beyond 14 bits", sony14("beyond.arw", 30000), "unpacked_load_raw()", false},
      // LibRaw's ARW2 decoder says nothing about these: it decodes the rows
      // the file ends inside, and blocks whose maximum and minimum stand in
      // the same place (which makes it read past the block), with whatever
      // its row buffer held before.
      {"ARW2 cut short", sonyArw2("cut.arw", Bytes(arw2.begin(), arw2.begin() + 64)), "sony_arw2_load_raw()", true,
       0},
      {"ARW2 of zeros", sonyArw2("zeros.arw", Bytes(kArw2Bytes, 0)), "sony_arw2_load_raw()", false,
       arw2DataAt("zeros.arw")},
      {"ARW2 block with maximum and minimum in one place", sonyArw2("sameplace.arw", samePlace),
       "sony_arw2_load_raw()", false, arw2DataAt("sameplace.arw") + kSamePlaceBlock},
  };
  const std::string intact = greyJpegDng("grey.dng");
  struct Before {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Before> befores = {
      {"first", [] {}},
      {"used memory",
       [] { testing::leaveUsedMemory({sizeof(LibRaw), sizeof(LibRaw_TLS), kGreyBits * 2, kArw2Bytes + 1, 1 << 20}); }},
      {"an intact shot",
       [&] { ASSERT_TRUE(developRawFile(intact, RawDevelopParams{}, nullptr, error, nullptr)) << error; }},
      {"used memory again",
       [] { testing::leaveUsedMemory({kArw2Bytes + 1, kGreyBits * 2, sizeof(LibRaw_TLS), sizeof(LibRaw)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LibRawVerdict verdict = askLibRaw(c.path, !c.silentAt);
    ASSERT_EQ(verdict.decoder, c.decoder);
    if (!c.silentAt) {
      ASSERT_TRUE(verdict.reported);
      ASSERT_EQ(verdict.offset == -1, c.endOfFile) << verdict.offset;
    }
    const std::string reason =
        c.endOfFile ? "Unexpected end of file"
                    : "Corrupted data at offset " +
                          (c.silentAt ? std::to_string(*c.silentAt) : std::to_string(verdict.offset));
    {
      const testing::MessageLocaleGuard english(core::MessageLocale::English);
      for (const Before& before : befores) {
        SCOPED_TRACE(before.name);
        before.run();
        error.clear();
        EXPECT_FALSE(developRawFile(c.path, RawDevelopParams{}, nullptr, error, nullptr));
        EXPECT_EQ(error, "Failed to unpack RAW sensor data: " + c.path + " (" + reason + ")");
      }
    }
    const testing::MessageLocaleGuard german(core::MessageLocale::German);
    EXPECT_FALSE(developRawFile(c.path, RawDevelopParams{}, nullptr, error, nullptr));
    EXPECT_EQ(error, "RAW-Rohdaten konnten nicht entpackt werden: " + c.path + " (" + reason + ")");
  }
}

// A DNG that ends inside the value of a tag is refused with one line: here
// in the last value of its AsShotNeutral, which LibRaw reads from past the
// end without a word and develops the shot with another white balance, and
// in the description of the sensor data's sub-directory. The same files
// whole develop.
TEST_F(RawDevelopDamaged, TagValuesPastTheEndOfTheFileAreRefused) {
  struct Case {
    const char* name;
    DngSpec spec;
    std::uint16_t tag;
  };
  const std::vector<Case> cases = {
      {"linear", {}, TIFFTAG_ASSHOTNEUTRAL},
      {"mosaic", {.mosaic = true}, TIFFTAG_ASSHOTNEUTRAL},
      {"mosaic in a sub-directory", {.mosaic = true, .rawInSubIfd = true}, TIFFTAG_IMAGEDESCRIPTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dng(c.spec, "cut.dng");
    ASSERT_TRUE(developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr)) << error;
    // The value is the file's last; the sub-directory's lies past the first
    // directory, where the helper does not look.
    const std::vector<std::uint8_t> bytes = test::tiffFileBytes(path);
    const std::uint64_t size = c.tag == TIFFTAG_ASSHOTNEUTRAL ? 24 : sizeof("Velto Rohdaten");
    ASSERT_TRUE(c.tag != TIFFTAG_ASSHOTNEUTRAL || test::tiffTagValuePlace(path, c.tag).first == bytes.size() - size);
    ASSERT_TRUE(c.tag != TIFFTAG_IMAGEDESCRIPTION ||
                std::string(bytes.end() - static_cast<std::ptrdiff_t>(size), bytes.end() - 1) == "Velto Rohdaten");
    ASSERT_TRUE(test::cutTiffFile(path, bytes.size() - 4));
    const LibRawVerdict verdict = askLibRaw(path);
    EXPECT_EQ(verdict.decoder, "packed_dng_load_raw()");
    EXPECT_FALSE(verdict.reported);
    {
      const testing::MessageLocaleGuard english(core::MessageLocale::English);
      EXPECT_FALSE(developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr));
      EXPECT_EQ(error, "Failed to open RAW file: " + path + " (Unexpected end of file)");
    }
    const testing::MessageLocaleGuard german(core::MessageLocale::German);
    EXPECT_FALSE(developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr));
    EXPECT_EQ(error, "RAW-Datei konnte nicht geöffnet werden: " + path + " (Unexpected end of file)");
  }
}

// The same for a value in the EXIF directory, here the exposure time: LibRaw
// reads it from past the end, and the shot develops, its exposure time
// whatever the bytes there made of it.
TEST_F(RawDevelopDamaged, ExifValuesPastTheEndOfTheFileAreRefused) {
  // The EXIF directory follows the strip: one entry, the exposure time, whose
  // rational follows the directory.
  Bytes data = littleEndianSamples(std::vector<std::uint16_t>(std::size_t{kWidth} * kHeight, 30000));
  const auto strip = static_cast<std::uint32_t>(data.size());
  data.insert(data.end(), {1, 0, 0x9A, 0x82, 5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 125, 0, 0, 0});
  const std::string path = at("exif.dng");
  ASSERT_TRUE(mosaicStrip(kWidth, kHeight, 1, "Velto", "Testkamera", data, strip)
                  .entry(254, 4, 1, 0)
                  .values(33421, 3, 2, {2, 0, 2, 0})
                  .values(33422, 1, 4, {0, 1, 1, 2})
                  .dataOffset(34665, strip)
                  .values(50706, 1, 4, {1, 4, 0, 0})
                  .values(50707, 1, 4, {1, 4, 0, 0})
                  .write(path));
  std::vector<std::uint8_t> bytes = test::tiffFileBytes(path);
  const std::optional<test::TiffEntry> exif = test::findTiffEntry(bytes, 34665);
  ASSERT_TRUE(exif);
  const auto setValueAt = [&](std::uint32_t offset) {
    test::putLittleEndian(bytes, exif->value + 2 + 8, offset, 4);
    ASSERT_TRUE(test::putTiffFileBytes(path, bytes));
  };
  setValueAt(exif->value + 2 + 12 + 4);
  RawDevelopMetadata metadata;
  ASSERT_TRUE(developRawFile(path, RawDevelopParams{}, &metadata, error, nullptr)) << error;
  EXPECT_FLOAT_EQ(static_cast<float>(metadata.exposureTime), 1.0f / 125.0f);
  setValueAt(static_cast<std::uint32_t>(bytes.size()) + 64);
  ASSERT_FALSE(askLibRaw(path).reported);
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  EXPECT_FALSE(developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr));
  EXPECT_EQ(error, "Failed to open RAW file: " + path + " (Unexpected end of file)");
}

TEST_F(RawDevelop, AbsurdSizeFailsCleanly) {
  DngSpec huge;
  huge.width = 100000;
  huge.height = 100000;
  huge.writePixels = false;
  const std::string path = dng(huge, "huge.dng");
  // LibRaw itself declines this one; either way nothing is allocated for it.
  EXPECT_FALSE(developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr));
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

TEST_F(RawDevelop, PixelLimitRefusesBeforeUnpacking) {
  const std::string path = dng({});
  ScopedDecodePixelLimit limit(32 * 24 - 1);
  EXPECT_FALSE(developRawFile(path, RawDevelopParams{}, nullptr, error, nullptr));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with(path));
}

TEST_F(RawDevelop, TheDispatchDevelopsByExtensionAndTurnsOnce) {
  DngSpec turned;
  turned.orientation = 6;
  const std::string path = dng(turned, "photo.DNG");
  const auto image = decodeImageFileToLinear(path, error, nullptr, DecodeOptions{});
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->width, 24);
  EXPECT_EQ(image->height, 32);
}

}  // namespace
}  // namespace velto::nodes::detail

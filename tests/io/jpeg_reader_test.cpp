#include "nodes/io/jpeg_reader.h"

#include <gtest/gtest.h>

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "nodes/io/image_decode.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/decode_test_files.h"
#include "tests/io/jpeg_test_file.h"

namespace velto::nodes::detail {
namespace {

using test::Bytes;

struct Encoding {
  const char* name;
  test::JpegEncoding jpeg;
};

// A 37 x 29 picture (edge MCUs cut off) with smooth and sharp changes.
Bytes encode(const Encoding& e, int width = 37, int height = 29) {
  return test::encodeJpeg(e.jpeg, width, height, [](int x, int y, int c) {
    const int smooth = (x * 7 + y * 3 + c * 60) % 256;
    return static_cast<std::uint8_t>((x / 9 + y / 7 + c) % 3 == 0 ? 255 - smooth : smooth);
  });
}

// Every colour model and sampling the reader decodes.
std::vector<Encoding> everyEncoding() {
  return {
      {"4:4:4", {JCS_RGB, JCS_YCbCr}},
      {"4:2:2", {JCS_RGB, JCS_YCbCr, 2, 1}},
      {"4:2:0", {JCS_RGB, JCS_YCbCr, 2, 2}},
      {"4:4:0", {JCS_RGB, JCS_YCbCr, 1, 2}},
      {"4:1:1", {JCS_RGB, JCS_YCbCr, 4, 1}},
      {"progressive 4:2:0", {JCS_RGB, JCS_YCbCr, 2, 2, true}},
      {"4:2:0 with restart markers", {.input = JCS_RGB, .lumaH = 2, .lumaV = 2, .restartInterval = 2}},
      // Segments of many times the pieces the reader hands libjpeg, skipped.
      {"4:2:0 after 100 KB of APP2 segments", {.input = JCS_RGB, .lumaH = 2, .lumaV = 2, .icc = Bytes(100000, 7)}},
      {"grey", {JCS_GRAYSCALE, JCS_GRAYSCALE}},
      {"RGB by component ids", {JCS_RGB, JCS_RGB, 1, 1, false, true}},
      {"Adobe RGB transform", {JCS_RGB, JCS_RGB}},
      {"CMYK", {JCS_CMYK, JCS_CMYK}},
      {"YCCK", {JCS_CMYK, JCS_YCCK, 2, 2}},
  };
}

class JpegReader : public core::ScratchFolderTest {
 protected:
  std::string write(const Bytes& bytes, const std::string& name = "a.jpg") {
    const std::string path = at(name);
    test::writeBytes(path, bytes);
    return path;
  }

  // Why both forms of the decode refuse the file (empty when one of them
  // reads it, or they give different reasons): the row form before it hands
  // anything over.
  static std::string refusal(const std::string& path) {
    int width = 0;
    int height = 0;
    std::string reason;
    const std::unique_ptr<std::uint8_t, void (*)(void*)> pixels(loadJpegRgba8(path, width, height, reason),
                                                                std::free);
    int calls = 0;
    const JpegRowHandlers handlers{[&calls](int, int, JpegSamples) { ++calls; },
                                   [&calls](int, int, const std::uint8_t*, std::size_t) { ++calls; }};
    std::string rowsReason;
    const bool rowsRead = readJpegRgba8Rows(path, rowsReason, false, handlers);
    EXPECT_EQ(pixels, nullptr);
    EXPECT_FALSE(rowsRead);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(rowsReason, reason);
    return pixels == nullptr && !rowsRead && calls == 0 && rowsReason == reason ? reason : std::string();
  }
};

// Within one code value of the pixels stb_image gave, for every colour model
// and sampling it decodes, at a size with cut-off edge MCUs and at one so
// narrow that the chroma upsampling has a single sample per row.
TEST_F(JpegReader, MatchesStbImage) {
  const std::vector<Encoding> encodings = everyEncoding();
  for (const auto& [sizeX, sizeY] : {std::pair{37, 29}, std::pair{2, 3}}) {
    for (const Encoding& e : encodings) {
      SCOPED_TRACE(std::string(e.name) + " " + std::to_string(sizeX) + "x" + std::to_string(sizeY));
      const std::string path = write(encode(e, sizeX, sizeY));
      int stbWidth = 0;
      int stbHeight = 0;
      int channels = 0;
      std::unique_ptr<stbi_uc, void (*)(void*)> expected(
          stbi_load(path.c_str(), &stbWidth, &stbHeight, &channels, 4), stbi_image_free);
      ASSERT_NE(expected, nullptr) << stbi_failure_reason();
      int width = 0;
      int height = 0;
      std::string reason;
      std::unique_ptr<std::uint8_t, void (*)(void*)> got(loadJpegRgba8(path, width, height, reason), std::free);
      ASSERT_NE(got, nullptr) << reason;
      ASSERT_EQ(width, stbWidth);
      ASSERT_EQ(height, stbHeight);
      int worst = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height * 4; ++i) {
        worst = std::max(worst, std::abs(int{got.get()[i]} - int{expected.get()[i]}));
      }
      EXPECT_LE(worst, 1);
      int w = 0;
      int h = 0;
      EXPECT_TRUE(readJpegSize(path, w, h));
      EXPECT_EQ(w, sizeX);
      EXPECT_EQ(h, sizeY);
    }
  }
}

// The rows handed over band by band are the whole decode's bytes, for every
// colour model and sampling, inks kept or not, at sizes off the block, the
// MCU and the band (one band, several, a last band of one row), down to a
// single pixel.
TEST_F(JpegReader, RowsAreTheWholeDecodeBitForBit) {
  const std::vector<Encoding> encodings = everyEncoding();
  for (const auto& [sizeX, sizeY] : {std::pair{37, 29}, std::pair{2, 3}, std::pair{1, 1}, std::pair{203, 129},
                                     std::pair{9, 193}, std::pair{130, 64}, std::pair{17, 65}}) {
    for (const Encoding& e : encodings) {
      for (const bool keepCmyk : {false, true}) {
        SCOPED_TRACE(std::string(e.name) + " " + std::to_string(sizeX) + "x" + std::to_string(sizeY) +
                     (keepCmyk ? " inks" : ""));
        const std::string path = write(encode(e, sizeX, sizeY));
        int width = 0;
        int height = 0;
        std::string reason;
        JpegSamples samples = JpegSamples::Rgb;
        std::unique_ptr<std::uint8_t, void (*)(void*)> whole(
            loadJpegRgba8(path, width, height, reason, keepCmyk, &samples), std::free);
        ASSERT_NE(whole, nullptr) << reason;
        const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
        std::vector<std::uint8_t> got;
        int starts = 0;
        int next = 0;  // the row the next band must begin with
        JpegRowHandlers handlers;
        handlers.start = [&](int w, int h, JpegSamples kind) {
          ++starts;
          EXPECT_EQ(w, width);
          EXPECT_EQ(h, height);
          EXPECT_EQ(kind, samples);
          got.assign(rowBytes * static_cast<std::size_t>(height), 0x5A);
        };
        handlers.rows = [&](int rowBegin, int rowEnd, const std::uint8_t* rgba, std::size_t bytes) {
          ASSERT_EQ(starts, 1);
          ASSERT_EQ(rowBegin, next);
          ASSERT_GT(rowEnd, rowBegin);
          ASSERT_LE(rowEnd, height);
          ASSERT_EQ(bytes, rowBytes);
          std::copy_n(rgba, rowBytes * static_cast<std::size_t>(rowEnd - rowBegin),
                      got.begin() + static_cast<std::ptrdiff_t>(rowBytes * static_cast<std::size_t>(rowBegin)));
          next = rowEnd;
        };
        std::string rowsReason;
        ASSERT_TRUE(readJpegRgba8Rows(path, rowsReason, keepCmyk, handlers)) << rowsReason;
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(next, height);
        ASSERT_EQ(got.size(), rowBytes * static_cast<std::size_t>(height));
        EXPECT_EQ(std::memcmp(got.data(), whole.get(), got.size()), 0);
      }
    }
  }
}

// A handler that throws (a target out of memory) ends the decode, and the
// exception reaches the caller, at the start or within the rows.
TEST_F(JpegReader, RowHandlerExceptionsReachTheCaller) {
  const std::string path = write(encode({"4:2:0", {JCS_RGB, JCS_YCbCr, 2, 2}}, 70, 140));
  for (const bool inRows : {false, true}) {
    SCOPED_TRACE(inRows ? "rows" : "start");
    int bands = 0;
    const JpegRowHandlers handlers{[inRows](int, int, JpegSamples) {
                                     if (!inRows) throw std::bad_alloc();
                                   },
                                   [&bands](int, int, const std::uint8_t*, std::size_t) {
                                     if (++bands == 2) throw std::bad_alloc();
                                   }};
    std::string reason;
    EXPECT_THROW(readJpegRgba8Rows(path, reason, false, handlers), std::bad_alloc);
    EXPECT_EQ(bands, inRows ? 2 : 0);
  }
}

// The integer IDCT the decode has always used, written as the linear map it
// is: output n of eight inputs s is the sum over k of kIdctWeights[n][k] x
// s[k], plus the rounding, in 64 bits where nothing overflows. The columns
// go first ((sum + 512) >> 10), then the rows ((sum + 65536 + (128 << 17))
// >> 17, clamped to 0 to 255).
constexpr std::int64_t kIdctWeights[8][8] = {
    {4096, 5683, 5352, 4816, 4096, 3219, 2217, 1131},    {4096, 4816, 2217, -1129, -4096, -5681, -5350, -3218},
    {4096, 3219, -2217, -5681, -4096, 1132, 5350, 4816},  {4096, 1131, -5352, -3218, 4096, 4816, -2217, -5680},
    {4096, -1131, -5352, 3218, 4096, -4816, -2217, 5680}, {4096, -3219, -2217, 5681, -4096, -1132, 5350, -4816},
    {4096, -4816, 2217, 1129, -4096, 5681, -5350, 3218},  {4096, -5683, 5352, -4816, 4096, -3219, 2217, -1131},
};

std::array<std::uint8_t, 64> referenceIdct(const std::int16_t* coefficients, const std::uint16_t* quant) {
  std::int64_t d[64];
  for (int i = 0; i < 64; ++i) d[i] = static_cast<std::int16_t>(coefficients[i] * quant[i]);
  std::int64_t v[64];
  for (int column = 0; column < 8; ++column) {
    for (int n = 0; n < 8; ++n) {
      std::int64_t sum = 512;
      for (int k = 0; k < 8; ++k) sum += kIdctWeights[n][k] * d[8 * k + column];
      v[8 * n + column] = sum >> 10;
    }
  }
  std::array<std::uint8_t, 64> out{};
  for (int row = 0; row < 8; ++row) {
    for (int n = 0; n < 8; ++n) {
      std::int64_t sum = 65536 + (std::int64_t{128} << 17);
      for (int k = 0; k < 8; ++k) sum += kIdctWeights[n][k] * v[8 * row + k];
      out[static_cast<std::size_t>(8 * row + n)] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(sum >> 17, 0, 255));
    }
  }
  return out;
}

// Blocks on both sides of where the IDCT can no longer sum in 32 bits
// (dequantised values beyond ±16384, column sums beyond ±16384, values
// that wrap in 16 bits), and many at random over every scale, give the
// reference's samples, written only inside the block.
TEST(JpegIdct, BlocksGiveTheReferenceSamples) {
  struct Block {
    const char* name;
    std::array<std::int16_t, 64> coefficients;
    std::array<std::uint16_t, 64> quant;
  };
  const auto with = [](std::initializer_list<std::pair<int, int>> at, int step = 1) {
    Block b{"", {}, {}};
    b.quant.fill(static_cast<std::uint16_t>(step));
    for (const auto& [i, value] : at) b.coefficients[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(value);
    return b;
  };
  std::vector<Block> blocks;
  const auto add = [&blocks](const char* name, Block b) {
    b.name = name;
    blocks.push_back(b);
  };
  add("zero", with({}));
  add("first 4096 (column sums at the limit)", with({{0, 4096}}));
  add("first 4097 (column sums past it)", with({{0, 4097}}));
  add("first -4096", with({{0, -4096}}));
  add("first -4097", with({{0, -4097}}));
  add("first 16384", with({{0, 16384}}));
  add("first 16385", with({{0, 16385}}));
  add("first -32768", with({{0, -32768}}));
  add("one high term at 16384", with({{63, 16384}}));
  add("one high term at -16385", with({{63, -16385}}));
  add("terms at the limit", with({{1, 1000}, {9, -1000}, {18, 700}, {27, -1200}, {54, 1500}, {63, -900}}));
  add("products wrapping in 16 bits", with({{0, 300}, {5, -129}, {40, 257}}, 255));
  add("every term large", [] {
    Block b{"", {}, {}};
    b.quant.fill(1);
    for (int i = 0; i < 64; ++i) b.coefficients[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(i % 2 == 0 ? 16384 : -16384);
    return b;
  }());
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const int scales[] = {1, 15, 255, 1023, 2047, 4097, 16385, 32768};
  const int steps[] = {1, 2, 3, 16, 99, 255};
  for (int n = 0; n < 60000; ++n) {
    Block b{"random", {}, {}};
    const int scale = scales[next() % 8];
    const int step = steps[next() % 6];
    // Mostly the first terms, as real blocks have them.
    const int terms = static_cast<int>(next() % 65);
    for (int i = 0; i < 64; ++i) {
      b.quant[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(step);
      if (i < terms) {
        b.coefficients[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(static_cast<int>(next() % (2 * static_cast<unsigned>(scale) + 1)) - scale);
      }
    }
    blocks.push_back(b);
  }
  constexpr std::size_t kStride = 13;
  for (const Block& b : blocks) {
    const std::array<std::uint8_t, 64> expected = referenceIdct(b.coefficients.data(), b.quant.data());
    std::vector<std::uint8_t> out(8 * kStride + 8, 0x5A);
    idctJpegBlock(b.coefficients.data(), b.quant.data(), out.data(), kStride);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::size_t row = i / kStride;
      const std::size_t column = i % kStride;
      const std::uint8_t want = row < 8 && column < 8 ? expected[row * 8 + column] : 0x5A;
      ASSERT_EQ(out[i], want) << b.name << ", sample " << row << "," << column;
    }
  }
}

// stb_image's colour conversion as it defines it: weights of 12 bits moved
// up to 20, rounding by half of the last, the blue part of green cut to its
// upper 16 bits, clamped to 0 to 255.
std::array<std::uint8_t, 3> referenceYcc(int y, int cb, int cr) {
  const auto weight = [](float x) { return std::int64_t{static_cast<int>(x * 4096.0f + 0.5f)} * 256; };
  const std::int64_t base = std::int64_t{y} * 1048576 + 524288;
  const std::int64_t blueOfGreen = static_cast<std::int32_t>((cb - 128) * -weight(0.34414f)) & ~std::int64_t{0xffff};
  const auto byte = [](std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v >> 20, 0, 255)); };
  return {byte(base + (cr - 128) * weight(1.40200f)), byte(base + (cr - 128) * -weight(0.71414f) + blueOfGreen),
          byte(base + (cb - 128) * weight(1.77200f))};
}

// Every luma and chroma triple, in rows of all lengths up to 20 (ends off
// the eight pixels converted at once) as well as of 256, gives the
// reference's colour and alpha 255, and nothing past the row is written.
TEST(JpegColour, EveryTripleGivesTheReferenceColour) {
  std::vector<std::uint8_t> y(256);
  std::vector<std::uint8_t> cb(256);
  std::vector<std::uint8_t> cr(256);
  std::vector<std::uint8_t> rgba(256 * 4 + 4);
  for (int i = 0; i < 256; ++i) y[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const auto check = [&](std::size_t count) {
    std::fill(rgba.begin(), rgba.end(), 0x5A);
    yccToRgbaRow(y.data(), cb.data(), cr.data(), count, rgba.data());
    for (std::size_t i = 0; i < count; ++i) {
      const std::array<std::uint8_t, 3> want = referenceYcc(y[i], cb[i], cr[i]);
      for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(rgba[4 * i + c], want[c]) << "y " << int{y[i]} << " cb " << int{cb[i]} << " cr " << int{cr[i]};
      }
      ASSERT_EQ(rgba[4 * i + 3], 255);
    }
    ASSERT_EQ(rgba[4 * count], 0x5A);
  };
  for (int b = 0; b < 256; ++b) {
    for (int r = 0; r < 256; ++r) {
      std::fill(cb.begin(), cb.end(), static_cast<std::uint8_t>(b));
      std::fill(cr.begin(), cr.end(), static_cast<std::uint8_t>(r));
      check(256);
    }
  }
  std::uint32_t seed = 7;
  for (std::size_t count = 0; count <= 20; ++count) {
    for (int n = 0; n < 200; ++n) {
      for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        y[i] = static_cast<std::uint8_t>(seed >> 24);
        cb[i] = static_cast<std::uint8_t>(seed >> 16);
        cr[i] = static_cast<std::uint8_t>(seed >> 8);
      }
      check(count);
    }
  }
}

TEST_F(JpegReader, DamagedFilesFail) {
  const Bytes good = encode({"4:2:0", {JCS_RGB, JCS_YCbCr, 2, 2}});
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3));
  const Bytes large = encode({"profile", {.input = JCS_RGB, .icc = Bytes(100000, 7)}});
  Bytes cutInSegment(large.begin(), large.begin() + 50000);
  Bytes noImage = {0xFF, 0xD8, 0xFF, 0xD9};
  // A Huffman table whose code counts add up to more than 256 symbols.
  Bytes overfull = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x13, 0x00};
  for (int i = 0; i < 16; ++i) overfull.push_back(0xFF);
  for (const Case& c : {Case{"cut", cut}, Case{"cut inside a segment", cutInSegment}, Case{"no image", noImage},
                        Case{"overfull table", overfull}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(refusal(write(c.bytes)).empty());
  }
  std::string reason;
  int width = 0;
  int height = 0;
  EXPECT_EQ(loadJpegRgba8(at("missing.jpg"), width, height, reason), nullptr);
  EXPECT_FALSE(reason.empty());
}

// A Huffman code that decodes to nothing is refused wherever it lies in the
// entropy data, in every baseline layout (one to six blocks per MCU), by both
// forms of the decode: libjpeg-turbo decodes such a code on its fast path,
// taken while the buffer it reads from holds enough bytes, as a zero without
// a warning. Each damaged copy is one that libjpeg, handed the bytes one at a
// time, warns about.
TEST_F(JpegReader, BadHuffmanCodesFailWhereverTheyLie) {
  const std::vector<Encoding> layouts = {
      {"grey", {JCS_GRAYSCALE, JCS_GRAYSCALE}},
      {"4:4:4", {JCS_RGB, JCS_YCbCr}},
      {"4:2:0", {JCS_RGB, JCS_YCbCr, 2, 2}},
      {"CMYK", {JCS_CMYK, JCS_CMYK}},
      {"4:2:0 with restart markers", {.input = JCS_RGB, .lumaH = 2, .lumaV = 2, .restartInterval = 4}},
  };
  const std::string badCode = "Corrupt JPEG data: bad Huffman code";
  for (const Encoding& e : layouts) {
    const Bytes good = test::encodeJpeg(e.jpeg, 320, 240, [](int x, int y, int c) {
      const std::uint32_t h = (static_cast<std::uint32_t>(x) * 2654435761u) ^ (static_cast<std::uint32_t>(y + c) * 40503u);
      return static_cast<std::uint8_t>((x + y) / 3 + (h >> 27));
    });
    const auto scan = test::firstScanData(good);
    ASSERT_TRUE(scan) << e.name;
    int damagedCopies = 0;
    // Eight places spread over the data, the last well before its end.
    for (int k = 0; k < 8; ++k) {
      const std::size_t at = scan->first + (scan->second - scan->first - 4096) * static_cast<std::size_t>(k) / 8;
      SCOPED_TRACE(std::string(e.name) + " at " + std::to_string(at));
      const Bytes damaged = test::withoutHuffmanCodes(good, at);
      const auto warnings = test::libjpegWarningsByteByByte(damaged);
      ASSERT_TRUE(warnings);
      if (std::find(warnings->begin(), warnings->end(), JWRN_HUFF_BAD_CODE) == warnings->end()) continue;
      ++damagedCopies;
      EXPECT_EQ(refusal(write(damaged)), badCode);
    }
    // 32 one-bits leave no room for a code at most places.
    EXPECT_GE(damagedCopies, 6) << e.name;
  }
}

// A four-component frame without the Adobe marker holds CMYK, as libjpeg's
// rule has it, and then reads as the marked CMYK file does: stored as Adobe
// writes CMYK, its inks kept or combined to RGB, and through the embedded
// CMYK profile on the dispatch's road, bit for bit.
TEST_F(JpegReader, FourComponentsWithoutTheAdobeMarkerAreCmyk) {
  const auto inks = [](int x, int y, int c) { return static_cast<std::uint8_t>((x * 13 + y * 29 + c * 70) % 256); };
  for (const Bytes& icc : {Bytes{}, test::pressCmykProfile()}) {
    SCOPED_TRACE(icc.empty() ? "without a profile" : "with a CMYK profile");
    const test::JpegEncoding marked{.input = JCS_CMYK, .stored = JCS_CMYK, .icc = icc};
    test::JpegEncoding unmarked = marked;
    unmarked.adobeMarker = false;
    const std::string markedPath = write(test::encodeJpeg(marked, 37, 29, inks), "marked.jpg");
    const std::string unmarkedPath = write(test::encodeJpeg(unmarked, 37, 29, inks), "unmarked.jpg");
    for (const bool keepCmyk : {false, true}) {
      SCOPED_TRACE(keepCmyk ? "inks" : "RGB");
      int width = 0;
      int height = 0;
      std::string reason;
      JpegSamples markedSamples = JpegSamples::Rgb;
      JpegSamples unmarkedSamples = JpegSamples::Rgb;
      const std::unique_ptr<std::uint8_t, void (*)(void*)> expected(
          loadJpegRgba8(markedPath, width, height, reason, keepCmyk, &markedSamples), std::free);
      ASSERT_NE(expected, nullptr) << reason;
      const std::unique_ptr<std::uint8_t, void (*)(void*)> got(
          loadJpegRgba8(unmarkedPath, width, height, reason, keepCmyk, &unmarkedSamples), std::free);
      ASSERT_NE(got, nullptr) << reason;
      EXPECT_EQ(unmarkedSamples, markedSamples);
      EXPECT_EQ(std::memcmp(got.get(), expected.get(), static_cast<std::size_t>(width) * height * 4), 0);
    }
    std::string error;
    const auto expected = decodeImageFileToLinear(markedPath, error, nullptr, {});
    ASSERT_TRUE(expected) << error;
    const auto got = decodeImageFileToLinear(unmarkedPath, error, nullptr, {});
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(got->pixels, expected->pixels);
  }
}

TEST_F(JpegReader, RecognisedByItsFirstBytes) {
  EXPECT_TRUE(isJpegFile(write(encode({"grey", {JCS_GRAYSCALE, JCS_GRAYSCALE}}), "no_extension")));
  EXPECT_TRUE(isJpegFile(write({0xFF, 0xD8}, "short.jpg")));
  EXPECT_TRUE(isJpegFile(write({0xFF, 0xFF, 0xFF, 0xD8, 0x00}, "fill.jpg")));
  EXPECT_FALSE(isJpegFile(write({0xFF, 0x00, 0xD8}, "gap.jpg")));
  EXPECT_FALSE(isJpegFile(write({0xFF, 0xFF}, "fill_only.jpg")));
  EXPECT_FALSE(isJpegFile(write({0x89, 'P', 'N', 'G'}, "png.jpg")));
  EXPECT_FALSE(isJpegFile(at("missing.jpg")));
}

}  // namespace
}  // namespace velto::nodes::detail

#include "nodes/io/image_decode.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <sys/resource.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/io/exif_reader.h"
#include "nodes/io/exr_reader.h"
#include "nodes/io/icc_extract.h"
#include "nodes/io/jpeg_reader.h"
#include "nodes/io/patch_container.h"
#include "nodes/io/pdf_render.h"
#include "nodes/io/psd_reader.h"
#include "nodes/io/raw_develop.h"
#include "nodes/io/system_image_decode.h"
#include "nodes/io/tiff_reader.h"
#include "nodes/io/webp_reader.h"
#include "tests/io/decode_test_files.h"
#include "tests/io/jpeg_test_file.h"
#include "tests/io/palette_test_files.h"
#include "tests/io/tiff_test_support.h"
#include "tests/io/tiled_decode_check.h"
#include "tests/support/address_space.h"
#include "tests/support/fifo.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using test::Bytes;
using test::TiffPage;

float lin8(int byte) { return srgb8ToLinearTable()[byte]; }

Bytes jpegOf(const Bytes& rgb, int width, int height) {
  Bytes out;
  stbi_write_jpg_to_func(
      [](void* context, void* data, int size) {
        auto* bytes = static_cast<Bytes*>(context);
        bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
      },
      &out, width, height, 3, rgb.data(), 100);
  return out;
}

// A JPEG of flat 8 × 8 blocks in a row, every component at full resolution
// and quality 100, so that every block decodes to its samples exactly: one
// block per entry of `blocks`, each with 1 (grey) or 4 (CMYK) samples,
// written as `stored`, with `icc` embedded when not empty.
Bytes flatBlockJpeg(const std::vector<std::vector<std::uint8_t>>& blocks, J_COLOR_SPACE stored, const Bytes& icc) {
  const test::JpegEncoding encoding{.input = blocks.front().size() == 1 ? JCS_GRAYSCALE : JCS_CMYK,
                                    .stored = stored,
                                    .fullResolution = true,
                                    .quality = 100,
                                    .icc = icc};
  return test::encodeJpeg(encoding, 8 * static_cast<int>(blocks.size()), 8,
                          [&](int x, int, int c) { return blocks[static_cast<std::size_t>(x / 8)][c]; });
}

Bytes solid(int width, int height, std::initializer_list<std::uint8_t> pixel) {
  Bytes out;
  for (int i = 0; i < width * height; ++i) out.insert(out.end(), pixel);
  return out;
}

// A little-endian TIFF whose only directory claims a size and layout, with 16
// bytes of strip data: enough for libtiff to open it.
Bytes tiffHeader(std::uint32_t width, std::uint32_t height, std::uint16_t samplesPerPixel,
                 std::uint16_t compression = COMPRESSION_NONE) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t value;
  };
  const std::uint16_t photometric = samplesPerPixel == 1 ? 1 : 2;
  const std::vector<Entry> entries = {{256, 4, width}, {257, 4, height}, {258, 3, 8},         {259, 3, compression},
                                      {262, 3, photometric}, {273, 4, 0}, {277, 3, samplesPerPixel},
                                      {278, 4, height}, {279, 4, 16}};
  const std::uint32_t dataOffset = 8 + 2 + static_cast<std::uint32_t>(entries.size()) * 12 + 4;
  Bytes out = {'I', 'I', 0x2A, 0};
  test::appendLittleEndian32(out, 8);
  out.push_back(static_cast<std::uint8_t>(entries.size()));
  out.push_back(0);
  for (const Entry& e : entries) {
    out.insert(out.end(), {static_cast<std::uint8_t>(e.tag), static_cast<std::uint8_t>(e.tag >> 8),
                           static_cast<std::uint8_t>(e.type), 0, 1, 0, 0, 0});
    test::appendLittleEndian32(out, e.tag == 273 ? dataOffset : e.value);
  }
  test::appendLittleEndian32(out, 0);
  out.insert(out.end(), 16, 0x80);
  return out;
}

class ImageDecode : public test::DecodeTest {
 protected:
  std::optional<DecodedImage> decode(const std::string& name, const Bytes& bytes, DecodeOptions options = {}) {
    path = dir.file(name);
    test::writeBytes(path, bytes);
    error.clear();
    return decodeImageFileToLinear(path, error, &ctx, options);
  }

  // Whether each file is refused with its text; prints those that are not.
  static bool refusedAs(const std::vector<std::pair<std::string, std::string>>& files) {
    bool all = true;
    for (const auto& [file, expected] : files) {
      std::string text;
      const bool refused = !decodeImageFileToLinear(file, text, nullptr, {});
      if (!refused || text != expected) std::fprintf(stderr, "%s\n  gave: %s\n", expected.c_str(), text.c_str());
      all = all && refused && text == expected;
    }
    return all;
  }

  // For a child process, which leaves without the folder's destructor.
  void removeScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir.file("x")).parent_path(), ec);
  }

  static std::vector<float> pixel(const DecodedImage& image, int x, int y) {
    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
  }

  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
};

TEST_F(ImageDecode, FileTypeTable) {
  const std::vector<std::string> filters = imageFileFilters();
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(filters[0],
            "Bilder (*.png *.jpg *.jpeg *.bmp *.tga *.psd *.psb *.gif *.hdr *.pic *.pnm *.pgm *.ppm *.tif *.tiff "
            "*.exr *.webp *.heic *.heif *.avif)");
  EXPECT_EQ(filters[1], "RAW-Dateien (*.cr2 *.cr3 *.nef *.arw *.raf *.orf *.rw2 *.dng *.pef *.srw *.3fr *.iiq)");
  EXPECT_EQ(filters[2], "Dokumente (*.pdf)");
  for (const char* known : {"png", ".PNG", "tIf", ".3fr", "pdf"}) EXPECT_TRUE(isKnownInputExtension(known)) << known;
  for (const char* unknown : {"", ".", ".xyz", "..png", "png ", "jp"}) {
    EXPECT_FALSE(isKnownInputExtension(unknown)) << unknown;
  }
}

TEST_F(ImageDecode, PngAtEightAndSixteenBits) {
  const auto png8 = decode("a.png", test::pngFile(2, 1, 8, 6, {255, 128, 0, 255, 10, 20, 30, 51}));
  ASSERT_TRUE(png8) << error;
  EXPECT_EQ(pixel(*png8, 0, 0), (std::vector<float>{1, lin8(128), 0, 1}));
  EXPECT_EQ(pixel(*png8, 1, 0), (std::vector<float>{lin8(10), lin8(20), lin8(30), 51.0f / 255.0f}));

  // 16-bit samples keep their low byte: 1000 is not 3 × 256 + anything 8-bit.
  const Bytes samples = {0x03, 0xE8, 0xFF, 0xFF, 0x00, 0x00};
  const auto png16 = decode("b.png", test::pngFile(1, 1, 16, 2, samples));
  ASSERT_TRUE(png16) << error;
  EXPECT_EQ(png16->pixels[0], srgb16ToLinearTable()[1000]);
  EXPECT_EQ(png16->pixels[1], 1.0f);
  EXPECT_EQ(png16->pixels[3], 1.0f);
}

TEST_F(ImageDecode, RadianceHdrStaysLinearAboveOne) {
  path = dir.file("c.hdr");
  const float rgb[6] = {4.0f, 2.0f, 1.5f, 100.0f, 60.0f, 30.0f};
  ASSERT_TRUE(stbi_write_hdr(path.c_str(), 2, 1, 3, rgb));
  const auto image = decodeImageFileToLinear(path, error, &ctx, {});
  ASSERT_TRUE(image) << error;
  for (int i = 0; i < 2; ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(image->pixels[i * 4 + c], rgb[i * 3 + c], rgb[i * 3 + c] * 0.01f);
    EXPECT_EQ(image->pixels[i * 4 + 3], 1.0f);
  }
}

TEST_F(ImageDecode, SixteenBitPgmAndPpmKeepTheirSamples) {
  const std::vector<float>& lin16 = srgb16ToLinearTable();
  auto pnm = [](const char* header, std::initializer_list<std::uint16_t> samples) {
    Bytes out(header, header + std::strlen(header));
    for (const std::uint16_t s : samples) out.insert(out.end(), {static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)});
    return out;
  };
  const auto grey = decode("g.pgm", pnm("P5\n3 1\n65535\n", {0, 32768, 65535}));
  ASSERT_TRUE(grey) << error;
  ASSERT_EQ(grey->pixels.size(), 12u);
  for (int x = 0; x < 3; ++x) {
    const float g = lin16[x == 0 ? 0 : x == 1 ? 32768 : 65535];
    EXPECT_EQ(pixel(*grey, x, 0), (std::vector<float>{g, g, g, 1.0f})) << x;
  }
  const auto colour = decode("c.ppm", pnm("P6\n2 1\n65535\n", {65535, 0, 1000, 0, 40000, 65535}));
  ASSERT_TRUE(colour) << error;
  EXPECT_EQ(pixel(*colour, 0, 0), (std::vector<float>{1.0f, 0.0f, lin16[1000], 1.0f}));
  EXPECT_EQ(pixel(*colour, 1, 0), (std::vector<float>{0.0f, lin16[40000], 1.0f, 1.0f}));
}

TEST_F(ImageDecode, FilesShorterThanTheirHeaderSaysAreDamaged) {
  // stb_image does not check its reads of these samples: a short file came
  // back as an image whose missing samples were whatever the memory held.
  const auto tga = [](std::uint8_t type, std::uint8_t width, std::uint8_t height, std::uint8_t bits) {
    std::string header(18, '\0');
    header[2] = static_cast<char>(type);
    header[12] = static_cast<char>(width);
    header[14] = static_cast<char>(height);
    header[16] = static_cast<char>(bits);
    return header;
  };
  const std::string radiance = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
  struct Case {
    const char* name;
    std::string header;
    std::size_t pixels;
    std::size_t pixelBytes;
  };
  const std::vector<Case> cases = {
      {"grey.pgm", "P5\n3 2\n255\n", 6, 1},
      {"colour.ppm", "P6 # size next\n2 2 255 ", 4, 3},
      {"grey16.pgm", "P5\n3 1\n# deep\n65535\n", 3, 2},
      {"colour16.ppm", "P6\n1 2\n1000\n", 2, 6},
      {"nodigits.ppm", "P675\n86(", 75 * 86, 3},  // a fuzzer's find: maximum value 0, 8-bit samples
      {"colour.tga", tga(2, 3, 2, 24), 6, 3},
      {"alpha.tga", tga(2, 2, 2, 32), 4, 4},
      {"grey.tga", tga(3, 5, 1, 8), 5, 1},
      {"flat.hdr", radiance + "-Y 2 +X 3\n", 6, 4},
      // Wide enough for run-length scanlines, but the first does not start
      // as one: stb_image reads every pixel flat instead.
      {"notrle.hdr", radiance + "-Y 2 +X 8\n", 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes whole(c.header.begin(), c.header.end());
    const std::size_t sampleBytes = c.pixels * c.pixelBytes;
    whole.insert(whole.end(), sampleBytes, 7);
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
      Bytes longer = whole;
      longer.insert(longer.end(), extra, 9);
      const auto image = decode(c.name, longer);
      ASSERT_TRUE(image) << error;
      EXPECT_EQ(image->pixels.size(), c.pixels * 4);
    }
    for (const std::size_t missing : {std::size_t{1}, sampleBytes}) {
      EXPECT_FALSE(decode(c.name, Bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(missing))));
      EXPECT_EQ(error, "File not decodable: " + path + " (corrupt)");
    }
  }
}

// A file stbi_image_write makes of `rgba` (w × h, four channels a pixel),
// with `channels` of them.
Bytes stbWritten(const std::function<int(stbi_write_func*, void*, int, int, int, const void*)>& write, int w, int h,
                 int channels, const Bytes& rgba) {
  Bytes samples;
  for (std::size_t i = 0; i < rgba.size(); i += 4) samples.insert(samples.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i), rgba.begin() + static_cast<std::ptrdiff_t>(i) + channels);
  Bytes out;
  write([](void* context, void* data, int size) {
    auto* bytes = static_cast<Bytes*>(context);
    bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  }, &out, w, h, channels, samples.data());
  return out;
}

// A BMP of 8-bit palette indices: `indices` (w × h, top row first) into the
// 16 colours of `palette` (three bytes each, blue first as BMP stores them).
Bytes paletteBmp(int w, int h, const Bytes& indices, const Bytes& palette) {
  const std::uint32_t rowBytes = (static_cast<std::uint32_t>(w) + 3) & ~3u;
  const std::uint32_t colours = static_cast<std::uint32_t>(palette.size() / 3);
  const std::uint32_t offset = 14 + 40 + 4 * colours;
  Bytes b = {'B', 'M'};
  test::appendLittleEndian32(b, offset + rowBytes * static_cast<std::uint32_t>(h));
  test::appendLittleEndian32(b, 0);
  test::appendLittleEndian32(b, offset);
  test::appendLittleEndian32(b, 40);
  test::appendLittleEndian32(b, static_cast<std::uint32_t>(w));
  test::appendLittleEndian32(b, static_cast<std::uint32_t>(h));  // bottom row first
  b.insert(b.end(), {1, 0, 8, 0});
  for (std::uint32_t v : {0u, rowBytes * static_cast<std::uint32_t>(h), 2835u, 2835u, colours, 0u}) test::appendLittleEndian32(b, v);
  for (std::uint32_t c = 0; c < colours; ++c) b.insert(b.end(), {palette[3 * c], palette[3 * c + 1], palette[3 * c + 2], 0});
  for (int y = h - 1; y >= 0; --y) {
    b.insert(b.end(), indices.begin() + static_cast<std::ptrdiff_t>(y) * w, indices.begin() + static_cast<std::ptrdiff_t>(y + 1) * w);
    b.insert(b.end(), rowBytes - static_cast<std::uint32_t>(w), 0);
  }
  return b;
}

// A GIF of `indices` (w × h) into a 16-colour table; the LZW stream sends a
// clear code before every pixel code, so its codes stay 5 bits wide.
Bytes paletteGif(int w, int h, const Bytes& indices, const Bytes& palette) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
             static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), 0x83, 0, 0};
  b.insert(b.end(), palette.begin(), palette.end());
  b.insert(b.end(), {0x2C, 0, 0, 0, 0, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                     static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), 0, 4});
  Bytes codes;
  std::uint32_t bits = 0;
  int count = 0;
  const auto emit = [&](std::uint32_t code) {
    bits |= code << count;
    for (count += 5; count >= 8; count -= 8, bits >>= 8) codes.push_back(static_cast<std::uint8_t>(bits));
  };
  for (const std::uint8_t index : indices) {
    emit(16);  // clear
    emit(index);
  }
  emit(17);  // end
  if (count > 0) codes.push_back(static_cast<std::uint8_t>(bits));
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), codes.begin() + static_cast<std::ptrdiff_t>(at), codes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  b.insert(b.end(), {0, 0x3B});
  return b;
}

// stb_image reads these formats through its buffer, which it fills with
// zeros once the file has ended: a file cut short came out with the rest of
// its rows wrong. A read past the end fails the decode.
TEST_F(ImageDecode, FilesStbImageReadsPastTheEndOfAreRefused) {
  constexpr int w = 20;
  constexpr int h = 40;
  Bytes rgba;
  Bytes indices;
  for (int i = 0; i < w * h; ++i) {
    const int x = i % w;
    const int y = i / w;
    // Runs of equal pixels and single ones, so that run-length files hold both.
    const auto v = static_cast<std::uint8_t>(x < 8 ? 40 * (y % 5) : 13 * x + 7 * y);
    rgba.insert(rgba.end(), {v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v / 2),
                             static_cast<std::uint8_t>(x < 8 ? 255 : 128 + y)});
    indices.push_back(static_cast<std::uint8_t>(x < 8 ? y % 4 : (x + y) % 16));
  }
  Bytes palette;
  for (int c = 0; c < 16; ++c) palette.insert(palette.end(), {static_cast<std::uint8_t>(16 * c), static_cast<std::uint8_t>(255 - 9 * c), static_cast<std::uint8_t>(c * c)});
  const auto tga = [&](int channels) {
    stbi_write_tga_with_rle = 1;
    return stbWritten(stbi_write_tga_to_func, w, h, channels, rgba);
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t dataEnd;  // where its last pixel's bytes end
  };
  const Bytes bmp24 = stbWritten(stbi_write_bmp_to_func, w, h, 3, rgba);
  const Bytes bmp32 = stbWritten(stbi_write_bmp_to_func, w, h, 4, rgba);
  const Bytes bmp8 = paletteBmp(w, h, indices, palette);
  const Bytes gif = paletteGif(w, h, indices, palette);
  const std::vector<Case> cases = {
      {"rgb.bmp", bmp24, bmp24.size()},
      {"rgba.bmp", bmp32, bmp32.size()},
      {"palette.bmp", bmp8, bmp8.size()},
      {"palette.gif", gif, gif.size() - 2},  // the block terminator and trailer follow
      {"rle24.tga", tga(3), tga(3).size()},
      {"rle32.tga", tga(4), tga(4).size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.bytes[0] == 0 ? c.bytes[2] : 10, 10);  // the TGA files are run-length ones
    const auto whole = decode(c.name, c.bytes);
    ASSERT_TRUE(whole) << error;
    EXPECT_EQ(whole->width, w);
    EXPECT_EQ(whole->height, h);
    for (const std::size_t size : {c.bytes.size() * 2 / 3, c.dataEnd - 1}) {
      SCOPED_TRACE(size);
      EXPECT_FALSE(decode(c.name, Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(size))));
      EXPECT_EQ(error, "File not decodable: " + path + " (corrupt)");
    }
  }
}

// stb_image checks neither a PNG's chunk CRCs nor the Adler-32 of its image
// data: one bit flipped in the image data or the palette gave other pixels.
// Each is refused in one line, as libpng refuses it.
TEST_F(ImageDecode, PngChecksumsMustMatch) {
  constexpr int w = 9;
  constexpr int h = 7;
  Bytes rgb;
  Bytes rgb16;
  Bytes indices;
  for (int i = 0; i < w * h; ++i) {
    rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i * 5), static_cast<std::uint8_t>(200 - i),
                           static_cast<std::uint8_t>(i * i)});
    rgb16.insert(rgb16.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 3), 0x80, 0x01,
                               static_cast<std::uint8_t>(i * 7), 0xFF});
    indices.push_back(static_cast<std::uint8_t>(i % 6));
  }
  const Bytes palette = test::pngChunk("PLTE", {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 90, 90, 90, 255, 255, 255});
  const Bytes text = test::pngChunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'});
  struct Layout {
    const char* name;
    int bitDepth, colourType, interlace;
    Bytes raw;
    Bytes before;
    std::size_t piece;
  };
  const std::vector<Layout> layouts = {
      {"rgb", 8, 2, 0, test::pngRows(w, h, 3, rgb, false), text, 0},
      {"interlaced", 8, 2, 1, test::pngRows(w, h, 3, rgb, true), {}, 0},
      {"rgb16 in chunks of 50 bytes", 16, 2, 0, test::pngRows(w, h, 6, rgb16, false), {}, 50},
      {"palette", 8, 3, 0, test::pngRows(w, h, 1, indices, false), palette, 0},
  };
  // Where a chunk's data starts, and its length.
  const auto dataOf = [](const Bytes& f, const char* type) {
    return static_cast<std::size_t>(std::search(f.begin(), f.end(), type, type + 4) - f.begin()) + 4;
  };
  const auto lengthOf = [](const Bytes& f, std::size_t data) {
    return (std::size_t{f[data - 8]} << 24) | (std::size_t{f[data - 7]} << 16) | (std::size_t{f[data - 6]} << 8) |
           f[data - 5];
  };
  const auto matchCrc = [&](Bytes& f, std::size_t data) {
    const std::size_t length = lengthOf(f, data);
    const uLong crc = crc32(0, f.data() + data - 4, static_cast<uInt>(length + 4));
    for (std::size_t i = 0; i < 4; ++i) f[data + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    // Stored blocks: a flipped data byte changes only pixels, and only the
    // Adler-32 at the end can tell.
    const Bytes zlib = test::deflateBytes(l.raw, 0);
    const Bytes file = test::pngWithImageData(w, h, l.bitDepth, l.colourType, l.interlace, zlib, l.before, l.piece);
    const auto whole = decode("whole.png", file);
    ASSERT_TRUE(whole) << error;
    // Bytes after the stream's end are left over, as libpng leaves them.
    Bytes longer = zlib;
    longer.insert(longer.end(), {1, 2, 3});
    const auto withExtra = decode("extra.png", test::pngWithImageData(w, h, l.bitDepth, l.colourType, l.interlace, longer, l.before, l.piece));
    ASSERT_TRUE(withExtra) << error;
    EXPECT_EQ(withExtra->pixels, whole->pixels);

    const std::size_t idat = dataOf(file, "IDAT");
    struct Damage {
      const char* what;
      Bytes bytes;
      const char* reason;
    };
    std::vector<Damage> damages;
    const auto damaged = [&](const char* what, const std::function<void(Bytes&)>& change, const char* reason) {
      Bytes f = file;
      change(f);
      damages.push_back({what, f, reason});
    };
    damaged("an image data byte flipped, its chunk's CRC made to match", [&](Bytes& f) {
      f[idat + 12] ^= 0x10;  // a pixel byte of the first stored block
      matchCrc(f, idat);
    }, "IDAT: incorrect data check");
    damaged("the Adler-32 changed, its chunk's CRC made to match", [&](Bytes& f) {
      const char* type = "IDAT";
      const auto last = static_cast<std::size_t>(std::find_end(f.begin(), f.end(), type, type + 4) - f.begin()) + 4;
      f[last + lengthOf(f, last) - 1] ^= 0x01;
      matchCrc(f, last);
    }, "IDAT: incorrect data check");
    damaged("the first IDAT's CRC flipped", [&](Bytes& f) { f[idat + lengthOf(f, idat) + 3] ^= 0x01; },
            "IDAT: CRC error");
    damaged("the IHDR CRC flipped", [](Bytes& f) { f[8 + 8 + 13] ^= 0x80; }, "IHDR: CRC error");
    damaged("the IEND CRC flipped", [](Bytes& f) { f.back() ^= 0x01; }, "IEND: CRC error");
    if (!l.before.empty()) {
      const std::string type(l.before.begin() + 4, l.before.begin() + 8);
      damaged("a byte of the chunk before the image data flipped", [&](Bytes& f) { f[dataOf(f, type.c_str()) + 4] ^= 0x01; },
              type == "PLTE" ? "PLTE: CRC error" : "tEXt: CRC error");
    }
    damages.push_back({"the stream without its Adler-32",
                       test::pngWithImageData(w, h, l.bitDepth, l.colourType, l.interlace,
                                        Bytes(zlib.begin(), zlib.end() - 4), l.before, l.piece),
                       "IDAT: compressed data ends early"});
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.what);
      EXPECT_FALSE(decode("damaged.png", d.bytes));
      EXPECT_EQ(error, "File not decodable: " + path + " (" + d.reason + ")");
    }
  }
}

TEST_F(ImageDecode, RunLengthRadianceFilesThatWouldStallStbImageFail) {
  // 16 pixels wide: stored as run-length scanlines.
  std::vector<float> rgb(16 * 3 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = 0.25f * static_cast<float>(i % 7) + 0.5f;
  path = dir.file("rle.hdr");
  ASSERT_TRUE(stbi_write_hdr(path.c_str(), 16, 3, 3, rgb.data()));
  const Bytes good = test::readBytes(path);
  const auto image = decodeImageFileToLinear(path, error, &ctx, {});
  ASSERT_TRUE(image) << error;
  EXPECT_NEAR(image->pixels[(2 * 16 + 15) * 4 + 1], rgb[(2 * 16 + 15) * 3 + 1], 0.02f);

  // Cut inside the scanlines, or a literal count of 0: both once sent
  // stb_image round the same byte for ever.
  const std::array<std::uint8_t, 4> rowStart = {2, 2, 0, 16};
  const auto firstRow = std::search(good.begin(), good.end(), rowStart.begin(), rowStart.end());
  ASSERT_NE(firstRow, good.end());
  Bytes zeroCount = good;
  zeroCount[static_cast<std::size_t>(firstRow - good.begin()) + 4] = 0;  // the red channel's first count
  for (const Bytes& bytes : {Bytes(good.begin(), good.end() - 20), zeroCount}) {
    EXPECT_FALSE(decode("stall.hdr", bytes));
    EXPECT_EQ(error, "File not decodable: " + path + " (corrupt)");
  }
}

void appendLittleEndian16(Bytes& out, std::uint32_t v) { out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); }

// The bytes 0, 37, 74, … (mod 256): pixel data of no particular picture.
Bytes patternBytes(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return out;
}

// A BMP header claiming width × height (negative: the top row first) at
// `bits` a pixel, followed by `colours` palette entries; the pixels start
// right after it.
Bytes bmpHeader(std::uint32_t infoSize, std::uint32_t bits, std::int64_t width, std::int64_t height,
                std::uint32_t compression = 0, std::array<std::uint32_t, 4> masks = {}, std::uint32_t colours = 0) {
  Bytes info;
  test::appendLittleEndian32(info, infoSize);
  if (infoSize == 12) {
    for (const std::int64_t v : {width, height, std::int64_t{1}, std::int64_t{bits}}) appendLittleEndian16(info, static_cast<std::uint32_t>(v));
  } else {
    test::appendLittleEndian32(info, static_cast<std::uint32_t>(width));
    test::appendLittleEndian32(info, static_cast<std::uint32_t>(height));
    appendLittleEndian16(info, 1);
    appendLittleEndian16(info, bits);
    for (const std::uint32_t v : {compression, 0u, 2835u, 2835u, colours, 0u}) test::appendLittleEndian32(info, v);
    if (infoSize >= 108) {
      for (const std::uint32_t m : masks) test::appendLittleEndian32(info, m);
      info.resize(infoSize, 0);
    }
  }
  const Bytes palette = patternBytes(colours * (infoSize == 12 ? 3 : 4));
  Bytes b = {'B', 'M'};
  for (const std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(14 + info.size() + palette.size())}) test::appendLittleEndian32(b, v);
  b.insert(b.end(), info.begin(), info.end());
  b.insert(b.end(), palette.begin(), palette.end());
  return b;
}

// A TGA header claiming width × height of `bits` a pixel, in image type
// `type` (1 and 9 with a palette of `colours` 24-bit entries).
Bytes tgaHeader(std::uint8_t type, std::uint8_t bits, std::int64_t width, std::int64_t height, std::uint32_t colours = 0) {
  const bool indexed = type == 1 || type == 9;
  Bytes b = {0, static_cast<std::uint8_t>(indexed ? 1 : 0), type, 0, 0};
  appendLittleEndian16(b, colours);
  b.push_back(indexed ? 24 : 0);
  for (const std::int64_t v : {std::int64_t{0}, std::int64_t{0}, width, height}) appendLittleEndian16(b, static_cast<std::uint32_t>(v));
  b.insert(b.end(), {bits, 0});
  return b;
}

// A Softimage PIC header claiming width × height, with its packets: each a
// compression (0 uncompressed, 1 runs, 2 mixed) and the channels it holds.
Bytes picHeader(std::int64_t width, std::int64_t height, const std::vector<std::pair<std::uint8_t, std::uint8_t>>& packets) {
  Bytes b = {0x53, 0x80, 0xF6, 0x34};
  b.resize(88, 0);
  b.insert(b.end(), {'P', 'I', 'C', 'T', static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
                     static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height), 0x3F, 0x80, 0, 0, 0, 3, 0, 0});
  for (std::size_t i = 0; i < packets.size(); ++i) {
    b.insert(b.end(), {static_cast<std::uint8_t>(i + 1 < packets.size() ? 1 : 0), 8, packets[i].first, packets[i].second});
  }
  return b;
}

// Runs `body` in a child process whose address space has `roomBytes` more
// than it holds when the child starts: an allocation of a size a header
// claims fails there (and ends the child under AddressSanitizer). The body
// says whether all went as it should.
void expectWithinAddressSpaceRoom(std::size_t roomBytes, const std::function<bool()>& body) {
  // A fresh child, which has no memory mapped for threads that ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::uint64_t mapped = velto::testing::mappedAddressSpaceBytes();
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = mapped + roomBytes;
        const bool limited = mapped != 0 && ::setrlimit(RLIMIT_AS, &limit) == 0;
        std::_Exit(limited && body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// stb_image allocates the picture its header claims before it reads a byte
// of the pixels, and then reads them to the end (past the end of a cut file,
// zeros): a file of a few hundred bytes claiming a large picture took that
// picture's memory and the time to fill it before it was refused. A file
// whose header says more pixel data than it holds is now refused before
// anything is allocated, in the words a cut file gets (the reads' guard's
// "corrupt", stb_image's own where it checks its reads itself); the intact
// files of each layout decode, and so does one at the least size a layout
// allows.
TEST_F(ImageDecode, FilesFarShorterThanTheirHeaderClaimsAreRefusedBeforeThePictureIsAllocated) {
  constexpr int w = 5;
  constexpr int h = 3;
  std::vector<float> rgb(16 * 3 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = 0.25f * static_cast<float>(i % 7) + 0.5f;
  const auto written = [](auto write) {
    Bytes out;
    write([](void* context, void* data, int size) {
      auto* bytes = static_cast<Bytes*>(context);
      bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    }, &out);
    return out;
  };
  // stb_image_write's Radiance files, as a header for any size and the scanlines of a small one.
  const auto radiance = [&](int width) {
    const Bytes file = written([&](stbi_write_func* f, void* c) { stbi_write_hdr_to_func(f, c, width, h, 3, rgb.data()); });
    const char* size = "-Y ";
    const auto sizeLine = std::search(file.begin(), file.end(), size, size + 3);
    const Bytes head(file.begin(), sizeLine);
    const Bytes data(std::find(sizeLine, file.end(), '\n') + 1, file.end());
    return [head, data](std::int64_t width, std::int64_t height) {
      const std::string line = "-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
      Bytes b = head;
      b.insert(b.end(), line.begin(), line.end());
      b.insert(b.end(), data.begin(), data.end());
      return b;
    };
  };
  stbi_write_tga_with_rle = 1;
  const Bytes rleTga = written([&](stbi_write_func* f, void* c) { stbi_write_tga_to_func(f, c, w, h, 3, patternBytes(w * h * 3).data()); });
  const Bytes pngRows = test::pngRows(w, h, 4, patternBytes(w * h * 4), false);
  const Bytes pngRowsInterlaced = test::pngRows(w, h, 4, patternBytes(w * h * 4), true);

  struct Layout {
    const char* name;
    // The file claiming width × height with the pixel data of a w × h one.
    std::function<Bytes(std::int64_t, std::int64_t)> make;
    std::int64_t claimWidth, claimHeight;
    const char* cutReason;    // cut to two thirds, as before
    const char* claimReason;  // a large picture claimed
    int width = w;            // of the intact file
  };
  const auto withData = [](std::function<Bytes(std::int64_t, std::int64_t)> header, Bytes data) {
    return [header, data](std::int64_t width, std::int64_t height) {
      Bytes b = header(width, height);
      b.insert(b.end(), data.begin(), data.end());
      return b;
    };
  };
  const std::array<std::uint32_t, 4> greenFirst = {0x0000FF00u, 0x00FF0000u, 0x000000FFu, 0xFF000000u};
  const std::vector<Layout> layouts = {
      {"rgb.bmp", withData([](auto x, auto y) { return bmpHeader(40, 24, x, y); }, patternBytes(16 * h)), 16384, 8192,
       "corrupt", "corrupt"},
      {"palette.bmp", withData([](auto x, auto y) { return bmpHeader(40, 8, x, y, 0, {}, 256); }, patternBytes(8 * h)),
       16384, 8192, "corrupt", "corrupt"},
      {"mono.bmp", withData([](auto x, auto y) { return bmpHeader(40, 1, x, y, 0, {}, 2); }, patternBytes(4 * h)), 16384,
       16384, "corrupt", "corrupt"},
      {"rgb555.bmp", withData([](auto x, auto y) { return bmpHeader(40, 16, x, y); }, patternBytes(12 * h)), 16384, 8192,
       "corrupt", "corrupt"},
      // The fuzzer's find: 32-bit bit fields, top row first, tall and narrow.
      {"bitfields.bmp", withData([&](auto x, auto y) { return bmpHeader(108, 32, x, -y, 3, greenFirst); }, patternBytes(20 * h)),
       64, 2000000, "corrupt", "corrupt"},
      {"core.bmp", withData([](auto x, auto y) { return bmpHeader(12, 24, x, y); }, patternBytes(16 * h)), 16384, 8192,
       "corrupt", "corrupt"},
      {"rgba.tga", withData([](auto x, auto y) { return tgaHeader(2, 32, x, y); }, patternBytes(4 * w * h)), 16384, 8192,
       "corrupt", "corrupt"},
      {"rgb555.tga", withData([](auto x, auto y) { return tgaHeader(2, 16, x, y); }, patternBytes(2 * w * h)), 16384, 8192,
       "corrupt", "corrupt"},
      {"rle.tga", withData([&](auto x, auto y) { return tgaHeader(10, 24, x, y); }, Bytes(rleTga.begin() + 18, rleTga.end())),
       16384, 8192, "corrupt", "corrupt"},
      // Cut inside its palette, which stb_image reads in one checked read.
      {"indexed.tga", withData([](auto x, auto y) { return tgaHeader(1, 8, x, y, 256); }, patternBytes(768 + w * h)), 16384,
       8192, "bad palette", "corrupt"},
      {"grey.pgm", withData([](auto x, auto y) { const std::string t = "P5\n" + std::to_string(x) + " " + std::to_string(y) + "\n255\n"; return Bytes(t.begin(), t.end()); }, patternBytes(w * h)),
       16384, 8192, "corrupt", "corrupt"},
      {"rgb16.ppm", withData([](auto x, auto y) { const std::string t = "P6 " + std::to_string(x) + " " + std::to_string(y) + " 65535\n"; return Bytes(t.begin(), t.end()); }, patternBytes(6 * w * h)),
       16384, 8192, "corrupt", "corrupt"},
      {"flat.hdr", radiance(w), 32768, 2048, "corrupt", "corrupt"},
      {"rle.hdr", radiance(16), 16, 2000000, "corrupt", "corrupt", 16},  // its scanlines hold their width
      {"raw.pic", withData([](auto x, auto y) { return picHeader(x, y, {{0, 0xE0}}); }, patternBytes(3 * w * h)), 16384,
       8192, "bad file", "bad file"},
      {"mixed.pic", withData([](auto x, auto y) { return picHeader(x, y, {{2, 0xE0}, {0, 0x10}}); },
                             [] {
                               Bytes rows;  // each row one run of five and five alpha bytes
                               for (int y = 0; y < h; ++y) rows.insert(rows.end(), {132, 10, 20, 30, 1, 2, 3, 4, 5});
                               return rows;
                             }()),
       16384, 8192, "bad file", "bad file"},
      {"rgba.png", [&](auto x, auto y) { return test::pngWithImageData(static_cast<int>(x), static_cast<int>(y), 8, 6, 0, test::deflateBytes(pngRows)); },
       16384, 8192, "outofdata", "not enough pixels"},
      {"interlaced.png", [&](auto x, auto y) { return test::pngWithImageData(static_cast<int>(x), static_cast<int>(y), 8, 6, 1, test::deflateBytes(pngRowsInterlaced)); },
       16384, 8192, "outofdata", "not enough pixels"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const Bytes intact = l.make(l.width, h);
    const auto image = decode(l.name, intact);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->height, h);
    EXPECT_FALSE(decode(l.name, Bytes(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(intact.size() * 2 / 3))));
    EXPECT_EQ(error, "File not decodable: " + path + " (" + l.cutReason + ")");
  }
  // A BMP needs no padding after its last row, and a file of runs the
  // fewest bytes its packets allow: 128 pixels a packet of a TGA file.
  Bytes unpadded = bmpHeader(40, 24, w, h);
  const Bytes rows = patternBytes(16 * h - 1);
  unpadded.insert(unpadded.end(), rows.begin(), rows.end());
  Bytes fewestRuns = tgaHeader(10, 32, 256, 256);
  for (int packet = 0; packet < 512; ++packet) fewestRuns.insert(fewestRuns.end(), {0xFF, 1, 2, 3, 4});
  // A PNG of zeros, whose image data zlib packs at nearly its largest ratio.
  const Bytes zeros = test::pngWithImageData(2048, 2048, 8, 0, 0, test::deflateBytes(Bytes(2049 * 2048, 0), 9));
  for (const auto& [name, bytes] : {std::pair{"unpadded.bmp", unpadded}, std::pair{"runs.tga", fewestRuns}, std::pair{"zeros.png", zeros}}) {
    EXPECT_TRUE(decode(name, bytes)) << name << ": " << error;
  }

  // Each claims a picture of half a gigabyte or more; the child has room for 64 MB.
  std::vector<std::pair<std::string, std::string>> claims;  // path, expected text
  for (const Layout& l : layouts) {
    path = dir.file(std::string("claim-") + l.name);
    test::writeBytes(path, l.make(l.claimWidth, l.claimHeight));
    claims.emplace_back(path, "File not decodable: " + path + " (" + l.claimReason + ")");
  }
  // A PNG's checksums still go first.
  path = dir.file("claim-crc.png");
  Bytes badCrc = test::pngWithImageData(16384, 8192, 8, 6, 0, test::deflateBytes(pngRows));
  badCrc[badCrc.size() - 13] ^= 0x01;  // the IDAT chunk's CRC
  test::writeBytes(path, badCrc);
  claims.emplace_back(path, "File not decodable: " + path + " (IDAT: CRC error)");
  // The fuzzer's find in German too.
  const std::string german = dir.file("claim-bitfields.bmp");
  expectWithinAddressSpaceRoom(std::size_t{64} << 20, [&] {
    bool all = refusedAs(claims);
    core::setMessageLocale(core::MessageLocale::German);
    all = refusedAs({{german, "Datei nicht dekodierbar: " + german + " (corrupt)"}}) && all;
    removeScratchFolder();
    return all;
  });
}

// The pixel limit holds for the size stb_image decodes: the height of a BMP
// stored top row first, which stb_image's info call gives negative, and a
// Softimage picture of more than 2^28 pixels, for which it gives none.
TEST_F(ImageDecode, TopDownBmpFilesAndLargeSoftimagePicturesKeepThePixelLimit) {
  const Bytes rows = patternBytes(300 * 100);
  for (const int height : {100, -100}) {
    SCOPED_TRACE(height);
    Bytes bmp = bmpHeader(40, 24, 100, height);
    bmp.insert(bmp.end(), rows.begin(), rows.end());
    ASSERT_TRUE(decode("limit.bmp", bmp)) << error;
    EXPECT_FALSE(decode("limit.bmp", bmp, {.maxPixels = 5000}));
    EXPECT_EQ(error, "Image is too large to decode (100 × 100 pixels, at most 5000): " + path);
  }
  path = dir.file("huge.pic");
  Bytes pic = picHeader(32767, 16384, {{0, 0xE0}});
  pic.insert(pic.end(), rows.begin(), rows.end());
  test::writeBytes(path, pic);
  // stb_image would allocate and fill 2 GB before reading the pixels.
  const std::string expected = "Image is too large to decode (32767 × 16384 pixels, at most 268435456): " + path;
  expectWithinAddressSpaceRoom(std::size_t{64} << 20, [&] {
    const bool refused = refusedAs({{path, expected}});
    removeScratchFolder();
    return refused;
  });
}

// stb_image takes the entry of every index a pixel holds from its palette,
// whether the file's palette has that entry or not: it read an OS/2 core
// header's palette four entries short (its count of the entries), and a BMP
// or PNG whose indices go past the last entry of its palette took entries
// stb_image never set, other colours from one decode to the next; a TGA got
// entry 0 instead and a GIF left such pixels transparent. A file whose
// pixels name an entry the decoder does not have is refused in one line,
// the same every time and every way it is decoded; the same files with
// indices their palette holds decode to its colours.
TEST_F(ImageDecode, PixelsNamingPaletteEntriesTheDecoderDoesNotHaveAreRefused) {
  constexpr int w = 13;
  constexpr int h = 11;
  const std::string beyond = "palette index beyond the palette";
  const std::string os2 = "OS/2 bitmap palette not readable in full";
  using Make = std::function<Bytes(int, int, const Bytes&, const Bytes&)>;  // w, h, indices, palette (RGB)
  const auto bmp = [](std::uint32_t infoSize, int bits) -> Make {
    return [=](int x, int y, const Bytes& indices, const Bytes& palette) {
      return test::indexedBmp(infoSize, bits, x, y, indices, palette);
    };
  };
  const auto png = [](int depth, bool interlaced, std::size_t piece = 0) -> Make {
    return [=](int x, int y, const Bytes& indices, const Bytes& palette) {
      return test::indexedPng(x, y, depth, indices, palette, interlaced, piece);
    };
  };
  const auto tga = [](int indexBits, bool runLength) -> Make {
    return [=](int x, int y, const Bytes& indices, const Bytes& palette) {
      return test::indexedTga(indexBits, x, y, indices, palette, runLength);
    };
  };
  const auto gif = [](test::GifLayout layout) -> Make {
    return [=](int x, int y, const Bytes& indices, const Bytes& palette) {
      return test::indexedGif(x, y, indices, palette, layout);
    };
  };
  struct Layout {
    const char* name;
    Make make;
    int entries;              // the palette's
    int intact;               // the intact file's indices stay below it (0: no such file)
    std::vector<int> beyond;  // an index of one pixel of each damaged copy
    const std::string& reason;
    int width = w;
    int height = h;
  };
  const std::vector<Layout> layouts = {
      {"os2-256.bmp", bmp(12, 8), 256, 252, {252, 255}, os2},
      {"os2-16.bmp", bmp(12, 4), 16, 12, {12, 15}, os2},
      {"os2-mono.bmp", bmp(12, 1), 2, 0, {0, 1}, os2},  // stb_image reads none of its two entries
      {"short-palette.bmp", bmp(40, 8), 16, 16, {16, 255}, beyond},
      {"short-palette4.bmp", bmp(40, 4), 3, 3, {3, 15}, beyond},
      {"short-palette1.bmp", bmp(40, 1), 1, 1, {1}, beyond},
      {"v5-short-palette.bmp", bmp(124, 8), 100, 100, {100, 201}, beyond},
      {"depth1.png", png(1, false), 1, 1, {1}, beyond},
      {"depth1-interlaced.png", png(1, true), 1, 1, {1}, beyond},
      {"depth2.png", png(2, false), 3, 3, {3}, beyond},
      {"depth2-interlaced.png", png(2, true), 3, 3, {3}, beyond},
      {"depth4.png", png(4, false), 10, 10, {10, 15}, beyond},
      {"depth4-interlaced.png", png(4, true), 10, 10, {10, 15}, beyond},
      {"depth8.png", png(8, false), 200, 200, {200, 255}, beyond},
      {"depth8-interlaced.png", png(8, true), 200, 200, {200, 255}, beyond},
      // More rows than one piece of inflated data, in IDAT chunks of 1000 bytes.
      {"large.png", png(8, false, 1000), 100, 100, {100}, beyond, 300, 300},
      {"large-interlaced.png", png(8, true, 1000), 100, 100, {100}, beyond, 300, 300},
      {"indexed.tga", tga(8, false), 16, 16, {16, 255}, beyond},
      {"indexed-rle.tga", tga(8, true), 16, 16, {16, 255}, beyond},
      {"index16.tga", tga(16, false), 100, 100, {100, 255}, beyond},
      {"global.gif", gif({.codeSize = 5}), 16, 16, {16, 31}, beyond},
      {"local.gif", gif({.codeSize = 4, .localTable = true}), 8, 8, {8, 15}, beyond},
      {"two-colours.gif", gif({.codeSize = 2}), 2, 2, {2, 3}, beyond},
  };
  // Runs of equal indices, for the run-length and LZW codes.
  const auto indicesBelow = [](int width, int height, int top) {
    Bytes out;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) out.push_back(static_cast<std::uint8_t>(((x / 3) * 7 + y * 5) % top));
    }
    return out;
  };
  const auto expectColours = [&](const DecodedImage& image, int width, int height, const Bytes& indices,
                                 const Bytes& palette, int transparent = -1) {
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    int wrong = 0;
    for (int i = 0; i < width * height; ++i) {
      const std::size_t entry = 3 * std::size_t{indices[static_cast<std::size_t>(i)]};
      const std::vector<float> want =
          indices[static_cast<std::size_t>(i)] == transparent
              ? std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}
              : std::vector<float>{lin8(palette[entry]), lin8(palette[entry + 1]), lin8(palette[entry + 2]), 1.0f};
      wrong += pixel(image, i % width, i / width) != want ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0);
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const Bytes palette = patternBytes(3 * static_cast<std::size_t>(l.entries));
    const Bytes base = indicesBelow(l.width, l.height, l.intact > 0 ? l.intact : l.entries);
    if (l.intact > 0) {
      const auto image = decode(l.name, l.make(l.width, l.height, base, palette));
      ASSERT_TRUE(image) << error;
      expectColours(*image, l.width, l.height, base, palette);
    }
    for (std::size_t k = 0; k < l.beyond.size(); ++k) {
      SCOPED_TRACE(l.beyond[k]);
      Bytes indices = base;
      indices[k == 0 ? indices.size() - 1 : 0] = static_cast<std::uint8_t>(l.beyond[k]);
      path = dir.file(l.name);
      test::writeBytes(path, l.make(l.width, l.height, indices, palette));
      for (int again = 0; again < 3; ++again) {
        error.clear();
        EXPECT_FALSE(decodeImageFileToLinear(path, error, again == 0 ? &ctx : nullptr, {}));
        EXPECT_EQ(error, "File not decodable: " + path + " (" + l.reason + ")");
      }
      test::expectTiledDecodeMatches(path, &ctx);
    }
  }

  // In German too.
  core::setMessageLocale(core::MessageLocale::German);
  for (const auto& [name, bytes, reason] :
       {std::tuple{"os2.bmp", test::indexedBmp(12, 8, 1, 1, {255}, patternBytes(768)),
                   "Palette der OS/2-Bitmap nicht vollständig lesbar"},
        std::tuple{"short.png", test::indexedPng(1, 1, 8, {2}, patternBytes(6), false),
                   "Palettenindex jenseits der Palette"}}) {
    EXPECT_FALSE(decode(name, bytes));
    EXPECT_EQ(error, "Datei nicht dekodierbar: " + path + " (" + reason + ")");
  }
  core::setMessageLocale(core::MessageLocale::English);

  // stb_image reads no data of IEND, whatever length its chunk claims: the
  // indices are judged all the same.
  {
    Bytes bytes = test::indexedPng(2, 1, 8, {0, 5}, patternBytes(6), false);
    bytes[bytes.size() - 9] = 1;  // IEND's length, 0 as written
    EXPECT_FALSE(decode("iend-length.png", bytes));
    EXPECT_EQ(error, "File not decodable: " + path + " (palette index beyond the palette)");
  }

  // What lies beside the pixels is none of them: the bits of a row's last
  // byte past its last pixel, image data past a PNG's last row, codes past a
  // GIF's last pixel. An index a GIF names transparent needs no entry.
  const Bytes zeros(w * h, 0);
  const Bytes one = patternBytes(3);
  const Bytes three = patternBytes(9);
  const Bytes sixteen = patternBytes(48);
  const Bytes base = indicesBelow(w, h, 16);
  Bytes longerRows = test::pngIndexRows(w, h, 8, base, false);
  longerRows.insert(longerRows.end(), 40, 0xFF);
  Bytes codesPastTheEnd = base;
  codesPastTheEnd.insert(codesPastTheEnd.end(), {31, 31, 17});
  Bytes transparentPast = base;
  transparentPast[5] = transparentPast[100] = 31;
  struct Intact {
    const char* name;
    Bytes bytes;
    const Bytes& indices;
    const Bytes& palette;
    int transparent = -1;
  };
  const std::vector<Intact> intact = {
      {"padding1.bmp", test::indexedBmp(40, 1, w, h, zeros, one, true), zeros, one},
      {"padding4.bmp", test::indexedBmp(40, 4, w, h, zeros, three, true), zeros, three},
      {"padding1.png", test::indexedPng(w, h, 1, zeros, one, false, 0, true), zeros, one},
      {"padding2.png", test::indexedPng(w, h, 2, zeros, three, true, 0, true), zeros, three},
      {"rows-past.png",
       test::pngWithImageData(w, h, 8, 3, 0, test::deflateBytes(longerRows), test::pngChunk("PLTE", sixteen)), base,
       sixteen},
      {"codes-past.gif", test::indexedGif(w, h, codesPastTheEnd, sixteen, {.codeSize = 5}), base, sixteen},
      {"transparent-past.gif", test::indexedGif(w, h, transparentPast, sixteen, {.codeSize = 5, .transparent = 31}),
       transparentPast, sixteen, 31},
  };
  for (const Intact& c : intact) {
    SCOPED_TRACE(c.name);
    const auto image = decode(c.name, c.bytes);
    ASSERT_TRUE(image) << error;
    expectColours(*image, w, h, c.indices, c.palette, c.transparent);
  }
}

TEST_F(ImageDecode, HeadersWithAZeroSideAreDamagedFiles) {
  const char radiance[] = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 7 +X 0\n";
  const char pgm[] = "P5\n0 3\n255\n";
  for (const auto& [name, text] : {std::pair{"zero.hdr", radiance}, std::pair{"zero.pgm", pgm}}) {
    EXPECT_FALSE(decode(name, Bytes(text, text + std::strlen(text)))) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

// Grey images with a grey profile (a power law of 1.6, far from sRGB's curve)
// and CMYK JPEG files with a press-like CMYK profile, on every road that reads
// them: each pixel within one code of what Little CMS makes of the same
// samples (grey relative colorimetric, CMYK perceptual with black-point
// compensation).
TEST_F(ImageDecode, EmbeddedGreyAndCmykProfilesAgreeWithLittleCms) {
  const Bytes grey = test::greyProfile(1.6);
  std::vector<std::uint16_t> grey16;
  Bytes grey8;
  for (int v = 0; v < 256; v += 17) {
    grey8.push_back(static_cast<std::uint8_t>(v));
    grey16.push_back(static_cast<std::uint16_t>(v * 257));
  }
  const auto greyCodes = [&](const std::vector<std::uint16_t>& device) {
    return test::lcmsToSrgb(grey, TYPE_GRAY_FLT, device, INTENT_RELATIVE_COLORIMETRIC, 0);
  };
  const std::vector<std::array<double, 3>> greyExpected = greyCodes(grey16);
  const int width = static_cast<int>(grey8.size());

  const Bytes iccp = test::pngChunk("iCCP", test::iccpChunkData(grey));
  auto image = decode("g8.png", test::pngFile(width, 1, 8, 0, grey8, iccp));
  ASSERT_TRUE(image) << error;
  test::expectSrgbCodes(*image, greyExpected);

  const std::vector<std::uint16_t> deep = {0, 1000, 9000, 21000, 30000, 41000, 50000, 65535};
  Bytes deepBytes;
  for (std::uint16_t v : deep) {
    deepBytes.insert(deepBytes.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  }
  image = decode("g16.png", test::pngFile(static_cast<int>(deep.size()), 1, 16, 0, deepBytes, iccp));
  ASSERT_TRUE(image) << error;
  test::expectSrgbCodes(*image, greyCodes(deep));

  // TIFF: the direct road at 8 and 16 bits (min-is-white pages invert their
  // samples before the profile), the RGBA road for 4-bit samples.
  const std::vector<std::pair<std::string, TiffPage>> pages = {
      {"8 bits", {.width = width, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_MINISBLACK, .icc = grey,
                  .samples = grey8}},
      {"16 bits", {.width = static_cast<int>(deep.size()), .bitsPerSample = 16, .samplesPerPixel = 1,
                   .photometric = PHOTOMETRIC_MINISBLACK, .icc = grey, .samples = test::samples16(deep)}},
      {"min-is-white", {.width = width, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_MINISWHITE, .icc = grey,
                        .samples = [&] {
                          Bytes inverted;
                          for (std::uint8_t v : grey8) inverted.push_back(static_cast<std::uint8_t>(255 - v));
                          return inverted;
                        }()}},
      {"4 bits", {.width = width, .bitsPerSample = 4, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_MINISBLACK,
                  .icc = grey, .samples = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}},
  };
  for (const auto& [name, page] : pages) {
    SCOPED_TRACE(name);
    path = dir.file("g.tif");
    ASSERT_TRUE(test::writeTiff(path, {page}));
    image = decodeImageFileToLinear(path, error, &ctx, {});
    ASSERT_TRUE(image) << error;
    test::expectSrgbCodes(*image, name == "16 bits" ? greyCodes(deep) : greyExpected);
  }

  std::vector<std::vector<std::uint8_t>> greyBlocks;
  for (std::uint8_t v : grey8) greyBlocks.push_back({v});
  image = decode("g.jpg", flatBlockJpeg(greyBlocks, JCS_GRAYSCALE, grey));
  ASSERT_TRUE(image) << error;
  test::expectSrgbCodes(*image, greyExpected, 8);

  // CMYK JPEG files store their samples as Adobe does (255 is no ink), as
  // CMYK or as YCCK. The inks the file holds (YCCK's colour conversion moves
  // them by a code at most) go through the profile as Little CMS takes them.
  const Bytes press = test::pressCmykProfile();
  const std::vector<std::array<std::uint8_t, 4>> inks = {
      {0, 0, 0, 0},         {255, 0, 0, 0},    {0, 255, 0, 0},     {0, 0, 255, 0},    {0, 0, 0, 255},
      {255, 255, 255, 255}, {64, 128, 32, 16}, {200, 20, 120, 60}, {10, 10, 10, 200}, {128, 128, 128, 0},
  };
  std::vector<std::vector<std::uint8_t>> cmykBlocks;
  for (const auto& ink : inks) {
    cmykBlocks.push_back({static_cast<std::uint8_t>(255 - ink[0]), static_cast<std::uint8_t>(255 - ink[1]),
                          static_cast<std::uint8_t>(255 - ink[2]), static_cast<std::uint8_t>(255 - ink[3])});
  }
  for (J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
    SCOPED_TRACE(stored == JCS_CMYK ? "CMYK" : "YCCK");
    image = decode("c.jpg", flatBlockJpeg(cmykBlocks, stored, press));
    ASSERT_TRUE(image) << error;
    int w = 0;
    int h = 0;
    std::string reason;
    JpegSamples samples = JpegSamples::Rgb;
    const std::unique_ptr<std::uint8_t, void (*)(void*)> held(loadJpegRgba8(path, w, h, reason, true, &samples),
                                                              std::free);
    ASSERT_NE(held, nullptr) << reason;
    EXPECT_EQ(samples, JpegSamples::Cmyk);
    std::vector<std::uint16_t> ink16;
    for (std::size_t block = 0; block < inks.size(); ++block) {
      for (std::size_t c = 0; c < 4; ++c) {
        const int got = held.get()[block * 32 + c];
        EXPECT_NEAR(got, inks[block][c], stored == JCS_CMYK ? 0 : 1) << "block " << block << " ink " << c;
        ink16.push_back(static_cast<std::uint16_t>(got * 257));
      }
    }
    test::expectSrgbCodes(
        *image, test::lcmsToSrgb(press, TYPE_CMYK_FLT, ink16, INTENT_PERCEPTUAL, cmsFLAGS_BLACKPOINTCOMPENSATION), 8);
  }
}

// Profiles that cannot serve leave the decode as it is without them: a damaged
// grey or CMYK profile (its tone curve or table of an unknown type), and a
// profile of another colour space than the samples.
TEST_F(ImageDecode, UnusableEmbeddedProfilesChangeNothing) {
  const Bytes grey8 = {0, 60, 128, 200, 255};
  const std::vector<std::vector<std::uint8_t>> cmykBlocks = {{255, 0, 128, 30}, {10, 200, 255, 255}};
  const std::vector<std::vector<std::uint8_t>> greyBlocks = {{30}, {140}};
  struct Case {
    std::string name;
    std::function<Bytes(const Bytes& icc)> file;
    Bytes icc;
  };
  const std::vector<Case> cases = {
      {"png.png", [&](const Bytes& icc) {
         const Bytes iccp = icc.empty() ? Bytes{} : test::pngChunk("iCCP", test::iccpChunkData(icc));
         return test::pngFile(5, 1, 8, 0, grey8, iccp);
       }, test::withUnknownTagTypes(test::greyProfile(1.6))},
      {"tiff.tif", [&](const Bytes& icc) {
         path = dir.file("tiff.tif");
         EXPECT_TRUE(test::writeTiff(path, {{.width = 5, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_MINISBLACK,
                                             .icc = icc, .samples = grey8}}));
         return test::readBytes(path);
       }, test::withUnknownTagTypes(test::greyProfile(1.6))},
      {"cmyk.jpg", [&](const Bytes& icc) { return flatBlockJpeg(cmykBlocks, JCS_CMYK, icc); },
       test::withUnknownTagTypes(test::pressCmykProfile())},
      {"ycck.jpg", [&](const Bytes& icc) { return flatBlockJpeg(cmykBlocks, JCS_YCCK, icc); }, Bytes{1, 2, 3, 4}},
      {"grey cmyk.jpg", [&](const Bytes& icc) { return flatBlockJpeg(greyBlocks, JCS_GRAYSCALE, icc); },
       test::pressCmykProfile()},
      {"cmyk grey.jpg", [&](const Bytes& icc) { return flatBlockJpeg(cmykBlocks, JCS_CMYK, icc); },
       test::greyProfile(1.6)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto plain = decode(k.name, k.file({}));
    ASSERT_TRUE(plain) << error;
    const auto tagged = decode(k.name, k.file(k.icc));
    ASSERT_TRUE(tagged) << error;
    EXPECT_EQ(tagged->pixels, plain->pixels);
  }
}

TEST_F(ImageDecode, EmbeddedProfiles) {
  const Bytes wide = test::pngChunk("iCCP", test::iccpChunkData(test::rec2020LinearProfile()));
  const auto png = decode("w.png", test::pngFile(1, 1, 8, 2, {255, 0, 0}, wide));
  ASSERT_TRUE(png) << error;
  const std::array<double, 3> red = test::referenceLinearSrgb(test::kRec2020Primaries, 1.0, {1, 0, 0}, 1.0);
  test::expectColourNear(png->pixels.data(), red);

  // A grey profile on RGB samples describes nothing there.
  const Bytes greyIcc = test::pngChunk("iCCP", test::iccpChunkData(test::greyProfile()));
  const auto grey = decode("g.png", test::pngFile(1, 1, 8, 2, {128, 128, 128}, greyIcc));
  ASSERT_TRUE(grey) << error;
  EXPECT_EQ(pixel(*grey, 0, 0), (std::vector<float>{lin8(128), lin8(128), lin8(128), 1}));

  const Bytes icc = test::rec2020LinearProfile();
  const std::size_t half = icc.size() / 2;
  const Bytes app2 = [&] {
    Bytes s = test::iccApp2Segment(2, 2, Bytes(icc.begin() + static_cast<std::ptrdiff_t>(half), icc.end()));
    const Bytes first = test::iccApp2Segment(1, 2, Bytes(icc.begin(), icc.begin() + static_cast<std::ptrdiff_t>(half)));
    s.insert(s.end(), first.begin(), first.end());
    return s;
  }();
  const auto jpeg = decode("w.jpg", test::withSegmentsAfterSoi(jpegOf(solid(8, 8, {255, 0, 0}), 8, 8), app2));
  ASSERT_TRUE(jpeg) << error;
  // JPEG's own rounding moves the stored red a little.
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(jpeg->pixels[c], red[c], 0.02);
}

// PNG files of 8 and 16 bits with an Adobe RGB profile: colours outside sRGB
// land on the matrix reference with their negative components, like the one
// inside it.
TEST_F(ImageDecode, AdobeRgbPngColoursLandOnTheMatrixReference) {
  const Bytes iccp = test::pngChunk("iCCP", test::iccpChunkData(test::adobeRgbProfile()));
  const auto& colours = test::kAdobeRgbTestColours;
  const int width = static_cast<int>(colours.size());
  Bytes samples8;
  Bytes samples16;
  for (const auto& colour : colours) {
    for (double v : colour) {
      samples8.push_back(static_cast<std::uint8_t>(v));
      samples16.insert(samples16.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v)});  // v × 257
    }
  }
  const auto png8 = decode("a8.png", test::pngFile(width, 1, 8, 2, samples8, iccp));
  ASSERT_TRUE(png8) << error;
  const auto png16 = decode("a16.png", test::pngFile(width, 1, 16, 2, samples16, iccp));
  ASSERT_TRUE(png16) << error;
  test::expectAdobeRgbTestColours(png8->pixels);
  test::expectAdobeRgbTestColours(png16->pixels);
}

TEST_F(ImageDecode, ExifOrientationTurnsOnce) {
  const Bytes jpeg = test::withSegmentsAfterSoi(jpegOf(solid(3, 2, {200, 200, 200}), 3, 2),
                                                test::exifOrientationSegment(6));
  const auto turned = decode("o.jpg", jpeg);
  ASSERT_TRUE(turned) << error;
  EXPECT_EQ(turned->width, 2);
  EXPECT_EQ(turned->height, 3);
  const auto stored = decode("o.jpg", jpeg, {.applyExifOrientation = false});
  ASSERT_TRUE(stored) << error;
  EXPECT_EQ(stored->width, 3);
  EXPECT_EQ(stored->height, 2);

  // A palette page goes through libtiff's RGBA interface: it must not turn
  // the image on its own. Orientation 3 is a half turn.
  std::vector<std::uint16_t> colormap(3 * 256, 0);
  colormap[1] = 65535;
  path = dir.file("p.tif");
  ASSERT_TRUE(test::writeTiff(path, {TiffPage{.width = 2, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_PALETTE,
                                               .orientation = 3, .colormap = colormap, .samples = {1, 0}}}));
  const auto palette = decodeImageFileToLinear(path, error, &ctx, {});
  ASSERT_TRUE(palette) << error;
  EXPECT_EQ(pixel(*palette, 1, 0)[0], 1.0f);
  EXPECT_EQ(pixel(*palette, 0, 0)[0], 0.0f);

  path = dir.file("d.tif");
  ASSERT_TRUE(test::writeTiff(path, {TiffPage{.width = 3, .height = 2, .orientation = 6, .samples = Bytes(18, 9)}}));
  const auto direct = decodeImageFileToLinear(path, error, &ctx, {});
  ASSERT_TRUE(direct) << error;
  EXPECT_EQ(direct->width, 2);
  EXPECT_EQ(direct->height, 3);
}

// RGB strip pages of one band of rows, a band and a row, and several bands
// with a short last one, whose next band is read while the last one goes on:
// every sample is its code's table entry in its own place, on the interleaved
// road and on rows handed as codes.
TEST_F(ImageDecode, StripTiffBandsHoldTheirOwnRows) {
  struct Case {
    int width;
    int height;
    std::uint16_t bits;
  };
  const Case cases[] = {{300, 256, 8}, {5, 257, 8}, {37, 600, 8}, {19, 530, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(c.bits) + " bits");
    const std::size_t pixels = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
    std::vector<std::uint16_t> values(pixels * 3);
    Bytes bytes;
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<std::uint16_t>((i * 2654435761u >> 5) % (c.bits == 8 ? 256u : 65536u));
      bytes.push_back(static_cast<std::uint8_t>(values[i] & 0xFF));
      if (c.bits == 16) bytes.push_back(static_cast<std::uint8_t>(values[i] >> 8));
    }
    path = dir.file("strips.tif");
    ASSERT_TRUE(test::writeTiff(path, {TiffPage{.width = c.width, .height = c.height, .bitsPerSample = c.bits,
                                                .samples = bytes}}));
    const float* table = c.bits == 8 ? srgb8ToLinearTable() : srgb16ToLinearTable().data();
    const auto expectSamples = [&](const DecodedImage& image) {
      ASSERT_EQ(image.width, c.width);
      ASSERT_EQ(image.height, c.height);
      std::size_t mismatches = 0;
      for (std::size_t p = 0; p < pixels; ++p) {
        const float want[4] = {table[values[p * 3]], table[values[p * 3 + 1]], table[values[p * 3 + 2]], 1.0f};
        if (std::memcmp(image.pixels.data() + p * 4, want, sizeof want) != 0 && ++mismatches <= 3) {
          ADD_FAILURE() << "pixel " << p % static_cast<std::size_t>(c.width) << ", "
                        << p / static_cast<std::size_t>(c.width);
        }
      }
      EXPECT_EQ(mismatches, 0u);
    };
    error.clear();
    const std::optional<DecodedImage> linear = decodeImageFileToLinear(path, error, &ctx, {});
    ASSERT_TRUE(linear) << error;
    expectSamples(*linear);
    test::GatheredRows rows;
    const DecodedRowSink sink = rows.codeSink();
    ASSERT_EQ(decodeImageFileToRows(path, error, &ctx, sink, {}), RowDecode::Done) << error;
    expectSamples(rows.image);
  }
}

// Files of two tile columns and two row bands with partial edges, through every
// road of the stb_image and TIFF readers: the tiles hold the interleaved
// decode's samples, turned the same way.
TEST_F(ImageDecode, TilesHoldTheSamplesOfTheInterleavedDecode) {
  constexpr int w = 300;
  constexpr int h = 260;
  const auto gradient = [](int channels, int bytesPerSample) {
    Bytes out;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < channels; ++c) {
          const int v = (x * 7 + y * 3 + c * 50) % 256;
          for (int b = 0; b < bytesPerSample; ++b) out.push_back(static_cast<std::uint8_t>(b == 0 ? v : 255 - v));
        }
      }
    }
    return out;
  };
  const Bytes iccp = test::pngChunk("iCCP", test::iccpChunkData(test::adobeRgbProfile()));
  const Bytes rgb = gradient(3, 1);

  struct File {
    std::string name;
    Bytes bytes;
    DecodeOptions options;
  };
  std::vector<File> files = {
      {"rgba.png", test::pngFile(w, h, 8, 6, gradient(4, 1), iccp), {}},
      {"deep.png", test::pngFile(w, h, 16, 2, gradient(3, 2), iccp), {}},
      {"grey.pgm", [&] {
         const std::string header = "P5\n300 260\n65535\n";
         Bytes out(header.begin(), header.end());
         const Bytes samples = gradient(1, 2);
         out.insert(out.end(), samples.begin(), samples.end());
         return out;
       }(), {}},
      {"stored.jpg", test::withSegmentsAfterSoi(jpegOf(rgb, w, h), test::exifOrientationSegment(6)),
       {.applyExifOrientation = false}},
  };
  for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
    files.push_back({"turned" + std::to_string(orientation) + ".jpg",
                     test::withSegmentsAfterSoi(jpegOf(rgb, w, h), test::exifOrientationSegment(orientation)),
                     {}});
  }
  for (const File& file : files) {
    path = dir.file(file.name);
    test::writeBytes(path, file.bytes);
    test::expectTiledDecodeMatches(path, &ctx, file.options);
  }

  path = dir.file("light.hdr");
  std::vector<float> light(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < light.size(); ++i) light[i] = static_cast<float>(i % 997) / 97.0f;
  ASSERT_TRUE(stbi_write_hdr(path.c_str(), w, h, 3, light.data()));
  test::expectTiledDecodeMatches(path, &ctx);

  const std::vector<TiffPage> pages = {
      TiffPage{.width = w, .height = h, .bitsPerSample = 16, .icc = test::adobeRgbProfile(), .samples = gradient(3, 2)},
      TiffPage{.width = w, .height = h, .orientation = 5, .tileSize = 64, .samples = rgb},
      TiffPage{.width = w, .height = h, .samplesPerPixel = 2, .photometric = PHOTOMETRIC_MINISWHITE,
               .extraSamples = {EXTRASAMPLE_ASSOCALPHA}, .samples = gradient(2, 1)},
      TiffPage{.width = w, .height = h, .samplesPerPixel = 4, .photometric = PHOTOMETRIC_SEPARATED,
               .icc = test::naiveCmykProfile(), .samples = gradient(4, 1)},
      TiffPage{.width = w, .height = h, .samplesPerPixel = 5, .photometric = PHOTOMETRIC_SEPARATED,
               .extraSamples = {EXTRASAMPLE_ASSOCALPHA}, .icc = test::naiveCmykProfile(), .samples = gradient(5, 1)},
      TiffPage{.width = w, .height = h, .samplesPerPixel = 1, .photometric = PHOTOMETRIC_PALETTE, .orientation = 7,
               .colormap = std::vector<std::uint16_t>(3 * 256, 30000), .samples = gradient(1, 1)},
      TiffPage{.width = w, .height = h, .samples = rgb},
      TiffPage{.width = w, .height = h, .samplesPerPixel = 4, .extraSamples = {EXTRASAMPLE_UNASSALPHA},
               .samples = gradient(4, 1)},
      TiffPage{.width = w, .height = h, .icc = test::adobeRgbProfile(), .samples = rgb},
      // Three bands of strips, the last one short: each band buffer is read into again.
      TiffPage{.width = 37, .height = 600, .samples = [] {
                 Bytes out(37 * 600 * 3);
                 for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 % 256);
                 return out;
               }()},
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    path = dir.file("page" + std::to_string(i) + ".tif");
    ASSERT_TRUE(test::writeTiff(path, {pages[i]}));
    test::expectTiledDecodeMatches(path, &ctx);
  }

  // LogLuv pages in strips and in tiles.
  std::vector<float> xyz(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < xyz.size(); ++i) xyz[i] = static_cast<float>(i % 301) / 150.0f;
  for (int tileSize : {0, 64}) {
    path = dir.file("logluv" + std::to_string(tileSize) + ".tif");
    ASSERT_TRUE(test::writeLogLuvTiff(path, PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, h, xyz, tileSize));
    ASSERT_TRUE(decodeTiffFileToLinear(path, error, nullptr, 1)) << error;
    test::expectTiledDecodeMatches(path, &ctx);
  }

  // Failures read alike: a cut file and one beyond the pixel limit.
  const Bytes png = test::pngFile(w, h, 8, 2, rgb);
  path = dir.file("cut.png");
  test::writeBytes(path, Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2)));
  test::expectTiledDecodeMatches(path, &ctx);
  path = dir.file("large.png");
  test::writeBytes(path, png);
  test::expectTiledDecodeMatches(path, &ctx, {.maxPixels = 1000});
}

TEST_F(ImageDecode, FailureTexts) {
  path = dir.file("missing.png");
  EXPECT_FALSE(decodeImageFileToLinear(path, error, nullptr, {}));
  EXPECT_EQ(error, "Failed to load file: " + path + " (can't fopen)");
  EXPECT_FALSE(decodeImageFileToLinear("", error, nullptr, {}));
  EXPECT_EQ(error, "Failed to load file:  (can't fopen)");

  const Bytes garbage(64, 0x42);
  EXPECT_FALSE(decode("x.PNG", garbage));
  EXPECT_EQ(error.rfind("File not decodable: " + path + " (", 0), 0u) << error;
  EXPECT_FALSE(decode("x.xyz", garbage));
  EXPECT_EQ(error.rfind("Failed to load file (unknown format): " + path + " (", 0), 0u) << error;

  core::setMessageLocale(core::MessageLocale::German);
  EXPECT_FALSE(decode("y.jpg", garbage));
  EXPECT_EQ(error.rfind("Datei nicht dekodierbar: " + path, 0), 0u) << error;
}

// A FIFO no one writes to, a device and a folder: every reader fails at once
// with its usual text, none waits for a writer or reads without end.
TEST_F(ImageDecode, PathsThatAreNoRegularFileFailAtOnce) {
  const velto::testing::TestFifo fifo(dir.file("fifo.png"));
  const velto::testing::TestFifo rawFifo(dir.file("fifo.cr2"));
  std::filesystem::create_directories(dir.file("folder.tif"));
  struct Reader {
    const char* name;
    std::function<bool(const std::string&)> reads;  // true when it claims to have read something
  };
  std::string text;
  core::BufferPool pool;
  const std::vector<Reader> readers = {
      {"dispatch", [&](const std::string& p) { return decodeImageFileToLinear(p, text, nullptr, {}).has_value(); }},
      {"tiles",
       [&](const std::string& p) { return decodeImageFileToTiles(p, text, nullptr, pool, {}).has_value(); }},
      {"tiff", [&](const std::string& p) { return decodeTiffFileToLinear(p, text, nullptr, 1).has_value(); }},
      {"exr", [&](const std::string& p) { return decodeExrFileToLinear(p, text, nullptr).has_value(); }},
      {"webp", [&](const std::string& p) { return decodeWebpFileToLinear(p, text, nullptr).has_value(); }},
      {"psd", [&](const std::string& p) { return decodePsdFileToLinear(p, text, nullptr).has_value(); }},
      {"heif",
       [&](const std::string& p) { return decodeViaImageIo(p, text, nullptr, true, "HEIF", "HEIF").has_value(); }},
      {"raw", [&](const std::string& p) { return developRawFile(p, {}, nullptr, text, nullptr).has_value(); }},
      {"pdf",
       [&](const std::string& p) {
         return decodePdfPageToLinear(p, 1, 72.0, true, true, text, nullptr, nullptr, nullptr, nullptr).has_value();
       }},
      {"icc", [&](const std::string& p) { return !extractEmbeddedIccProfile(p).empty(); }},
      {"container", [&](const std::string& p) { return readContainerInfo(p).has_value(); }},
      {"exif", [&](const std::string& p) { return readExifOrientationFromFile(p).has_value(); }},
      {"heads",
       [&](const std::string& p) {
         return isTiffFile(p) || isExrFile(p) || isWebpFile(p) || isPsdFile(p) || isPdfFile(p);
       }},
  };
  for (const std::string& bad : {fifo.string(), rawFifo.string(), std::string("/dev/zero"), dir.file("folder.tif")}) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(reader.name) + " " + bad);
      text.clear();
      EXPECT_FALSE(velto::testing::returnsPromptly({fifo.path(), rawFifo.path()}, [&] { return reader.reads(bad); }));
    }
  }
  EXPECT_FALSE(decodeImageFileToLinear(fifo.string(), error, nullptr, {}));
  EXPECT_EQ(error, "Failed to load file: " + fifo.string());
  EXPECT_FALSE(decodeImageFileToTiles(fifo.string(), error, nullptr, pool, {}));
  EXPECT_EQ(error, "Failed to load file: " + fifo.string());
}

// Many writers put a TIFF's IFD0 after the pixel data. Its orientation is
// read without reading the whole file and is what the whole file gives, for
// values in their entry and beyond it, in both byte orders, and for IFDs cut
// off or pointing past the end.
TEST_F(ImageDecode, TiffOrientationAfterThePixelData) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG, 5 RATIONAL
    std::uint32_t count;
    std::uint32_t field;  // the value itself, or the offset of a value too long for the field
  };
  struct Row {
    const char* name;
    bool bigEndian;
    std::vector<Entry> entries;
    std::vector<std::uint32_t> longValuesAt1000;  // 32-bit words stored at offset 1000
    std::size_t cutFromEnd;
    std::optional<int> expected;
  };
  constexpr std::uint32_t kIfd = 300008;
  const std::vector<Row> rows = {
      {"short in its field", false, {{256, 3, 1, 64}, {274, 3, 1, 6}}, {}, 0, 6},
      {"big-endian short", true, {{274, 3, 1, 5}}, {}, 0, 5},
      {"two longs beyond the field", false, {{274, 4, 2, 1000}}, {3, 9}, 0, 3},
      {"big-endian rational", true, {{274, 5, 1, 1000}}, {16, 2}, 0, 8},
      {"value past the end", false, {{274, 4, 2, 0xFFFFFF00u}}, {}, 0, std::nullopt},
      {"entry table cut off", false, {{256, 3, 1, 64}, {274, 3, 1, 6}}, {}, 12, std::nullopt},
      {"no orientation", false, {{256, 3, 1, 64}}, {}, 0, std::nullopt},
      {"out of range", false, {{274, 3, 1, 9}}, {}, 0, std::nullopt},
      {"first of two", false, {{274, 3, 1, 2}, {274, 3, 1, 7}}, {}, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes file(kIfd, 0x55);
    auto put = [&](std::size_t at, std::uint32_t v, std::size_t width) {
      if (file.size() < at + width) file.resize(at + width);
      for (std::size_t i = 0; i < width; ++i) {
        const std::size_t shift = 8 * (row.bigEndian ? width - 1 - i : i);
        file[at + i] = static_cast<std::uint8_t>(v >> shift);
      }
    };
    file[0] = file[1] = row.bigEndian ? 'M' : 'I';
    put(2, 42, 2);
    put(4, kIfd, 4);
    for (std::size_t i = 0; i < row.longValuesAt1000.size(); ++i) put(1000 + 4 * i, row.longValuesAt1000[i], 4);
    put(kIfd, static_cast<std::uint32_t>(row.entries.size()), 2);
    for (std::size_t i = 0; i < row.entries.size(); ++i) {
      const Entry& e = row.entries[i];
      const std::size_t at = kIfd + 2 + 12 * i;
      put(at, e.tag, 2);
      put(at + 2, e.type, 2);
      put(at + 4, e.count, 4);
      // A SHORT in its field sits in the field's first two bytes.
      if (e.type == 3 && e.count == 1) {
        put(at + 8, e.field, 2);
        put(at + 10, 0, 2);
      } else {
        put(at + 8, e.field, 4);
      }
    }
    put(kIfd + 2 + 12 * row.entries.size(), 0, 4);
    file.resize(file.size() - row.cutFromEnd);
    path = dir.file("late_ifd.tif");
    test::writeBytes(path, file);
    EXPECT_EQ(readExifOrientationFromFile(path), row.expected);
    EXPECT_EQ(readExifOrientation(test::readBytes(path)), row.expected);
  }
}

TEST_F(ImageDecode, MalformedFilesFailCleanly) {
  const Bytes png = test::pngFile(4, 4, 8, 2, Bytes(48, 77));
  const Bytes png16 = test::pngFile(4, 4, 16, 2, Bytes(96, 77));
  const Bytes jpeg = jpegOf(solid(16, 16, {1, 2, 3}), 16, 16);
  path = dir.file("ok.tif");
  ASSERT_TRUE(test::writeTiff(path, {TiffPage{.width = 8, .height = 8, .samples = Bytes(192, 5)}}));
  const Bytes tiff = test::readBytes(path);
  std::uint8_t* webpData = nullptr;
  const Bytes rgba(64, 9);
  const std::size_t webpSize = WebPEncodeLosslessRGBA(rgba.data(), 4, 4, 16, &webpData);
  const Bytes webp(webpData, webpData + webpSize);
  WebPFree(webpData);
  auto head = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); };
  Bytes hugePng = png;
  for (int i = 16; i < 24; ++i) hugePng[static_cast<std::size_t>(i)] = i % 4 == 0 ? 0x7F : 0xFF;
  Bytes zeroWidthPng = png;
  for (int i = 16; i < 20; ++i) zeroWidthPng[static_cast<std::size_t>(i)] = 0;

  auto bytesOf = [](std::string_view text) { return Bytes(text.begin(), text.end()); };

  struct Case {
    const char* name;
    Bytes bytes;
    const char* expectedStart;  // null: any text naming the path
  };
  const std::vector<Case> cases = {
      {"empty.png", {}, "File not decodable: "},
      {"half.png", head(png, png.size() / 2), "File not decodable: "},
      {"half16.png", head(png16, png16.size() - 30), "File not decodable: "},
      {"huge.png", hugePng, nullptr},
      {"zero.png", zeroWidthPng, nullptr},
      {"half.jpg", head(jpeg, jpeg.size() / 3), nullptr},
      {"half.tif", head(tiff, 40), nullptr},
      {"wide.tif", tiffHeader(100000, 100000, 3),
       "Image is too large to decode (100000 × 100000 pixels, at most 268435456): "},
      {"overflow.tif", tiffHeader(65536, 65537, 1), "Image is too large to decode (65536 × 65537 pixels"},
      {"zero.tif", tiffHeader(0, 16, 3), nullptr},
      {"samples.tif", tiffHeader(4, 4, 60000), nullptr},
      {"half.webp", head(webp, webp.size() - 10), "Failed to decode WebP file: "},
      {"version.exr", {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0}, "Failed to read EXR header: "},
      {"half.hdr", {'#', '?', 'R', 'A', 'D', 'I', 'A', 'N', 'C', 'E', '\n'}, "File not decodable: "},
      // 4294967297 would wrap to a width of 1 in stb_image's int.
      {"wrap.pgm", bytesOf("P5\n4294967297 1\n# comment\n255\n\x01\x02"), "File not decodable: "},
      {"wrapmax.ppm", bytesOf("P6 1 1 99999999999\n\x01\x02\x03"), "File not decodable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode(c.name, c.bytes));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    if (c.expectedStart != nullptr) {
      EXPECT_EQ(error.rfind(c.expectedStart, 0), 0u) << error;
    }
  }
}

TEST_F(ImageDecode, PixelLimitIsConfigurable) {
  const Bytes png = test::pngFile(100, 100, 8, 2, Bytes(30000, 1));
  EXPECT_TRUE(decode("big.png", png));
  EXPECT_FALSE(decode("big.png", png, {.maxPixels = 5000}));
  EXPECT_EQ(error, "Image is too large to decode (100 × 100 pixels, at most 5000): " + path);
  path = dir.file("big.tif");
  ASSERT_TRUE(test::writeTiff(path, {TiffPage{.width = 100, .height = 100, .samples = Bytes(30000, 1)}}));
  EXPECT_FALSE(decodeImageFileToLinear(path, error, nullptr, {.maxPixels = 9999}));
  EXPECT_EQ(error, "Image is too large to decode (100 × 100 pixels, at most 9999): " + path);
  EXPECT_EQ(decodePixelLimit(), kDefaultMaxDecodePixels);  // the limit lasts one decode
}

TEST_F(ImageDecode, RunningOutOfMemoryIsAFailure) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer ends the process on an allocation it cannot make instead of throwing";
#endif
  // Without a pixel limit the claimed size reaches the allocation itself (of
  // coded data: uncompressed strips that hold less than their rows are
  // refused before it).
  const auto image = decode("endless.tif", tiffHeader(2147483647u, 2147483647u, 1, COMPRESSION_LZW),
                            {.maxPixels = std::numeric_limits<std::uint64_t>::max()});
  EXPECT_FALSE(image);
  EXPECT_EQ(error, "Not enough memory to decode: " + path);
}

}  // namespace
}  // namespace velto::nodes::detail

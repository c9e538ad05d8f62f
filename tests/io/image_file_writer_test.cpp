/*
 * Writes small float images through the image writer into a scratch folder and checks the files by
 * decoding them with stb_image, libwebp, libtiff and TinyEXR, or by walking their bytes. Expected
 * samples come from a separate sRGB formula or from the writer's own conversion functions, which
 * are first checked against that kind of reference. Helper functions build the patterns and the
 * ICC profiles, so the tests need no stored assets. The fixture's write() and read() share one
 * error string and one folder, and failure tests also count the folder's entries to show that
 * nothing was left behind.
 */
#include "nodes/io/image_file_writer.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/buffer_pool.h"
#include "core/input_file.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/output_format.h"
#include "nodes/io/patch_container.h"
#include "tests/core/scratch_folder.h"
#include "tests/io/exr_test_support.h"
#include "tests/io/file_size_limit.h"
#include "tests/io/tiff_test_support.h"
#include "tests/support/node_test_support.h"
#include "tests/support/srgb_code_probes.h"

namespace velto::nodes::detail {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using velto::testing::makeImage;

// Big-endian, as PNG stores its numbers. The caller must make sure that four bytes follow `at`,
// because the indexing is unchecked.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

double srgb(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055; }
// Clamps after the curve and rounds half up. Linear 0.5 encodes to about 0.7354, times 255 is
// 187.52, which gives 188, the value that recurs in the tests below.
int expected8(double linear) { return static_cast<int>(std::floor(std::clamp(srgb(linear), 0.0, 1.0) * 255.0 + 0.5)); }

// PNG chunk types in file order.
std::vector<std::string> pngChunks(const Bytes& png) {
  // Starts after the 8-byte signature. A chunk takes 12 bytes beside its data: length, type and
  // CRC with four bytes each. Input too short for one chunk, such as the empty result of a failed
  // read, gives an empty list.
  std::vector<std::string> out;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t n = be32(png, at);
    out.emplace_back(png.begin() + at + 4, png.begin() + at + 8);
    at += 12 + n;
  }
  return out;
}

// Linear values from 0 to 1.2 with alpha in steps, across a tile border.
float gradient(int x, int y, int c) {
  // Alpha runs through 0, 0.25, 0.5, 0.75 and 1, so the pattern holds fully transparent pixels as
  // well as opaque ones.
  if (c == 3) return static_cast<float>((x + y) % 5) / 4.0f;
  // The offset of 11 per channel keeps the channels different at one pixel, so swapped channels
  // show up. The value depends on x, y and c alone, so tests call the function again to get the
  // expected sample.
  return static_cast<float>((x * 3 + y * 5 + c * 11) % 61) / 50.0f;
}


// A small CMYK output profile: Lab lightness to K only, and back.
void writeCmykProfile(const std::string& path) {
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 2.1);  // lut16 tables take a bare CLUT
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  // White has the highest lightness, 65535, and gets K 0; black has 0 and gets K 65535. C, M and Y
  // stay empty, which lets the CMYK test predict the inks.
  auto toCmyk = [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
    out[0] = out[1] = out[2] = 0;
    out[3] = static_cast<cmsUInt16Number>(65535 - in[0]);
    return TRUE;
  };
  auto toLab = [](const cmsUInt16Number in[], cmsUInt16Number out[], void*) -> cmsInt32Number {
    out[0] = static_cast<cmsUInt16Number>(65535 - in[3]);
    // Both colour axes sit at the middle of their range, so the way back yields a neutral grey.
    out[1] = out[2] = 0x8080;
    return TRUE;
  };
  cmsPipeline* b2a = cmsPipelineAlloc(nullptr, 3, 4);
  // Nine grid points on each of three inputs, 729 nodes in all. The mapping is linear, so
  // interpolation between such coarse nodes still follows it.
  cmsStage* clutB = cmsStageAllocCLut16bit(nullptr, 9, 3, 4, nullptr);
  cmsStageSampleCLut16bit(clutB, toCmyk, nullptr, 0);
  // The pipeline takes over the stage, which is why the stages are not freed on their own at the
  // end.
  cmsPipelineInsertStage(b2a, cmsAT_END, clutB);
  cmsPipeline* a2b = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* clutA = cmsStageAllocCLut16bit(nullptr, 5, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clutA, toLab, nullptr, 0);
  cmsPipelineInsertStage(a2b, cmsAT_END, clutA);
  cmsWriteTag(p, cmsSigBToA0Tag, b2a);
  cmsWriteTag(p, cmsSigAToB0Tag, a2b);
  // The same tables serve the perceptual (0) and the colorimetric (1) tags, so a transform finds a
  // table in both directions for either intent.
  cmsWriteTag(p, cmsSigBToA1Tag, b2a);
  cmsWriteTag(p, cmsSigAToB1Tag, a2b);
  cmsSaveProfileToFile(p, path.c_str());
  // The profile keeps its own copy of what cmsWriteTag receives, so the pipelines still belong to
  // this function and must be freed here.
  cmsPipelineFree(b2a);
  cmsPipelineFree(a2b);
  cmsCloseProfile(p);
}

// An RGB profile whose tone curves are long tables, so it needs several APP2 segments.
void writeLargeRgbProfile(const std::string& path) {
  // At two bytes an entry, one curve takes 60000 bytes and three take 180000, well beyond the
  // 65519 profile bytes that fit in one APP2 segment.
  std::vector<cmsUInt16Number> table(30000);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Dividing by 29999 rather than 30000 brings the last entry to exactly 1.0: 65535.0 + 0.5 is
    // cut to 65535 and stays within 16 bits.
    table[i] = static_cast<cmsUInt16Number>(65535.0 * std::pow(i / 29999.0, 2.2) + 0.5);
  }
  cmsToneCurve* r = cmsBuildTabulatedToneCurve16(nullptr, 30000, table.data());
  // The builder copies the table, so changing it afterwards leaves the earlier curve as it was.
  // The changes add up: g differs from r in entry 1, b differs from g in entry 2.
  table[1] += 1;  // distinct curves, so each is stored on its own
  cmsToneCurve* g = cmsBuildTabulatedToneCurve16(nullptr, 30000, table.data());
  table[2] += 1;
  cmsToneCurve* b = cmsBuildTabulatedToneCurve16(nullptr, 30000, table.data());
  cmsToneCurve* curves[3] = {r, g, b};
  const cmsCIExyY white = {0.3127, 0.329, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsSaveProfileToFile(p, path.c_str());
  cmsCloseProfile(p);
  cmsFreeToneCurve(r);
  cmsFreeToneCurve(g);
  cmsFreeToneCurve(b);
}

// Fixture with the pool that the test images are made from and the message of the latest write.
// Images are locals of a test body, so they are gone before the pool member is destroyed.
class ImageFileWriter : public core::ScratchFolderTest {
 protected:
  bool write(const core::ImageBuffer& image, const std::string& name, const ImageWriteOptions& options) {
    // Clearing first means that a message seen after the call comes from this write and not from
    // an earlier one. A test that needs the text beyond the next write must copy it.
    error.clear();
    return writeImageFile(image, at(name), options, error);
  }
  // The format is stored as a plain integer, so a test can also pass a value that the enum may not
  // name. Other options keep their defaults.
  ImageWriteOptions format(OutputFormat f) {
    ImageWriteOptions o;
    o.format = static_cast<std::int32_t>(f);
    return o;
  }
  // A file that cannot be read gives empty bytes, the same as an empty file. Tests therefore check
  // a size or a decoded result before they index into it.
  Bytes read(const std::string& name) { return core::readInputFile(at(name), kMaxImageFileBytes).value_or(Bytes()); }

  core::BufferPool pool;
  std::string error;
};

// The 8- and 16-bit samples every sRGB file gets equal the per-sample
// formula (the curve, then the writers' quantiser) at every boundary between
// two codes, for every channel count, across tiles and bands.
TEST_F(ImageFileWriter, RgbaSamplesEqualThePerSampleCurveAtEveryBoundary) {
  const std::vector<float> probes = velto::testing::srgbCodeProbes();
  // Written so that NaN fails the first comparison and becomes 0. The added 0.5 and the cut to an
  // integer round half up.
  auto quantised = [](float v, double scale) {
    const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    return static_cast<std::uint32_t>(static_cast<double>(c) * scale + 0.5);
  };
  for (int channels = 1; channels <= 4; ++channels) {
    const int width = 300;
    // The extra row makes room for more samples than there are probes, so each probe is used at
    // least once. With 1000 probes and one channel, 1000 / 300 + 1 = 4 rows hold 1200 samples, and
    // the modulo below fills the last 200 from the start.
    const int height = static_cast<int>(probes.size() / static_cast<std::size_t>(width * channels)) + 1;
    const auto image = makeImage(pool, width, height, channels, [&](int x, int y, int c) {
      return probes[(static_cast<std::size_t>(y * width + x) * static_cast<std::size_t>(channels) +
                     static_cast<std::size_t>(c)) % probes.size()];
    });
    // The reference: RGBA floats with the colour encoded, quantised one by one.
    std::vector<float> encoded(static_cast<std::size_t>(width * height) * 4);
    // The output has four samples per pixel whatever the channel count of the image, hence the
    // factor 4 in the buffer size.
    mapRowsToRgba(image, 0, height, true, encoded.data());
    const Bytes eight = imageToRgba8(image, nullptr);
    const std::vector<std::uint16_t> sixteen = imageToRgba16(image, nullptr);
    // Both sizes are asserted first, since the loop indexes all three buffers with one counter.
    ASSERT_EQ(eight.size(), encoded.size());
    ASSERT_EQ(sixteen.size(), encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      ASSERT_EQ(eight[i], quantised(encoded[i], 255.0)) << channels << " channels, sample " << i;
      ASSERT_EQ(sixteen[i], quantised(encoded[i], 65535.0)) << channels << " channels, sample " << i;
    }
  }
}

TEST_F(ImageFileWriter, QuantisationByteExact) {
  // One channel is spread to R, G and B with opaque alpha. The encoded value 0.73536 gives 188 in
  // 8 bits and, times 65535, 48191.6 or 48192 in 16 bits.
  const auto half = makeImage(pool, 1, 1, 1, [](int, int, int) { return 0.5f; });
  EXPECT_EQ(imageToRgba8(half, nullptr), (Bytes{188, 188, 188, 255}));
  EXPECT_EQ(imageToRgba16(half, nullptr), (std::vector<std::uint16_t>{48192, 48192, 48192, 65535}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One bad value per channel: above one becomes the maximum, negative and NaN become 0, and
  // infinite alpha becomes opaque.
  const auto odd = makeImage(pool, 1, 1, 4, [&](int, int, int c) {
    const float v[] = {1.5f, -0.25f, nan, inf};
    return v[c];
  });
  EXPECT_EQ(imageToRgba8(odd, nullptr), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(imageToRgba16(odd, nullptr), (std::vector<std::uint16_t>{65535, 0, 0, 65535}));
  // The linear path neither clamps nor encodes colour, and it does not multiply by alpha: with
  // infinite alpha, 1.5 would not survive that.
  const std::vector<float> linear = imageToLinearRgba(odd);
  EXPECT_EQ(linear[0], 1.5f);
  EXPECT_EQ(linear[1], -0.25f);
}

TEST_F(ImageFileWriter, PlainPngIsTheEncoderOutput) {
  // Two channels are read as grey and alpha. Alpha rises 0, 0.2, 0.4 along x and is the same in
  // both rows.
  const auto image = makeImage(pool, 3, 2, 2, [](int x, int, int c) { return c == 0 ? 0.5f : 0.2f * x; });
  ASSERT_TRUE(write(image, "a.png", format(OutputFormat::Png))) << error;
  const Bytes png = read("a.png");
  // With no profile, metadata or resolution set, the writer must add no chunk of its own to the
  // encoder's stream.
  for (const std::string& type : pngChunks(png)) EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND");
  int w = 0, h = 0, n = 0;
  unsigned char* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  // This pixel has alpha 0 and still keeps grey 188, so colour is stored without multiplying it by
  // alpha.
  EXPECT_EQ(pixels[0], 188);
  EXPECT_EQ(pixels[1], 188);
  EXPECT_EQ(pixels[3], 0);    // alpha from channel 1
  // Alpha skips the sRGB curve: 0.2 × 255 = 51, and 0.4 gives 102 at index 11.
  EXPECT_EQ(pixels[7], 51);   // 0.2 -> 51
  EXPECT_EQ(pixels[11], 102);
  stbi_image_free(pixels);
}

TEST_F(ImageFileWriter, EveryFormatReadsBack) {
  const int w = 260, h = 3;  // crosses a tile border
  const auto image = makeImage(pool, w, h, 4, gradient);
  struct Row {
    OutputFormat format;
    const char* name;
    int tolerance;  // per 8-bit sample; -1: not read by stb_image
    bool alpha;
  };
  const Row rows[] = {
      {OutputFormat::Png, "o.png", 0, true},  {OutputFormat::Jpeg, "o.jpg", 24, false},
      {OutputFormat::Bmp, "o.bmp", 0, true},  {OutputFormat::Tga, "o.tga", 0, true},
  };
  for (const Row& row : rows) {
    ImageWriteOptions o = format(row.format);
    o.quality = 95;
    ASSERT_TRUE(write(image, row.name, o)) << row.name << error;
    const Bytes file = read(row.name);
    int rw = 0, rh = 0, n = 0;
    unsigned char* pixels = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &rw, &rh, &n, 4);
    ASSERT_NE(pixels, nullptr) << row.name;
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    int worst = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // JPEG has no alpha channel, so its decoded alpha is left out of the comparison. Its
        // colour is still compared with the unmultiplied source, even where alpha is 0.
        for (int c = 0; c < (row.alpha ? 4 : 3); ++c) {
          const double v = gradient(x, y, c);
          // Alpha is scaled linearly, while colour goes through the sRGB curve. Both clamp, which
          // matters for colour because the gradient reaches 1.2.
          const int want = c == 3 ? static_cast<int>(std::floor(std::clamp(v, 0.0, 1.0) * 255 + 0.5)) : expected8(v);
          worst = std::max(worst, std::abs(pixels[(y * w + x) * 4 + c] - want));
        }
      }
    }
    EXPECT_LE(worst, row.tolerance) << row.name;
    stbi_image_free(pixels);
  }

  // WebP: lossless exact; lossy close on a smooth image (its chroma
  // subsampling cannot follow a pattern that changes every pixel).
  const auto smooth = makeImage(pool, w, h, 4, [&](int x, int y, int c) {
    // The highest value is 0.05 + 0.8 × 261 / 260 + 0.04, about 0.89, so nothing clips, and opaque
    // alpha keeps every pixel in the comparison.
    return c == 3 ? 1.0f : 0.05f + 0.8f * static_cast<float>(x + y) / static_cast<float>(w) + 0.02f * c;
  });
  for (OutputFormat f : {OutputFormat::WebpLossless, OutputFormat::Webp}) {
    // The lossless file can take the harsh gradient with its transparent pixels; the lossy one
    // gets the smooth image.
    const core::ImageBuffer& source = f == OutputFormat::Webp ? smooth : image;
    ImageWriteOptions o = format(f);
    o.quality = 100;
    ASSERT_TRUE(write(source, "o.webp", o)) << error;
    const Bytes file = read("o.webp");
    int rw = 0, rh = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(file.data(), file.size(), &rw, &rh);
    ASSERT_NE(pixels, nullptr);
    ASSERT_EQ(rw, w);
    const Bytes expected = imageToRgba8(source, nullptr);
    int worst = 0;
    // The encoder may change the colour under fully transparent pixels.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // `i | 3` is the index of the alpha sample of the same pixel: 4, 5, 6 and 7 all give 7.
      if (expected[i | 3] != 0) worst = std::max(worst, std::abs(pixels[i] - expected[i]));
    }
    EXPECT_LE(worst, f == OutputFormat::WebpLossless ? 0 : 6);
    WebPFree(pixels);
  }

  // TIFF 8 and 16 bit through libtiff, exact.
  for (OutputFormat f : {OutputFormat::Tiff8, OutputFormat::Tiff16}) {
    ASSERT_TRUE(write(image, "o.tif", format(f))) << error;
    TIFF* tif = test::openTiffQuietly(at("o.tif"));
    ASSERT_NE(tif, nullptr);
    const Bytes strip = test::firstStrip(tif);
    TIFFClose(tif);
    if (f == OutputFormat::Tiff8) {
      EXPECT_EQ(strip, imageToRgba8(image, nullptr));
    } else {
      const std::vector<std::uint16_t> expected = imageToRgba16(image, nullptr);
      // The sizes must agree before memcmp, which would otherwise read past the shorter buffer.
      // libtiff hands out 16-bit samples in the byte order of the machine, so the raw bytes can be
      // compared.
      ASSERT_EQ(strip.size(), expected.size() * 2);
      EXPECT_EQ(std::memcmp(strip.data(), expected.data(), strip.size()), 0);
    }
  }

  // EXR keeps linear values; HDR keeps linear colour to its 8-bit mantissa.
  ImageWriteOptions exr = format(OutputFormat::Exr);
  // Selects 32-bit float storage, as the check of the stored type shows. Without it the file would
  // hold half floats, too coarse for the exact comparisons below.
  exr.exrDepth = 1;
  ASSERT_TRUE(write(image, "o.exr", exr)) << error;
  const test::ExrContent content = test::readExr(at("o.exr"));
  ASSERT_TRUE(content.ok);
  EXPECT_EQ(content.names, (std::vector<std::string>{"A", "B", "G", "R"}));
  EXPECT_EQ(content.storedTypes[0], TINYEXR_PIXELTYPE_FLOAT);
  // Planes follow the name order A, B, G, R, so 3 is red and 0 is alpha. At x = 5, y = 1 red is 20
  // / 50 = 0.4 and alpha is 0.25, so about 0.1 is stored.
  EXPECT_EQ(content.planes[3][w + 5], gradient(5, 1, 0) * gradient(5, 1, 3));  // stored times alpha
  EXPECT_EQ(content.planes[0][w + 5], gradient(5, 1, 3));

  ASSERT_TRUE(write(image, "o.hdr", format(OutputFormat::Hdr))) << error;
  const Bytes hdr = read("o.hdr");
  int rw = 0, rh = 0, n = 0;
  float* floats = stbi_loadf_from_memory(hdr.data(), static_cast<int>(hdr.size()), &rw, &rh, &n, 3);
  ASSERT_NE(floats, nullptr);
  ASSERT_EQ(rw, w);
  double worst = 0;
  for (int i = 0; i < w * h; ++i) {
    const float* p = floats + i * 3;
    // Radiance HDR shares one exponent among the three colours of a pixel, so a small component is
    // only as precise as the largest one allows. The error is therefore measured against the
    // largest.
    const float maxComponent = std::max({gradient(i % w, i / w, 0), gradient(i % w, i / w, 1), gradient(i % w, i / w, 2)});
    for (int c = 0; c < 3; ++c) {
      const double relative = std::abs(p[c] - gradient(i % w, i / w, c)) / std::max(maxComponent, 0.01f);
      worst = std::max(worst, relative);
    }
  }
  // The largest component has a mantissa of 128 to 255, so one mantissa step is at most 1/128 of
  // it.
  EXPECT_LE(worst, 1.0 / 128);
  stbi_image_free(floats);
}

TEST_F(ImageFileWriter, HdrClampsNegativeAndNonFiniteSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The first index is the pixel, the second the channel. The bad values share pixels 0 and 1 with
  // ordinary ones, and pixel 2 is ordinary throughout, to show that its neighbours do not disturb
  // it.
  const auto image = makeImage(pool, 3, 1, 3, [&](int x, int, int c) {
    const float v[3][3] = {{-1.0f, 0.5f, nan}, {inf, 0.0f, -inf}, {2.0f, 1.0f, 0.25f}};
    return v[x][c];
  });
  ASSERT_TRUE(write(image, "c.hdr", format(OutputFormat::Hdr))) << error;
  const Bytes hdr = read("c.hdr");
  int w = 0, h = 0, n = 0;
  float* p = stbi_loadf_from_memory(hdr.data(), static_cast<int>(hdr.size()), &w, &h, &n, 3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_NEAR(p[1], 0.5f, 0.01f);
  EXPECT_EQ(p[2], 0.0f);
  EXPECT_TRUE(std::isfinite(p[3]));
  // Positive infinity must become a very large finite number rather than 0, while NaN, negative
  // values and negative infinity become 0.
  EXPECT_GT(p[3], 1e37f);
  EXPECT_EQ(p[5], 0.0f);
  EXPECT_NEAR(p[6], 2.0f, 0.01f);
  stbi_image_free(p);
}

TEST_F(ImageFileWriter, PngWithBuiltInProfileAndMetadata) {
  const auto image = makeImage(pool, 4, 4, 3, gradient);
  ImageWriteOptions o = format(OutputFormat::Png);
  o.colorProfile = static_cast<std::int32_t>(OutputColorProfile::AdobeRgb);
  OutputMetadata metadata;
  metadata.creator = "Me";
  ContainerPayload payload;
  payload.patchJson = "{\"nodes\":[]}";
  metadata.container = payload;
  // The options hold a bare pointer, so the metadata object must outlive the write call.
  o.metadata = &metadata;
  ASSERT_TRUE(write(image, "p.png", o)) << error;
  const Bytes png = read("p.png");
  const std::vector<std::string> chunks = pngChunks(png);
  // Guards the indexes counted back from the end: with fewer than four chunks, `size() - 4` would
  // wrap around.
  ASSERT_GE(chunks.size(), 5u);
  EXPECT_EQ(chunks[0], "IHDR");
  EXPECT_EQ(chunks[1], "iCCP");
  EXPECT_EQ(chunks.back(), "IEND");
  EXPECT_EQ(chunks[chunks.size() - 4], "iTXt");
  EXPECT_EQ(chunks[chunks.size() - 3], "tEXt");  // Author
  EXPECT_EQ(chunks[chunks.size() - 2], "tEXt");  // Software

  // The iCCP chunk right after IHDR: its CRC checks and it inflates to the profile.
  const std::size_t iccpAt = 8 + 12 + be32(png, 8);
  const std::uint32_t length = be32(png, iccpAt);
  // A PNG chunk's CRC covers its type and data but not its length field, so the input starts four
  // bytes into the chunk and is 4 + length long. The stored CRC follows the data.
  EXPECT_EQ(be32(png, iccpAt + 8 + length), crc32(0, png.data() + iccpAt + 4, 4 + length));
  // The data opens with the 11-character name, its NUL and the compression method 0, 13 bytes in
  // all. The explicit count keeps the two NULs, where a plain literal would end at the first.
  EXPECT_EQ(std::string(png.begin() + iccpAt + 8, png.begin() + iccpAt + 21), std::string("ICC Profile\0\0", 13));
  std::string profileError;
  const auto profile = loadOutputRgbProfile("", 1, 0, profileError);
  ASSERT_TRUE(profile);
  Bytes inflated(profile->iccBytes.size());
  uLongf size = inflated.size();
  // The zlib stream is what remains after those 13 bytes. The output buffer has the size of the
  // expected profile, so a larger one would fail here.
  ASSERT_EQ(uncompress(inflated.data(), &size, png.data() + iccpAt + 21, length - 13), Z_OK);
  // A built-in profile carries the second it was made in its header (bytes 24-35): the two
  // profiles compared here may be made a second apart.
  Bytes expected = profile->iccBytes;
  // Both sizes are asserted before the date bytes are zeroed, so the fills stay inside the
  // buffers.
  ASSERT_GE(inflated.size(), 36u);
  ASSERT_EQ(expected.size(), inflated.size());
  std::fill(expected.begin() + 24, expected.begin() + 36, 0);
  std::fill(inflated.begin() + 24, inflated.begin() + 36, 0);
  EXPECT_EQ(inflated, expected);

  const auto info = readContainerInfo(at("p.png"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->patchJson, payload.patchJson);
}

TEST_F(ImageFileWriter, JpegResolutionProfileSegmentsAndMetadata) {
  const auto image = makeImage(pool, 8, 8, 3, gradient);
  ImageWriteOptions o = format(OutputFormat::Jpeg);
  o.dpi = 300;
  ASSERT_TRUE(write(image, "r.jpg", o)) << error;
  Bytes jpg = read("r.jpg");
  ASSERT_GE(jpg.size(), 20u);
  EXPECT_EQ(jpg[2], 0xFF);
  EXPECT_EQ(jpg[3], 0xE0);
  // In the JFIF header, unit 1 means dots per inch. The two densities follow as big-endian pairs:
  // 300 is 0x01 0x2C.
  EXPECT_EQ(jpg[13], 1);
  EXPECT_EQ((jpg[14] << 8) | jpg[15], 300);
  EXPECT_EQ((jpg[16] << 8) | jpg[17], 300);

  writeLargeRgbProfile(at("large.icc"));
  const Bytes icc = read("large.icc");
  // A precondition of the test: a profile that fits into one segment would leave the splitting
  // unchecked.
  ASSERT_GT(icc.size(), 65519u);
  OutputMetadata metadata;
  ContainerPayload payload;
  payload.version = "v1";
  metadata.container = payload;
  o.dpi = 0;
  o.rgbProfilePath = at("large.icc");
  o.metadata = &metadata;
  ASSERT_TRUE(write(image, "m.jpg", o)) << error;
  jpg = read("m.jpg");
  // After SOI: APP1 XMP, then APP2 segments numbered from 1 with the total count.
  std::size_t at = 2;
  std::vector<std::uint8_t> markers;
  Bytes joined;
  std::size_t segment = 0;
  // Division rounded up. A segment's 65535 bytes lose 2 to the length and 14 to the ICC header,
  // leaving 65519. A profile of 180000 bytes would need 3.
  const std::size_t count = (icc.size() + 65518) / 65519;
  // Stops at SOS, marker 0xDA, because compressed data follows it and can no longer be walked by
  // segment lengths.
  while (at + 4 <= jpg.size() && jpg[at] == 0xFF && jpg[at + 1] != 0xDA) {
    const std::size_t length = (jpg[at + 2] << 8) | jpg[at + 3];
    markers.push_back(jpg[at + 1]);
    if (jpg[at + 1] == 0xE2) {
      EXPECT_EQ(std::string(jpg.begin() + at + 4, jpg.begin() + at + 16), std::string("ICC_PROFILE\0", 12));
      // Numbers must start at 1 and rise without gaps in file order, because readers join the
      // pieces by number.
      EXPECT_EQ(jpg[at + 16], ++segment);
      EXPECT_EQ(jpg[at + 17], count);
      // The profile bytes start after the marker (2), the length (2) and the ICC header (14). The
      // length counts itself but not the marker, so the segment ends at `at + 2 + length`.
      joined.insert(joined.end(), jpg.begin() + at + 18, jpg.begin() + at + 2 + length);
    }
    at += 2 + length;
  }
  // One XMP segment, the profile segments and the encoder's APP0 must be there before they are
  // indexed.
  ASSERT_GE(markers.size(), count + 2);
  EXPECT_EQ(markers.front(), 0xE1);
  for (std::size_t i = 1; i <= count; ++i) EXPECT_EQ(markers[i], 0xE2);
  EXPECT_EQ(markers[count + 1], 0xE0);  // the encoder's own stream follows
  EXPECT_EQ(segment, count);
  EXPECT_GE(count, 2u);
  EXPECT_EQ(joined, icc);
  // `this->` is needed because the local offset `at` hides the fixture's path function.
  const auto info = readContainerInfo(this->at("m.jpg"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "v1");
  int w = 0, h = 0, n = 0;
  unsigned char* pixels = stbi_load_from_memory(jpg.data(), static_cast<int>(jpg.size()), &w, &h, &n, 3);
  EXPECT_NE(pixels, nullptr);
  stbi_image_free(pixels);
}

TEST_F(ImageFileWriter, CustomProfileFileWinsOverBuiltIn) {
  writeLargeRgbProfile(at("custom.icc"));
  const auto image = makeImage(pool, 2, 2, 3, gradient);
  ImageWriteOptions o = format(OutputFormat::Tiff8);
  o.rgbProfilePath = at("custom.icc");
  // Set along with the path on purpose: the embedded bytes must still be those of the file.
  o.colorProfile = static_cast<std::int32_t>(OutputColorProfile::DisplayP3);
  ASSERT_TRUE(write(image, "c.tif", o)) << error;
  TIFF* tif = test::openTiffQuietly(at("c.tif"));
  ASSERT_NE(tif, nullptr);
  std::uint32_t size = 0;
  void* data = nullptr;
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data), 1);
  // The profile data belongs to the open TIFF, so it is copied and compared before TIFFClose.
  EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size), read("custom.icc"));
  TIFFClose(tif);
}

TEST_F(ImageFileWriter, TiffWithOriginalPageAndMetadata) {
  const auto image = makeImage(pool, 5, 4, 3, gradient);
  // Differs from the main image in size and channel count, so the second page cannot be mistaken
  // for a copy of the first.
  const auto original = makeImage(pool, 3, 2, 1, [](int, int, int) { return 0.5f; });
  OutputMetadata metadata;
  metadata.description = "Desc";
  ContainerPayload payload;
  payload.originalPage = 2;
  payload.originalScale = 1.0;
  metadata.container = payload;
  for (OutputFormat f : {OutputFormat::Tiff8, OutputFormat::Tiff16}) {
    ImageWriteOptions o = format(f);
    o.colorProfile = static_cast<std::int32_t>(OutputColorProfile::DisplayP3);
    o.original = &original;
    o.originalReduced = true;
    o.metadata = &metadata;
    ASSERT_TRUE(write(image, "t.tif", o)) << error;
    TIFF* tif = test::openTiffQuietly(at("t.tif"));
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
    char* description = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description), 1);
    EXPECT_STREQ(description, "Desc");
    // Directories count from 0, so 1 is the second page. The description is read before this call
    // because tag reads apply to the current directory.
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
    const Bytes strip = test::firstStrip(tif);
    TIFFClose(tif);
    // The original page is plain sRGB, whatever the output profile.
    if (f == OutputFormat::Tiff8) {
      EXPECT_EQ(Bytes(strip.begin(), strip.begin() + 4), (Bytes{188, 188, 188, 255}));
    } else {
      std::uint16_t first = 0;
      // memcpy reads the 16-bit sample from a byte buffer without alignment trouble.
      std::memcpy(&first, strip.data(), 2);
      EXPECT_EQ(first, 48192);
    }
    const auto info = readContainerInfo(at("t.tif"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->originalPage, 2);
  }
}

TEST_F(ImageFileWriter, CmykTiffWithProfile) {
  writeCmykProfile(at("cmyk.icc"));
  // One white and one black pixel, the two ends of the profile's lightness-to-K mapping.
  const auto image = makeImage(pool, 2, 1, 3, [](int x, int, int) { return x == 0 ? 1.0f : 0.0f; });
  ImageWriteOptions o = format(OutputFormat::TiffCmyk);
  o.cmykProfilePath = at("cmyk.icc");
  o.cmykIntent = 1;
  ASSERT_TRUE(write(image, "k.tif", o)) << error;
  TIFF* tif = test::openTiffQuietly(at("k.tif"));
  ASSERT_NE(tif, nullptr);
  // Zero start values make a missing tag fail the comparisons below, since the return values of
  // the two reads are not checked.
  std::uint16_t photometric = 0, inkset = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tif, TIFFTAG_INKSET, &inkset);
  EXPECT_EQ(photometric, PHOTOMETRIC_SEPARATED);
  EXPECT_EQ(inkset, INKSET_CMYK);
  std::uint32_t size = 0;
  void* data = nullptr;
  ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data), 1);
  EXPECT_EQ(size, read("cmyk.icc").size());
  const Bytes strip = test::firstStrip(tif);
  TIFFClose(tif);
  // Two pixels of four 8-bit inks: bytes 0 to 3 are the white pixel's C, M, Y and K, bytes 4 to 7
  // the black pixel's. The limits leave some room for rounding in the colour transform.
  ASSERT_EQ(strip.size(), 8u);
  EXPECT_LE(strip[3], 8);    // white: hardly any black ink
  EXPECT_GE(strip[7], 240);  // black: full black ink
  EXPECT_LE(strip[4], 8);    // and no colour ink
}

TEST_F(ImageFileWriter, ProfileAndFormatFailures) {
  const auto image = makeImage(pool, 2, 2, 3, gradient);
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // the first write tries to replace it.
  std::ofstream(at("keep.tif")) << "old";
  writeLargeRgbProfile(at("rgb.icc"));
  std::ofstream(at("empty.icc"));
  std::ofstream(at("junk.icc")) << "not a profile";
  writeCmykProfile(at("cmyk.icc"));
  struct Row {
    OutputFormat format;
    std::string rgbProfile;
    std::string cmykProfile;
    std::string message;
  };
  // Each row fails for one reason and names the file to blame: the profile for profile errors, the
  // output file for a format that cannot be written. FromExtension is refused even though the name
  // ends in .tif, so it must be resolved before this call.
  const Row rows[] = {
      {OutputFormat::TiffCmyk, "", "", "No CMYK profile path set"},
      {OutputFormat::TiffCmyk, "", at("rgb.icc"), "Profile is not a CMYK profile: " + at("rgb.icc")},
      {OutputFormat::TiffCmyk, "", at("nope.icc"), "Failed to read file: " + at("nope.icc")},
      {OutputFormat::Png, at("empty.icc"), "", "File is empty: " + at("empty.icc")},
      {OutputFormat::Jpeg, at("junk.icc"), "", "Not a valid ICC profile: " + at("junk.icc")},
      {OutputFormat::Tiff16, at("cmyk.icc"), "", "Profile is not an RGB profile: " + at("cmyk.icc")},
      {OutputFormat::FromExtension, "", "", "Failed to write file: " + at("keep.tif")},
      {static_cast<OutputFormat>(12), "", "", "Failed to write file: " + at("keep.tif")},
  };
  for (const Row& row : rows) {
    ImageWriteOptions o = format(row.format);
    o.rgbProfilePath = row.rgbProfile;
    o.cmykProfilePath = row.cmykProfile;
    EXPECT_FALSE(write(image, "keep.tif", o));
    EXPECT_EQ(error, row.message);
    // A refused write must leave the earlier file byte for byte as it was.
    EXPECT_EQ(read("keep.tif"), (Bytes{'o', 'l', 'd'}));
  }
  setMessageLocale(core::MessageLocale::German);
  EXPECT_FALSE(write(image, "keep.tif", format(OutputFormat::TiffCmyk)));
  EXPECT_EQ(error, "Kein CMYK-Profilpfad gesetzt");
}

TEST_F(ImageFileWriter, FailedWriteLeavesNoPartialFile) {
  const auto image = makeImage(pool, 4, 4, 4, gradient);
  // A directory that is not empty holds the target name, so no file can take its place, not even
  // for root. The inner folder also shows whether the writer tried to clear the way.
  fs::create_directories(at("taken.png/inside"));
  for (OutputFormat f : {OutputFormat::Png, OutputFormat::Jpeg, OutputFormat::Bmp, OutputFormat::Tga,
                         OutputFormat::Hdr, OutputFormat::Tiff8, OutputFormat::Exr, OutputFormat::Webp}) {
    EXPECT_FALSE(write(image, "taken.png", format(f))) << static_cast<int>(f);
    EXPECT_EQ(error, "Failed to write file: " + at("taken.png"));
    EXPECT_TRUE(fs::is_directory(at("taken.png/inside")));
  }
  // The only entry left is the directory itself, so none of the failed writes dropped a temporary
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // An image without pixels is refused the same way.
  EXPECT_FALSE(write(core::ImageBuffer(), "none.png", format(OutputFormat::Png)));
  EXPECT_FALSE(fs::exists(at("none.png")));
}

// A result larger than the format (or its encoder) can hold is refused with
// the limit before anything is made for the file.
TEST_F(ImageFileWriter, SizesBeyondTheFormatNameItsLimit) {
  struct Row {
    OutputFormat format;
    std::int32_t width;
    std::int32_t height;
    core::MessageLocale locale;
    std::string message;
  };
  // Two kinds of limit appear. One is the longest side, as with 65536 in the first two rows. The
  // other is the number of rows at the given width: JPEG accepts a side of 65535, yet at that
  // width just 4096 rows.
  const Row rows[] = {
      {OutputFormat::Jpeg, 65536, 1, core::MessageLocale::English,
       "JPEG holds at most 65535 pixels per side, the result has 65536 \u00d7 1 pixels: "},
      {OutputFormat::Tga, 1, 65536, core::MessageLocale::German,
       "TGA speichert h\u00f6" "chstens 65535 Pixel je Seite, das Ergebnis hat 1 \u00d7 65536 Pixel: "},
      {OutputFormat::Jpeg, 65535, 65535, core::MessageLocale::English,
       "JPEG is written here with at most 4096 rows of 65535 pixels, the result has 65535 \u00d7 65535 pixels: "},
      {OutputFormat::Png, 16384, 16384, core::MessageLocale::English,
       "PNG is written here with at most 16383 rows of 16384 pixels, the result has 16384 \u00d7 16384 pixels: "},
      {OutputFormat::Png, 16384, 16384, core::MessageLocale::German,
       "PNG wird hier mit h\u00f6" "chstens 16383 Zeilen zu 16384 Pixeln geschrieben, das Ergebnis hat "
       "16384 \u00d7 16384 Pixel: "},
      {OutputFormat::Bmp, 30000, 10000, core::MessageLocale::English,
       "BMP is written here with at most 8947 rows of 30000 pixels, the result has 30000 \u00d7 10000 pixels: "},
  };
  bool made = false;
  for (const Row& row : rows) {
    setMessageLocale(row.locale);
    SrgbRgbaRows pixels;
    pixels.width = row.width;
    pixels.height = row.height;
    // Would set the flag if the writer asked for pixels. It never fills the buffer, since a
    // refused size must not get that far.
    pixels.rows = [&made](std::int32_t, std::int32_t, void*) { made = true; };
    error.clear();
    EXPECT_FALSE(writeSrgbRgbaFile(pixels, at("big.png"), format(row.format), error));
    EXPECT_EQ(error, row.message + at("big.png"));
  }
  EXPECT_FALSE(made);
  // The folder is empty, so the size check also comes before a file is created under any name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
  // The largest sides the formats hold still pass the check.
  setMessageLocale(core::MessageLocale::English);
  SrgbRgbaRows wide;
  wide.width = 65535;
  wide.height = 2;
  wide.rows = [](std::int32_t y0, std::int32_t y1, void* samples) {
    // `y1` is exclusive, and these formats ask for four 8-bit samples per pixel, so a band takes
    // (y1 - y0) × 65535 × 4 bytes.
    std::memset(samples, 0x80, static_cast<std::size_t>(y1 - y0) * 65535 * 4);
  };
  EXPECT_TRUE(writeSrgbRgbaFile(wide, at("wide.jpg"), format(OutputFormat::Jpeg), error)) << error;
  EXPECT_TRUE(writeSrgbRgbaFile(wide, at("wide.tga"), format(OutputFormat::Tga), error)) << error;
}

// Memory that runs out while the file is made fails the write with its own
// message, in both languages, and leaves no file behind.
TEST_F(ImageFileWriter, MemoryRunningOutIsReportedAsSuch) {
  SrgbRgbaRows pixels;
  pixels.width = 300;
  pixels.height = 40;
  pixels.rows = [](std::int32_t y0, std::int32_t, void*) {
    // Throws once a band starting at row 16 or later is requested, so the failure comes after work
    // has begun. This relies on the writer fetching the 40 rows in several bands; a single request
    // from row 0 would not throw.
    if (y0 >= 16) throw std::bad_alloc();
  };
  for (OutputFormat f : {OutputFormat::Png, OutputFormat::Tiff8}) {
    for (const auto locale : {core::MessageLocale::German, core::MessageLocale::English}) {
      setMessageLocale(locale);
      error.clear();
      // The writer must catch the exception and turn it into a false result with a message; an
      // escaping one would end the test.
      EXPECT_FALSE(writeSrgbRgbaFile(pixels, at("big.png"), format(f), error)) << static_cast<int>(f);
      EXPECT_EQ(error, (locale == core::MessageLocale::German ? "Nicht genug Speicher zum Schreiben: "
                                                               : "Not enough memory to write: ") +
                           at("big.png"));
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

// A write that fails half-way (the file size limit stands in for a full disk
// and, unlike permission bits, also stops root) keeps the old file whole.
TEST_F(ImageFileWriter, WriteFailingHalfWayKeepsTheOldFile) {
  // Small enough to be written before the limit applies. The replacement holds 128 × 128 pixels,
  // which even at three bytes each is 49152 bytes, far beyond 4096.
  const auto image = makeImage(pool, 64, 64, 3, gradient);
  ASSERT_TRUE(write(image, "old.tif", format(OutputFormat::Tiff8)));
  const Bytes before = read("old.tif");
  const auto bigger = makeImage(pool, 128, 128, 3, gradient);
  bool tiff = true, bmp = true;
  std::string tiffError;
  {
    // Results are collected inside this scope and checked after it, so that test output written to
    // a file does not run into the limit as well.
    test::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.active());
    tiff = write(bigger, "old.tif", format(OutputFormat::Tiff16));
    // Copied at once, because the next write clears the shared error string.
    tiffError = error;
    bmp = write(bigger, "old.tif", format(OutputFormat::Bmp));
  }
  EXPECT_FALSE(tiff);
  EXPECT_FALSE(bmp);
  EXPECT_EQ(tiffError, "Failed to write file: " + at("old.tif"));
  EXPECT_EQ(read("old.tif"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Root ignores permission bits, so this part would wrongly succeed there.
  if (::geteuid() != 0) {
    ::chmod(dir_.c_str(), 0555);
    // The old file itself stays writable and just the folder is locked, so the write fails because
    // no new file can be created beside it. The result is stored so that the permissions are
    // restored before anything is checked.
    const bool written = write(bigger, "old.tif", format(OutputFormat::Jpeg));
    ::chmod(dir_.c_str(), 0755);
    EXPECT_FALSE(written);
    EXPECT_EQ(read("old.tif"), before);
  }
}

TEST_F(ImageFileWriter, ThreeChannelExrHasNoAlphaAndHalfByDefault) {
  const auto image = makeImage(pool, 2, 2, 3, gradient);
  ASSERT_TRUE(write(image, "h.exr", format(OutputFormat::Exr))) << error;
  const test::ExrContent exr = test::readExr(at("h.exr"));
  ASSERT_TRUE(exr.ok);
  // No A plane is invented for an opaque source, and the names stay in alphabetical order.
  EXPECT_EQ(exr.names, (std::vector<std::string>{"B", "G", "R"}));
  EXPECT_EQ(exr.storedTypes[0], TINYEXR_PIXELTYPE_HALF);
}

TEST_F(ImageFileWriter, ParallelPreparationMatchesSerial) {
  const auto image = makeImage(pool, 300, 40, 4, gradient);
  ImageWriteOptions serial = format(OutputFormat::Tiff16);
  ImageWriteOptions parallel = serial;
  int calls = 0;
  // Runs the pieces one after another on the calling thread, each with a single index. This checks
  // that the work can be split at any index, not how it behaves under real concurrency.
  parallel.parallelFor = [&](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    for (std::size_t b = 0; b < count; b += 1) {
      ++calls;
      body(b, b + 1);
    }
  };
  ASSERT_TRUE(write(image, "s.tif", serial));
  ASSERT_TRUE(write(image, "p.tif", parallel));
  // Shows that the hook was used and the work was divided; otherwise the comparison below would
  // compare two serial runs.
  EXPECT_GT(calls, 1);
  // Compares whole files, headers included, so the way the work is split must leave no trace in
  // the output.
  EXPECT_EQ(read("s.tif"), read("p.tif"));
}

}  // namespace
}  // namespace velto::nodes::detail

#include "nodes/io/decoded_image.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "tests/io/decode_test_files.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

// A w × h image whose pixel (x, y) is (x, y, index, 1), so every pixel is unique.
DecodedImage indexedImage(int w, int h) {
  DecodedImage image{w, h, {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      image.pixels.insert(image.pixels.end(),
                          {static_cast<float>(x), static_cast<float>(y), static_cast<float>(y * w + x), 1.0f});
    }
  }
  return image;
}

// The stored (x, y) of the pixel at (x, y) of a turned image.
std::pair<int, int> storedPositionAt(const DecodedImage& image, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + x) * 4;
  return {static_cast<int>(image.pixels[i]), static_cast<int>(image.pixels[i + 1])};
}

TEST(SrgbDecode, TablesMatchTheCurve) {
  const float* t8 = srgb8ToLinearTable();
  EXPECT_EQ(t8[0], 0.0f);
  EXPECT_EQ(t8[255], 1.0f);
  EXPECT_FLOAT_EQ(t8[10], (10.0f / 255.0f) / 12.92f);
  EXPECT_GT(t8[11], (11.0f / 255.0f) / 12.92f);  // the power segment starts between 10 and 11
  const std::vector<float>& t16 = srgb16ToLinearTable();
  ASSERT_EQ(t16.size(), 65536u);
  EXPECT_EQ(t16[0], 0.0f);
  EXPECT_EQ(t16[65535], 1.0f);
  EXPECT_FLOAT_EQ(t16[257 * 128], t8[128]);
  EXPECT_EQ(&srgb16ToLinearTable(), &t16);
}

TEST(SrgbDecode, SignedFormMirrorsAndContinuesAboveOne) {
  EXPECT_EQ(srgbDecodeSigned(-0.5f), -srgbDecodeSigned(0.5f));
  EXPECT_FLOAT_EQ(srgbDecodeSigned(-0.02f), -0.02f / 12.92f);
  EXPECT_GT(srgbDecodeSigned(1.2f), 1.0f);
  EXPECT_NEAR(srgbDecodeSigned(0.5f), 0.214041f, 1e-5f);
}

TEST(IccToSrgb, NonRgbProfilesGiveNoTransform) {
  std::vector<std::vector<std::uint8_t>> profiles;
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  profiles.push_back(test::profileBytes(cmsCreateGrayProfile(cmsD50_xyY(), gamma)));
  cmsFreeToneCurve(gamma);
  profiles.push_back(test::profileBytes(cmsCreateLab4Profile(nullptr)));
  profiles.push_back({1, 2, 3, 4, 5});  // not a profile at all
  for (const auto& icc : profiles) {
    IccProfileHandle profile = nullptr;
    EXPECT_EQ(createIccToLinearSrgbTransform(icc, profile), nullptr);
    EXPECT_EQ(profile, nullptr);
  }
  IccProfileHandle untouched = nullptr;
  EXPECT_EQ(createIccToLinearSrgbTransform({}, untouched), nullptr);
}

TEST(IccToSrgb, WideGamutRedLeavesTheSrgbGamutAndAlphaStays) {
  IccTransformOwner owner;
  ASSERT_TRUE(owner.buildToLinearSrgb(test::rec2020LinearProfile()));
  std::vector<float> rgba = {1.0f, 0.0f, 0.0f, 0.25f, 0.5f, 0.5f, 0.5f, 1.0f};
  applyIccTransformRows(rgba, 2, 1, owner.transform());
  // Rec.2020 red lies outside sRGB: in linear sRGB by the plain matrix, not clipped.
  test::expectColourNear(rgba.data(), test::referenceLinearSrgb(test::kRec2020Primaries, 1.0, {1, 0, 0}, 1.0));
  EXPECT_LT(rgba[1], -0.1f);
  EXPECT_EQ(rgba[3], 0.25f);
  // A linear mid grey stays linear.
  test::expectColourNear(rgba.data() + 4, {0.5, 0.5, 0.5});
}

// Colours outside sRGB come out in linear sRGB exactly as the matrix from the
// file's primaries says, negative components included; the transform's
// result needs no decode.
TEST(IccToSrgb, AdobeRgbColoursLandOnTheMatrixReference) {
  IccTransformOwner owner;
  ASSERT_TRUE(owner.buildToLinearSrgb(test::adobeRgbProfile()));
  const std::vector<std::array<double, 3>> colours = {
      {0, 255, 0}, {30, 200, 60}, {0, 0, 255}, {255, 0, 0}, {200, 150, 120}, {128, 128, 128}, {255, 255, 255}};
  std::vector<float> rgba;
  for (const auto& c : colours) {
    rgba.insert(rgba.end(), {static_cast<float>(c[0] / 255.0), static_cast<float>(c[1] / 255.0),
                             static_cast<float>(c[2] / 255.0), 1.0f});
  }
  applyIccTransformRows(rgba, static_cast<int>(colours.size()), 1, owner.transform());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    SCOPED_TRACE(i);
    test::expectColourNear(rgba.data() + i * 4, test::adobeRgbReference(colours[i]));
  }
  // The saturated green: a red far below 0 that stays near -0.4.
  EXPECT_NEAR(rgba[0], -0.3983f, 1e-3f);
  EXPECT_NEAR(rgba[2], -0.0429f, 1e-3f);
}

// Inside sRGB the linear result is what the sRGB decode of a transform into
// Little CMS's own sRGB profile gives.
TEST(IccToSrgb, InGamutColoursMatchTheDecodedSrgbTransform) {
  const test::Bytes icc = test::adobeRgbProfile();
  IccTransformOwner owner;
  ASSERT_TRUE(owner.buildToLinearSrgb(icc));
  cmsHPROFILE adobe = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM encoded = cmsCreateTransform(adobe, TYPE_RGB_FLT, srgb, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(srgb);
  cmsCloseProfile(adobe);
  ASSERT_NE(encoded, nullptr);
  const std::vector<float> colours = {0.5f, 0.5f, 0.5f, 0.8f, 0.6f, 0.5f, 0.2f, 0.3f, 0.4f, 0.02f, 0.02f, 0.02f};
  std::vector<float> viaSrgb(colours.size());
  cmsDoTransform(encoded, colours.data(), viaSrgb.data(), static_cast<cmsUInt32Number>(colours.size() / 3));
  cmsDeleteTransform(encoded);
  std::vector<float> rgba;
  for (std::size_t i = 0; i < colours.size(); i += 3) {
    rgba.insert(rgba.end(), {colours[i], colours[i + 1], colours[i + 2], 1.0f});
  }
  applyIccTransformRows(rgba, static_cast<int>(colours.size() / 3), 1, owner.transform());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    ASSERT_GE(viaSrgb[i], 0.0f);
    EXPECT_NEAR(rgba[i / 3 * 4 + i % 3], srgbDecode(viaSrgb[i]), 1e-5f) << i;
  }
}

TEST(LinearizeRows, TableWithoutTransformAndFormulaWithIt) {
  const std::vector<std::uint8_t> bytes = {255, 10, 0, 128, 0, 0, 0, 0};
  DecodedImage out{2, 1, std::vector<float>(8)};
  linearizeRgba8Rows(0, 1, 2, bytes.data(), nullptr, out);
  EXPECT_EQ(out.pixels[0], 1.0f);
  EXPECT_FLOAT_EQ(out.pixels[1], srgb8ToLinearTable()[10]);
  EXPECT_FLOAT_EQ(out.pixels[3], 128.0f / 255.0f);
  // Transformed colours are linear already and taken as they are.
  const std::vector<float> transformed = {-0.5f, 1.2f, 0.5f, 0.0f, 0, 0, 0, 0};
  linearizeRgba8Rows(0, 1, 2, bytes.data(), transformed.data(), out);
  EXPECT_EQ(out.pixels[0], -0.5f);
  EXPECT_EQ(out.pixels[1], 1.2f);
  EXPECT_EQ(out.pixels[2], 0.5f);
  EXPECT_FLOAT_EQ(out.pixels[3], 128.0f / 255.0f);  // alpha from the bytes, never transformed

  const std::vector<std::uint16_t> samples = {65535, 0, 257 * 128, 32768};
  DecodedImage out16{1, 1, std::vector<float>(4)};
  linearizeRgba16Rows(0, 1, 1, samples.data(), nullptr, out16);
  EXPECT_EQ(out16.pixels[0], 1.0f);
  EXPECT_FLOAT_EQ(out16.pixels[2], srgb8ToLinearTable()[128]);
  EXPECT_FLOAT_EQ(out16.pixels[3], 32768.0f / 65535.0f);
}

// A row of 8-bit codes without a profile gives the whole-image rule's
// samples bit for bit: every code in every channel, alpha 0, 255 and
// between, widths off the eight pixels taken at once, nothing written past
// the row.
TEST(LinearizeRows, EightBitRowGivesTheWholeImageRule) {
  const IccTransformOwner none;
  std::vector<float> scratch;
  for (int width : {1, 2, 7, 8, 9, 15, 16, 17, 20, 64, 300}) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(width) + " pixels, seed " + std::to_string(seed));
      const std::size_t samples = static_cast<std::size_t>(width) * 4;
      std::vector<std::uint8_t> bytes(samples);
      for (std::size_t i = 0; i < samples; ++i) {
        // Every code in every channel over the wider rows; alpha 255 in
        // whole runs of eight, as an opaque file has it, in the second seed.
        const bool opaqueAlpha = seed == 2 && i % 4 == 3;
        bytes[i] = opaqueAlpha ? 255 : static_cast<std::uint8_t>(i / 4 * 37 + i % 4 * 101 + seed * 59);
      }
      DecodedImage whole{width, 1, std::vector<float>(samples)};
      linearizeRgba8Rows(0, 1, width, bytes.data(), nullptr, whole);
      std::vector<float> row(samples + 4, -3.0f);
      linearizeRgba8Row(bytes.data(), width, none, row.data(), scratch);
      EXPECT_EQ(std::memcmp(row.data(), whole.pixels.data(), samples * sizeof(float)), 0);
      for (std::size_t i = samples; i < row.size(); ++i) EXPECT_EQ(row[i], -3.0f);
    }
  }
}

TEST(ParallelRows, InlineWithoutContextAndThroughTheContext) {
  int calls = 0;
  parallelRows(nullptr, 0, [&](int, int) { ++calls; });
  EXPECT_EQ(calls, 0);
  parallelRows(nullptr, 7, [&](int b, int e) {
    ++calls;
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 7);
  });
  EXPECT_EQ(calls, 1);

  velto::testing::NodeTestEnv env;
  velto::testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  std::vector<int> seen(10, 0);
  parallelRows(&ctx, 10, [&](int b, int e) {
    for (int r = b; r < e; ++r) ++seen[static_cast<std::size_t>(r)];
  });
  EXPECT_EQ(seen, std::vector<int>(10, 1));
}

TEST(DecodeOrientation, EveryValuePlacesTheStoredCornersAsTheTableSays) {
  // For a stored 3 × 2 image: the result size and where the stored top-left
  // (0, 0) and top-right (2, 0) pixels end.
  struct Case {
    int orientation, width, height;
    std::pair<int, int> topLeftGoesTo, topRightGoesTo;
  };
  const Case cases[] = {
      {1, 3, 2, {0, 0}, {2, 0}}, {2, 3, 2, {2, 0}, {0, 0}}, {3, 3, 2, {2, 1}, {0, 1}},
      {4, 3, 2, {0, 1}, {2, 1}}, {5, 2, 3, {0, 0}, {0, 2}}, {6, 2, 3, {1, 0}, {1, 2}},
      {7, 2, 3, {1, 2}, {1, 0}}, {8, 2, 3, {0, 2}, {0, 0}}, {0, 3, 2, {0, 0}, {2, 0}},
      {9, 3, 2, {0, 0}, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const DecodedImage turned = applyExifOrientation(indexedImage(3, 2), c.orientation);
    ASSERT_EQ(turned.width, c.width);
    ASSERT_EQ(turned.height, c.height);
    ASSERT_EQ(turned.pixels.size(), 24u);
    EXPECT_EQ(storedPositionAt(turned, c.topLeftGoesTo.first, c.topLeftGoesTo.second), std::make_pair(0, 0));
    EXPECT_EQ(storedPositionAt(turned, c.topRightGoesTo.first, c.topRightGoesTo.second), std::make_pair(2, 0));
  }
}

TEST(DecodeOrientation, QuarterTurnCounterClockwise) {
  const DecodedImage image = indexedImage(3, 2);
  const std::vector<float> turned = rotatePixels90CounterClockwise(image.pixels, 3, 2);
  // Result is 2 wide, 3 high; its top row holds the stored right column.
  DecodedImage view{2, 3, turned};
  EXPECT_EQ(storedPositionAt(view, 0, 0), std::make_pair(2, 0));
  EXPECT_EQ(storedPositionAt(view, 1, 0), std::make_pair(2, 1));
  EXPECT_EQ(storedPositionAt(view, 0, 2), std::make_pair(0, 0));
}

TEST(DecodePixelLimit, RefusesLargerImagesWithoutOverflow) {
  core::setMessageLocale(core::MessageLocale::English);
  std::string error;
  EXPECT_TRUE(checkDecodePixelLimit(16384, 16384, "a.png", error));
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(checkDecodePixelLimit(16385, 16384, "a.png", error));
  EXPECT_EQ(error, "Image is too large to decode (16385 × 16384 pixels, at most 268435456): a.png");
  EXPECT_FALSE(checkDecodePixelLimit(0xFFFFFFFFLL, 0xFFFFFFFFLL, "b", error));
  EXPECT_TRUE(checkDecodePixelLimit(0, 0xFFFFFFFFLL, "b", error));
  {
    ScopedDecodePixelLimit limit(100);
    EXPECT_EQ(decodePixelLimit(), 100u);
    EXPECT_FALSE(checkDecodePixelLimit(11, 10, "c", error));
    EXPECT_TRUE(checkDecodePixelLimit(10, 10, "c", error));
    EXPECT_TRUE(checkDecodePixelLimit(1, 100, "c", error));
  }
  // A strip within the pixel limit whose whole tiles hold far more than it.
  {
    ScopedDecodePixelLimit limit(std::uint64_t{1} << 20);
    EXPECT_TRUE(checkDecodePixelLimit(1024, 1024, "d", error));
    EXPECT_TRUE(checkDecodePixelLimit(128, 8192, "d", error));
    EXPECT_FALSE(checkDecodePixelLimit(5, 65539, "d", error));
    EXPECT_EQ(error,
              "Image is too narrow to decode (5 × 65539 pixels fill tiles for 256 × 65792, at most 2097152): d");
    EXPECT_FALSE(checkDecodePixelLimit(29033, 7, "d", error));
  }
  // At the default limit a photograph of any usual shape fits.
  EXPECT_TRUE(checkDecodePixelLimit(16000, 16700, "e", error));
  EXPECT_TRUE(checkDecodePixelLimit(1, 2000000, "e", error));
  EXPECT_FALSE(checkDecodePixelLimit(1, 268000000, "e", error));
  EXPECT_EQ(decodePixelLimit(), kDefaultMaxDecodePixels);
  core::setMessageLocale(core::MessageLocale::German);
}

}  // namespace
}  // namespace velto::nodes::detail

#include "core/lab_planes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/core/pixel_test_context.h"

namespace velto::nodes::detail {
namespace {

using testing::PixelTestContext;

// Lab of linear sRGB in double precision, normalised like the planes.
void referenceLab(double r, double g, double b, double out[3]) {
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  auto f = [](double t) { return t > 0.008856452 ? std::cbrt(t) : (903.2963 * t + 16) / 116; };
  out[0] = (116 * f(y) - 16) / 100;
  out[1] = (f(x) - f(y)) * 500 / 255 + 0.5;
  out[2] = (f(y) - f(z)) * 200 / 255 + 0.5;
}

float colour(int x, int y, int c) { return 0.05f + 0.003f * x + 0.2f * c + 0.01f * y; }

TEST(LabPlanesTest, BlackWhiteAndReference) {
  float lab[3];
  linearRgbToNormalizedLab(0, 0, 0, lab);
  EXPECT_EQ(lab[0], 0.0f);
  EXPECT_EQ(lab[1], 0.5f);
  EXPECT_EQ(lab[2], 0.5f);
  linearRgbToNormalizedLab(1, 1, 1, lab);
  EXPECT_NEAR(lab[0], 1.0f, 1e-5);
  EXPECT_NEAR(lab[1], 0.5f, 1e-5);
  EXPECT_NEAR(lab[2], 0.5f, 1e-5);
  // Dark values take the linear branch; L is continuous across the threshold.
  for (double v : {0.0005, 0.0088, 0.0089, 0.18, 0.7}) {
    double ref[3];
    referenceLab(v, v * 0.5, v * 1.5, ref);
    linearRgbToNormalizedLab(static_cast<float>(v), static_cast<float>(v * 0.5), static_cast<float>(v * 1.5), lab);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(lab[i], ref[i], 2e-6) << v;
  }
}

TEST(LabPlanesTest, ConvertsImagesOfEveryChannelCount) {
  PixelTestContext ctx;
  for (int channels = 1; channels <= 4; ++channels) {
    const auto img = ctx.image(260, 3, channels, colour);
    const auto lab = convertToNormalizedLabPlane(ctx, img);
    ASSERT_EQ(lab.desc.channels, 3);
    ASSERT_EQ(lab.desc.width, 260);
    for (int x : {0, 255, 259}) {
      float expected[3];
      linearRgbToNormalizedLab(colour(x, 2, 0), channels >= 2 ? colour(x, 2, 1) : 0.0f,
                               channels >= 3 ? colour(x, 2, 2) : 0.0f, expected);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(lab.pixel(x, 2, c), expected[c]) << channels;
    }
  }
}

TEST(LabPlanesTest, RecombineRoundTripAndStrength) {
  PixelTestContext ctx;
  const auto src = ctx.image(258, 4, 4, colour);
  const auto lab = convertToNormalizedLabPlane(ctx, src);
  core::ImageDesc desc = src.desc;
  desc.channels = 1;
  core::ImageBuffer newL(desc, ctx.pool);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 258; ++x) newL.setPixel(x, y, 0, 0.9f);

  core::ImageBuffer same;
  recombineLabWithNewL(ctx, src, lab, newL, 0.0f, same);
  ASSERT_EQ(same.desc.channels, 4);
  for (int x : {0, 257})
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(same.pixel(x, 3, c), src.pixel(x, 3, c), 2e-5) << c;

  core::ImageBuffer half;
  recombineLabWithNewL(ctx, src, lab, newL, 0.5f, half);
  const auto halfLab = convertToNormalizedLabPlane(ctx, half);
  for (int x : {3, 257}) {
    EXPECT_NEAR(halfLab.pixel(x, 1, 0), lab.pixel(x, 1, 0) + (0.9f - lab.pixel(x, 1, 0)) * 0.5f, 1e-4);
    EXPECT_NEAR(halfLab.pixel(x, 1, 1), lab.pixel(x, 1, 1), 1e-4);
    EXPECT_NEAR(halfLab.pixel(x, 1, 2), lab.pixel(x, 1, 2), 1e-4);
    EXPECT_EQ(half.pixel(x, 1, 3), src.pixel(x, 1, 3));  // alpha untouched
  }
}

TEST(LabPlanesTest, OneChannelSourceWritesOnlyRed) {
  PixelTestContext ctx;
  const auto src = ctx.image(3, 2, 1, [](int, int, int) { return 0.5f; });
  const auto lab = convertToNormalizedLabPlane(ctx, src);
  EXPECT_GT(lab.pixel(0, 0, 1), 0.6f);  // (0.5, 0, 0) is a saturated red
  core::ImageDesc desc = src.desc;
  core::ImageBuffer newL(desc, ctx.pool);
  for (int x = 0; x < 3; ++x) newL.setPixel(x, 1, 0, lab.pixel(x, 1, 0));
  core::ImageBuffer out;
  recombineLabWithNewL(ctx, src, lab, newL, 1.0f, out);
  ASSERT_EQ(out.desc.channels, 1);
  EXPECT_NEAR(out.pixel(2, 1, 0), 0.5f, 1e-5);
}

TEST(LabPlanesTest, MismatchedInputsDoNotReadPastThem) {
  PixelTestContext ctx;
  const auto src = ctx.image(300, 3, 3, colour);
  const auto smallLab = convertToNormalizedLabPlane(ctx, ctx.image(10, 3, 3, colour));
  core::ImageDesc desc;
  desc.width = 300;
  desc.height = 3;
  desc.channels = 1;
  core::ImageBuffer newL(desc, ctx.pool);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 300; ++x) newL.setPixel(x, y, 0, 0.5f);
  core::ImageBuffer out;
  recombineLabWithNewL(ctx, src, smallLab, newL, 1.0f, out);
  ASSERT_EQ(out.desc.width, 300);
  EXPECT_EQ(out.pixel(299, 2, 0), 0.0f);
  EXPECT_NE(out.pixel(5, 2, 2), 0.0f);
}

// Samples for the row forms: the special values and both sides of the cube
// root's threshold first, then values over many binades and mantissas,
// negative ones included. The count is no multiple of eight, so the rows end
// in a part of a group.
std::vector<float> sweepSamples(std::uint32_t seed) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), inf, -inf,
                          0.008856452f, std::nextafter(0.008856452f, 1.0f), std::nextafter(0.008856452f, 0.0f),
                          1e-40f, 3e38f, 0.5f, 2.0f, 100.0f};
  std::uint32_t h = seed;
  while (v.size() < 4099) {
    h = h * 1664525u + 1013904223u;
    // An exponent from 2^-30 to 2^10 and a random mantissa, every fourth negative.
    const std::uint32_t exponent = 97u + (h >> 24) % 41u;
    const std::uint32_t bits = ((h & 3u) == 0 ? 0x80000000u : 0u) | exponent << 23 | (h * 2654435761u) >> 9;
    v.push_back(std::bit_cast<float>(bits));
  }
  return v;
}

std::uint32_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(LabPlanesTest, RowFormsMatchThePerPixelFunctionsBitForBit) {
  const std::vector<float> r = sweepSamples(1);
  std::vector<float> g = sweepSamples(2);
  std::vector<float> b = sweepSamples(3);
  // The first rows also meet every special value against every other.
  for (std::size_t i = 0; i < 225; ++i) {
    g[i] = r[i / 15];
    b[i] = r[i % 15];
  }
  const std::size_t n = r.size();
  std::vector<float> l(n), a(n), bStar(n), lightness(n), red(n), green(n), blue(n);
  linearRgbToNormalizedLabRow(r.data(), g.data(), b.data(), n, l.data(), a.data(), bStar.data());
  linearRgbToNormalizedLightnessRow(r.data(), g.data(), b.data(), n, lightness.data());
  // The inverse on the forward's results and on raw values as Lab.
  normalizedLabToLinearRgbRow(l.data(), a.data(), bStar.data(), n, red.data(), green.data(), blue.data());
  std::vector<float> red2(n), green2(n), blue2(n);
  normalizedLabToLinearRgbRow(r.data(), g.data(), b.data(), n, red2.data(), green2.data(), blue2.data());
  int mismatches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float lab[3];
    linearRgbToNormalizedLab(r[i], g[i], b[i], lab);
    float rgb[3];
    normalizedLabToLinearRgb(lab[0], lab[1], lab[2], rgb);
    float rgb2[3];
    normalizedLabToLinearRgb(r[i], g[i], b[i], rgb2);
    const bool same = bitsOf(l[i]) == bitsOf(lab[0]) && bitsOf(a[i]) == bitsOf(lab[1]) &&
                      bitsOf(bStar[i]) == bitsOf(lab[2]) &&
                      bitsOf(lightness[i]) == bitsOf(linearRgbToNormalizedLightness(r[i], g[i], b[i])) &&
                      bitsOf(red[i]) == bitsOf(rgb[0]) && bitsOf(green[i]) == bitsOf(rgb[1]) &&
                      bitsOf(blue[i]) == bitsOf(rgb[2]) && bitsOf(red2[i]) == bitsOf(rgb2[0]) &&
                      bitsOf(green2[i]) == bitsOf(rgb2[1]) && bitsOf(blue2[i]) == bitsOf(rgb2[2]);
    if (!same && ++mismatches <= 5) ADD_FAILURE() << "pixel " << i << ": " << r[i] << ", " << g[i] << ", " << b[i];
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace velto::nodes::detail

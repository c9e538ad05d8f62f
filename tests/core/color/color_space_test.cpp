#include "core/color/color_space.h"
#include "core/color/cube_root_lanes.h"
#include "core/color/oklab_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/same_samples.h"

namespace velto::nodes::detail {
namespace {

std::array<float, 3> from(ColorSpaceConverter const& c, float r, float g, float b) {
  float const rgb[3] = {r, g, b};
  std::array<float, 3> out{};
  c.fromLinearRgb(rgb, out.data());
  return out;
}

std::array<float, 3> to(ColorSpaceConverter const& c, std::array<float, 3> const& in) {
  std::array<float, 3> rgb{};
  c.toLinearRgb(in.data(), rgb.data());
  return rgb;
}

ColorSpaceConverter makeConverter(std::uint32_t space) {
  return ColorSpaceConverter(space, ColorSpaceSettings{});
}

TEST(ColorSpaceTable, RowsAreConsistent) {
  for (std::uint32_t i = 0; i < kColorSpaceCount; ++i) {
    ColorSpaceInfo const& row = kColorSpaces[i];
    EXPECT_EQ(row.id, i);
    EXPECT_EQ(row.perceptual, i >= 4) << i;
    EXPECT_EQ(row.rangeMin[0], 0.0f) << i;
    for (int c = 0; c < 3; ++c) EXPECT_LT(row.rangeMin[c], row.rangeMax[c]) << i;
    bool const polar = row.hueChannel == 2;
    EXPECT_EQ(polar, i == 5 || i == 7 || i == 9 || i == 11) << i;
    if (i != 3) {
      EXPECT_EQ(row.nameDe, row.nameEn) << i;
    }
  }
  EXPECT_EQ(kColorSpaces[11].key, "cam16ucs_polar");
  EXPECT_EQ(kColorSpaces[3].nameDe, "HSP (wahrgenommene Helligkeit)");
  EXPECT_EQ(kColorSpaces[4].channelNamesDe[1], "Gr\u00fcn\u2013Rot");
  EXPECT_EQ(kColorSpaces[6].channelNamesEn[2], "Blue\u2013Yellow");
  EXPECT_EQ(kColorSpaces[11].channelNamesDe[1], "Buntheit");
  EXPECT_EQ(&colorSpaceInfo(12), &kColorSpaces[0]);
  EXPECT_EQ(&colorSpaceInfo(7), &kColorSpaces[7]);
}

TEST(ColorSpaceTable, EnglishNames) {
  EXPECT_EQ(colorSpaceEnglishName("OKLab"), "OKLab");
  EXPECT_EQ(colorSpaceEnglishName("HSP (wahrgenommene Helligkeit)"), "HSP (perceived brightness)");
  EXPECT_EQ(colorSpaceEnglishName("oklab"), "");
  EXPECT_EQ(colorSpaceEnglishName("Lab"), "");
}

TEST(ColorSpaceConverter, OklabOfSrgbRedMatchesPublishedValue) {
  auto const lab = from(makeConverter(6), 1.0f, 0.0f, 0.0f);
  EXPECT_NEAR(lab[0], 0.627955, 2e-6);
  EXPECT_NEAR(lab[1], 0.224863, 2e-6);
  EXPECT_NEAR(lab[2], 0.125846, 2e-6);
  auto const direct = oklabToLinearSrgb(0.627955, 0.224863, 0.125846);
  EXPECT_NEAR(direct[0], 1.0, 2e-5);
  EXPECT_NEAR(direct[1], 0.0, 2e-5);
  EXPECT_NEAR(direct[2], 0.0, 2e-5);
}

TEST(ColorSpaceConverter, CieLabOfSrgbRedMatchesReference) {
  // sRGB red in CIE Lab relative to D50 with Bradford adaptation.
  auto const lab = from(makeConverter(4), 1.0f, 0.0f, 0.0f);
  EXPECT_NEAR(lab[0], 54.2905, 0.02);
  EXPECT_NEAR(lab[1], 80.8049, 0.05);
  EXPECT_NEAR(lab[2], 69.8910, 0.05);
  // Relative to D65 the same colour is the familiar (53.24, 80.09, 67.20).
  ColorSpaceSettings d65;
  d65.labWhiteD65 = 1;
  auto const lab65 = from(ColorSpaceConverter(4, d65), 1.0f, 0.0f, 0.0f);
  EXPECT_NEAR(lab65[0], 53.2408, 0.02);
  EXPECT_NEAR(lab65[1], 80.0925, 0.05);
  EXPECT_NEAR(lab65[2], 67.2032, 0.05);
}

TEST(ColorSpaceConverter, WhiteCoordinates) {
  for (std::uint32_t white : {0u, 1u}) {
    ColorSpaceSettings s;
    s.labWhiteD65 = white;
    auto const lab = from(ColorSpaceConverter(4, s), 1.0f, 1.0f, 1.0f);
    EXPECT_NEAR(lab[0], 100.0f, 1e-3);
    EXPECT_NEAR(lab[1], 0.0f, 1e-3);
    EXPECT_NEAR(lab[2], 0.0f, 1e-3);
  }
  auto const ok = from(makeConverter(6), 1.0f, 1.0f, 1.0f);
  EXPECT_NEAR(ok[0], 1.0f, 1e-4);
  EXPECT_NEAR(ok[1], 0.0f, 1e-4);
  auto const cam = from(makeConverter(10), 1.0f, 1.0f, 1.0f);
  EXPECT_NEAR(cam[0], 100.0f, 1e-3);
  EXPECT_NEAR(cam[1], 0.0f, 1e-3);
  EXPECT_NEAR(cam[2], 0.0f, 1e-3);
  for (std::uint32_t space = 0; space < kColorSpaceCount; ++space) {
    ColorSpaceConverter const c = makeConverter(space);
    auto const white = from(c, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(c.whiteCoords, white) << space;
  }
}

TEST(ColorSpaceConverter, AchromaticColoursHaveHueZero) {
  for (std::uint32_t space : {1u, 2u, 3u, 5u, 7u, 9u, 11u}) {
    ColorSpaceConverter const c = makeConverter(space);
    int const hue = kColorSpaces[space].hueChannel;
    int const chroma = kColorSpaces[space].chromaChannel;
    float const chromaRange = kColorSpaces[space].rangeMax[chroma];
    auto const black = from(c, 0.0f, 0.0f, 0.0f);
    if (space <= 7) {
      EXPECT_EQ(black[hue], 0.0f) << space;
    } else {
      // JzAzBz and CAM16 leave rounding noise in the opponent axes of black.
      EXPECT_LT(black[chroma], 1e-9f) << space;
    }
    for (float grey : {0.18f, 1.0f}) {
      auto const v = from(c, grey, grey, grey);
      if (space <= 3) {
        EXPECT_EQ(v[hue], 0.0f) << space;
        EXPECT_EQ(v[chroma], 0.0f) << space;
      } else {
        // Matrix rounding (and, in JzAzBz, the published model itself) leaves a
        // chroma far below anything visible.
        EXPECT_LT(v[chroma], 1e-3f * chromaRange) << space;
      }
    }
  }
}

// Colours well inside every working gamut, including saturated corners.
std::vector<std::array<float, 3>> sampleColours() {
  std::vector<std::array<float, 3>> colours = {
      {0.5f, 0.5f, 0.5f}, {0.9f, 0.1f, 0.1f}, {0.1f, 0.8f, 0.2f}, {0.05f, 0.1f, 0.9f},
      {0.95f, 0.9f, 0.05f}, {0.2f, 0.02f, 0.3f}, {0.7f, 0.6f, 0.55f}, {0.01f, 0.01f, 0.012f}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0.03f, 0.97f);
  for (int i = 0; i < 24; ++i) colours.push_back({dist(rng), dist(rng), dist(rng)});
  return colours;
}

TEST(ColorSpaceConverter, RoundTripsEverySpaceAndWorkingGamut) {
  auto const colours = sampleColours();
  for (std::uint32_t gamut = 0; gamut <= 11; ++gamut) {
    for (std::uint32_t space = 0; space < kColorSpaceCount; ++space) {
      for (bool encoded : {false, true}) {
        ColorSpaceSettings s;
        s.workingGamut = gamut;
        s.gammaEncoded = encoded;
        ColorSpaceConverter const c(space, s);
        for (auto const& rgb : colours) {
          auto const back = to(c, from(c, rgb[0], rgb[1], rgb[2]));
          for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(back[i], rgb[i], 2e-4)
                << "gamut " << gamut << " space " << space << " encoded " << encoded << " rgb "
                << rgb[0] << "," << rgb[1] << "," << rgb[2] << " channel " << i;
          }
        }
      }
    }
  }
}

TEST(ColorSpaceConverter, RoundTripsUnderOtherViewingSettings) {
  auto const colours = sampleColours();
  for (std::uint32_t surround : {0u, 1u, 2u}) {
    for (bool discounting : {false, true}) {
      ColorSpaceSettings s;
      s.surround = surround;
      s.discounting = discounting;
      s.adaptingLuminance = 64.0;
      s.backgroundLuminance = 18.0;
      s.labWhiteD65 = 1;
      s.jzWhiteLuminance = 1000.0;
      for (std::uint32_t space : {4u, 5u, 8u, 9u, 10u, 11u}) {
        ColorSpaceConverter const c(space, s);
        for (auto const& rgb : colours) {
          auto const back = to(c, from(c, rgb[0], rgb[1], rgb[2]));
          for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], rgb[i], 2e-4) << space;
        }
      }
    }
  }
}

TEST(ColorSpaceConverter, GamutElevenBehavesAsRec709AndProPhotoAdapts) {
  ColorSpaceSettings eleven;
  eleven.workingGamut = 11;
  for (std::uint32_t space : {4u, 6u, 8u, 10u}) {
    auto const a = from(ColorSpaceConverter(space, eleven), 0.3f, 0.6f, 0.2f);
    auto const b = from(makeConverter(space), 0.3f, 0.6f, 0.2f);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-4 * (1 + std::fabs(b[i]))) << space;
  }
  // ProPhoto (D50) white stays neutral in every perceptual space.
  ColorSpaceSettings proPhoto;
  proPhoto.workingGamut = 9;
  for (std::uint32_t space : {4u, 6u, 8u, 10u}) {
    auto const white = from(ColorSpaceConverter(space, proPhoto), 1.0f, 1.0f, 1.0f);
    EXPECT_NEAR(white[1], 0.0f, 1e-3) << space;
    EXPECT_NEAR(white[2], 0.0f, 1e-3) << space;
  }
}

TEST(ColorSpaceConverter, NegativeChannelSurvivesEncodedHsv) {
  ColorSpaceSettings s;
  s.gammaEncoded = true;
  for (std::uint32_t space : {1u, 2u}) {
    ColorSpaceConverter const c(space, s);
    auto const back = to(c, from(c, -0.05f, 0.4f, 0.2f));
    EXPECT_NEAR(back[0], -0.05f, 1e-5) << space;
    EXPECT_NEAR(back[1], 0.4f, 1e-5) << space;
    EXPECT_NEAR(back[2], 0.2f, 1e-5) << space;
  }
}

TEST(ColorSpaceConverter, HspEdgeCases) {
  ColorSpaceConverter const c = makeConverter(3);
  EXPECT_EQ(to(c, {120.0f, 0.5f, 0.0f}), (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
  auto const full = to(c, {200.0f, 1.0f, 0.5f});
  EXPECT_EQ(full[0], 0.0f);  // hue 200 lies in the sixth where red is smallest
  EXPECT_GT(full[2], full[1]);
  auto const p = from(c, full[0], full[1], full[2]);
  EXPECT_NEAR(p[0], 200.0f, 1e-3);
  EXPECT_NEAR(p[1], 1.0f, 1e-6);
  EXPECT_NEAR(p[2], 0.5f, 1e-6);
  // P is the weighted brightness.
  EXPECT_NEAR(from(c, 1.0f, 0.0f, 0.0f)[2], std::sqrt(0.299f), 1e-6);
}

TEST(ColorSpaceConverter, Cam16StaysFiniteAtResponseLimit) {
  ColorSpaceConverter const c = makeConverter(10);
  // A lightness far above white drives the post-adaptation response to its limit.
  for (std::array<float, 3> in : {std::array<float, 3>{400.0f, 0.0f, 0.0f},
                                  std::array<float, 3>{300.0f, 40.0f, -30.0f}}) {
    auto const rgb = to(c, in);
    for (float v : rgb) EXPECT_TRUE(std::isfinite(v));
  }
  auto const bright = from(c, 1e6f, 1e6f, 1e6f);
  for (float v : bright) EXPECT_TRUE(std::isfinite(v));
}

TEST(ColorSpaceConverter, KnownHsvHslValues) {
  EXPECT_EQ(from(makeConverter(1), 1.0f, 0.5f, 0.0f), (std::array<float, 3>{30.0f, 1.0f, 1.0f}));
  EXPECT_EQ(from(makeConverter(2), 0.0f, 0.0f, 0.5f), (std::array<float, 3>{240.0f, 1.0f, 0.25f}));
  EXPECT_EQ(to(makeConverter(1), {-60.0f, 1.0f, 1.0f}), (std::array<float, 3>{1.0f, 0.0f, 1.0f}));
  EXPECT_EQ(to(makeConverter(1), {720.0f, 1.0f, 1.0f}), (std::array<float, 3>{1.0f, 0.0f, 0.0f}));
}

TEST(ColorSpaceConverter, NonFiniteInputDoesNotCrashAndOutOfRangeSpaceWritesNothing) {
  float const nan = std::nanf("");
  float const inf = std::numeric_limits<float>::infinity();
  for (std::uint32_t space = 0; space < kColorSpaceCount; ++space) {
    ColorSpaceConverter const c = makeConverter(space);
    for (std::array<float, 3> v : {std::array<float, 3>{nan, 0.5f, 0.5f},
                                   std::array<float, 3>{inf, -inf, 0.5f}}) {
      std::array<float, 3> out{};
      c.fromLinearRgb(v.data(), out.data());
      c.toLinearRgb(v.data(), out.data());
    }
  }
  ColorSpaceConverter const outside = makeConverter(12);
  EXPECT_EQ(outside.forward, kIdentityMatrix3);
  std::array<float, 3> out = {7.0f, 8.0f, 9.0f};
  float const rgb[3] = {0.1f, 0.2f, 0.3f};
  outside.fromLinearRgb(rgb, out.data());
  outside.toLinearRgb(rgb, out.data());
  EXPECT_EQ(out, (std::array<float, 3>{7.0f, 8.0f, 9.0f}));
}

// A row form of a conversion against the conversion of each colour, bit for
// bit, on the last `count` colours of `colours` in reverse order, into a
// separate array and in place; `inPlace` false for a space whose conversion
// writes nothing.
template <class EachFn, class RowFn>
void expectRowFormMatchesEachColour(std::vector<std::array<float, 3>> const& colours, std::size_t count,
                                    bool inPlace, EachFn const& each, RowFn const& row) {
  std::vector<float> in(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t c = 0; c < 3; ++c) in[i * 3 + c] = colours[colours.size() - 1 - i][c];
  }
  std::vector<float> expected(count * 3 + 1, 7.0f);
  for (std::size_t i = 0; i < count; ++i) each(in.data() + i * 3, expected.data() + i * 3);
  std::vector<float> got(count * 3 + 1, 7.0f);
  row(in.data(), got.data(), count);
  EXPECT_EQ(testing::firstDifferentSample(got, expected), expected.size());
  if (!inPlace) return;
  row(in.data(), in.data(), count);
  in.push_back(7.0f);
  EXPECT_EQ(testing::firstDifferentSample(in, expected), expected.size());
}

// The row form against the per-pixel conversion, bit for bit: rows of every
// length around the eight-colour groups, in every space and two working
// gamuts, of colours whose matrix products reach each case of the cube root
// (zero and -0, negatives, subnormals, NaN, infinities, the CIE Lab linear
// segment) mixed into groups of ordinary and out-of-gamut colours.
TEST(ColorSpaceConverter, RowFormMatchesEachColour) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::array<float, 3>> const special = {
      {0.0f, 0.0f, 0.0f},    {-0.0f, -0.0f, -0.0f}, {-0.0f, 0.0f, -0.0f}, {1.0f, 1.0f, 1.0f},
      {-0.2f, 0.5f, 0.3f},   {-1.0f, -1.0f, -1.0f}, {kTiny, kTiny, kTiny}, {1e-39f, 2e-39f, 0.0f},
      {kNaN, 0.5f, 0.5f},    {0.5f, -kNaN, 0.2f},   {kInf, 0.1f, 0.1f},    {-kInf, 0.2f, 0.3f},
      {kInf, kInf, kInf},    {0.001f, 0.002f, 0.0005f}, {0.008f, 0.009f, 0.0085f}, {3e38f, 3e38f, 3e38f},
      {1e-30f, 1e-30f, 1e-30f}, {0.9f, 0.05f, 1.3f}, {1.0f, 0.0f, 0.0f},    {0.0f, 0.0f, 1.0f},
  };
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> wide(-0.3f, 1.4f);
  std::uniform_int_distribution<std::size_t> pick(0, special.size() - 1);
  std::uniform_int_distribution<int> coin(0, 3);
  std::vector<std::array<float, 3>> colours;
  for (int i = 0; i < 4000; ++i) {
    if (coin(rng) == 0) {
      colours.push_back(special[pick(rng)]);
    } else {
      colours.push_back({wide(rng), wide(rng), wide(rng)});
    }
  }
  for (std::array<float, 3> const& c : special) colours.push_back(c);
  for (std::uint32_t gamut : {0u, 1u}) {
    ColorSpaceSettings settings;
    settings.workingGamut = gamut;
    for (std::uint32_t space = 0; space < kColorSpaceCount + 1; ++space) {
      ColorSpaceConverter const converter(space, settings);
      for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                std::size_t{23}, colours.size()}) {
        SCOPED_TRACE(::testing::Message() << "space " << space << " gamut " << gamut << " count " << count);
        // A space that writes nothing keeps the input in place.
        expectRowFormMatchesEachColour(
            colours, count, space < kColorSpaceCount,
            [&](float const* in, float* out) { converter.fromLinearRgb(in, out); },
            [&](float const* in, float* out, std::size_t n) { converter.fromLinearRgbRow(in, out, n); });
      }
    }
  }
}

// The inverse row form against the per-colour conversion, bit for bit: rows
// of every length around the eight-colour groups, in every space and two
// working gamuts, of the coordinates of ordinary and out-of-gamut colours
// mixed with coordinates at the edges: zero and -0, negatives, subnormals,
// NaN, infinities, the ends of the CIE Lab linear segment, hues below 0 and
// past 360, and magnitudes whose cubes or double products leave the float
// range.
TEST(ColorSpaceConverter, InverseRowFormMatchesEachColour) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::array<float, 3>> const special = {
      {0.0f, 0.0f, 0.0f},     {-0.0f, -0.0f, -0.0f},  {0.0f, -0.0f, 0.0f},     {1.0f, 0.0f, 0.0f},
      {100.0f, 0.0f, 0.0f},   {-16.0f, 0.0f, 0.0f},   {8.0f, 0.0f, 0.0f},      {8.000001f, 0.5f, -0.5f},
      {7.999999f, 0.2f, 0.1f}, {kTiny, kTiny, -kTiny}, {1e-39f, -2e-39f, 0.0f}, {kNaN, 0.1f, 0.1f},
      {0.5f, kNaN, 0.1f},     {0.5f, 0.1f, -kNaN},    {kInf, 0.0f, 0.0f},      {0.5f, -kInf, 10.0f},
      {0.5f, 0.2f, kInf},     {0.5f, 0.2f, -90.0f},   {0.5f, 0.2f, 360.0f},    {0.5f, 0.2f, 725.0f},
      {3e38f, 3e38f, 3e38f},  {-3e38f, 1e30f, -1e30f}, {1e13f, 0.0f, 0.0f},    {1e-30f, 1e-30f, 1e-30f},
      {0.7f, 0.4f, 29.0f},    {50.0f, 120.0f, -80.0f}, {0.2f, -0.4f, 0.35f},   {0.0f, 0.3f, 180.0f},
  };
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> wide(-0.3f, 1.4f);
  std::uniform_int_distribution<std::size_t> pick(0, special.size() - 1);
  std::uniform_int_distribution<int> coin(0, 3);
  for (std::uint32_t gamut : {0u, 1u}) {
    ColorSpaceSettings settings;
    settings.workingGamut = gamut;
    for (std::uint32_t space = 0; space < kColorSpaceCount + 1; ++space) {
      ColorSpaceConverter const converter(space, settings);
      std::vector<std::array<float, 3>> coords;
      for (int i = 0; i < 4000; ++i) {
        if (coin(rng) == 0) {
          coords.push_back(special[pick(rng)]);
        } else {
          float const rgb[3] = {wide(rng), wide(rng), wide(rng)};
          std::array<float, 3> k{};
          converter.fromLinearRgb(rgb, k.data());
          coords.push_back(k);
        }
      }
      for (std::array<float, 3> const& c : special) coords.push_back(c);
      for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                                std::size_t{23}, coords.size()}) {
        SCOPED_TRACE(::testing::Message() << "space " << space << " gamut " << gamut << " count " << count);
        expectRowFormMatchesEachColour(
            coords, count, space < kColorSpaceCount,
            [&](float const* in, float* out) { converter.toLinearRgb(in, out); },
            [&](float const* in, float* out, std::size_t n) { converter.toLinearRgbRow(in, out, n); });
      }
    }
  }
}

// The edge values of the lane tests' tables.
constexpr float kEdgeInf = std::numeric_limits<float>::infinity();
constexpr float kEdgeNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kEdgeTiny = std::numeric_limits<float>::denorm_min();

// Both row forms of `converter` against its per-colour conversions, bit for
// bit, with each of `colours` (on the way there) and `coords` (on the way
// back) in every lane of the eight-colour groups.
void expectRowFormsMatchInEveryLane(ColorSpaceConverter const& converter,
                                    std::vector<std::array<float, 3>> const& colours,
                                    std::vector<std::array<float, 3>> const& coords) {
  for (std::size_t shift = 0; shift < core::kFloatLanes; ++shift) {
    SCOPED_TRACE(::testing::Message() << "space " << converter.space << " shift " << shift);
    std::vector<std::array<float, 3>> rgb = colours;
    std::vector<std::array<float, 3>> back = coords;
    std::rotate(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(shift % rgb.size()), rgb.end());
    std::rotate(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(shift % back.size()), back.end());
    expectRowFormMatchesEachColour(
        rgb, rgb.size(), true, [&](float const* in, float* out) { converter.fromLinearRgb(in, out); },
        [&](float const* in, float* out, std::size_t n) { converter.fromLinearRgbRow(in, out, n); });
    expectRowFormMatchesEachColour(
        back, back.size(), true, [&](float const* in, float* out) { converter.toLinearRgb(in, out); },
        [&](float const* in, float* out, std::size_t n) { converter.toLinearRgbRow(in, out, n); });
  }
}

// HSV's row forms against the per-colour conversions, bit for bit, with each
// case in every lane of the eight-colour groups: ties for the largest
// channel (red before green before blue, -0 against 0), hues on the sector
// borders and just below 0 and 360 before the wrap, NaN and infinities in
// each channel, and coordinates with hues past ±360, NaN, -0 and negative
// saturations on the way back.
TEST(ColorSpaceConverter, HsvRowFormsMatchEachColourAtTheirEdges) {
  std::vector<std::array<float, 3>> const colours = {
      {0.5f, 0.5f, 0.2f}, {0.5f, 0.2f, 0.5f}, {0.2f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.0f, -0.0f, -0.0f},
      {-0.0f, 0.0f, -0.0f}, {-0.0f, -0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 1e-8f}, {1.0f, 1e-8f, 0.0f},
      {1.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f},
      {0.3f, 0.8f, 0.1f}, {-0.5f, -0.2f, -0.9f}, {-1.0f, -1.0f, -1.0f}, {kEdgeTiny, 0.0f, -kEdgeTiny},
      {kEdgeTiny, kEdgeTiny, 0.0f}, {kEdgeNaN, 0.5f, 0.2f}, {0.5f, kEdgeNaN, 0.2f}, {0.5f, 0.2f, -kEdgeNaN},
      {kEdgeNaN, kEdgeNaN, kEdgeNaN}, {kEdgeInf, 0.5f, 0.2f}, {0.5f, kEdgeInf, kEdgeInf}, {-kEdgeInf, 0.5f, kEdgeInf},
      {kEdgeInf, -kEdgeInf, 0.0f}, {3e38f, -3e38f, 3.4e38f}, {3.4e38f, 3e38f, -3e38f}, {1e-30f, 2e-30f, 1.5e-30f},
      {0.2f, 0.1f, 0.15f},
  };
  std::vector<std::array<float, 3>> const coords = {
      {0.0f, 0.5f, 0.8f}, {-0.0f, 0.5f, 0.8f}, {60.0f, 0.5f, 0.8f}, {120.0f, 1.0f, 1.0f}, {180.0f, 0.5f, 0.8f},
      {240.0f, 0.5f, 0.8f}, {300.0f, 0.5f, 0.8f}, {359.99997f, 0.5f, 0.8f}, {360.0f, 0.5f, 0.8f},
      {-1e-8f, 0.5f, 0.8f}, {-60.0f, 0.5f, 0.8f}, {-359.99997f, 0.5f, 0.8f}, {-360.0f, 0.5f, 0.8f},
      {410.0f, 0.3f, 0.6f}, {725.0f, 0.2f, 0.4f}, {-1000.5f, 0.2f, 0.4f}, {1e30f, 0.5f, 0.5f}, {kEdgeInf, 0.5f, 0.5f},
      {-kEdgeInf, 0.5f, 0.5f}, {kEdgeNaN, 0.5f, 0.5f}, {59.999996f, 0.5f, 0.8f}, {299.99997f, 1.0f, 0.5f},
      {90.0f, kEdgeNaN, 0.5f}, {90.0f, 0.5f, -kEdgeNaN}, {200.0f, -0.5f, 0.5f}, {200.0f, 1.5f, -0.5f},
      {30.0f, 0.0f, -0.0f}, {330.0f, kEdgeInf, 0.5f}, {150.0f, 0.5f, kEdgeInf}, {270.0f, kEdgeTiny, kEdgeTiny},
      {45.0f, 2.0f, 3e38f}, {15.0f, 1.0f, 0.0f},
  };
  expectRowFormsMatchInEveryLane(makeConverter(1), colours, coords);
}

// The polar row forms of CIE LCh and OKLCh against the per-colour
// conversions, bit for bit, with each case in every lane of the eight-colour
// groups: greys (no hue: 0, not atan2's), -0, subnormal and barely tinted
// colours whose a^2 + b^2 is 0 or not, tints about every hue, NaN and
// infinities on the way there; and on the way back hues on and about 0, 180
// and 360, past ±360, huge, infinite and NaN, with chromas of -0, 0,
// negative, NaN and infinite.
TEST(ColorSpaceConverter, PolarRowFormsMatchEachColourAtTheirEdges) {
  std::vector<std::array<float, 3>> const colours = {
      {0.0f, 0.0f, 0.0f}, {-0.0f, -0.0f, -0.0f}, {0.5f, 0.5f, 0.5f}, {1.0f, 1.0f, 1.0f}, {0.18f, 0.18f, 0.18f},
      {kEdgeTiny, kEdgeTiny, kEdgeTiny}, {kEdgeTiny, 0.0f, 0.0f}, {0.0f, 0.0f, kEdgeTiny}, {1e-20f, 1e-20f, 2e-20f},
      {1e-25f, 0.0f, 0.0f}, {0.5f, 0.5f, 0.5000001f}, {0.5f, 0.4999999f, 0.5f}, {0.5000001f, 0.5f, 0.5f},
      {0.5f, 0.5f, 0.4999999f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 1.0f},
      {0.2f, 0.1f, 0.15f}, {0.1f, 0.2f, 0.3f}, {kEdgeNaN, 0.5f, 0.5f}, {0.5f, -kEdgeNaN, 0.5f},
      {kEdgeInf, 0.5f, 0.5f}, {0.5f, 0.5f, -kEdgeInf}, {-0.3f, 0.2f, 0.1f}, {3e38f, 3e38f, 3e38f},
      {-1.0f, -1.0f, -1.0f}, {0.9f, 0.05f, 1.3f},
  };
  std::vector<std::array<float, 3>> const coords = {
      {0.5f, 0.1f, 0.0f}, {0.5f, 0.1f, -0.0f}, {0.5f, 0.1f, 180.0f}, {0.5f, 0.1f, 360.0f}, {0.5f, 0.1f, 359.99997f},
      {0.5f, 0.1f, -1e-8f}, {0.5f, 0.1f, 90.0f}, {0.5f, 0.1f, 270.0f}, {0.5f, 0.1f, 725.0f}, {0.5f, 0.1f, -400.0f},
      {0.5f, 0.1f, 1e30f}, {0.5f, 0.1f, kEdgeInf}, {0.5f, 0.1f, -kEdgeInf}, {0.5f, 0.1f, kEdgeNaN},
      {0.5f, -0.0f, 45.0f}, {0.5f, 0.0f, 45.0f}, {0.5f, -0.1f, 45.0f}, {0.5f, kEdgeNaN, 45.0f},
      {0.5f, kEdgeInf, 45.0f}, {0.5f, kEdgeInf, 90.0f}, {kEdgeNaN, 0.1f, 30.0f}, {-0.0f, 0.1f, 30.0f},
      {0.5f, kEdgeTiny, 30.0f}, {0.5f, 1e30f, 200.0f}, {60.0f, 40.0f, 29.0f}, {0.7f, 0.2f, 140.0f},
      {0.7f, 0.2f, 1e-30f}, {0.7f, 0.2f, 30.000002f},
  };
  for (std::uint32_t space : {5u, 7u}) expectRowFormsMatchInEveryLane(makeConverter(space), colours, coords);
}

// The eight-colour OKLab form against linearSrgbToOklab, bit for bit, in
// every lane: exact for every colour of finite components (zeros, -0,
// subnormals, negatives and the largest floats among them), and not for a
// colour with NaN or an infinity.
TEST(OklabLanes, EqualLinearSrgbToOklabWhereExact) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::array<float, 3>> colours = {
      {0.0f, 0.0f, 0.0f},     {-0.0f, -0.0f, -0.0f},  {-0.0f, 0.0f, -0.0f},   {1.0f, 1.0f, 1.0f},
      {-0.2f, 0.5f, 0.3f},    {-1.0f, -1.0f, -1.0f},  {kTiny, kTiny, kTiny},  {kTiny, -kTiny, 0.0f},
      {1e-39f, 2e-39f, 0.0f}, {kNaN, 0.5f, 0.5f},     {0.5f, -kNaN, 0.2f},    {kInf, 0.1f, 0.1f},
      {-kInf, 0.2f, 0.3f},    {kInf, -kInf, 0.0f},    {3.4e38f, 3.4e38f, 3.4e38f}, {-3.4e38f, 3.4e38f, 0.0f},
      {1e-30f, 1e-30f, 1e-30f}, {0.9f, 0.05f, 1.3f},  {1.0f, 0.0f, 0.0f},     {0.18f, 0.18f, 0.18f},
  };
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> wide(-0.3f, 1.4f);
  while (colours.size() % 8 != 0 || colours.size() < 400) colours.push_back({wide(rng), wide(rng), wide(rng)});
  // Each colour in each lane: the list shifted by one lane per round.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    for (std::size_t first = 0; first < colours.size(); first += 8) {
      core::DoubleLanes rgb[3];
      for (std::size_t k = 0; k < 8; ++k) {
        std::array<float, 3> const& c = colours[(first + k + shift) % colours.size()];
        for (std::size_t i = 0; i < 3; ++i) rgb[i][k] = c[i];
      }
      core::DoubleLanes lab[3];
      core::WideIntLanes exact;
      linearSrgbToOklabLanes(rgb, lab, exact);
      for (std::size_t k = 0; k < 8; ++k) {
        const bool finite = std::isfinite(rgb[0][k]) && std::isfinite(rgb[1][k]) && std::isfinite(rgb[2][k]);
        EXPECT_EQ(exact[k] != 0, finite) << rgb[0][k] << ", " << rgb[1][k] << ", " << rgb[2][k];
        if (exact[k] == 0) continue;
        const std::array<double, 3> want = linearSrgbToOklab(rgb[0][k], rgb[1][k], rgb[2][k]);
        for (std::size_t i = 0; i < 3; ++i) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(lab[i][k]), std::bit_cast<std::uint64_t>(want[i]))
              << rgb[0][k] << ", " << rgb[1][k] << ", " << rgb[2][k] << " component " << i;
        }
      }
    }
  }
}

TEST(SrgbCurve, MirroredForNegatives) {
  EXPECT_NEAR(encodeSrgbMirrored(0.5f), 0.735357f, 1e-6);
  EXPECT_NEAR(encodeSrgbMirrored(-0.5f), -0.735357f, 1e-6);
  EXPECT_NEAR(decodeSrgbMirrored(encodeSrgbMirrored(0.2f)), 0.2f, 1e-6);
  EXPECT_NEAR(decodeSrgbMirrored(-0.02f), -0.02f / 12.92f, 1e-9);
}

}  // namespace
}  // namespace velto::nodes::detail

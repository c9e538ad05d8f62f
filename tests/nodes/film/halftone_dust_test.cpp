// The halftone node (cell grid, dot shapes and modes, the picture over its
// background and the coverage mask) and the dust and scratches node
// (detection, closing, size limit, the inward fill and the views).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/nodes/film/lens_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace lens_test;
using film_test::greyPicture;
using film_test::testPicture;

constexpr const char* kHalftone = "velto.filter.halftone";
constexpr const char* kDust = "velto.filter.dustscratch";

// 301 × 261 puts the image centre, a cell corner, on a pixel centre, so cell
// centres (cell 12, angle 0) fall on pixel centres at 156 + 12i, 136 + 12j.
constexpr int kW = 301;
constexpr int kH = 261;

bool onCellCentre(int x, int y) { return (x - 156) % 12 == 0 && (y - 136) % 12 == 0; }

TEST(Halftone, BlackGivesBlackAndHalfCoverageOnlyAtCellCentres) {
  LensEnv env;
  const NodeRun r = env.run(kHalftone, greyPicture(env.pool, kW, kH, 3, 0.0f));
  const core::ImageBuffer* picture = r.image(0);
  const core::ImageBuffer* mask = r.image(1);
  ASSERT_NE(mask, nullptr);
  ASSERT_EQ(picture->desc.channels, 4);
  ASSERT_EQ(mask->desc.channels, 1);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      ASSERT_EQ(mask->pixel(x, y, 0), onCellCentre(x, y) ? 0.5f : 0.0f) << x << "," << y;
      ASSERT_EQ(picture->pixel(x, y, 0), 0.0f);
      ASSERT_EQ(picture->pixel(x, y, 3), 1.0f);
    }
  }
}

TEST(Halftone, DotRadiusByModeAndInvert) {
  struct Case {
    Params params;
    float grey;
    int offset;      // pixels right of a cell centre
    float coverage;  // expected mask there
  };
  // Cell 12, gap 0.15: the full radius is 5.1.
  const Case cases[] = {
      {{{"mode", 1LL}}, 0.0f, 5, 0.6f},                     // fixed dot, radius (1 − gap) · cell / 2
      {{{"mode", 1LL}}, 0.0f, 6, 0.0f},
      {{{"mode", 1LL}, {"invert", true}}, 0.0f, 5, 0.6f},   // invert does nothing in mode 1
      {{{"invert", true}}, 0.0f, 5, 0.6f},                   // black inverted: full dots
      {{}, 1.0f, 5, 0.6f},                                    // white: full dots
      {{{"invert", true}}, 1.1f, 0, 0.5f},                    // white inverted: radius 0
      {{{"gap", 0.0}, {"mode", 1LL}, {"shape", 1LL}}, 0.0f, 6, 0.5f},  // squares touch
      {{{"gap", 2.0}, {"mode", 1LL}}, 0.0f, 0, 0.8f},         // gap above 0.95 acts as 0.95: radius 0.3
      {{{"gap", -1.0}, {"mode", 1LL}}, 0.0f, 6, 0.5f},        // a negative gap acts as 0
      {{{"mode", 1LL}, {"shape", 2LL}}, 0.0f, 3, 1.0f},      // diamond
      {{{"mode", 1LL}, {"shape", 3LL}}, 0.0f, 5, 1.0f},      // lines run along u
  };
  LensEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "grey " << c.grey << " offset " << c.offset << " params "
                                      << c.params.size());
    const NodeRun r = env.run(kHalftone, greyPicture(env.pool, kW, kH, 3, c.grey), c.params);
    EXPECT_NEAR(r.image(1)->pixel(156 + c.offset, 136, 0), c.coverage, 1e-5f);
  }
}

TEST(Halftone, ColoursBackgroundAlphaAndChannels) {
  LensEnv env;
  // Background alpha 0: the picture's alpha equals the mask; uncovered
  // pixels keep the background colour.
  const NodeRun clear = env.run(kHalftone, testPicture(env.pool, kW, kH, 4),
                                {{"background", core::Color{0.2f, 0.4f, 0.6f, 0.0f}}});
  for (int y = 0; y < kH; y += 5) {
    for (int x = 0; x < kW; x += 3) {
      ASSERT_EQ(clear.image(0)->pixel(x, y, 3), clear.image(1)->pixel(x, y, 0));
      if (clear.image(1)->pixel(x, y, 0) == 0.0f) {
        ASSERT_EQ(clear.image(0)->pixel(x, y, 2), 0.6f);
      }
    }
  }
  // One channel: grey cells, a 4-channel picture and a 1-channel mask.
  const NodeRun grey = env.run(kHalftone, greyPicture(env.pool, kW, kH, 1, 0.7f), {{"mode", 1LL}});
  ASSERT_EQ(grey.image(0)->desc.channels, 4);
  ASSERT_EQ(grey.image(1)->desc.channels, 1);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(grey.image(0)->pixel(156, 136, c), 0.7f, 1e-6f);
  // A fixed dot colour in LED mode is scaled by the cell luminance.
  const NodeRun led = env.run(kHalftone, greyPicture(env.pool, kW, kH, 3, 0.25f),
                              {{"mode", 2LL}, {"colorFromInput", false}, {"dotColor", core::Color{1, 0.5f, 0, 1}}});
  EXPECT_NEAR(led.image(0)->pixel(156, 136, 0), 0.25f, 1e-6f);
  EXPECT_NEAR(led.image(0)->pixel(156, 136, 1), 0.125f, 1e-6f);
  // Bloom spills light between the dots.
  const NodeRun bloom = env.run(kHalftone, greyPicture(env.pool, kW, kH, 3, 0.25f), {{"mode", 2LL}, {"bloom", 1.0}});
  EXPECT_GT(bloom.image(0)->pixel(162, 142, 0), led.image(0)->pixel(162, 142, 0) + 0.01f);
}

TEST(Halftone, RotatedGridCoversTheCornersAndOddValuesStayFinite) {
  LensEnv env;
  const NodeRun r = env.run(kHalftone, greyPicture(env.pool, 300, 260, 3, 0.5f),
                            {{"angle", 45.0}, {"mode", 1LL}, {"shape", 1LL}, {"gap", 0.0}});
  for (int y : {0, 259}) {
    for (int x : {0, 299}) EXPECT_GE(r.image(1)->pixel(x, y, 0), 0.5f) << x << "," << y;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Params& p : {Params{{"angle", nan}}, Params{{"cellSize", nan}}, Params{{"gap", nan}},
                          Params{{"bloom", nan}, {"mode", 2LL}}, Params{{"cellSize", 1e300}}}) {
    const NodeRun odd = env.run(kHalftone, testPicture(env.pool, 40, 30, 3), p);
    ASSERT_NE(odd.image(0), nullptr);
    EXPECT_TRUE(allFinite(*odd.image(0)));
  }
  for (float scale : {0.5f, 1e30f}) {
    const NodeRun scaled = env.run(kHalftone, testPicture(env.pool, 40, 30, 3), {}, scale);
    ASSERT_NE(scaled.image(0), nullptr);
    EXPECT_TRUE(allFinite(*scaled.image(0)));
  }
}

// ---- dust and scratches ------------------------------------------------------------

// A flat grey image with bright pixels at the given positions.
core::ImageBuffer specks(core::BufferPool& pool, int channels, std::vector<std::pair<int, int>> at) {
  return testing::makeImage(pool, 300, 260, channels, [at](int x, int y, int c) {
    if (c == 3) return 0.25f;
    for (const auto& [px, py] : at) {
      if (px == x && py == y) return 0.9f;
    }
    return 0.3f;
  });
}

int maskCount(const core::ImageBuffer& mask) {
  int n = 0;
  for (int y = 0; y < mask.desc.height; ++y) {
    for (int x = 0; x < mask.desc.width; ++x) n += mask.pixel(x, y, 0) > 0.5f;
  }
  return n;
}

TEST(DustScratch, ALoneSpeckIsFoundAndTakesTheBackground) {
  LensEnv env;
  for (int channels : {1, 3, 4}) {
    SCOPED_TRACE(channels);
    const NodeRun r = env.run(kDust, specks(env.pool, channels, {{100, 120}}));
    const core::ImageBuffer* mask = r.image(1);
    ASSERT_NE(mask, nullptr);
    ASSERT_EQ(mask->desc.channels, 4);
    EXPECT_EQ(maskCount(*mask), 1);
    EXPECT_EQ(mask->pixel(100, 120, 0), 1.0f);
    EXPECT_EQ(mask->pixel(101, 120, 3), 1.0f);
    for (int c = 0; c < std::min(channels, 3); ++c) EXPECT_NEAR(r.image(0)->pixel(100, 120, c), 0.3f, 1e-6f);
    if (channels == 4) {
      EXPECT_EQ(r.image(0)->pixel(100, 120, 3), 0.25f);
    }
    // The mask view and the difference view.
    const NodeRun view = env.run(kDust, specks(env.pool, channels, {{100, 120}}), {{"view", 1LL}});
    EXPECT_EQ(view.image(0)->desc.channels, 4);
    EXPECT_EQ(view.image(0)->pixel(100, 120, 1), 1.0f);
    const NodeRun diff = env.run(kDust, specks(env.pool, channels, {{100, 120}}), {{"view", 2LL}});
    EXPECT_NEAR(diff.image(0)->pixel(100, 120, 0), -0.6f, 1e-6f);
    EXPECT_EQ(diff.image(0)->pixel(10, 10, 0), 0.0f);
    if (channels == 4) {
      EXPECT_EQ(diff.image(0)->pixel(100, 120, 3), 0.25f);
    }
  }
}

TEST(DustScratch, ClosingJoinsSpecksWithinTwoRadiiPlusOne) {
  struct Case {
    long long size;
    float scale;
    int gap;
    int masked;
  };
  // size 3 → r 3; size 3 at scale 0.5 → r 2 (1.5 rounds up); size 1 at 0.25 → r 1.
  const Case cases[] = {{3, 1.0f, 7, 8},  {3, 1.0f, 8, 2},  {3, 0.5f, 5, 6},
                        {3, 0.5f, 6, 2},  {1, 0.25f, 3, 4}, {1, 0.25f, 4, 2}};
  LensEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " scale " << c.scale << " gap " << c.gap);
    for (bool vertical : {false, true}) {
      const auto second = vertical ? std::pair{100, 120 + c.gap} : std::pair{100 + c.gap, 120};
      const NodeRun r = env.run(kDust, specks(env.pool, 3, {{100, 120}, second}), {{"size", c.size}}, c.scale);
      EXPECT_EQ(maskCount(*r.image(1)), c.masked) << vertical;
    }
  }
}

TEST(DustScratch, RegionsAboveTheSizeLimitStay) {
  // Size 1: a one-pixel line is a candidate along its length; π · 3² ≈ 28.3.
  LensEnv env;
  for (int length : {28, 29}) {
    const core::ImageBuffer in = testing::makeImage(env.pool, 300, 260, 3, [length](int x, int y, int) {
      return y == 100 && x >= 50 && x < 50 + length ? 0.9f : 0.3f;
    });
    const NodeRun r = env.run(kDust, in, {{"size", 1LL}});
    EXPECT_EQ(maskCount(*r.image(1)), length == 28 ? 28 : 0) << length;
  }
}

TEST(DustScratch, AConnectedMaskFillsARimOfSixRadii) {
  LensEnv env;
  // A 100 × 100 block of 5.0 on 0.3, masked whole; r = 3.
  const auto inBlock = [](int x, int y) { return x >= 100 && x < 200 && y >= 80 && y < 180; };
  const core::ImageBuffer in =
      testing::makeImage(env.pool, 300, 260, 3, [&](int x, int y, int) { return inBlock(x, y) ? 5.0f : 0.3f; });
  // The mask is smaller than the image: it is read at clamped positions.
  const core::ImageBuffer mask =
      testing::makeImage(env.pool, 250, 200, 1, [&](int x, int y, int) { return inBlock(x, y) ? 1.0f : 0.0f; });
  const NodeRun r = testing::runNode(env, kDust, {testing::imageValue(env, in), testing::imageValue(env, mask)});
  EXPECT_EQ(maskCount(*r.image(1)), 100 * 100);
  EXPECT_NEAR(r.image(0)->pixel(100, 130, 0), 0.3f, 1e-5f);
  EXPECT_NEAR(r.image(0)->pixel(114, 130, 0), 0.3f, 1e-5f);  // filled by the fifth pass
  EXPECT_EQ(r.image(0)->pixel(122, 130, 0), 5.0f);           // beyond six passes
  EXPECT_EQ(r.image(0)->pixel(150, 130, 0), 5.0f);
}

TEST(DustScratch, NothingFoundReturnsTheInputValueAndAnOpaqueBlackMask) {
  LensEnv env;
  // Alpha takes no part in detection.
  const core::ImageBuffer alphaSpeck = testing::makeImage(env.pool, 300, 260, 4, [](int x, int y, int c) {
    return c == 3 && x == 50 && y == 50 ? 1.0f : 0.3f;
  });
  for (long long view : {0LL, 1LL, 2LL}) {
    for (const core::ImageBuffer& in : {greyPicture(env.pool, 300, 260, 3, 0.4f), alphaSpeck}) {
      const NodeRun r = env.run(kDust, in, {{"view", view}});
      EXPECT_TRUE(passedThrough(r));
      ASSERT_NE(r.image(1), nullptr);
      EXPECT_EQ(maskCount(*r.image(1)), 0);
      EXPECT_EQ(r.image(1)->pixel(299, 259, 3), 1.0f);
    }
  }
  const NodeRun high = env.run(kDust, specks(env.pool, 3, {{100, 120}}), {{"threshold", 4.0}});
  EXPECT_TRUE(passedThrough(high));
}

TEST(DustScratch, AMaskWithoutPixelsIsIgnoredAndOddScalesStayBounded) {
  LensEnv env;
  core::ImageDesc empty;
  empty.channels = 1;
  const NodeRun r = testing::runNode(env, kDust, {testing::imageValue(env, specks(env.pool, 3, {{100, 120}})),
                                                  testing::imageValue(env, core::ImageBuffer(empty, env.pool))});
  EXPECT_EQ(maskCount(*r.image(1)), 1);
  for (float scale : {1e30f, std::numeric_limits<float>::quiet_NaN()}) {
    const NodeRun odd = env.run(kDust, specks(env.pool, 4, {{100, 120}}), {}, scale);
    ASSERT_NE(odd.image(0), nullptr);
    EXPECT_NEAR(odd.image(0)->pixel(100, 120, 0), 0.3f, 1e-5f);
    EXPECT_TRUE(allFinite(*odd.image(0)));
  }
}

}  // namespace
}  // namespace velto::nodes::detail

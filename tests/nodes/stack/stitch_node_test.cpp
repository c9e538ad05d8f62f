// The stitch node and its placement glue: shots cut from one seeded textured
// plane at known offsets, and pair lists built by hand.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/stack/stitch_placement.h"
#include "nodes/stack/stitching.h"
#include "runtime/node_register_functions.h"
#include "tests/nodes/stack/stack_test_images.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/sample_hash.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

constexpr int kPlaneWidth = 520;
constexpr int kPlaneHeight = 300;

class StitchNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerStitchNode(env.nodes, env.builtin)); }

  // A shot of the textured plane: w x h pixels from (x0, y0), `channels`
  // channels, colour channel c = gain x plane value (all equal, so the
  // luminance is the plane value), alpha 1.
  core::ImageBuffer shot(int x0, int y0, int w, int h, int channels = 3, float gain = 1.0f) {
    return testing::makeImage(env.pool, w, h, channels, [&, x0, y0, gain](int x, int y, int c) {
      if (c == 3) return 1.0f;
      return gain * plane[static_cast<std::size_t>(y + y0) * kPlaneWidth + static_cast<std::size_t>(x + x0)];
    });
  }

  core::ImageBuffer constantImage(int w, int h, int channels, float v) {
    return testing::makeImage(env.pool, w, h, channels, [v](int, int, int) { return v; });
  }

  testing::NodeRun run(std::vector<core::Value> inputs, const Params& params = {}) {
    inputs.resize(7);
    return testing::runNode(env, "velto.stack.stitch", std::move(inputs), params);
  }

  core::Value value(core::ImageBuffer image) { return testing::imageValue(env, std::move(image)); }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      if (end == std::string::npos) return out;
      start = end + 1;
    }
  }

  // A layout line: its prefix and nine numbers near the expected ones (the
  // fitted shift is the mean over the inlier pairs, which may include a
  // corner found one pixel apart in the two shots).
  static void expectLayoutLine(const std::string& line, const std::string& prefix, const std::vector<double>& expected) {
    ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
    std::size_t at = prefix.size();
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const std::size_t end = line.find(' ', at);
      EXPECT_NEAR(testing::numberAt(line.substr(at, end - at)), expected[k], 0.1) << line;
      at = end + 1;
      if (end == std::string::npos) {
        EXPECT_EQ(k, expected.size() - 1) << line;
        break;
      }
    }
  }

  testing::NodeTestEnv env;
  std::vector<float> plane = testing::texturedPlane(kPlaneWidth, kPlaneHeight, 21);
};

TEST_F(StitchNodeTest, OneInputIsItsOwnCanvas) {
  const core::ImageBuffer in = shot(10, 5, 300, 260, 4);
  for (long long blend : {0LL, 1LL, 2LL}) {
    const testing::NodeRun r = run({value(in)}, {{"blend", blend}});
    ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
    EXPECT_EQ(*r.output(1).getIf<std::string>(), "image1: 1 0 0 0 1 0 0 0 1");
    const core::ImageBuffer* out = r.image(0);
    const core::ImageBuffer* seams = r.image(2);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(seams, nullptr);
    ASSERT_EQ(out->desc.width, 300);
    ASSERT_EQ(out->desc.height, 260);
    ASSERT_EQ(out->desc.channels, 4);
    ASSERT_EQ(seams->desc.channels, 1);
    for (int y = 0; y < 260; y += 7) {
      for (int x = 0; x < 300; x += 3) {
        for (int c = 0; c < 4; ++c) ASSERT_EQ(out->pixel(x, y, c), in.pixel(x, y, c)) << x << "," << y;
        ASSERT_EQ(seams->pixel(x, y, 0), 1.0f / 7.0f);
      }
    }
  }
}

TEST_F(StitchNodeTest, TwoShotsWithAGapInThePortsArePlacedByTheirShift) {
  // image3 shows the plane 180 pixels further right and 12 down.
  const testing::NodeRun r = run({value(shot(0, 20, 300, 260)), {}, value(shot(180, 32, 300, 260))},
                                 {{"model", 0LL}, {"blend", 2LL}, {"seam", 1LL}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const std::vector<std::string> layout = lines(*r.output(1).getIf<std::string>());
  ASSERT_EQ(layout.size(), 2u);
  EXPECT_EQ(layout[0], "image1: 1 0 0 0 1 0 0 0 1");
  expectLayoutLine(layout[1], "image3: ", {1, 0, 180, 0, 1, 12, 0, 0, 1});
  const core::ImageBuffer* out = r.image(0);
  const core::ImageBuffer* seams = r.image(2);
  ASSERT_EQ(out->desc.width, 480);
  ASSERT_EQ(out->desc.height, 272);
  // Corners only one shot covers; the uncovered corner is transparent black.
  EXPECT_EQ(seams->pixel(5, 5, 0), 1.0f / 7.0f);
  EXPECT_EQ(seams->pixel(470, 265, 0), 3.0f / 7.0f);
  EXPECT_EQ(seams->pixel(470, 2, 0), 0.0f);
  EXPECT_EQ(out->pixel(470, 2, 0), 0.0f);
  // Every covered pixel shows the plane where it belongs: exactly on the
  // reference, up to the fitted shift's fraction of a pixel elsewhere.
  double error = 0.0;
  int samples = 0;
  for (int y = 12; y < 260; y += 5) {
    for (int x = 0; x < 480; x += 5) {
      const float expected = plane[static_cast<std::size_t>(y + 20) * kPlaneWidth + x];
      if (x < 200) {
        ASSERT_EQ(out->pixel(x, y, 1), expected) << x << "," << y;
      }
      error += std::fabs(out->pixel(x, y, 1) - expected);
      ++samples;
    }
  }
  EXPECT_LT(error / samples, 0.005);
}

TEST_F(StitchNodeTest, ChainOrderStopsAtAFailedLink) {
  // image2 has no features: in a chain, image3 cannot be reached through it.
  const std::vector<core::Value> inputs = {value(shot(0, 0, 300, 260)), value(constantImage(300, 260, 3, 0.5f)),
                                           value(shot(150, 10, 300, 260))};
  const testing::NodeRun chain = run(inputs, {{"order", 1LL}, {"model", 0LL}});
  ASSERT_FALSE(chain.ctx->errorSet) << chain.ctx->error;
  const std::vector<std::string> chained = lines(*chain.output(1).getIf<std::string>());
  ASSERT_EQ(chained.size(), 3u);
  EXPECT_EQ(chained[1], "image2: nicht platziert");
  EXPECT_EQ(chained[2], "image3: nicht platziert");
  EXPECT_EQ(chain.image(0)->desc.width, 300);

  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun automatic = run(inputs, {{"model", 0LL}});
  const std::vector<std::string> placed = lines(*automatic.output(1).getIf<std::string>());
  EXPECT_EQ(placed[1], "image2: not placed");
  expectLayoutLine(placed[2], "image3: ", {1, 0, 150, 0, 1, 10, 0, 0, 1});
  EXPECT_EQ(automatic.image(0)->desc.width, 450);
}

TEST_F(StitchNodeTest, ExposureIsEqualisedOnColourChannelsOnly) {
  // The second shot is half as bright; RGBA with alpha 1 everywhere.
  const Params hard = {{"model", 0LL}, {"blend", 2LL}, {"seam", 1LL}};
  const testing::NodeRun r = run({value(shot(0, 0, 300, 260, 4)), value(shot(160, 0, 300, 260, 4, 0.5f))}, hard);
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const core::ImageBuffer* out = r.image(0);
  ASSERT_EQ(out->desc.width, 460);
  for (int x : {350, 400, 459}) {
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(out->pixel(x, 100, c), plane[100 * kPlaneWidth + x]) << x;
    EXPECT_EQ(out->pixel(x, 100, 3), 1.0f);
  }
  Params off = hard;
  off.push_back({"exposureCompensation", false});
  const testing::NodeRun raw = run({value(shot(0, 0, 300, 260, 4)), value(shot(160, 0, 300, 260, 4, 0.5f))}, off);
  EXPECT_FLOAT_EQ(raw.image(0)->pixel(400, 100, 0), 0.5f * plane[100 * kPlaneWidth + 400]);
}

TEST_F(StitchNodeTest, InputsWithFewerChannelsReadAsConverted) {
  // image1 RGBA, image2 one channel: where image2 owns the canvas its
  // missing colour channels read 0 and its missing alpha 1.
  const testing::NodeRun r = run({value(shot(0, 0, 300, 260, 4)), value(shot(170, 0, 300, 260, 1))},
                                 {{"model", 0LL}, {"blend", 2LL}, {"seam", 1LL}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  const core::ImageBuffer* out = r.image(0);
  ASSERT_EQ(out->desc.width, 470);
  EXPECT_EQ(r.image(2)->pixel(450, 50, 0), 2.0f / 7.0f);
  EXPECT_FLOAT_EQ(out->pixel(450, 50, 0), plane[50 * kPlaneWidth + 450]);
  EXPECT_EQ(out->pixel(450, 50, 1), 0.0f);
  EXPECT_EQ(out->pixel(450, 50, 2), 0.0f);
  EXPECT_EQ(out->pixel(450, 50, 3), 1.0f);
}

TEST_F(StitchNodeTest, CropKeepsTheLargestCoveredRectangle) {
  const testing::NodeRun r = run({value(shot(0, 0, 300, 200)), value(shot(180, 30, 300, 200))},
                                 {{"model", 0LL}, {"crop", true}});
  ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
  // Canvas 480 x 230; the full-width band of rows 30 to 199 (480 x 170)
  // beats either shot alone (300 x 200).
  EXPECT_EQ(r.image(0)->desc.width, 480);
  EXPECT_EQ(r.image(0)->desc.height, 170);
  EXPECT_FLOAT_EQ(r.image(0)->pixel(10, 0, 0), plane[30 * kPlaneWidth + 10]);
}

TEST_F(StitchNodeTest, CanvasAboveMaxSizeIsRefused) {
  struct Case {
    core::MessageLocale locale;
    const char* text;
  };
  const Case cases[] = {
      {core::MessageLocale::German,
       "Zusammensetzen: das errechnete Ergebnisbild überschreitet die maximale Kantenlänge (maxSize): Eingaben prüfen "
       "oder maxSize erhöhen"},
      {core::MessageLocale::English,
       "Stitch: the computed result image exceeds the maximum edge length (maxSize). Check the inputs or raise "
       "maxSize"}};
  for (const Case& c : cases) {
    const testing::MessageLocaleGuard guard(c.locale);
    const testing::NodeRun r = run({value(constantImage(100, 40, 3, 0.5f))}, {{"maxSize", 64LL}});
    EXPECT_TRUE(r.ctx->errorSet);
    EXPECT_EQ(r.ctx->error, c.text);
    for (bool written : r.ctx->written) EXPECT_FALSE(written);
  }
  const testing::NodeRun fits = run({value(constantImage(64, 40, 3, 0.5f))}, {{"maxSize", 64LL}});
  EXPECT_FALSE(fits.ctx->errorSet);
}

TEST_F(StitchNodeTest, UncoveredPixelsTakeTheBackground) {
  const testing::NodeRun r = run({value(shot(0, 0, 300, 260, 4)), value(shot(150, 40, 300, 220, 4))},
                                 {{"model", 0LL}, {"background", core::Color{0.1f, 0.2f, 0.3f, 0.4f}}});
  const core::ImageBuffer* out = r.image(0);
  ASSERT_EQ(out->desc.width, 450);
  ASSERT_EQ(out->desc.height, 260);
  EXPECT_EQ(out->pixel(440, 5, 0), 0.1f);
  EXPECT_EQ(out->pixel(440, 5, 1), 0.2f);
  EXPECT_EQ(out->pixel(440, 5, 2), 0.3f);
  EXPECT_EQ(out->pixel(440, 5, 3), 0.4f);
}

// The result pinned bit for bit, image and seams: three overlapping shots of
// other brightness in every blend, seam and model, one to four channels,
// cropped and not. A leaner arrangement of the same steps must keep every
// bit of it.
TEST_F(StitchNodeTest, ResultKeepsItsBitsInEveryBlend) {
  struct Case {
    int channels;
    Params params;
    std::uint64_t image;
    std::uint64_t seams;
  };
  const Case cases[] = {
      {4, {}, 0x32cd184e1e7d2344ull, 0x4423e5082489563cull},
      {3, {{"blend", 1LL}}, 0xbfab98a34aaefe70ull, 0x8494db48092eaea4ull},
      {1, {{"blend", 2LL}, {"seam", 1LL}, {"model", 0LL}}, 0x7bbf4eaa90e43fb3ull, 0x4fc58d43a0443950ull},
      {4, {{"bands", 8LL}, {"model", 2LL}, {"crop", true}}, 0xbd52bb79ea7b9c1dull, 0x42d5e1ed774adda4ull},
      {2, {{"seam", 1LL}, {"exposureCompensation", false}}, 0xc0ef00b45e0080b1ull, 0x35b213e84db316eeull},
  };
  for (const Case& c : cases) {
    const testing::NodeRun r =
        run({value(shot(0, 20, 300, 260, c.channels)), value(shot(180, 32, 300, 260, c.channels, 0.8f)),
             value(shot(100, 0, 301, 250, c.channels, 1.2f))},
            c.params);
    ASSERT_FALSE(r.ctx->errorSet) << r.ctx->error;
    EXPECT_EQ(r.output(1).getIf<std::string>()->find("nicht platziert"), std::string::npos);
    ASSERT_NE(r.image(0), nullptr);
    ASSERT_NE(r.image(2), nullptr);
    EXPECT_EQ(testing::imageSampleHash(*r.image(0)), c.image) << c.channels << " channels";
    EXPECT_EQ(testing::imageSampleHash(*r.image(2)), c.seams) << c.channels << " channels";
  }
}

// ---- Placement glue ---------------------------------------------------------------

PairMatch pairOf(int a, int b, std::size_t inliers, double dx = 0.0) {
  PairMatch p;
  p.imageA = a;
  p.imageB = b;
  p.matrix = {1, 0, dx, 0, 1, 0, 0, 0, 1};
  p.inliers.assign(inliers, PointCorrespondence{});
  return p;
}

TEST(StitchPlacement, ReferenceAndPassesFollowThePairList) {
  // Accepted pairs (0, 1), (1, 3), (2, 3), the last with more inliers than
  // the first: input 3 is the reference; pass one places 1 and 2, pass two 0.
  const std::vector<PairMatch> pairs = {pairOf(0, 1, 20, 5), pairOf(1, 3, 30, 7), pairOf(2, 3, 40, 11)};
  const int reference = chooseReference(pairs, 4, false);
  EXPECT_EQ(reference, 3);
  EXPECT_EQ(chooseReference(pairs, 4, true), 0);
  const Placement p = placeImages(pairs, 4, reference, 3, {});
  EXPECT_EQ(p.order, (std::vector<int>{3, 1, 2, 0}));
  // T[1] = T[3] · H(1,3): image 1 pixels map 7 further right.
  EXPECT_EQ(p.transforms[1][2], 7.0);
  EXPECT_EQ(p.transforms[2][2], 11.0);
  EXPECT_EQ(p.transforms[0][2], 12.0);
  // Ties keep the lowest index; no pairs keeps image 0.
  EXPECT_EQ(chooseReference({pairOf(0, 1, 10), pairOf(1, 2, 10), pairOf(0, 2, 10)}, 3, false), 0);
  EXPECT_EQ(chooseReference({}, 3, false), 0);
}

TEST(StitchPlacement, ChainedPairsPlaceInOnePassAndStopAtAGap) {
  const Placement chain = placeImages({pairOf(0, 1, 12, 4), pairOf(1, 2, 12, 6)}, 3, 0, 1, {});
  EXPECT_EQ(chain.order, (std::vector<int>{0, 1, 2}));
  // A placed before B: T[B] = T[A] · H^-1.
  EXPECT_EQ(chain.transforms[2][2], -10.0);
  const Placement gap = placeImages({pairOf(0, 1, 12)}, 3, 0, 1, {});
  EXPECT_EQ(gap.placed, (std::vector<bool>{true, true, false}));
}

TEST(StitchPlacement, GainsMultiplyAlongTheChain) {
  testing::NodeTestEnv env;
  const core::ImageBuffer bright = testing::makeImage(env.pool, 8, 8, 4, [](int, int, int c) { return c == 3 ? 1.0f : 0.6f; });
  const core::ImageBuffer half = testing::makeImage(env.pool, 8, 8, 4, [](int, int, int c) { return c == 3 ? 1.0f : 0.3f; });
  PairMatch pair = pairOf(0, 1, 0);
  pair.inliers = {{1, 1, 2, 2}, {3, 3, 4, 4}, {6.4, 6.6, 7.5, 7.49}};
  // Image 0 is the brighter one: measured from it as the first image, 2.0
  // on the three colour channels.
  EXPECT_EQ(measureGainRatios(pair, true, bright, half, 3), (std::vector<double>(3, static_cast<double>(0.6f / 0.3f))));
  // Samples outside [0.02, 0.98] leave the ratio at 1.
  const core::ImageBuffer dark = testing::makeImage(env.pool, 8, 8, 3, [](int, int, int) { return 0.01f; });
  EXPECT_EQ(measureGainRatios(pair, true, bright, dark, 3), (std::vector<double>(3, 1.0)));
  const Placement p = placeImages({pair}, 2, 0, 3, [&](const PairMatch& m, bool firstAtA) {
    return firstAtA ? measureGainRatios(m, true, bright, half, 3) : measureGainRatios(m, false, half, bright, 3);
  });
  EXPECT_EQ(p.gains[0], (std::vector<double>(3, 1.0)));
  EXPECT_EQ(p.gains[1], (std::vector<double>(3, static_cast<double>(0.6f / 0.3f))));
}

TEST(StitchPlacement, LargestCoveredRectangle) {
  struct Case {
    const char* name;
    int width;
    int height;
    std::vector<std::uint8_t> mask;
    PixelWindow expected;
  };
  const std::vector<Case> cases = {
      {"nothing", 3, 2, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}},
      {"all", 3, 2, {1, 1, 1, 1, 1, 1}, {0, 0, 3, 2}},
      // An L with a thick stem: the 2 x 3 block beats the column (1 x 4)
      // and the bottom row (3 x 1).
      {"L", 3, 4, {1, 0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1}, {0, 1, 2, 3}},
      {"equal areas keep the first", 4, 2, {1, 1, 0, 0, 0, 0, 1, 1}, {0, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    const PixelWindow w = largestCoveredRect(c.mask, c.width, c.height);
    EXPECT_EQ(w.x, c.expected.x) << c.name;
    EXPECT_EQ(w.y, c.expected.y) << c.name;
    EXPECT_EQ(w.width, c.expected.width) << c.name;
    EXPECT_EQ(w.height, c.expected.height) << c.name;
  }
}

TEST(StitchPlacement, CanvasGuardAndLayoutNumbers) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  EXPECT_TRUE(canvasTooLarge(kInf, 10, 16000, 152, 24 * kGiB));
  EXPECT_TRUE(canvasTooLarge(std::nan(""), 10, 16000, 152, 24 * kGiB));
  EXPECT_TRUE(canvasTooLarge(16001, 10, 16000, 152, 24 * kGiB));
  EXPECT_FALSE(canvasTooLarge(16000, 10, 16000, 152, 24 * kGiB));
  // 32000 x 32000 passes the side limit but not the memory.
  EXPECT_TRUE(canvasTooLarge(32000, 32000, 32000, 152, 24 * kGiB));
  EXPECT_FALSE(canvasTooLarge(8000, 4000, 32000, 152, 24 * kGiB));

  // A corner that maps to infinity makes the extent not finite.
  const Matrix3 broken = {1, 0, kInf, 0, 1, 0, 0, 0, 1};
  const CanvasExtent e = placedExtent({10, 10}, {10, 10}, {kIdentityMatrix3, broken}, {0, 1});
  EXPECT_FALSE(std::isfinite(e.width));
  const CanvasExtent ok = placedExtent({10, 10}, {8, 8}, {kIdentityMatrix3, {1, 0, -3.5, 0, 1, 2, 0, 0, 1}}, {0, 1});
  EXPECT_EQ(ok.minX, -3.5);
  EXPECT_EQ(ok.minY, 0.0);
  EXPECT_EQ(ok.width, 14.0);
  EXPECT_EQ(ok.height, 10.0);

  EXPECT_EQ(formatLayoutNumber(1234.56789012), "1234.56789");
  EXPECT_EQ(formatLayoutNumber(1.0), "1");
  EXPECT_EQ(formatLayoutNumber(0.0), "0");
  EXPECT_EQ(formatLayoutNumber(-0.000012345678912), "-1.23456789e-05");
}

}  // namespace
}  // namespace velto::nodes::detail

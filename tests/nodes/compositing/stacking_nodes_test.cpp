// The stacking nodes (HDR merge and focus stacking), the clamped plane
// shift and the luminance read alone, against references computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/compositing/shift_plane.h"
#include "nodes/restoration/colour_samples.h"
#include "runtime/node_register_functions.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/sample_hash.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
using Sample = std::function<float(int, int, int)>;

constexpr int kWidth = 300;
constexpr int kHeight = 260;

Sample pattern(float lo, float span, std::uint32_t seed = 0) {
  return [=](int x, int y, int c) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x85EBCA6Bu ^ static_cast<std::uint32_t>(y) * 0xC2B2AE35u ^
                      static_cast<std::uint32_t>(c + 7 + static_cast<int>(seed)) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return lo + span * static_cast<float>(h % 10007u) / 10007.0f;
  };
}

Sample constant(float v) {
  return [v](int, int, int) { return v; };
}

class StackingNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerHdrMergeNode(env.nodes, env.builtin));
    ASSERT_TRUE(registerFocusStackNode(env.nodes, env.builtin));
  }

  core::Value image(int width, int height, int channels, const Sample& sample) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, sample));
  }

  testing::NodeRun run(std::string_view typeId, std::vector<core::Value> inputs, const Params& params = {},
                       float scale = 1.0f) {
    testing::NodeRun r = testing::runNode(env, typeId, std::move(inputs), params, scale);
    EXPECT_FALSE(r.ctx->errorSet) << r.ctx->error;
    return r;
  }

  const core::ImageBuffer& output(testing::NodeRun& r, int index = 0) {
    static const core::ImageBuffer empty;
    const core::ImageBuffer* out = r.image(index);
    EXPECT_NE(out, nullptr);
    return out != nullptr ? *out : empty;
  }

  testing::NodeTestEnv env;
};

// Every sample of `out` against expected(x, y, c).
void expectImage(const core::ImageBuffer& out, int channels, const std::function<double(int, int, int)>& expected,
                 double tolerance) {
  ASSERT_EQ(out.desc.channels, channels);
  for (int y = 0; y < out.desc.height; ++y) {
    for (int x = 0; x < out.desc.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        ASSERT_NEAR(out.pixel(x, y, c), expected(x, y, c), tolerance) << x << "," << y << "," << c;
      }
    }
  }
}

// HDR merge without alignment, deghosting and normalisation unless a row says so.
const Params kPlainMerge = {{"align", false}, {"deghost", 0.0}, {"normalize", false}};

Params with(Params base, const Params& more) {
  for (const auto& [key, value] : more) {
    bool replaced = false;
    for (auto& entry : base) {
      if (entry.first == key) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) base.emplace_back(key, value);
  }
  return base;
}

// ---- HDR merge ---------------------------------------------------------------------

TEST_F(StackingNodes, HdrMergeDividesByTheRelativeExposure) {
  // Both cases expect exposure1 back: its samples and the second shot's
  // samples divided by its relative exposure agree.
  const core::Value dark = image(kWidth, kHeight, 4, pattern(0.06f, 0.38f, 1));
  const core::ImageBuffer& d = *testing::valueImage(dark);
  const auto scaled = [&](float f) {
    return image(kWidth, kHeight, 4, [&d, f](int x, int y, int c) { return c == 3 ? 0.5f : d.pixel(x, y, c) * f; });
  };
  struct Row {
    const char* name;
    float brighter;
    Params params;
  };
  const Row rows[] = {
      {"ManualEv2DividesByFour", 4.0f / 2.0f, with(kPlainMerge, {{"exposureMode", 1LL}, {"ev2", 1.0}, {"reference", 1LL}})},
      {"AutomaticFindsTwice", 2.0f, kPlainMerge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::NodeRun r = run("velto.stack.hdrmerge", {dark, scaled(row.brighter)}, row.params);
    expectImage(output(r), 4, [&d](int x, int y, int c) { return d.pixel(x, y, c); }, 1e-6);
  }
  // ev2 = 2: a second shot four times as bright.
  const core::Value dim = image(kWidth, kHeight, 3, pattern(0.03f, 0.17f, 2));
  const core::ImageBuffer& m = *testing::valueImage(dim);
  const core::Value four = image(kWidth, kHeight, 3, [&m](int x, int y, int c) { return m.pixel(x, y, c) * 4.0f; });
  testing::NodeRun r = run("velto.stack.hdrmerge", {dim, four},
                           with(kPlainMerge, {{"exposureMode", 1LL}, {"ev2", 2.0}, {"reference", 1LL}}));
  expectImage(output(r), 3, [&m](int x, int y, int c) { return m.pixel(x, y, c); }, 1e-6);
}

TEST_F(StackingNodes, HdrMergeClippedSamples) {
  // All saturated: no weight anywhere, so the reference's own value.
  testing::NodeRun saturated =
      run("velto.stack.hdrmerge", {image(20, 10, 3, constant(0.99f)), image(20, 10, 3, constant(0.99f))}, kPlainMerge);
  expectImage(output(saturated), 3, [](int, int, int) { return 0.99f; }, 0);
  // All near black: only the darkest shot (smallest relative exposure)
  // counts; the second would pull the mean to 0.0075.
  const Params manual = with(kPlainMerge, {{"exposureMode", 1LL}, {"ev2", 1.0}, {"reference", 1LL}});
  testing::NodeRun black =
      run("velto.stack.hdrmerge", {image(20, 10, 3, constant(0.01f)), image(20, 10, 3, constant(0.015f))}, manual);
  expectImage(output(black), 3, [](int, int, int) { return 0.01; }, 1e-7);
}

TEST_F(StackingNodes, HdrMergeDeghosting) {
  // The second shot (relative exposure 0.5) reads 0.9 where the reference
  // reads 0.5: exposure-corrected 1.8, off by 1.3 > (0.5 + 0.02) x 1.
  const core::Value ref = image(20, 10, 3, constant(0.5f));
  const core::Value ghost = image(20, 10, 3, constant(0.9f));
  const Params manual = with(kPlainMerge, {{"exposureMode", 1LL}, {"ev2", -1.0}, {"reference", 1LL}});
  testing::NodeRun kept = run("velto.stack.hdrmerge", {ref, ghost}, manual);
  EXPECT_GT(output(kept).pixel(3, 3, 0), 0.6f);
  testing::NodeRun left = run("velto.stack.hdrmerge", {ref, ghost}, with(manual, {{"deghost", 1.0}}));
  expectImage(output(left), 3, [](int, int, int) { return 0.5; }, 0);
}

TEST_F(StackingNodes, HdrMergeNormalisesThePercentile) {
  const core::Value in = image(kWidth, kHeight, 3, pattern(0.1f, 0.8f, 3));
  testing::NodeRun r = run("velto.stack.hdrmerge", {in}, {{"normalize", true}});
  const core::ImageBuffer& out = output(r);
  std::vector<float> lum;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      lum.push_back(0.2126f * out.pixel(x, y, 0) + 0.7152f * out.pixel(x, y, 1) + 0.0722f * out.pixel(x, y, 2));
    }
  }
  const std::size_t rank = static_cast<std::size_t>(std::round((lum.size() - 1) * 0.999));
  std::nth_element(lum.begin(), lum.begin() + static_cast<std::ptrdiff_t>(rank), lum.end());
  EXPECT_NEAR(lum[rank], 1.0f, 2e-6);
  // A single shot without normalisation comes out unchanged.
  testing::NodeRun plain = run("velto.stack.hdrmerge", {in}, {{"normalize", false}});
  const core::ImageBuffer& src = *testing::valueImage(in);
  expectImage(output(plain), 3, [&src](int x, int y, int c) { return src.pixel(x, y, c); }, 0);
}

TEST_F(StackingNodes, HdrMergeRefusesShotsOfOtherSizes) {
  const core::Value a = image(100, 100, 3, constant(0.5f));
  const core::Value b = image(100, 101, 3, constant(0.5f));
  testing::NodeRun german = testing::runNode(env, "velto.stack.hdrmerge", {a, b});
  EXPECT_EQ(german.ctx->error, "HDR zusammenführen: alle angeschlossenen Belichtungen müssen dieselbe Bildgröße haben");
  EXPECT_FALSE(german.ctx->written[0]);
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  testing::NodeRun r = testing::runNode(env, "velto.stack.hdrmerge", {a, core::Value(), b});
  EXPECT_EQ(r.ctx->error, "HDR Merge: all connected exposures must share the same image size");
}

TEST_F(StackingNodes, HdrMergeOfShotsWithOtherChannelCounts) {
  // Each shot reads only the channels it has; the output has the
  // reference's channel count, merged channels below min(n, its count) and
  // the reference's own values above.
  const core::Value rgb = image(40, 30, 3, pattern(0.1f, 0.5f, 4));
  const core::Value mono = image(40, 30, 1, pattern(0.1f, 0.5f, 5));
  const core::Value rgba = image(40, 30, 4, pattern(0.1f, 0.5f, 6));
  struct Row {
    const char* name;
    std::vector<core::Value> inputs;
    long long reference;
    int channels;
  };
  const Row rows[] = {
      {"MonoReferenceBesideRgb", {rgb, mono}, 2, 1},
      {"RgbaReferenceBesideMono", {mono, rgba}, 2, 4},
      {"RgbReferenceBesideRgba", {rgba, rgb}, 2, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::NodeRun r = run("velto.stack.hdrmerge", row.inputs, with(kPlainMerge, {{"reference", row.reference}}));
    const core::ImageBuffer& out = output(r);
    const core::ImageBuffer& reference = *testing::valueImage(row.inputs[static_cast<std::size_t>(row.reference - 1)]);
    const int merged = std::min({testing::valueImage(row.inputs[0])->desc.channels, 3, out.desc.channels});
    ASSERT_EQ(out.desc.channels, row.channels);
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) {
        for (int c = 0; c < row.channels; ++c) {
          ASSERT_TRUE(std::isfinite(out.pixel(x, y, c)));
          if (c >= merged) {
            ASSERT_EQ(out.pixel(x, y, c), reference.pixel(x, y, c)) << c;
          }
        }
      }
    }
  }
}

TEST_F(StackingNodes, HdrMergeAlignmentLeavesOutShiftedSamples) {
  // The second shot shows the reference moved 5 columns right (circularly):
  // aligned, it agrees with the reference everywhere it reaches.
  const core::Value ref = image(256, 256, 3, pattern(0.1f, 0.6f, 7));
  const core::ImageBuffer& r0 = *testing::valueImage(ref);
  const core::Value moved = image(256, 256, 3, [&r0](int x, int y, int c) { return r0.pixel((x + 251) % 256, y, c); });
  testing::NodeRun r = run("velto.stack.hdrmerge", {ref, moved},
                           with(kPlainMerge, {{"align", true}, {"reference", 1LL}, {"exposureMode", 1LL}}));
  expectImage(output(r), 3, [&r0](int x, int y, int c) { return r0.pixel(x, y, c); }, 1e-6);
}

// The merge pinned bit for bit: three shots, the third moved, of one, three
// and four channels on a size off the tile grid, with the defaults (aligned,
// deghosted, normalised) and each other weighting and exposure mode. A
// leaner arrangement of the same steps must keep every bit of it.
TEST_F(StackingNodes, HdrMergeKeepsItsBits) {
  struct Case {
    int channels;
    int dy;  // the third shot's move down, beside 9 columns right
    Params params;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {3, 0, {}, 0xdaf63ea6003da357ull},
      {4, 0, {{"weighting", 1LL}}, 0x11a52e5ef8a30ca7ull},
      {1, 0, {{"weighting", 2LL}, {"reference", 3LL}}, 0x3704d98fcaf462e3ull},
      {3, 0, {{"exposureMode", 1LL}, {"ev1", -1.0}, {"ev3", 1.5}, {"deghost", 1.0}}, 0x271be6665e37792cull},
      {4, -14, {}, 0x79054aba97cc571dull},
      {3, 11, {{"align", false}}, 0x9bcdcb72055358f6ull},
  };
  const Sample scene = pattern(0.0f, 1.0f, 4);
  for (const Case& c : cases) {
    const auto shot = [&](float gain, int dx, int dy) {
      return image(301, 263, c.channels,
                   [&, gain, dx, dy](int x, int y, int ch) { return gain * scene(x + dx, y + dy, ch); });
    };
    testing::NodeRun r =
        run("velto.stack.hdrmerge", {shot(0.5f, 0, 0), shot(1.0f, 0, 0), shot(2.5f, 9, c.dy)}, c.params);
    EXPECT_EQ(testing::imageSampleHash(output(r)), c.hash) << c.channels << " channels, moved " << c.dy;
  }
}

// ---- Focus stacking ------------------------------------------------------------------

TEST_F(StackingNodes, ShiftPlaneClampedRepeatsTheEdges) {
  const std::vector<float> plane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // 4 x 3, one channel
  EXPECT_EQ(shiftPlaneClamped(plane, 4, 3, 1, 0, 0), plane);
  EXPECT_EQ(shiftPlaneClamped(plane, 4, 3, 1, 2, 0), (std::vector<float>{2, 3, 3, 3, 6, 7, 7, 7, 10, 11, 11, 11}));
  EXPECT_EQ(shiftPlaneClamped(plane, 4, 3, 1, -1, 1), (std::vector<float>{4, 4, 5, 6, 8, 8, 9, 10, 8, 8, 9, 10}));
  EXPECT_EQ(shiftPlaneClamped(plane, 2, 3, 2, 0, -5), (std::vector<float>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
  EXPECT_EQ(shiftPlaneClamped(plane, 0, 3, 1, 1, 1), std::vector<float>(12, 0.0f));
}

TEST_F(StackingNodes, LuminanceReadAloneIsTheColourReadsLuminance) {
  // Bit for bit, images of one to four channels read as one to three, off
  // the tile grid, and an empty frame.
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  for (int have = 1; have <= 4; ++have) {
    const core::Value in = image(300, 261, have, pattern(-0.2f, 1.5f, static_cast<std::uint32_t>(have)));
    const core::ImageBuffer& src = *testing::valueImage(in);
    for (int asked = 1; asked <= 3; ++asked) {
      SCOPED_TRACE(std::to_string(have) + " channels read as " + std::to_string(asked));
      std::vector<float> luminance;
      readColourSamples(ctx, src, 300, 261, asked, &luminance);
      EXPECT_EQ(readLuminanceSamples(ctx, src, 300, 261, asked), luminance);
    }
    EXPECT_TRUE(readLuminanceSamples(ctx, src, 0, 261, 3).empty());
  }
}

TEST_F(StackingNodes, FocusStackRefusesLayersOfOtherSizes) {
  const core::Value a = image(40, 30, 3, constant(0.5f));
  const core::Value b = image(40, 31, 3, constant(0.5f));
  // Position 2 in the list: layer2 is not connected.
  const std::vector<core::Value> inputs = {a, core::Value(), b};
  testing::NodeRun german = testing::runNode(env, "velto.stack.focus", inputs);
  EXPECT_EQ(german.ctx->error,
            "Fokus-Stacking: alle Ebenen müssen dieselbe Bildgröße haben: „layer1“ ist 40x30, Ebene 2 ist 40x31");
  EXPECT_FALSE(german.ctx->written[0]);
  EXPECT_FALSE(german.ctx->written[1]);
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  testing::NodeRun r = testing::runNode(env, "velto.stack.focus", {a, a, core::Value(), image(41, 30, 1, constant(0))});
  EXPECT_EQ(r.ctx->error, "Focus stacking: every layer must share the same image size: \"layer1\" is 40x30, layer 3 is 41x30");
}

TEST_F(StackingNodes, FocusStackOfOneOrTwoEqualLayers) {
  const core::Value in = image(kWidth, kHeight, 4, pattern(-0.1f, 1.3f, 8));
  const core::ImageBuffer& src = *testing::valueImage(in);
  testing::NodeRun one = run("velto.stack.focus", {in});
  EXPECT_EQ(one.output(0).holder, in.holder);
  expectImage(output(one, 1), 1, [](int, int, int) { return 0.0; }, 0);

  for (long long method : {0LL, 1LL}) {
    SCOPED_TRACE(method);
    testing::NodeRun two = run("velto.stack.focus", {in, in}, {{"method", method}});
    expectImage(output(two, 1), 1, [](int, int, int) { return 0.0; }, 0);
    expectImage(
        output(two), 4,
        [&src](int x, int y, int c) {
          const float v = src.pixel(x, y, c);
          return c == 3 ? v : std::clamp(v, 0.0f, 1.0f);
        },
        3e-6);
  }
}

TEST_F(StackingNodes, FocusStackWinnerWeightWithoutSmoothing) {
  // Flat layers tie everywhere: the first wins, and without smoothing its
  // normalised weight is (1 + 1e-6) / (1 + N x 1e-6).
  const core::Value white = image(30, 20, 3, constant(1.0f));
  const core::Value black = image(30, 20, 3, constant(0.0f));
  const Params simple = {{"method", 1LL}, {"smoothing", 0.0}, {"align", false}};
  testing::NodeRun r = run("velto.stack.focus", {white, black, black}, simple);
  const double winner = (1 + 1e-6) / (1 + 3e-6);
  expectImage(output(r), 3, [winner](int, int, int) { return winner; }, 1e-7);
  EXPECT_LT(output(r).pixel(0, 0, 0), 1.0f);
}

TEST_F(StackingNodes, FocusStackPicksTheSharperLayer) {
  // layer3 (list position 2 of 2 + 1) is detailed everywhere, layer1 flat:
  // depth 1 everywhere, and the image is layer3's.
  const core::Value flat = image(64, 48, 3, constant(0.5f));
  const core::Value sharp = image(64, 48, 3, [](int x, int y, int) { return ((x + y) % 2) ? 0.8f : 0.2f; });
  testing::NodeRun r =
      run("velto.stack.focus", {flat, core::Value(), sharp}, {{"method", 1LL}, {"smoothing", 0.0}, {"align", false}});
  expectImage(output(r, 1), 1, [](int, int, int) { return 1.0; }, 1e-6);
  const core::ImageBuffer& s = *testing::valueImage(sharp);
  expectImage(output(r), 3, [&s](int x, int y, int c) { return s.pixel(x, y, c); }, 1e-6);
}

TEST_F(StackingNodes, FocusStackAlignsToTheMiddleLayer) {
  // With two layers the second is the reference: the first, which shows it
  // moved 5 columns right, is read 5 columns further on and so matches it
  // away from the right edge, where its last column repeats.
  const core::Value ref = image(256, 256, 3, pattern(0.1f, 0.8f, 9));
  const core::ImageBuffer& r0 = *testing::valueImage(ref);
  const core::Value moved = image(256, 256, 3, [&r0](int x, int y, int c) { return r0.pixel((x + 251) % 256, y, c); });
  const Params simple = {{"method", 1LL}, {"smoothing", 0.0}, {"radius", 0.0}, {"depthSmoothing", 0.0}};
  testing::NodeRun r = run("velto.stack.focus", {moved, ref}, simple);
  const core::ImageBuffer& out = output(r);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 248; ++x) {
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(out.pixel(x, y, c), r0.pixel(x, y, c), 2e-6) << x << "," << y;
    }
  }
}

// The focus stack pinned bit for bit, image and depth: layers sharp in other
// squares of a checkerboard, one of them moved, of one, three and four
// channels on a size off the tile grid, with the defaults (pyramid, aligned)
// and the simple blend. A leaner arrangement of the same steps must keep
// every bit of it.
TEST_F(StackingNodes, FocusStackKeepsItsBits) {
  struct Case {
    int channels;
    int layers;
    Params params;
    std::uint64_t image;
    std::uint64_t depth;
  };
  const Case cases[] = {
      {3, 2, {}, 0x80af014846effa9aull, 0x0aa537e7bd247f5cull},
      {4, 3, {}, 0xea0de66cb54aa248ull, 0xbce9bde0411c49f3ull},
      {1, 3, {{"levels", 8LL}, {"radius", 0.0}}, 0xbb97bd77cb5b74caull, 0xf34450e1d0a520e5ull},
      {3, 3, {{"method", 1LL}, {"depthSmoothing", 0.0}}, 0x6e3d7b15fe73440bull, 0x2a0b3d32ace3436cull},
  };
  const Sample detail = pattern(0.1f, 0.8f, 6);
  for (const Case& c : cases) {
    std::vector<core::Value> layers;
    for (int k = 0; k < c.layers; ++k) {
      const int dx = k == 1 ? 7 : 0;
      layers.push_back(image(301, 263, c.channels, [&, k, dx](int x, int y, int ch) {
        const bool sharp = ((x + dx) / 40 + y / 40) % c.layers == k;
        return sharp ? detail(x + dx, y, ch) : 0.2f + 0.5f * static_cast<float>(x + dx + y) / 600.0f;
      }));
    }
    testing::NodeRun r = run("velto.stack.focus", layers, c.params);
    EXPECT_EQ(testing::imageSampleHash(output(r)), c.image) << c.channels << " channels, " << c.layers << " layers";
    EXPECT_EQ(testing::imageSampleHash(output(r, 1)), c.depth) << c.channels << " channels, " << c.layers << " layers";
  }
}

// More of the focus stack pinned bit for bit: up to seven shots, each moved
// by a shift of its own (across and down), fed through ports with gaps, a
// shot of fewer channels than the first, every blend and pyramid depth, off
// the tile grid, at a reduced render scale too. A leaner arrangement of the
// same steps must keep every bit of each.
TEST_F(StackingNodes, FocusStackKeepsItsBitsOverManyShots) {
  struct Case {
    const char* name;
    int channels;
    std::vector<int> ports;  // the port of each shot, in list order
    Params params;
    float scale;
    int narrow;  // the list index of a one-channel shot, or -1
    std::uint64_t image;
    std::uint64_t depth;
  };
  const std::vector<int> seven = {0, 1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {"SevenPyramid", 3, seven, {}, 1.0f, -1, 0x9cd1d8f1f48ea3d4ull, 0x46f70369266c3765ull},
      {"SevenSimple", 3, seven, {{"method", 1LL}}, 1.0f, -1, 0x89ffc5814c449e27ull, 0x46f70369266c3765ull},
      {"SevenAlphaDeepUnaligned", 4, seven, {{"levels", 8LL}, {"align", false}}, 1.0f, -1, 0x40aa9ba56b1f8110ull, 0xe803f1c2e4968338ull},
      {"SevenTwoChannelsHalfScale", 2, seven, {{"smoothing", 5.0}, {"radius", 7.0}}, 0.5f, -1, 0xab822d5ad743e11eull, 0x336ff41eb59346d5ull},
      {"TwoGapPyramidLevelsZero", 3, {0, 5}, {{"levels", 0LL}}, 1.0f, -1, 0xa7356a705fc50162ull, 0xf1e54435bee596caull},
      {"ThreeGapsNegativeLevels", 1, {0, 2, 6}, {{"levels", -3LL}, {"smoothing", 0.0}}, 1.0f, -1, 0x494f0f2cc01d7178ull, 0x55de696dd07a8005ull},
      {"FiveWithNarrowShot", 3, {0, 1, 3, 4, 6}, {{"depthSmoothing", 4.0}}, 1.0f, 2, 0x5bad05bb9a9946edull, 0x3d60c501f8eb23a3ull},
      {"SixSimpleNarrowShot", 4, {0, 1, 2, 3, 4, 5}, {{"method", 1LL}, {"radius", 0.0}}, 1.0f, 4, 0xf3055926f14d4e57ull, 0x46907c286f88b53full},
  };
  // Each shot is sharp in its own squares, its content moved by its shift.
  const int shifts[7][2] = {{0, 0}, {7, 0}, {0, -5}, {-4, 3}, {11, 6}, {-9, -2}, {3, 12}};
  const Sample detail = pattern(0.05f, 0.9f, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.ports.size());
    std::vector<core::Value> inputs(static_cast<std::size_t>(c.ports.back() + 1));
    for (int k = 0; k < n; ++k) {
      const int dx = shifts[k][0];
      const int dy = shifts[k][1];
      const int channels = k == c.narrow ? 1 : c.channels;
      inputs[static_cast<std::size_t>(c.ports[static_cast<std::size_t>(k)])] =
          image(317, 271, channels, [&, k, dx, dy](int x, int y, int ch) {
            const int sx = x + dx;
            const int sy = y + dy;
            const bool sharp = ((sx + 400) / 32 + (sy + 400) / 32) % n == k;
            return sharp ? detail(sx, sy, ch) : 0.15f + 0.6f * static_cast<float>(sx + sy + 40) / 700.0f + 0.1f * ch;
          });
    }
    testing::NodeRun r = run("velto.stack.focus", inputs, c.params, c.scale);
    EXPECT_EQ(testing::imageSampleHash(output(r)), c.image);
    EXPECT_EQ(testing::imageSampleHash(output(r, 1)), c.depth);
  }
}

}  // namespace
}  // namespace velto::nodes::detail

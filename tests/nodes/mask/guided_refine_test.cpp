// The guided refinement, its hair-detail stage and the refine mask node: the
// sizes each record derives, the box mean at the plane's border, the detail
// stage's pixel rules, block seams against one block over the whole image,
// untouched masks, a resampled smaller mask, channel rules, cancellation and
// the node's parameter mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/mask/guided_refine.h"
#include "nodes/mask/hair_detail.h"
#include "nodes/mask/refine_mask.h"
#include "runtime/registration_lists.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// A repeatable value in [0, 1) per position.
float noise(int x, int y, int c) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(c + 1) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<float>(h & 0xffffu) / 65536.0f;
}

// A soft diagonal band edge every 400 pixels: every 512 × 512 block holds
// mask transitions.
float bandMask(int x, int y) {
  const int t = (x + y) % 400;
  if (t < 190) return 0.0f;
  if (t < 200) return static_cast<float>(t - 190) / 10.0f;
  return 1.0f;
}

// Colours that follow the band a few pixels off the mask, with noise and a
// thin dark line (a strand) across.
float bandColour(int x, int y, int c) {
  const int t = (x + y + 3) % 400;
  const float base = t < 195 ? (c == 2 ? 0.8f : 0.2f) : (c == 0 ? 0.7f : 0.3f);
  const float strand = (x % 97 == 0) ? 0.4f : 0.0f;
  return base - strand + 0.05f * noise(x, y, c);
}

class GuidedRefine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin)); }

  core::ImageBuffer image(int width, int height, int channels, const std::function<float(int, int, int)>& sample) {
    return testing::makeImage(env.pool, width, height, channels, sample);
  }
  testing::TestEvalContext context() {
    runtime::NodeDescriptor d = *env.nodes.find("velto.ai.refinemask");
    return testing::TestEvalContext(env, d);
  }

  testing::NodeTestEnv env;
};

TEST(GuidedRefineSizes, DerivedFromTheRecord) {
  struct Case {
    GuidedRefineParams params;
    int r, d0, d4, halo, haloDetail;
  };
  const auto record = [](int radius, int smooth, int shift, bool decontaminate, float detail, float strands) {
    GuidedRefineParams p;
    p.radius = radius;
    p.smooth = smooth;
    p.shift = shift;
    p.decontaminate = decontaminate;
    p.detail = detail;
    p.strandSoftness = strands;
    return p;
  };
  const std::vector<Case> cases{
      {record(2, 0, 0, false, 1.0f, 0.0f), 2, 16, 32, 16, 48},
      {record(10, 0, 0, false, 1.0f, 0.0f), 10, 50, 96, 50, 146},
      {record(20, 0, 0, false, 1.0f, 0.0f), 20, 64, 96, 64, 160},
      {record(0, 0, 0, false, 1.0f, 0.0f), 1, 16, 32, 16, 48},
      {record(-5, 0, 0, false, 1.0f, 0.0f), 1, 16, 32, 16, 48},
      // The refine mask node's defaults, without and with strand softness.
      {record(8, 1, 0, true, 1.0f, 0.0f), 8, 40, 80, 49, 129},
      {record(8, 1, 0, true, 1.0f, 0.3f), 8, 40, 80, 53, 133},
      // Detail off: shift, smoothing, decontamination and 2r.
      {record(8, 3, -4, true, 0.0f, 0.5f), 8, 40, 80, 4 + 3 + 8 + 16, 31},
      // A huge radius stays far inside int.
      {record(2147483647, 0, -2147483647 - 1, false, 0.0f, 0.0f), 1 << 24, 64, 96, (1 << 24) * 3, (1 << 24) * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.radius);
    const GuidedRefineSizes z = guidedRefineSizes(c.params);
    EXPECT_EQ(z.r, c.r);
    EXPECT_EQ(z.d0, c.d0);
    EXPECT_EQ(z.d4, c.d4);
    EXPECT_EQ(z.halo, c.halo);
    EXPECT_EQ(z.haloDetail, c.haloDetail);
  }
}

TEST(IntegralBoxMean, ClipsTheWindowAtThePlane) {
  std::vector<double> scratch;
  std::vector<float> out;
  integralBoxMean({0.25f}, out, 1, 1, 1, scratch);
  EXPECT_EQ(out, std::vector<float>{0.25f});
  // 3 × 3 plane: the corner averages the 2 × 2 inside, the centre all nine.
  const std::vector<float> plane{1, 2, 3, 4, 5, 6, 7, 8, 9};
  integralBoxMean(plane, out, 3, 3, 1, scratch);
  EXPECT_FLOAT_EQ(out[0], (1 + 2 + 4 + 5) / 4.0f);
  EXPECT_FLOAT_EQ(out[8], (5 + 6 + 8 + 9) / 4.0f);
  EXPECT_FLOAT_EQ(out[4], 5.0f);
  EXPECT_FLOAT_EQ(out[1], (1 + 2 + 3 + 4 + 5 + 6) / 6.0f);
  // Radius 0 is the plane itself; a radius past the plane is its mean.
  integralBoxMean(plane, out, 3, 3, 0, scratch);
  EXPECT_EQ(out, plane);
  integralBoxMean(plane, out, 3, 3, 50, scratch);
  for (const float v : out) EXPECT_FLOAT_EQ(v, 5.0f);
}

TEST(ErodeDilatePlane, MatchesTheClippedSquare) {
  const int w = 23;
  const int h = 17;
  std::vector<float> plane(static_cast<std::size_t>(w * h));
  for (int i = 0; i < w * h; ++i) plane[static_cast<std::size_t>(i)] = noise(i % w, i / w, 0);
  for (const int radius : {1, 3, 12}) {
    for (const bool dilate : {true, false}) {
      SCOPED_TRACE(::testing::Message() << radius << (dilate ? " dilate" : " erode"));
      std::vector<float> got = plane;
      erodeDilatePlane(got, w, h, radius, dilate);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          float want = plane[static_cast<std::size_t>(y * w + x)];
          for (int v = std::max(y - radius, 0); v <= std::min(y + radius, h - 1); ++v) {
            for (int u = std::max(x - radius, 0); u <= std::min(x + radius, w - 1); ++u) {
              const float s = plane[static_cast<std::size_t>(v * w + u)];
              want = dilate ? std::max(want, s) : std::min(want, s);
            }
          }
          ASSERT_EQ(got[static_cast<std::size_t>(y * w + x)], want) << x << "," << y;
        }
      }
    }
  }
}

// One pixel's hair-detail result on a constant 5 × 5 neighbourhood.
struct DetailPixel {
  float q, p;
  float colour[3];
  float background[3];
  float support;
};

std::vector<float> runDetail(const DetailPixel& px, float detail, float strands, int w = 5, int h = 5) {
  const auto n = static_cast<std::size_t>(w * h);
  std::vector<float> q(n, px.q);
  const std::vector<float> p(n, px.p);
  ColourPlanes colours;
  ColourPlanes background;
  for (std::size_t c = 0; c < 3; ++c) {
    colours[c].assign(n, px.colour[c]);
    background[c].assign(n, px.background[c]);
  }
  const std::vector<float> support(n, px.support);
  const std::vector<float> guide(n, 0.5f);
  HairDetailPlanes work;
  recoverHairDetail(q, p, colours, background, support, guide, w, h, 2, 16, work, detail, strands);
  return q;
}

TEST(HairDetail, BackgroundColouredPixelLeavesTheMask) {
  // The colour equals the background estimate: A = 1, E = 0, no floor, and
  // the attenuation 1 − g removes the pixel once detail reaches 0.2.
  const DetailPixel px{0.6f, 0.7f, {0.3f, 0.4f, 0.5f}, {0.3f, 0.4f, 0.5f}, 0.5f};
  for (const float detail : {0.2f, 0.5f, 1.0f}) EXPECT_EQ(runDetail(px, detail, 0.0f)[12], 0.0f) << detail;
  // detail 0.1: g = S(0.5) = 0.5, so half the alpha stays.
  EXPECT_FLOAT_EQ(runDetail(px, 0.1f, 0.0f)[12], 0.3f);
}

TEST(HairDetail, CoincidingForegroundAndBackgroundGiveNoConfidence) {
  // Colours alternate ±0.1 in red around the background in a checkerboard of
  // equal evidence, so the foreground mean equals the background: conf = 0
  // and the guided alpha is kept apart from the floor and the attenuation.
  const int w = 8;
  const int h = 8;
  const auto n = static_cast<std::size_t>(w * h);
  const float q0 = 0.4f;
  const float p0 = 0.9f;  // attenuation 1 − (1 − S(2/3)) · A
  std::vector<float> q(n, q0);
  const std::vector<float> p(n, p0);
  ColourPlanes colours;
  ColourPlanes background;
  for (std::size_t c = 0; c < 3; ++c) background[c].assign(n, 0.5f);
  colours[0].resize(n);
  colours[1].assign(n, 0.5f);
  colours[2].assign(n, 0.5f);
  for (std::size_t i = 0; i < n; ++i) colours[0][i] = ((i % w) + (i / w)) % 2 == 0 ? 0.6f : 0.4f;
  const std::vector<float> support(n, 0.5f);
  const std::vector<float> guide(n, 0.5f);
  HairDetailPlanes work;
  // The window spans the whole plane, which holds as many of each colour.
  recoverHairDetail(q, p, colours, background, support, guide, w, h, 1, 1000, work, 1.0f, 0.0f);
  const float ratio = 0.1f / (0.08f * std::sqrt(0.75f) + 0.004f);
  const float likeness = 1.0f - smoothStep01(ratio - 1.0f);
  const float attenuation = 1.0f - (1.0f - smoothStep01((p0 - 0.8f) / 0.15f)) * likeness;
  const float floorValue = (1.0f - likeness) * smoothStep01((p0 - 0.4f) / 0.2f);
  EXPECT_NEAR(q[27], std::max(q0, floorValue) * attenuation, 1e-5f);
}

TEST(HairDetail, InsideLiftHoldsOne) {
  const DetailPixel px{0.2f, 0.99f, {0.3f, 0.4f, 0.5f}, {0.3f, 0.4f, 0.5f}, 0.5f};
  for (const float strands : {0.0f, 1.0f}) EXPECT_EQ(runDetail(px, 1.0f, strands)[12], 1.0f);
}

TEST_F(GuidedRefine, BlocksMatchOneBlockOverTheImage) {
  const int size = 1500;
  const core::ImageBuffer img = image(size, size, 4, [](int x, int y, int c) {
    return c == 3 ? 1.0f : bandColour(x, y, c);
  });
  const core::ImageBuffer mask = image(size, size, 1, [](int x, int y, int) { return bandMask(x, y); });
  GuidedRefineParams params;
  params.smooth = 1;
  params.shift = -2;
  params.decontaminate = true;
  params.strandSoftness = 0.5f;
  testing::TestEvalContext ctx = context();
  const GuidedRefineResult blocks = refineMaskGuidedInBlocks(ctx, img, mask, params, 512);
  const GuidedRefineResult whole = refineMaskGuidedInBlocks(ctx, img, mask, params, 1536);
  ASSERT_FALSE(blocks.cancelled);
  ASSERT_FALSE(whole.cancelled);
  int changed = 0;
  float worstMask = 0.0f;
  float worstColour = 0.0f;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const float q = whole.mask.pixel(x, y, 0);
      worstMask = std::max(worstMask, std::fabs(blocks.mask.pixel(x, y, 0) - q));
      // Decontamination starts at q = 0.01: a last-bit difference there
      // switches between the image colour and the decontaminated one.
      if (std::fabs(q - 0.01f) > 1e-4f) {
        for (int c = 0; c < 4; ++c) {
          worstColour = std::max(worstColour, std::fabs(blocks.colors.pixel(x, y, c) - whole.colors.pixel(x, y, c)));
        }
      }
      if (std::fabs(q - mask.pixel(x, y, 0)) > 0.05f) ++changed;
    }
  }
  // Only the rounding of box sums taken from other origins differs.
  EXPECT_LE(worstMask, 1e-4f);
  EXPECT_LE(worstColour, 1e-4f);
  EXPECT_GT(changed, 1000);  // the refinement did work in every block
}

TEST_F(GuidedRefine, UniformMaskIsOnlyResampled) {
  const core::ImageBuffer img = image(300, 260, 3, noise);
  for (const float level : {0.0f, 1.0f}) {
    SCOPED_TRACE(level);
    for (const int maskWidth : {300, 150}) {
      const core::ImageBuffer mask = image(maskWidth, maskWidth == 300 ? 260 : 130, 2,
                                           [level](int, int, int c) { return c == 0 ? level : 0.5f; });
      GuidedRefineParams params;
      params.decontaminate = true;
      testing::TestEvalContext ctx = context();
      const GuidedRefineResult r = refineMaskGuided(ctx, img, mask, params);
      ASSERT_EQ(r.mask.desc.channels, 4);
      for (int y = 0; y < 260; ++y) {
        for (int x = 0; x < 300; ++x) {
          ASSERT_EQ(r.mask.pixel(x, y, 0), level);
          ASSERT_EQ(r.mask.pixel(x, y, 3), 1.0f);
          for (int c = 0; c < 3; ++c) ASSERT_EQ(r.colors.pixel(x, y, c), img.pixel(x, y, c));
        }
      }
    }
  }
}

TEST_F(GuidedRefine, SmallerMaskIsResampledAndScannedByCells) {
  // A 1100 × 600 image (3 × 2 blocks) with a half-size mask whose step lies
  // at the left: the blocks of the right third stay the resampled mask.
  const core::ImageBuffer img = image(1100, 600, 3, [](int x, int y, int c) {
    return (x < 200 ? 0.1f : 0.8f) + 0.02f * noise(x, y, c);
  });
  const core::ImageBuffer mask = image(550, 300, 1, [](int x, int, int) { return x < 100 ? 0.0f : 1.0f; });
  const MaskSampler sampler(mask, 1100, 600);
  ASSERT_FALSE(sampler.sameSize);
  // Aligned centres: image column 199 lands at mask column 99.25, between
  // 99 (0) and 100 (1); column 200 at 99.75.
  EXPECT_FLOAT_EQ(sampler.sample(199, 0), 0.25f);
  EXPECT_FLOAT_EQ(sampler.sample(200, 0), 0.75f);
  EXPECT_EQ(sampler.sample(0, 0), 0.0f);
  EXPECT_EQ(sampler.sample(1099, 599), 1.0f);

  GuidedRefineParams params;
  params.detail = 0.0f;
  testing::TestEvalContext ctx = context();
  const GuidedRefineResult r = refineMaskGuided(ctx, img, mask, params);
  ASSERT_EQ(r.mask.desc.width, 1100);
  ASSERT_EQ(r.mask.desc.height, 600);
  EXPECT_TRUE(r.colors.tiles.empty());
  EXPECT_EQ(r.colors.desc.width, 0);
  for (int y = 0; y < 600; y += 7) {
    for (int x = 1024; x < 1100; ++x) ASSERT_EQ(r.mask.pixel(x, y, 0), 1.0f);
  }
  // Around the step the image edge sharpens the resampled ramp.
  EXPECT_LT(r.mask.pixel(199, 300, 0), 0.25f);
  EXPECT_GT(r.mask.pixel(200, 300, 0), 0.75f);
}

TEST_F(GuidedRefine, HardStepIsAnEdge) {
  // A mask with a hard 0 → 1 step and no values between: the pixels before
  // the step count as edge pixels, so the block is refined; a block without
  // edge pixels would hand back the mask unchanged.
  const core::ImageBuffer img = image(64, 40, 3, [](int x, int, int) { return x < 34 ? 0.1f : 0.9f; });
  const core::ImageBuffer mask = image(64, 40, 1, [](int x, int, int) { return x < 30 ? 0.0f : 1.0f; });
  GuidedRefineParams params;
  params.detail = 0.0f;
  params.radius = 4;
  testing::TestEvalContext ctx = context();
  const GuidedRefineResult r = refineMaskGuided(ctx, img, mask, params);
  float moved = 0.0f;
  for (int x = 24; x < 40; ++x) moved = std::max(moved, std::fabs(r.mask.pixel(x, 20, 0) - mask.pixel(x, 20, 0)));
  EXPECT_GT(moved, 0.0f);
}

TEST_F(GuidedRefine, ChannelRules) {
  const auto grey = [](int x, int y, int) { return bandColour(x, y, 0); };
  const core::ImageBuffer one = image(300, 260, 1, grey);
  const core::ImageBuffer two = image(300, 260, 2, grey);
  core::ImageBuffer four = image(300, 260, 4, [](int x, int y, int c) {
    return c == 3 ? noise(x, y, 9) : bandColour(x, y, c);
  });
  four.desc.originPath = "/photos/a.tif";
  const core::ImageBuffer mask = image(300, 260, 1, [](int x, int y, int) { return bandMask(x, y); });
  GuidedRefineParams params;
  params.decontaminate = true;
  testing::TestEvalContext ctx = context();
  const GuidedRefineResult r1 = refineMaskGuided(ctx, one, mask, params);
  const GuidedRefineResult r2 = refineMaskGuided(ctx, two, mask, params);
  const GuidedRefineResult r4 = refineMaskGuided(ctx, four, mask, params);
  // One channel: the colour repeats, as with a second channel equal to it.
  ASSERT_EQ(r1.colors.desc.channels, 1);
  EXPECT_EQ(r4.colors.desc.originPath, "/photos/a.tif");
  ASSERT_EQ(r4.colors.desc.channels, 4);
  bool decontaminated = false;
  for (int y = 0; y < 260; ++y) {
    for (int x = 0; x < 300; ++x) {
      ASSERT_EQ(r1.mask.pixel(x, y, 0), r2.mask.pixel(x, y, 0));
      ASSERT_EQ(r1.colors.pixel(x, y, 0), r2.colors.pixel(x, y, 0));
      ASSERT_EQ(r4.colors.pixel(x, y, 3), four.pixel(x, y, 3));
      decontaminated |= r4.colors.pixel(x, y, 0) != four.pixel(x, y, 0);
    }
  }
  EXPECT_TRUE(decontaminated);
}

TEST_F(GuidedRefine, CancelledRunSetsTheFlagAndNoNodeOutput) {
  const core::ImageBuffer img = image(300, 260, 3, noise);
  const core::ImageBuffer mask = image(300, 260, 1, [](int x, int y, int) { return bandMask(x, y); });
  testing::TestEvalContext ctx = context();
  ctx.cancelled = true;
  EXPECT_TRUE(refineMaskGuided(ctx, img, mask, GuidedRefineParams{}).cancelled);

  std::unique_ptr<runtime::INode> node = env.createNode("velto.ai.refinemask");
  ctx.setInput(0, testing::imageValue(env, img));
  ctx.setInput(1, testing::imageValue(env, mask));
  ctx.run(*node);
  EXPECT_FALSE(ctx.errorSet);
  EXPECT_FALSE(ctx.written[0]);
  EXPECT_FALSE(ctx.written[1]);
}

TEST(RefineMaskParams, MapsTheNodeParameters) {
  struct Case {
    RefineMaskSettings settings;
    float scale;
    int radius;
    float epsilon;
    int smooth;
    int shift;
    float detail;
    float strands;
  };
  const auto set = [](double radius, double contrast, double smooth, double shift, double detail, double strands) {
    return RefineMaskSettings{radius, contrast, smooth, shift, true, detail, strands};
  };
  const std::vector<Case> cases{
      {set(8, 0.5, 1, 0, 1, 0), 1.0f, 8, 0.001f, 1, 0, 1.0f, 0.0f},
      {set(8, 0.5, 1, 0, 1, 0), 0.25f, 2, 0.001f, 0, 0, 1.0f, 0.0f},
      {set(8, 0.5, 1, 0, 1, 0), 0.05f, 1, 0.001f, 0, 0, 1.0f, 0.0f},
      {set(2.5, 0, -4, -2.5, 1.5, 2), 1.0f, 3, 0.1f, 0, -3, 1.0f, 1.0f},
      {set(1, 1, 2.5, 2.5, -1, -0.5), 1.0f, 1, 0.00001f, 3, 3, 0.0f, 0.0f},
      {set(1, 2, 0, 0, 0.3, 0.4), 1.0f, 1, 0.00001f, 0, 0, 0.3f, 0.4f},
      {set(1, -1, 0, 0, 0.3, 0.4), 1.0f, 1, 0.1f, 0, 0, 0.3f, 0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.settings.radius << " at " << c.scale);
    const GuidedRefineParams p = refineMaskParams(c.settings, c.scale);
    EXPECT_EQ(p.radius, c.radius);
    EXPECT_FLOAT_EQ(p.epsilon, c.epsilon);
    EXPECT_EQ(p.smooth, c.smooth);
    EXPECT_EQ(p.shift, c.shift);
    EXPECT_TRUE(p.decontaminate);
    EXPECT_EQ(p.detail, c.detail);
    EXPECT_EQ(p.strandSoftness, c.strands);
  }
}

TEST_F(GuidedRefine, NodeOutputs) {
  const core::Value img = testing::imageValue(env, image(300, 260, 3, [](int x, int y, int c) { return bandColour(x, y, c); }));
  const core::Value mask = testing::imageValue(env, image(150, 130, 1, [](int x, int y, int) { return bandMask(2 * x, 2 * y); }));
  const testing::NodeRun on = testing::runNode(env, "velto.ai.refinemask", {img, mask});
  ASSERT_FALSE(on.ctx->errorSet) << on.ctx->error;
  ASSERT_NE(on.image(0), nullptr);
  EXPECT_EQ(on.image(0)->desc.width, 300);
  EXPECT_EQ(on.image(0)->desc.channels, 4);
  ASSERT_NE(on.image(1), nullptr);
  EXPECT_NE(on.image(1), testing::valueImage(img));

  const testing::NodeRun off = testing::runNode(env, "velto.ai.refinemask", {img, mask}, {{"decontaminate", false}});
  ASSERT_FALSE(off.ctx->errorSet) << off.ctx->error;
  EXPECT_EQ(off.image(1), testing::valueImage(img));  // the very input value
}

TEST_F(GuidedRefine, NodeRefusesImagesWithoutPixels) {
  const core::Value img = testing::imageValue(env, image(30, 20, 3, noise));
  core::ImageDesc empty;
  empty.channels = 1;
  const core::Value none = testing::imageValue(env, core::ImageBuffer(empty, env.pool));
  const testing::NodeRun noMask = testing::runNode(env, "velto.ai.refinemask", {img, none});
  EXPECT_EQ(noMask.ctx->error, "Eingang 'mask' enthält ein leeres Bild");
  EXPECT_FALSE(noMask.ctx->written[0]);
  const testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun noImage = testing::runNode(env, "velto.ai.refinemask", {none, img});
  EXPECT_EQ(noImage.ctx->error, "input 'image' holds an empty image");
}

}  // namespace
}  // namespace velto::nodes::detail

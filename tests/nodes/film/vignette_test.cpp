// The vignette node: its weight curve, the three blend modes at full weight,
// the dither, and that it is never treated as a position-free point operation
// (LUT bakes refuse it, region runs hand it the whole image).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/bakeability.h"
#include "engine/graph.h"
#include "nodes/film/lens_effects.h"
#include "runtime/registration_lists.h"
#include "tests/nodes/film/lens_test_support.h"
#include "tests/support/engine_test_support.h"

namespace velto::nodes::detail {
namespace {

using namespace lens_test;
using film_test::testPicture;

// Runs the vignette node on synthetic images and checks pixels against weights worked out in the
// test. The radius of the round shape is the distance from the centre divided by half the image
// diagonal, so with the default centre an image corner is at 1. Up to `size` the weight is zero,
// and from there it climbs in a smoothstep. Tests that expect particular values switch the dither
// off. The later tests look at the kernel's uniform words, the GPU refusal, the LUT bake analysis
// and a region run in the engine.
constexpr const char* kVignette = "velto.filter.vignette";

TEST(Vignette, AmountZeroReturnsTheInputValue) {
  LensEnv env;
  const NodeRun r = env.run(kVignette, testPicture(env.pool, 40, 30, 4));
  EXPECT_TRUE(passedThrough(r));
  // With size 1.5 no pixel gets a weight, because the corners lie at radius 1. The dither is still
  // on here and must leave such pixels exact, hence the tolerance of 0 below.
  const NodeRun changed = env.run(kVignette, testPicture(env.pool, 40, 30, 4), {{"amount", 0.5}, {"size", 1.5}});
  ASSERT_NE(changed.image(), nullptr);
  EXPECT_FALSE(passedThrough(changed));  // nothing changes at size 1.5, yet a new image
  expectImagesNear(*changed.image(), *changed.ctx->inputs[0].getIf<core::ImageBuffer>(), 0.0f);
}

TEST(Vignette, EightByTwoGreyDarkensByTheSmoothstepWeights) {
  LensEnv env;
  const NodeRun r = env.run(kVignette, film_test::greyPicture(env.pool, 8, 2, 3, 0.6f),
                            {{"amount", -1.0}, {"dither", false}});
  // The weights follow from a start of 0.4 and a width of 0.6. Half the diagonal of 8 × 2 is
  // 4.123; the centre of the corner pixel is 3.536 away, so r = 0.8575, t = 0.7625 and t²(3 − 2t)
  // = 0.8576. Column 1 has r = 0.6183, t = 0.3639 and the weight 0.3009.
  const float corner = 0.6f * (1.0f - 0.8576f);
  const float next = 0.6f * (1.0f - 0.3009f);
  for (int y : {0, 1}) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(r.image()->pixel(0, y, c), corner, 1e-4f);
      EXPECT_NEAR(r.image()->pixel(7, y, c), corner, 1e-4f);
      EXPECT_NEAR(r.image()->pixel(1, y, c), next, 1e-4f);
      EXPECT_NEAR(r.image()->pixel(6, y, c), next, 1e-4f);
      EXPECT_EQ(r.image()->pixel(3, y, c), 0.6f);  // r = 0.17: untouched
    }
  }
}

TEST(Vignette, DefaultsLeaveTheMiddleAloneAndSoftnessZeroKeepsAWidth) {
  LensEnv env;
  const core::ImageBuffer in = film_test::greyPicture(env.pool, 300, 260, 4, 0.5f);
  // Half the diagonal, 198.49 pixels here; a size of 0.4 therefore reaches 79.4 pixels from the
  // centre.
  const float hd = 0.5f * std::sqrt(300.0f * 300.0f + 260.0f * 260.0f);
  const NodeRun defaults = env.run(kVignette, in, {{"amount", -1.0}, {"dither", false}});
  for (int x = 0; x < 300; ++x) {
    const float dx = static_cast<float>(x) + 0.5f - 150.0f;
    // The 0.25 is the squared half-pixel offset of row 130 from the centre at y = 130.
    const float r = std::sqrt(dx * dx + 0.25f) / hd;
    if (r <= 0.4f) {
      EXPECT_EQ(defaults.image()->pixel(x, 130, 0), 0.5f) << x;
    }
  }
  // Row 130 crosses the centre; at column 250 the radius lies 0.01 past
  // `size`: halfway through a transition of width 0.02.
  const float r250 = std::sqrt(100.5f * 100.5f + 0.25f) / hd;
  const NodeRun hard = env.run(kVignette, in, {{"amount", -1.0}, {"dither", false}, {"softness", 0.0},
                                               {"size", static_cast<double>(r250 - 0.01f)}});
  EXPECT_NEAR(hard.image()->pixel(250, 130, 0), 0.25f, 2e-3f);
  EXPECT_EQ(hard.image()->pixel(250, 130, 3), 0.25f);  // alpha kept
  // Two columns further the radius is 0.0201 past `size`, just beyond the width of 0.02, so the
  // weight is 1 and nothing remains.
  EXPECT_NEAR(hard.image()->pixel(252, 130, 0), 0.0f, 1e-6f);
}

TEST(Vignette, FullWeightBorderPerBlendMode) {
  struct Case {
    long long blend;
    double amount;
    float expected;  // for an input of 0.3
  };
  // Blend 0 scales by 1 + amount, so 0.3 becomes 0 or 0.6. Blend 1 works in stops, four at full
  // amount: 0.3 / 16 and 0.3 · 16 = 4.8. Blend 2 fades to black or white, and −0.5 goes half the
  // way, to 0.15.
  const Case cases[] = {
      {0, -1.0, 0.0f}, {0, 1.0, 0.6f},           {1, -1.0, 0.3f / 16.0f},
      {1, 1.0, 4.8f},  {2, -1.0, 0.0f},          {2, 1.0, 1.0f},
      {2, -0.5, 0.15f}, {7, 1.0, 1.0f},  // an unknown blend fades like "Überblenden"
  };
  LensEnv env;
  for (const Case& c : cases) {
    for (int channels : {1, 2, 3, 4}) {
      SCOPED_TRACE(::testing::Message() << "blend " << c.blend << " amount " << c.amount << " channels " << channels);
      // The centre in the top-left corner puts the far corner at r ≈ 2: full weight.
      const NodeRun r = env.run(kVignette, film_test::greyPicture(env.pool, 300, 260, channels, 0.3f),
                                {{"amount", c.amount}, {"blend", c.blend}, {"centerX", 0.0}, {"centerY", 0.0},
                                 {"dither", false}, {"shape", 1LL}});
      // In a two-channel image the second channel is weighted like colour; only a fourth channel
      // is exempt.
      for (int ch = 0; ch < std::min(channels, 3); ++ch) {
        EXPECT_NEAR(r.image()->pixel(299, 259, ch), c.expected, 1e-6f);
      }
      if (channels == 4) {
        EXPECT_EQ(r.image()->pixel(299, 259, 3), 0.25f);
      }
      // Pixel (0, 0) touches the centre, far inside the default size, and keeps its value.
      EXPECT_EQ(r.image()->pixel(0, 0, 0), 0.3f);
    }
  }
}

TEST(Vignette, DitherActsOnlyWherePositiveValuesAreWeighted) {
  LensEnv env;
  // Mixes negative samples, on each seventh diagonal, with positive ones from 0.05 to 0.448, so
  // both sides of the sign rule occur.
  const core::ImageBuffer in = testing::makeImage(env.pool, 300, 260, 4, [](int x, int y, int c) {
    if (c == 3) return 0.5f;
    return (x + y) % 7 == 0 ? -0.2f : 0.05f + 0.002f * static_cast<float>((x * 3 + y + c) % 200);
  });
  const Params on = {{"amount", -0.4}, {"softness", 0.3}};
  const NodeRun a = env.run(kVignette, in, on);
  const NodeRun plain = env.run(kVignette, in, {{"amount", -0.4}, {"softness", 0.3}, {"dither", false}});
  const float hd = 0.5f * std::sqrt(300.0f * 300.0f + 260.0f * 260.0f);
  int dithered = 0;
  for (int y = 0; y < 260; ++y) {
    for (int x = 0; x < 300; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - 150.0f;
      const float dy = static_cast<float>(y) + 0.5f - 130.0f;
      // Recomputes the radius independently of the node; 0.4 is the default size, which neither
      // run changes.
      const bool weighted = std::sqrt(dx * dx + dy * dy) / hd > 0.4f;
      for (int c = 0; c < 4; ++c) {
        const float d = a.image()->pixel(x, y, c);
        const float p = plain.image()->pixel(x, y, c);
        // Written as a negated comparison so that a NaN also lands in the branch that demands
        // equality, where it would be reported.
        if (!weighted || c == 3 || !(p > 0.0f)) {
          EXPECT_EQ(d, p) << x << "," << y << "," << c;
        } else {
          // At most one 8-bit step in the encoded value.
          EXPECT_LE(std::fabs(encodeSrgbMirrored(d) - encodeSrgbMirrored(p)), 1.0f / 255.0f + 1e-6f);
          dithered += d != p;
        }
      }
    }
  }
  // Without this count a dither that did nothing would pass the loop above.
  EXPECT_GT(dithered, 10000);
  // The same on a second run and under the engine's worker threads.
  const NodeRun b = env.run(kVignette, in, on);
  expectImagesNear(*a.image(), *b.image(), 0.0f);
  testing::EngineTestRunner runner(env, 3);
  engine::Graph graph{env.nodes, env.types};
  // Its output is injected below, so it serves as the image source for the node under test.
  const std::uint64_t source = testing::addNode(graph, kVignette);
  const std::uint64_t node = testing::addNode(graph, kVignette, {{"amount", -0.4}, {"softness", 0.3}});
  ASSERT_EQ(graph.connect({source, 0, node, 0}), 0);
  const engine::EvalResult result = runner.evaluate(graph, {node}, {{source, testing::imageValue(env, in)}});
  ASSERT_EQ(result.status, 0u) << result.message;
  // Tolerance 0: the dither may depend on the position, but not on how the work is split among
  // threads.
  expectImagesNear(*result.outputs.at(node)[0].getIf<core::ImageBuffer>(), *a.image(), 0.0f);
}

TEST(Vignette, UniformWordsOfTheKernel) {
  // A centre at 0.25 and 0.5 of 300 × 260 gives the 75 and 130 pixels checked at words 4 and 5.
  const VignetteGeometry g = vignetteGeometry(0.25f, 0.5f, 0.4f, 0.0f, 300.0f, 260.0f);
  const std::vector<float> words = vignetteUniforms(-0.5f, 1, 2, true, g, 300.0f, 260.0f);
  ASSERT_EQ(words.size(), 12u);
  EXPECT_EQ(words[0], -0.5f);
  // Integers travel in the float words as raw bits, so they are read back with bit_cast; comparing
  // the word itself with 1 would fail.
  EXPECT_EQ(std::bit_cast<std::int32_t>(words[1]), 1);
  EXPECT_EQ(std::bit_cast<std::int32_t>(words[2]), 2);
  EXPECT_EQ(std::bit_cast<std::int32_t>(words[3]), 1);
  EXPECT_EQ(words[4], 75.0f);
  EXPECT_EQ(words[5], 130.0f);
  EXPECT_EQ(words[6], 0.5f * std::sqrt(300.0f * 300.0f + 260.0f * 260.0f));
  EXPECT_EQ(words[7], 0.4f);
  EXPECT_EQ(words[8], 0.02f);  // softness 0 keeps a width
  EXPECT_EQ(words[9], 300.0f);
  EXPECT_EQ(words[10], 260.0f);
  EXPECT_EQ(words[11], 0.0f);
  EXPECT_EQ(std::bit_cast<std::int32_t>(vignetteUniforms(1.0f, 0, 0, false, g, 1.0f, 1.0f)[3]), 0);
}

TEST(Vignette, WithoutABackendTheGpuPathDeclines) {
  LensEnv env;
  const auto node = env.createNode(kVignette);
  testing::TestEvalContext ctx(env, node->descriptor());
  // A non-zero amount, since zero would hand the input through.
  ctx.setParam("amount", -0.5);
  ctx.setInput(0, testing::imageValue(env, testPicture(env.pool, 20, 20, 4)));
  // supportsGpu() speaks for the node, evaluateGpu() for this one call: without a backend it
  // returns false and must leave the outputs unwritten.
  EXPECT_TRUE(node->supportsGpu());
  EXPECT_FALSE(node->evaluateGpu(ctx));
  for (const bool written : ctx.written) EXPECT_FALSE(written);
}

TEST(Vignette, ALutBakeRefusesIt) {
  testing::NodeTestEnv env;
  ASSERT_TRUE(registerBuiltinNodes(env.nodes, env.builtin));
  ASSERT_TRUE(registerIoNodes(env.nodes, env.builtin));
  engine::Graph graph{env.nodes, env.types};
  const std::uint64_t file = testing::addNode(graph, "velto.io.fileinput");
  const std::uint64_t vignette = testing::addNode(graph, kVignette, {{"amount", -0.5}});
  ASSERT_EQ(graph.connect({file, 0, vignette, 0}), 0);
  const engine::BakeAnalysis a = engine::analyzeBakeability(*graph.snapshot(), vignette, env.builtin.image.id);
  EXPECT_FALSE(a.bakeable);
  // The German text says that the node needs the whole image, the property its descriptor declares
  // with NeedsWholeImage.
  EXPECT_NE(a.message.find("braucht das ganze Bild"), std::string::npos) << a.message;
}

TEST(Vignette, ARegionRunEqualsTheSameCropOfAFullRun) {
  LensEnv env;
  testing::EngineTestRunner runner(env);
  engine::Graph graph{env.nodes, env.types};
  // The vignette reads a point operation's result, which a region run crops.
  ASSERT_TRUE(registerInvertNode(env.nodes, env.builtin));
  const std::uint64_t source = testing::addNode(graph, kVignette);
  const std::uint64_t invert = testing::addNode(graph, "velto.filter.invert");
  const std::uint64_t node = testing::addNode(graph, kVignette, {{"amount", -0.8}, {"dither", false}});
  ASSERT_EQ(graph.connect({source, 0, invert, 0}), 0);
  ASSERT_EQ(graph.connect({invert, 0, node, 0}), 0);
  const core::Value in = testing::imageValue(env, testPicture(env.pool, 600, 520, 3));
  const auto evaluate = [&](std::optional<core::IntRect> region) {
    engine::EvalRequest request;
    request.snapshot = graph.snapshot();
    request.targets = {node};
    request.injectedOutputs = {{source, in}};
    request.region = region;
    return runner.evaluate(request);
  };
  const engine::EvalResult full = evaluate(std::nullopt);
  // The region covers columns 520 to 559 and rows 20 to 49, well off centre, so a vignette
  // computed from the crop's own size and centre would give different values.
  const engine::EvalResult part = evaluate(core::IntRect{520, 20, 40, 30});
  ASSERT_EQ(part.status, 0u) << part.message;
  const core::ImageBuffer* whole = full.outputs.at(node)[0].getIf<core::ImageBuffer>();
  const core::ImageBuffer* crop = part.outputs.at(node)[0].getIf<core::ImageBuffer>();
  // The run may return a larger area than asked for; `regions` tells where it starts, and no entry
  // is taken as the whole frame. With a start at (520, 20), image pixel (530, 25) is found at (10,
  // 5).
  const core::IntRect at = part.regions.count(node) != 0 ? part.regions.at(node) : core::IntRect{0, 0, 600, 520};
  for (int y = 20; y < 50; ++y) {
    for (int x = 520; x < 560; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(crop->pixel(x - at.x, y - at.y, c), whole->pixel(x, y, c)) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace velto::nodes::detail

// The inpaint node: how its parameters reach the region inpainting, the
// selections that change nothing, the classic fill with and without the
// package, the model tiles through the fake backend with the fallback after
// the first failure, its cache salt and cancellation.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/messages.h"
#include "nodes/ai_imaging/inpaint_node.h"
#include "nodes/ai_imaging/inpaint_regions.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "tests/nodes/ai_imaging/ai_model_node_fixture.h"
#include "tests/support/message_locale_guard.h"

namespace velto::nodes {
namespace {

using detail::inpaint::InpaintParams;
using runtime::ParamValue;
using testing::NodeParams;

// The stored package's file name. Tests that install it get model runs; the others see the
// missing-package warning as soon as the model method is chosen.
constexpr const char* kLama = "LaMaBig512F16.mlpackage";
constexpr const char* kType = "velto.ai.inpaint";

struct InpaintNode : testing::AiModelNodeFixture {
  // Colours rise with x + y + c, so a shifted or swapped pixel is noticed, and they pass 1.0: the
  // far corner's third channel is 0.1 + 0.002 · 560 = 1.22. Alpha repeats every seven columns,
  // which shows whether it was left alone.
  core::Value picture(int channels = 4) {
    return image(300, 260, channels, [](int x, int y, int c) {
      return c == 3 ? 0.25f + 0.001f * static_cast<float>(x % 7) : 0.1f + 0.002f * static_cast<float>(x + y + c);
    });
  }
  // Two small squares far apart: two regions.
  core::Value twoSpots() {
    // Each square is 10 × 10. Columns 30 to 229 lie between them, wide enough that the default
    // grow, feather and context still leave two regions.
    return image(300, 260, 1, [](int x, int y, int) {
      const bool a = x >= 20 && x < 30 && y >= 20 && y < 30;
      const bool b = x >= 230 && x < 240 && y >= 200 && y < 210;
      return a || b ? 1.0f : 0.0f;
    });
  }
  // Empty params leave the node's defaults, which include the model method (0). Tests that want
  // the classic fill without a warning pass method 1.
  testing::NodeRun run(std::vector<core::Value> inputs, const NodeParams& params = {}, float scale = 1.0f) {
    return testing::runNode(env, kType, std::move(inputs), params, scale);
  }
};

// Compares exact floats, so both images must come from the same arithmetic. A failing ASSERT
// leaves only this helper; the calling test goes on with its next case.
void expectSameImage(const core::ImageBuffer* a, const core::ImageBuffer& b, const char* what) {
  ASSERT_NE(a, nullptr) << what;
  ASSERT_EQ(a->desc.width, b.desc.width) << what;
  ASSERT_EQ(a->desc.height, b.desc.height) << what;
  ASSERT_EQ(a->desc.channels, b.desc.channels) << what;
  for (int y = 0; y < b.desc.height; ++y) {
    for (int x = 0; x < b.desc.width; ++x) {
      for (int c = 0; c < b.desc.channels; ++c) {
        ASSERT_EQ(a->pixel(x, y, c), b.pixel(x, y, c)) << what << " at " << x << "," << y << "," << c;
      }
    }
  }
}

// Checks the parameter conversion indirectly: the node's picture must equal a direct
// inpaintRegions call with the expected values, so a wrongly converted parameter shows as a pixel
// difference.
TEST_F(InpaintNode, ParametersReachTheRegions) {
  struct Case {
    const char* what;
    NodeParams params;
    float scale;
    InpaintParams expected;
  };
  // The expected values stand in the order grow, feather, context, scale. At scale 0.5 the lengths
  // 3 and 1.5 correspond to 6 and 3 at full size. Context arrives as a fraction: 400 becomes 4.0.
  // Values above the maxima are not cut off, negative ones become 0.
  const Case cases[] = {
      {"defaults at half size", {}, 0.5f, {3.0f, 1.5f, 0.5f, 0.5f}},
      {"negative values act as 0", {{"grow", -5.0}, {"feather", -1.0}, {"context", -10.0}}, 1.0f, {0, 0, 0, 1}},
      {"above the maxima as they are", {{"grow", 70.0}, {"feather", 65.0}, {"context", 400.0}}, 1.0f,
       {70.0f, 65.0f, 4.0f, 1.0f}},
  };
  const core::Value in = picture();
  const core::Value mask = twoSpots();
  for (const Case& c : cases) {
    NodeParams params = c.params;
    // The classic method needs no package, which is why the warnings can be expected empty below.
    params.emplace_back("method", 1LL);
    const testing::NodeRun r = run({in, mask}, params, c.scale);
    EXPECT_TRUE(r.ctx->warnings.empty()) << c.what;
    // The reference gets an empty tile function, so every region is filled classically, just as
    // the node does with method 1.
    const core::ImageBuffer expected = detail::inpaint::inpaintRegions(
        *testing::valueImage(in), *testing::valueImage(mask), c.expected, {}, env.pool, {}, nullptr);
    expectSameImage(r.image(0), expected, c.what);
  }
}

// An empty selection must hand back the input with a warning, whichever method is chosen and
// whatever the mask's size.
TEST_F(InpaintNode, MasksThatSelectNothing) {
  struct Case {
    const char* what;
    core::Value mask;
  };
  // Luminance has to exceed 0.5, so exactly 0.5 selects nothing. A mask's alpha does not count:
  // the third one is opaque but black. The 40 × 30 mask also covers a mask smaller than the
  // picture.
  const Case cases[] = {
      {"black", uniform(300, 260, {0.0f})},
      {"all 0.5", uniform(40, 30, {0.5f, 0.5f, 0.5f})},
      {"white alpha only", uniform(300, 260, {0.0f, 0.0f, 0.0f, 1.0f})},
  };
  const core::Value in = picture();
  for (const Case& c : cases) {
    for (long long method : {0LL, 1LL}) {
      const testing::NodeRun r = run({in, c.mask}, {{"method", method}});
      ASSERT_FALSE(r.ctx->warnings.empty()) << c.what;
      // The last warning is checked because method 0 puts the missing package in front of it.
      EXPECT_EQ(r.ctx->warnings.back(),
                "Objekte entfernen: Die Maske wählt keine Pixel aus, das Bild bleibt unverändert.")
          << c.what;
      EXPECT_EQ(r.ctx->warnings.size(), method == 0 ? 2u : 1u) << "the missing package is reported first";
      // Looks at the tile entry instead of the pixels: a copy with equal contents would not be the
      // input Value.
      EXPECT_EQ(r.image(0)->tiles[0], testing::valueImage(in)->tiles[0]) << c.what << ": the input Value itself";
    }
  }
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun r = run({in, uniform(10, 10, {0.0f})}, {{"method", 1LL}});
  ASSERT_EQ(r.ctx->warnings.size(), 1u);
  EXPECT_EQ(r.ctx->warnings[0], "Remove Objects: the mask selects no pixels; the image stays unchanged.");
}

// A mask that is absent, an empty Value or an image without tiles counts as not connected. No
// warning appears although the default method lacks its package, so this check has to come before
// the model lookup.
TEST_F(InpaintNode, MissingOrEmptyInputsPassTheImageSilently) {
  const core::Value in = picture();
  for (const auto& inputs : {std::vector<core::Value>{in}, std::vector<core::Value>{in, core::Value()},
                             std::vector<core::Value>{in, testing::imageValue(env, core::ImageBuffer())}}) {
    const testing::NodeRun r = run(inputs);
    EXPECT_TRUE(r.ctx->warnings.empty());
    ASSERT_TRUE(r.ctx->written[0]);
    EXPECT_EQ(r.image(0)->tiles[0], testing::valueImage(in)->tiles[0]);
  }
  // Without a picture the output is still written, but holds no image. That differs from a
  // cancelled run, which writes nothing.
  const testing::NodeRun r = run({core::Value(), uniform(4, 4, {1.0f})});
  EXPECT_TRUE(r.ctx->written[0]);
  EXPECT_EQ(r.image(0), nullptr);
}

// With every pixel selected there is nothing to continue from, so the fill falls back to mid-grey
// over the whole picture. Both methods must agree, since the missing package makes method 0 fill
// classically too.
TEST_F(InpaintNode, WhiteMaskFillsMidGreyAndKeepsAlpha) {
  const core::Value in = picture();
  const core::Value white = uniform(50, 40, {1.0f, 1.0f, 1.0f});
  for (long long method : {0LL, 1LL}) {
    const testing::NodeRun r = run({in, white}, {{"method", method}});
    if (method == 0) {
      ASSERT_EQ(r.ctx->warnings.size(), 1u);
      EXPECT_EQ(r.ctx->warnings[0],
                "Objekte entfernen: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Es läuft das "
                "klassische Verfahren: eine glatte Fortsetzung der Umgebung ohne Textur.");
    } else {
      EXPECT_TRUE(r.ctx->warnings.empty());
    }
    const core::ImageBuffer* out = r.image(0);
    const core::ImageBuffer* source = testing::valueImage(in);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->desc.channels, 4);
    for (int y = 0; y < 260; y += 7) {
      // Steps of 3 still meet all seven alpha values of the picture, because 3 and 7 share no
      // factor.
      for (int x = 0; x < 300; x += 3) {
        // sRGB 0.5 in linear light: ((0.5 + 0.055) / 1.055)^2.4 ≈ 0.21404.
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(out->pixel(x, y, c), 0.21404f, 2e-5f) << x << "," << y;
        ASSERT_EQ(out->pixel(x, y, 3), source->pixel(x, y, 3));
      }
    }
  }
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun r = run({in, white});
  ASSERT_EQ(r.ctx->warnings.size(), 1u);
  EXPECT_EQ(r.ctx->warnings[0],
            "Remove Objects: AI model missing – download it in Velto under Options › AI Models. The classic method runs "
            "instead: a smooth continuation of the surroundings without texture.");
}

// Exercises the adapter between a model call and the region inpainting by itself. It turns a run
// status into "filled" or "not filled", and after one failure it declines the remaining tiles
// without calling the model.
TEST(InpaintModelTiles, TheFirstFailureEndsTheModelRun) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  struct Case {
    const char* what;
    std::vector<vision::ModelRunStatus> answers;  // one per model call
    std::vector<bool> filled;                     // per tile
    int calls;
    std::string error;
    double prepareSeconds;
  };
  const vision::ModelRunStatus ok{true, "", 0.0};
  // A failure without text still has to leave an error, hence "unknown error". The preparation
  // time survives a later call that reports 0 (3.5 in the first case) and is also kept from a
  // failing call (2.5 in the second).
  const Case cases[] = {
      {"all fill", {ok, {true, "", 3.5}, ok}, {true, true, true}, 3, "", 3.5},
      {"empty error text", {{false, "", 2.5}, ok, ok}, {false, false, false}, 1, "unknown error", 2.5},
      {"second tile fails", {ok, {false, "AI Inpainting: invalid tile.", 0.0}, ok}, {true, false, false}, 2,
       "AI Inpainting: invalid tile.", 0.0},
  };
  for (const Case& c : cases) {
    detail::inpaint::ModelTileState state;
    int calls = 0;
    // The call counter doubles as the index into the answers. There is one answer per tile, so
    // calling the model again after a failure shows up as a wrong count and not as a read past the
    // end.
    const detail::inpaint::InpaintTileFn fn = detail::inpaint::modelTileFunction(
        [&](const std::vector<float>&, const std::vector<float>&, std::vector<float>* out) {
          out->assign(3, 0.5f);
          return c.answers[static_cast<std::size_t>(calls++)];
        },
        state);
    const std::vector<float> rgb;
    const std::vector<float> mask;
    for (std::size_t tile = 0; tile < c.filled.size(); ++tile) {
      std::vector<float> out;
      EXPECT_EQ(fn(rgb, mask, out), c.filled[tile]) << c.what << " tile " << tile;
    }
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(state.error, c.error) << c.what;
    EXPECT_EQ(state.prepareSeconds, c.prepareSeconds) << c.what;
  }
  testing::MessageLocaleGuard german(core::MessageLocale::German);
  detail::inpaint::ModelTileState state;
  std::vector<float> out;
  // A default ModelRunStatus counts as a failure without text. The replacement text follows the
  // locale in force during the call, so the inner German guard decides here.
  detail::inpaint::modelTileFunction(
      [](const std::vector<float>&, const std::vector<float>&, std::vector<float>*) {
        return vision::ModelRunStatus{};
      },
      state)({}, {}, out);
  EXPECT_EQ(state.error, "unbekannter Fehler");
}

TEST_F(InpaintNode, ModelTilesThroughTheFakeBackend) {
  const core::Value in = picture();
  const core::Value mask = twoSpots();
  // Taken before the package is installed, as the reference for the pixels outside the spots and
  // for the later fallback.
  const testing::NodeRun classic = run({in, mask}, {{"method", 1LL}});

  std::shared_ptr<testing::FakeModel> model = install(kLama);
  // One 512 × 512 RGB tile in channel-first order, flat 0.25, so a model fill is easy to tell from
  // the continued gradient.
  const platform::FeatureValue grey = testing::arrayValue(testing::makeArray(
      platform::ElementType::Float32, {1, 3, 512, 512}, std::vector<double>(3 * 512 * 512, 0.25)));
  model->onPredict = [grey](const platform::NamedFeatures&) { return testing::answerWith({{"output", grey}}); };
  // The fake's compile time comes back as the 2.5 s in the preparation message.
  fake->compileSeconds = 2.5;
  const testing::NodeRun filled = run({in, mask});
  ASSERT_EQ(filled.ctx->warnings.size(), 1u);
  EXPECT_EQ(filled.ctx->warnings[0], "Objekte entfernen: Modell wurde vorbereitet (einmalig, 2.5 s).");
  EXPECT_EQ(model->predictions, 2) << "one tile per region";
  // The model's flat fill differs from the classic continuation inside the spots only.
  EXPECT_NE(filled.image(0)->pixel(25, 25, 0), classic.image(0)->pixel(25, 25, 0));
  // A pixel between the spots belongs to neither selection, so the method must not matter there.
  EXPECT_EQ(filled.image(0)->pixel(150, 130, 0), classic.image(0)->pixel(150, 130, 0));

  // Failing predictions: the first region's tile fails, the second is not tried.
  model->onPredict = nullptr;
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun failed = run({in, mask}, {{"computeUnits", 2LL}});
  // Two predictions from the first run plus one failed attempt. A 4 would mean the second region
  // was tried after the failure.
  EXPECT_EQ(model->predictions, 3);
  // A single warning also shows that the preparation is not announced a second time.
  ASSERT_EQ(failed.ctx->warnings.size(), 1u);
  EXPECT_EQ(failed.ctx->warnings[0],
            "Remove Objects: CoreML prediction failed (CoreML: Prediction failed.). The classic method runs "
            "instead, without a model.");
  // The fallback covers both regions: the one whose tile failed and the one that was never offered
  // to the model.
  expectSameImage(failed.image(0), *classic.image(0), "every region classic");
  EXPECT_EQ(fake->loadedUnits.back(), platform::ModelComputeUnits::CpuOnly);
}

// The salt ties cached results to the package in use. It is made from the path the last run stored
// and the current availability generation, so both have to be able to change it.
TEST_F(InpaintNode, CacheSaltFollowsTheStoredPackage) {
  install(kLama);  // predictions fail: the salt only needs the path
  std::unique_ptr<runtime::INode> node = env.createNode(kType);
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, picture());
  ctx.setInput(1, twoSpots());
  // Before the first run no path is stored, which gives 0.
  EXPECT_EQ(node->cacheSalt(), 0u);
  ctx.run(*node);
  const std::string path = (folder.path() / "models" / kLama).string();
  const std::uint64_t fp = vision::modelFingerprint(path);
  // A fingerprint of 0 would make the next check pass even if the run had stored nothing.
  ASSERT_NE(fp, 0u);
  EXPECT_EQ(node->cacheSalt(), fp);
  vision::modelAvailabilityGeneration.store(3);
  // No run lies between the store and this check: the generation is read when the salt is asked
  // for, not remembered from the run.
  EXPECT_EQ(node->cacheSalt(), detail::mixModelGeneration(fp, 3));
  ctx.setParam("method", 1LL);
  ctx.run(*node);
  EXPECT_TRUE(ctx.warnings.empty());
  EXPECT_EQ(node->cacheSalt(), detail::mixModelGeneration(0, 3)) << "the classic method empties the path";
  // An input that fails the checks leaves the path alone.
  ctx.setParam("method", 0LL);
  // Stores the path again, so that the following run has something it could wrongly empty.
  ctx.run(*node);
  // Without a mask the run ends before it looks at the method. Method 1 would otherwise empty the
  // path, as above.
  ctx.setInput(1, core::Value());
  ctx.setParam("method", 1LL);
  ctx.run(*node);
  EXPECT_EQ(node->cacheSalt(), detail::mixModelGeneration(fp, 3));
}

// The package is looked up before the cancel is noticed, so its warning remains. The output must
// stay unwritten: passing the input on would look like a finished result.
TEST_F(InpaintNode, CancelSetsNothing) {
  std::unique_ptr<runtime::INode> node = env.createNode(kType);
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, picture());
  ctx.setInput(1, twoSpots());
  ctx.cancelled = true;
  ctx.run(*node);
  EXPECT_FALSE(ctx.written[0]);
  EXPECT_EQ(ctx.warnings.size(), 1u) << "only the missing package";
}

}  // namespace
}  // namespace velto::nodes

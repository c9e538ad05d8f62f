// The restore node: which of the model, the classic deblocking and the
// denoising runs in each mode, resolution and package state, the estimate
// output, the warnings with their exact texts, cancellation and the cache
// salt. The classic results are compared with the filters called directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nodes/ai_imaging/classic_restore.h"
#include "tests/nodes/ai_imaging/ai_model_node_fixture.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/test_image.h"
#include "vision/family_model.h"

namespace velto::nodes {
namespace {

using platform::NamedFeatures;
using testing::FakeModel;
using testing::outputImage;
using testing::passesThrough;

constexpr const char* kRestore = "velto.ai.restore";
constexpr const char* kPackage = "FBCNNColor256F16.mlpackage";
// Compared in full by tests that set no locale, so these expect German to be in force; the English
// texts are checked under a locale guard.
constexpr const char* kMissingDe =
    "Restaurieren: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Es läuft das klassische Verfahren "
    "ohne Modell.";
constexpr const char* kPreviewDe =
    "Restaurieren: Die JPEG-Blöcke sind in der verkleinerten Vorschau nicht erkennbar, sie zeigt das Bild unverändert. "
    "Die volle Auflösung wird restauriert.";

// A model adding 0.02 to every encoded value of its tile and estimating `qf`.
platform::ModelAnswer<platform::FeatureMap> shiftAnswer(const NamedFeatures& inputs, float qf) {
  // Takes the first input to be the tile and reads 196608 floats from it without checking its
  // size, so it must be a 1 x 3 x 256 x 256 array.
  const auto* in = reinterpret_cast<const float*>(inputs.at(0).second.array.bytes.data());
  platform::MultiArray out = vision::makeInputArray({1, 3, 256, 256});
  float* to = vision::floatElements(out);
  for (std::size_t i = 0; i < 3 * 65536; ++i) to[i] = in[i] + 0.02f;
  platform::MultiArray estimate = vision::makeInputArray({1});
  // The node turns this into a quality of (1 - qf) x 100, so 0.3 comes out as 70.
  vision::floatElements(estimate)[0] = qf;
  platform::FeatureMap outputs;
  outputs.emplace("output", testing::arrayValue(std::move(out)));
  outputs.emplace("qf_pred", testing::arrayValue(std::move(estimate)));
  return testing::answerWith(std::move(outputs));
}

// Keeps one node for the whole test, so that what it remembers between evaluations can be checked,
// and a separate pool for the expected images that tests compute by calling the filters directly.
struct RestoreNode : testing::AiModelNodeFixture {
  testing::EnvGuard parallel{"VELTO_RESTORE_PARALLEL", nullptr};
  std::unique_ptr<runtime::INode> node;
  core::BufferPool pool;

  void SetUp() override {
    // Has to run first, because it registers the node types that createNode() looks up.
    AiModelNodeFixture::SetUp();
    node = env.createNode(kRestore);
  }
  std::shared_ptr<FakeModel> installModel(float qf = 0.3f) {
    std::shared_ptr<FakeModel> model = install(kPackage);
    // The estimate is captured by value, since the model calls this long after installModel() has
    // returned.
    model->onPredict = [qf](const NamedFeatures& inputs) { return shiftAnswer(inputs, qf); };
    return model;
  }
  // 8 x 8 blocks of alternating levels: a strongly compressed JPEG's look.
  core::Value blocky() {
    // 9 x 8 blocks whose levels differ by 0.1: pixel (0, 0) is 0.2, 0.25, 0.3 and pixel (8, 0) is
    // 0.3, 0.35, 0.4.
    return testing::imageValue(env, testing::makeImage(env.pool, 72, 64, 3, [](int x, int y, int c) {
                                 return ((x / 8 + y / 8) % 2 == 0 ? 0.2f : 0.3f) + 0.05f * static_cast<float>(c);
                               }));
  }
  core::Value noisy() {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    // All 5760 values are drawn up front and then looked up by position, so the picture does not
    // depend on the order in which makeImage() asks for its pixels.
    std::vector<float> values(48 * 40 * 3);
    for (float& v : values) v = 0.3f + noise(random);
    return testing::imageValue(env, testing::makeImage(env.pool, 48, 40, 3, [values](int x, int y, int c) {
                                 return values[static_cast<std::size_t>((y * 48 + x) * 3 + c)];
                               }));
  }
  // Without block edges or noise, neither classic filter has anything to change, which leads to
  // the pass-through cases.
  core::Value flat() {
    return testing::imageValue(env, testing::makeImage(env.pool, 40, 30, 3, [](int, int, int) { return 0.4f; }));
  }
};

// Returns NaN when output 1 holds no double. NaN equals nothing and is near nothing, so the
// caller's check fails instead of accepting a default.
double estimate(const testing::TestEvalContext& ctx) {
  const double* v = ctx.outputs.at(1).getIf<double>();
  return v != nullptr ? *v : std::nan("");
}

// Compares exactly, without a tolerance, because both images should come from the same filter with
// the same arguments. The fatal checks leave only this function; the calling test goes on.
void expectSameImage(const core::ImageBuffer* a, const core::ImageBuffer& b) {
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->desc.width, b.desc.width);
  ASSERT_EQ(a->desc.height, b.desc.height);
  ASSERT_EQ(a->desc.channels, b.desc.channels);
  for (int y = 0; y < b.desc.height; ++y) {
    for (int x = 0; x < b.desc.width; ++x) {
      for (int c = 0; c < b.desc.channels; ++c) ASSERT_EQ(a->pixel(x, y, c), b.pixel(x, y, c)) << x << "," << y;
    }
  }
}

TEST_F(RestoreNode, NothingToDoPassesTheInputValue) {
  // The package is present on purpose: the zero salt at the end then shows that the node never got
  // as far as looking for it.
  installModel();
  const core::Value input = blocky();
  struct Case {
    const char* what;
    core::Value value;
    testing::NodeParams params;
  };
  // A negative strength counts as 0 and wins over the noise level asked for. An empty value still
  // has to be written to the output.
  const Case cases[] = {
      {"strength 0, JPEG", input, {{"strength", 0.0}}},
      {"strength 0, noise", input, {{"strength", 0.0}, {"mode", 1LL}}},
      {"negative strength", input, {{"strength", -2.0}, {"noise", 5.0}, {"mode", 1LL}}},
      {"no image", core::Value{}, {}},
  };
  for (const Case& c : cases) {
    auto ctx = evaluate(*node, c.value, c.params);
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(ctx->written[0]);
    // Compares addresses, so an equal copy would fail; for the case without an image both sides
    // are null.
    EXPECT_EQ(outputImage(*ctx), testing::valueImage(c.value));
    EXPECT_EQ(estimate(*ctx), 0.0);
    EXPECT_TRUE(ctx->warnings.empty());
  }
  EXPECT_EQ(node->cacheSalt(), 0u) << "no package was looked up";
}

TEST_F(RestoreNode, NoiseModeDenoisesAndReportsTheLevel) {
  const core::Value input = noisy();
  const core::ImageBuffer& image = *testing::valueImage(input);
  struct Case {
    double noise;
    double strength;
    float level;  // asked of the filter; 0 for its estimate
  };
  // The node's level is a percentage, so 5.0 asks the filter for 0.05; zero and negative levels
  // both leave the estimate to the filter.
  for (const Case& c : {Case{5.0, 1.0, 0.05f}, Case{5.0, 0.5, 0.05f}, Case{0.0, 1.0, 0.0f}, Case{-3.0, 1.0, 0.0f}}) {
    SCOPED_TRACE(std::to_string(c.noise) + " " + std::to_string(c.strength));
    // At a render scale the filter narrows its search, never the preview rule.
    auto ctx = evaluate(*node, input, {{"mode", 1LL}, {"noise", c.noise}, {"strength", c.strength}}, 0, 0.5f);
    float used = 0.0f;
    const core::ImageBuffer expected =
        detail::restore::classicDenoise(image, pool, {}, &used, c.level, static_cast<float>(c.strength), 0.5f);
    // The node reports the level the filter used, times 100. For 0.05f that is about 5.00000007,
    // hence the tolerance of the check below, and a strength of 0.5 does not lower it.
    EXPECT_NEAR(estimate(*ctx), used * 100.0, 1e-9);
    if (c.level > 0.0f) {
      EXPECT_NEAR(estimate(*ctx), 5.0, 1e-6);
    }
    expectSameImage(outputImage(*ctx), expected);
    EXPECT_TRUE(ctx->warnings.empty());
  }
  // The noise mode needs no model, so no package entered the salt.
  EXPECT_EQ(node->cacheSalt(), 0u);

  // A flat image: nothing to denoise, the input goes on with its estimated level.
  const core::Value still = flat();
  auto ctx = evaluate(*node, still, {{"mode", 1LL}});
  EXPECT_TRUE(passesThrough(*ctx, still));
  // Starts at -1 so that a filter that left it alone would give -100 and not a believable level.
  // The image returned by the call is not needed.
  float used = -1.0f;
  detail::restore::classicDenoise(*testing::valueImage(still), pool, {}, &used, 0.0f, 1.0f, 1.0f);
  EXPECT_EQ(estimate(*ctx), used * 100.0);
  EXPECT_TRUE(ctx->warnings.empty());
}

TEST_F(RestoreNode, JpegPreviewPassesThroughAndWarnsOncePerNode) {
  installModel();
  const core::Value input = blocky();
  for (const long long mode : {0LL, 7LL}) {
    // Each mode gets a node of its own, since a node that has warned once stays silent afterwards.
    auto fresh = env.createNode(kRestore);
    // The full resolution flag is set here, yet the scale of 0.5 alone is enough to make this a
    // preview.
    auto first = evaluate(*fresh, input, {{"mode", mode}}, 1, 0.5f);
    EXPECT_TRUE(passesThrough(*first, input)) << mode;
    EXPECT_EQ(estimate(*first), 0.0);
    ASSERT_EQ(first->warnings.size(), 1u) << mode;
    EXPECT_EQ(first->warnings[0], kPreviewDe);
    auto second = evaluate(*fresh, input, {{"mode", mode}}, 0, 0.25f);
    EXPECT_TRUE(passesThrough(*second, input));
    EXPECT_TRUE(second->warnings.empty()) << mode;
    EXPECT_EQ(fresh->cacheSalt(), 0u);
  }
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  // The fixture's own node has not been evaluated yet, so its one preview warning is still to
  // come.
  auto ctx = evaluate(*node, input, {}, 1, 0.5f);
  ASSERT_EQ(ctx->warnings.size(), 1u);
  EXPECT_EQ(ctx->warnings[0],
            "Restore: the JPEG blocks are not visible in the downscaled preview, so it shows the image unchanged. The "
            "full resolution is restored.");
}

TEST_F(RestoreNode, ClassicDeblockingWithoutTheModel) {
  const core::Value input = blocky();
  const core::ImageBuffer deblocked =
      detail::restore::classicDeblock(*testing::valueImage(input), pool, {}, nullptr, 0.75f);
  // Makes sure the filter really produced an image, as an empty one would be no reference for the
  // cases below.
  ASSERT_GT(deblocked.desc.width, 0);
  struct Case {
    const char* what;
    std::uint32_t fullResolution;
    long long mode;
    bool warns;
  };
  // All cases share one node, so the last two also show that the missing package is reported on
  // each full resolution run, unlike the preview hint.
  const Case cases[] = {
      {"full scale, not full resolution", 0, 0, false},
      {"package missing", 1, 0, true},
      {"mode 7 acts as 0", 1, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The quality of 40 is meant for the model; the classic method ignores it and the estimate
    // stays 0.
    auto ctx = evaluate(*node, input, {{"mode", c.mode}, {"strength", 0.75}, {"quality", 40LL}}, c.fullResolution);
    expectSameImage(outputImage(*ctx), deblocked);
    EXPECT_EQ(estimate(*ctx), 0.0);
    ASSERT_EQ(ctx->warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(ctx->warnings[0], kMissingDe);
    }
  }
  // Too little blockiness: the input goes on.
  const core::Value still = flat();
  // The image is unchanged, but the warning about the missing package still appears, because the
  // node looks for the model before it deblocks.
  auto ctx = evaluate(*node, still);
  EXPECT_TRUE(passesThrough(*ctx, still));
  EXPECT_EQ(estimate(*ctx), 0.0);
  ASSERT_EQ(ctx->warnings.size(), 1u);
  EXPECT_EQ(node->cacheSalt(), 0u) << "the missing package's empty path";

  testing::MessageLocaleGuard english(core::MessageLocale::English);
  auto en = evaluate(*node, input);
  ASSERT_EQ(en->warnings.size(), 1u);
  EXPECT_EQ(en->warnings[0],
            "Restore: AI model missing – download it in Velto under Options › AI Models. The classic method without a "
            "model runs instead.");
}

TEST_F(RestoreNode, ModelQualityGivenOrEstimated) {
  const std::shared_ptr<FakeModel> model = installModel(0.3f);
  // Together 3.25 seconds, which the warning shows as 3.2: the value is exact in binary, and
  // rounding to one decimal takes the even digit.
  fake->compileSeconds = 2.5;
  fake->loadSeconds = 0.75;
  const core::Value input = blocky();
  struct Case {
    long long quality;
    double estimate;
    std::size_t warnings;  // the first run also reports the preparation
  };
  // A given quality is reported back, capped at 100, so 150 gives 100. Zero and negative values
  // use the model's estimate, (1 - 0.3) x 100 = 70. The case with a warning must come first,
  // because preparation is reported only once.
  const Case cases[] = {{40, 40.0, 1}, {0, 70.0, 0}, {150, 100.0, 0}, {-5, 70.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    auto ctx = evaluate(*node, input, {{"quality", c.quality}});
    EXPECT_NEAR(estimate(*ctx), c.estimate, 1e-4);
    ASSERT_EQ(ctx->warnings.size(), c.warnings);
    if (c.warnings == 1) {
      EXPECT_EQ(ctx->warnings[0], "Restaurieren: Modell wurde vorbereitet (einmalig, 3.2 s).");
    }
    const core::ImageBuffer* out = outputImage(*ctx);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->desc.width, 72);
    EXPECT_NE(out->pixel(10, 10, 0), testing::valueImage(input)->pixel(10, 10, 0)) << "the model's change";
  }
  EXPECT_GT(model->predictions, 0);
  // While the generation is 0 the salt is the bare fingerprint of the package.
  const std::uint64_t fp = vision::modelFingerprint(packagePath(kPackage));
  EXPECT_EQ(node->cacheSalt(), fp);
  vision::modelAvailabilityGeneration.store(4);
  // Another generation changes the salt although the package is the same. The fingerprint is mixed
  // in before the generation, and the unsigned products wrap modulo 2 to the 64th, so the steps
  // must keep this order.
  EXPECT_EQ(node->cacheSalt(), (((fp ^ 0xcbf29ce484222325ULL) * 0x100000001b3ULL) ^ 4u) * 0x100000001b3ULL);
}

TEST_F(RestoreNode, FailedOrCancelledModelRun) {
  const std::shared_ptr<FakeModel> model = install(kPackage);  // predictions fail
  const core::Value input = blocky();
  auto failed = evaluate(*node, input, {{"quality", 50LL}});
  ASSERT_EQ(failed->warnings.size(), 1u);
  const std::string& text = failed->warnings[0];
  // Only the start and the end of the text are fixed; the reason between the brackets comes from
  // the failed prediction. Searching backwards from position 0 tests for a prefix.
  EXPECT_EQ(text.rfind("Restaurieren: CoreML-Vorhersage fehlgeschlagen (", 0), 0u) << text;
  const std::string tail = "). Es läuft das klassische Verfahren ohne Modell.";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  expectSameImage(outputImage(*failed),
                  detail::restore::classicDeblock(*testing::valueImage(input), pool, {}, nullptr, 1.0f));
  // Although a quality of 50 was given, 0 is reported, because the model's result was not used.
  EXPECT_EQ(estimate(*failed), 0.0);

  // The model service throwing while loading counts as a failed run.
  fake->loadThrows = true;
  fake->loadExceptionReason = "kein Speicher";
  // The run before got as far as predicting, so its model was already loaded. Other compute units
  // bring about a new load, which is where the fake throws.
  auto thrown = evaluate(*node, input, {{"computeUnits", 2LL}});
  // Reset at once, so that the cancelled run below cannot fail for this reason instead.
  fake->loadThrows = false;
  ASSERT_EQ(thrown->warnings.size(), 1u);
  EXPECT_EQ(thrown->warnings[0],
            "Restaurieren: CoreML-Vorhersage fehlgeschlagen (CoreML: kein Speicher). Es läuft das klassische Verfahren "
            "ohne Modell.");
  ASSERT_NE(outputImage(*thrown), nullptr);

  // The model would now succeed, which leaves cancellation as the only cause of missing outputs.
  model->onPredict = [](const NamedFeatures& inputs) { return shiftAnswer(inputs, 0.5f); };
  // Built by hand because evaluate() runs the node at once and leaves no chance to set the
  // cancelled flag first.
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, input);
  ctx.cancelled = true;
  ctx.run(*node);
  // Cancelling is not treated as a failure: the classic method does not step in, neither output is
  // written and nothing is reported.
  EXPECT_FALSE(ctx.written[0]);
  EXPECT_FALSE(ctx.written[1]);
  EXPECT_TRUE(ctx.warnings.empty());
}

}  // namespace
}  // namespace velto::nodes

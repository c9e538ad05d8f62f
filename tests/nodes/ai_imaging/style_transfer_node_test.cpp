// The style transfer node: the two reference-colour modes on uniform images,
// the channel counts of its output, the pass-throughs with their warnings,
// and the AI style through the fake backend: which package a style picks,
// the style cache (what reruns the model and what only re-composes), a
// failed run, cancellation and the cache salt.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "tests/nodes/ai_imaging/ai_model_node_fixture.h"
#include "tests/support/message_locale_guard.h"

namespace velto::nodes {
namespace {

using testing::NodeParams;

constexpr const char* kType = "velto.ai.styletransfer";
// A run without a style parameter, or with style -1, looks for this package, and style 7 looks for
// the next one. A test has to install the package its parameters resolve to, or the node falls
// into the missing-model pass-through.
constexpr const char* kTessaro = "StyleTessaroWave512.mlpackage";
constexpr const char* kRivalde = "StyleRivaldeComposition7512.mlpackage";

// Two ways to run the node: run() below makes a single call from inputs and parameters, while the
// tests that follow the style cache hold an Instance, whose node and context live on between runs.
// Models come from install(), so a test that installs none exercises the missing-package path.
struct StyleTransferNode : testing::AiModelNodeFixture {
  testing::NodeRun run(std::vector<core::Value> inputs, const NodeParams& params = {}) {
    return testing::runNode(env, kType, std::move(inputs), params);
  }
  // A style model whose every output value is `value` (sRGB-encoded).
  std::shared_ptr<testing::FakeModel> styleModel(const char* package, double value) {
    std::shared_ptr<testing::FakeModel> model = install(package);
    // One planar answer of 1 x 3 x 512 x 512 is built up front and returned for each prediction,
    // whatever the tile holds. The tile count therefore shows only in model->predictions, not in
    // the pixels.
    const platform::FeatureValue out = testing::arrayValue(testing::makeArray(
        platform::ElementType::Float32, {1, 3, 512, 512}, std::vector<double>(3 * 512 * 512, value)));
    // The array is captured by value because the handler outlives this function's locals. The
    // feature name has to be the one the node reads back, here "output".
    model->onPredict = [out](const platform::NamedFeatures&) { return testing::answerWith({{"output", out}}); };
    return model;
  }
};

// Reads the node's second output, the flag that a result was really made. The pointer is
// dereferenced unchecked, so call this only after a run that set its outputs; a cancelled run
// leaves them unset.
bool found(const testing::NodeRun& r) { return *r.output(1).getIf<bool>(); }

TEST_F(StyleTransferNode, ReferenceColoursOnUniformImages) {
  const core::Value in = uniform(300, 260, {0.5f, 0.3f, 0.1f});
  const core::Value reference = uniform(64, 48, {0.2f, 0.4f, 0.6f});
  // The transfer lands slightly beside the reference's 0.2, 0.4, 0.6. With the tolerance of 1e-5
  // used below, returning the reference colour itself would fail: 0.2 is 4e-5 away from 0.19996.
  const float target[3] = {0.19996f, 0.40002f, 0.59996f};
  for (long long mode : {1LL, 2LL}) {
    const testing::NodeRun full = run({in, reference}, {{"mode", mode}});
    EXPECT_TRUE(full.ctx->warnings.empty());
    EXPECT_TRUE(found(full));
    const testing::NodeRun half = run({in, reference}, {{"mode", mode}, {"strength", 0.5}});
    const core::ImageBuffer* a = full.image(0);
    const core::ImageBuffer* b = half.image(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->desc.channels, 3);
    // Half strength is checked against the full-strength pixel rather than a constant, which pins
    // the mix to linear light. Channel 0 gives 0.5 + 0.5 * (0.19996 - 0.5) = 0.34998.
    const float input[3] = {0.5f, 0.3f, 0.1f};
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{299, 259}, std::pair{140, 200}}) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(a->pixel(x, y, c), target[c], 1e-5f) << "mode " << mode << " channel " << c;
        EXPECT_FLOAT_EQ(b->pixel(x, y, c), input[c] + 0.5f * (a->pixel(x, y, c) - input[c])) << "mode " << mode;
      }
    }
  }
  // Every mode other than 0 and 2 is the linear transfer.
  const testing::NodeRun linear = run({in, reference}, {{"mode", 1LL}});
  for (long long mode : {3LL, -1LL}) {
    const testing::NodeRun r = run({in, reference}, {{"mode", mode}});
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r.image(0)->pixel(7, 9, c), linear.image(0)->pixel(7, 9, c)) << mode;
  }
}

TEST_F(StyleTransferNode, OutputChannels) {
  struct Case {
    std::vector<float> colour;
    int channels;
  };
  const core::Value reference = uniform(8, 8, {0.2f, 0.4f, 0.6f});
  // Grey input grows to three colour channels, since the transferred colour differs per channel.
  // Grey with alpha becomes four channels, and its 0.7 has to move from channel 1 to channel 3.
  for (const Case& c : {Case{{0.3f}, 3}, Case{{0.3f, 0.7f}, 4}, Case{{0.3f, 0.2f, 0.1f}, 3},
                        Case{{0.3f, 0.2f, 0.1f, 0.6f}, 4}}) {
    const testing::NodeRun r = run({uniform(20, 10, c.colour), reference}, {{"mode", 1LL}});
    const core::ImageBuffer* out = r.image(0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->desc.channels, c.channels) << c.colour.size();
    if (c.channels == 4) {
      EXPECT_EQ(out->pixel(3, 4, 3), c.colour.back()) << "alpha from the input's last channel";
    }
  }
}

TEST_F(StyleTransferNode, PassThroughs) {
  const core::Value in = uniform(30, 20, {0.5f, 0.3f, 0.1f});
  const core::Value reference = uniform(8, 8, {0.2f, 0.4f, 0.6f});
  struct Case {
    const char* what;
    std::vector<core::Value> inputs;
    NodeParams params;
    const char* german;  // null: no warning
    const char* english;
  };
  const char* noReferenceDe = "Stilübertragung: Für diesen Modus fehlt das Referenzbild. Das Bild bleibt unverändert.";
  const char* noReferenceEn = "Style Transfer: this mode needs a reference image. The image stays unchanged.";
  // No model is installed in this test. The second case has neither a reference nor a package and
  // still expects no warning, so a strength of zero or less has to be decided before either is
  // looked for.
  const Case cases[] = {
      {"strength 0", {in, reference}, {{"mode", 1LL}, {"strength", 0.0}}, nullptr, nullptr},
      {"strength below 0", {in}, {{"strength", -0.5}}, nullptr, nullptr},
      {"no reference", {in}, {{"mode", 1LL}}, noReferenceDe, noReferenceEn},
      {"reference without pixels", {in, testing::imageValue(env, core::ImageBuffer())}, {{"mode", 2LL}},
       noReferenceDe, noReferenceEn},
      {"reference of another type", {in, core::Value()}, {{"mode", 1LL}}, noReferenceDe, noReferenceEn},
      {"no package",
       {in, reference},
       {},
       "Stilübertragung: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Das Bild bleibt unverändert.",
       "Style Transfer: AI model missing – download it in Velto under Options › AI Models. The image stays "
       "unchanged."},
  };
  for (const Case& c : cases) {
    for (bool english : {false, true}) {
      // The guard has to be in place before the run, because the warning text is already finished
      // when the run returns. Its scope ends with the iteration, so each language starts from the
      // same state.
      testing::MessageLocaleGuard locale(english ? core::MessageLocale::English : core::MessageLocale::German);
      const testing::NodeRun r = run(c.inputs, c.params);
      if (c.german == nullptr) {
        EXPECT_TRUE(r.ctx->warnings.empty()) << c.what;
      } else {
        ASSERT_EQ(r.ctx->warnings.size(), 1u) << c.what;
        EXPECT_EQ(r.ctx->warnings[0], english ? c.english : c.german) << c.what;
      }
      EXPECT_EQ(r.image(0)->tiles[0], testing::valueImage(in)->tiles[0]) << c.what << ": the input Value itself";
      EXPECT_FALSE(found(r)) << c.what;
    }
  }
}

TEST_F(StyleTransferNode, StyleOptionPicksThePackage) {
  styleModel(kRivalde, 0.5);
  const core::Value in = uniform(40, 30, {0.5f, 0.3f, 0.1f});
  // The model's 0.5 decodes as ((0.5 + 0.055) / 1.055)^2.4 = 0.21404. At full strength it replaces
  // the input's 0.3 in channel 1 completely.
  const testing::NodeRun rivalde = run({in}, {{"style", 7LL}, {"detail", 0LL}});
  EXPECT_TRUE(rivalde.ctx->warnings.empty());
  EXPECT_TRUE(found(rivalde));
  // A styled 0.5 (sRGB) everywhere is linear 0.21404 at strength 1.
  EXPECT_NEAR(rivalde.image(0)->pixel(13, 17, 1), 0.21404f, 2e-5f);
  const testing::NodeRun tessaro = run({in}, {{"style", -1LL}, {"detail", 0LL}});
  EXPECT_FALSE(found(tessaro)) << "-1 asks for the Tessaro package, which is missing";
}

// The steps build on each other: predictions is a running total, and a run changes only the
// parameters it names, the others keeping their last value. Inserting or reordering a step shifts
// the expected counts after it.
TEST_F(StyleTransferNode, StyleCacheKeys) {
  std::shared_ptr<testing::FakeModel> model = styleModel(kTessaro, 0.5);
  // The compile time reappears in the one-time notice as "2.5 s". Later runs must stay free of
  // warnings, which shows that the model is prepared once per instance.
  fake->compileSeconds = 2.5;
  Instance node = instance(kType, {uniform(40, 30, {0.5f, 0.3f, 0.1f}), uniform(8, 8, {0.2f, 0.4f, 0.6f})});
  node.run({{"detail", 0LL}});  // a 512 x 384 working copy: one tile
  ASSERT_EQ(node.ctx->warnings.size(), 1u);
  EXPECT_EQ(node.ctx->warnings[0], "Stilübertragung: Modell wurde vorbereitet (einmalig, 2.5 s).");
  EXPECT_EQ(model->predictions, 1);
  const std::uint64_t fp = vision::modelFingerprint((folder.path() / "models" / kTessaro).string());
  // The salt is the fingerprint of the package on disk, so a replaced model changes it. It is read
  // after a run because the run stores the package path it comes from.
  EXPECT_EQ(node.node->cacheSalt(), fp);

  struct Step {
    const char* what;
    NodeParams params;
    int predictions;  // after the step
    bool newInput = false;
  };
  const Step steps[] = {
      {"strength only", {{"strength", 0.5}}, 1},
      {"keep luminance only", {{"keepLuminance", true}}, 1},
      {"the same content in a new Value", {}, 1, true},
      {"compute units", {{"computeUnits", 1LL}}, 2},
      {"detail", {{"detail", 1LL}}, 6},  // 768 x 576: 2 x 2 tiles
      {"back to a key seen before: only the latest is kept", {{"detail", 0LL}}, 7},
  };
  for (const Step& s : steps) {
    // The replacement has equal pixels but is another Value. The count staying at 1 shows that the
    // cache key goes by content and not by identity.
    if (s.newInput) node.ctx->setInput(0, uniform(40, 30, {0.5f, 0.3f, 0.1f}));
    node.run(s.params);
    EXPECT_EQ(model->predictions, s.predictions) << s.what;
    EXPECT_TRUE(node.ctx->warnings.empty()) << s.what;
    EXPECT_TRUE(*node.ctx->outputs[1].getIf<bool>()) << s.what;
  }

  // A failed run clears the cache, so the next success runs the model again.
  model->onPredict = nullptr;
  {
    testing::MessageLocaleGuard english(core::MessageLocale::English);
    // Compute units 2 make a key not cached yet. With the previous key the stored result would
    // answer, and the missing prediction handler would go unnoticed.
    node.run({{"computeUnits", 2LL}});
  }
  ASSERT_EQ(node.ctx->warnings.size(), 1u);
  EXPECT_EQ(node.ctx->warnings[0],
            "Style Transfer: CoreML prediction failed (CoreML: Prediction failed.). The image stays unchanged.");
  EXPECT_FALSE(*node.ctx->outputs[1].getIf<bool>());
  styleModel(kTessaro, 0.5);
  node.run({{"computeUnits", 1LL}});
  // The total was 7 after the steps, the failed attempt made it 8 and this run 9. Its key, units 1
  // and detail 0, is the one cached just before the failure, so an untouched cache would have left
  // 8.
  EXPECT_EQ(model->predictions, 9);

  // A reference mode empties the stored path and leaves the cache alone.
  node.run({{"mode", 1LL}});
  EXPECT_EQ(node.node->cacheSalt(), 0u);
  node.run({{"mode", 0LL}});
  EXPECT_EQ(model->predictions, 9);
  EXPECT_EQ(node.node->cacheSalt(), fp);
}

TEST_F(StyleTransferNode, CancelDuringTheTilesSetsNothing) {
  std::shared_ptr<testing::FakeModel> model = styleModel(kTessaro, 0.5);
  Instance node = instance(kType, {uniform(40, 30, {0.5f, 0.3f, 0.1f})});
  node.run({{"detail", 0LL}});
  ASSERT_EQ(model->predictions, 1);
  node.ctx->cancelled = true;
  // Detail 1 asks for a key the cache does not hold, so the run has to go to the model and meets
  // the cancel flag. With detail 0 it would be answered from the cache and prove nothing.
  node.run({{"detail", 1LL}});
  EXPECT_FALSE(node.ctx->written[0]);
  EXPECT_FALSE(node.ctx->written[1]);
  EXPECT_TRUE(node.ctx->warnings.empty());
  node.ctx->cancelled = false;
  node.run({{"detail", 0LL}});
  // The total of 1 also covers the cancelled run: it stopped before its first prediction. A cancel
  // differs here from a failed run, which empties the cache.
  EXPECT_EQ(model->predictions, 1) << "the cache survived the cancel";
  EXPECT_TRUE(*node.ctx->outputs[1].getIf<bool>());
}

}  // namespace
}  // namespace velto::nodes

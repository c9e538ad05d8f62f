// The AI colorize node through a fake model: the composite of the model's
// chroma, the cache of that chroma (strength alone composes again, a new
// image or compute unit runs the model again, a failure empties the cache,
// cancellation leaves it), the pass-through cases with their texts and the
// cache salt.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "nodes/ai_imaging/colorize_compose.h"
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

constexpr const char* kColorize = "velto.ai.colorize";
constexpr const char* kPackage = "DDColorTiny512F16.mlpackage";
// Cells in one plane, which is also the offset of the b* plane behind the a* plane.
constexpr std::size_t kGrid = 512 * 512;

// The model's chroma: a* rising to the right, b* falling downwards, planar
// [1, 2, 512, 512].
std::vector<float> chromaPlanes() {
  std::vector<float> planes(2 * kGrid);
  for (std::size_t y = 0; y < 512; ++y) {
    for (std::size_t x = 0; x < 512; ++x) {
      // From −30 in column 0 to 30 in column 511, while b* runs from 25 in row 0 to −25 in row
      // 511. Since the two vary along different axes, a transposed grid or exchanged planes cannot
      // pass the pixel comparison.
      planes[y * 512 + x] = -30.0f + 60.0f * static_cast<float>(x) / 511.0f;
      planes[kGrid + y * 512 + x] = 25.0f - 50.0f * static_cast<float>(y) / 511.0f;
    }
  }
  return planes;
}

// Ignores its input, so the chroma is the same for whatever image is evaluated; tests tell runs
// apart by the prediction counter. The planes are computed once and copied into a new array for
// each answer.
platform::ModelAnswer<platform::FeatureMap> chromaAnswer(const NamedFeatures&) {
  static const std::vector<float> planes = chromaPlanes();
  platform::MultiArray out = vision::makeInputArray({1, 2, 512, 512});
  std::copy(planes.begin(), planes.end(), vision::floatElements(out));
  platform::FeatureMap outputs;
  outputs.emplace("ab", testing::arrayValue(std::move(out)));
  return testing::answerWith(std::move(outputs));
}

// The chroma interleaved as the runner hands it on.
std::vector<float> interleavedChroma() {
  const std::vector<float> planes = chromaPlanes();
  // Cell i lands at 2i and 2i + 1: cell 511, the top right corner, puts a* = 30 at 1022 and b* =
  // 25 at 1023.
  std::vector<float> ab(2 * kGrid);
  for (std::size_t i = 0; i < kGrid; ++i) {
    ab[2 * i] = planes[i];
    ab[2 * i + 1] = planes[kGrid + i];
  }
  return ab;
}

// One node lives for the whole test, so its chroma cache carries over from one evaluate call to
// the next; the order of the calls in a test is therefore part of what it checks.
struct ColorizeNode : testing::AiModelNodeFixture {
  std::unique_ptr<runtime::INode> node;
  core::BufferPool pool;

  void SetUp() override {
    AiModelNodeFixture::SetUp();
    node = env.createNode(kColorize);
  }
  std::shared_ptr<FakeModel> installModel() {
    std::shared_ptr<FakeModel> model = install(kPackage);
    model->onPredict = chromaAnswer;
    return model;
  }
  core::Value image(int channels, float tag = 0.0f) {
    // The tag shifts the colour values, giving images with different content, while equal tags
    // give equal pixels in a newly made image. The fixed 0.5 applies to channel 3 only; in a
    // two-channel image the alpha follows the gradient.
    return testing::imageValue(env, testing::makeImage(env.pool, 30, 20, channels, [tag](int x, int y, int c) {
                                 return c == 3 ? 0.5f : tag + 0.1f + 0.02f * static_cast<float>(x + y + c);
                               }));
  }
};

// Output 1 is the found flag. The dereference needs it to be written, so this is not for cancelled
// runs.
bool found(const testing::TestEvalContext& ctx) { return *ctx.outputs.at(1).getIf<bool>(); }

// Checks the node against a direct call of composeColorized with the interleaved chroma, pixel for
// pixel and without tolerance. The strength passed in is the one expected to take effect, which
// can differ from the parameter: 4.0 acts as 1.
void expectComposite(const testing::TestEvalContext& ctx, const core::ImageBuffer& input, float strength,
                     core::BufferPool& pool) {
  ASSERT_TRUE(found(ctx));
  const core::ImageBuffer* out = outputImage(ctx);
  ASSERT_NE(out, nullptr);
  const core::ImageBuffer expected =
      detail::colorize::composeColorized(input, interleavedChroma(), 512, strength, pool, {});
  ASSERT_EQ(out->desc.channels, expected.desc.channels);
  ASSERT_EQ(out->desc.width, expected.desc.width);
  for (int y = 0; y < expected.desc.height; ++y) {
    for (int x = 0; x < expected.desc.width; ++x) {
      for (int c = 0; c < expected.desc.channels; ++c) ASSERT_EQ(out->pixel(x, y, c), expected.pixel(x, y, c));
    }
  }
}

TEST_F(ColorizeNode, ModelRunsOncePerImageAndSettings) {
  const std::shared_ptr<FakeModel> model = installModel();
  fake->compileSeconds = 3.0;
  fake->loadSeconds = 0.4;
  const core::Value input = image(3);
  // Refers to the image held by the value, so input has to stay alive as long as picture is used.
  const core::ImageBuffer& picture = *testing::valueImage(input);

  auto first = evaluate(*node, input);
  ASSERT_EQ(first->warnings.size(), 1u);
  // The note adds both times, 3.0 s for compiling and 0.4 s for loading.
  EXPECT_EQ(first->warnings[0], "Kolorieren: Modell wurde vorbereitet (einmalig, 3.4 s).");
  expectComposite(*first, picture, 1.0f, pool);
  EXPECT_EQ(model->predictions, 1);

  struct Step {
    testing::NodeParams params;
    float strength;
    int predictions;
  };
  // The steps build on each other and the prediction counts are running totals. A parameter not
  // listed is back at its default, which is why the last step expects strength 1 again; it stays
  // at 2 runs because the key with compute units 1 is already cached.
  const Step steps[] = {
      {{}, 1.0f, 1},                                          // the same again: no run, no note
      {{{"strength", 0.25}}, 0.25f, 1},                       // only the mix: composed again
      {{{"strength", 4.0}}, 1.0f, 1},                         // above 1 acts as 1
      {{{"computeUnits", 1LL}, {"strength", 0.25}}, 0.25f, 2},  // another key
      {{{"computeUnits", 1LL}}, 1.0f, 2},
  };
  for (const Step& s : steps) {
    auto ctx = evaluate(*node, input, s.params);
    EXPECT_TRUE(ctx->warnings.empty());
    expectComposite(*ctx, picture, s.strength, pool);
    EXPECT_EQ(model->predictions, s.predictions);
  }
  // Equal pixels in another image are the same content.
  auto copy = evaluate(*node, image(3), {{"computeUnits", 1LL}});
  EXPECT_EQ(model->predictions, 2);
  // The tag alters the pixels, so the content key changes and the model runs a third time.
  auto other = evaluate(*node, image(3, 0.05f), {{"computeUnits", 1LL}});
  EXPECT_EQ(model->predictions, 3);
}

TEST_F(ColorizeNode, ChannelsOfTheComposite) {
  installModel();
  struct Case {
    int channels;
    int expected;
  };
  for (const Case& c : {Case{1, 3}, Case{2, 4}, Case{3, 3}, Case{4, 4}}) {
    const core::Value input = image(c.channels);
    auto ctx = evaluate(*node, input);
    SCOPED_TRACE(c.channels);
    expectComposite(*ctx, *testing::valueImage(input), 1.0f, pool);
    EXPECT_EQ(outputImage(*ctx)->desc.channels, c.expected);
    // The input's last channel is the alpha.
    if (c.expected == 4) {
      // For two channels the alpha at (3, 4) is 0.1 + 0.02 · 8 = 0.26, for four it is 0.5, so a
      // constant alpha would fail one of the two cases.
      EXPECT_EQ(outputImage(*ctx)->pixel(3, 4, 3), testing::valueImage(input)->pixel(3, 4, c.channels - 1));
    }
  }
}

TEST_F(ColorizeNode, PassThroughWithoutModelOrStrength) {
  const core::Value input = image(3);
  struct Case {
    const char* what;
    bool installed;
    core::Value value;
    double strength;
    const char* warning;  // null: none
  };
  const char* missing =
      "Kolorieren: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Das Bild bleibt unverändert.";
  // Order matters: the cases without a model come first, because an installed package stays for
  // the rest of the test. The second missing case shows that the warning is repeated at the next
  // evaluation, and the strength 0 cases that no model is asked for when its result would not be
  // used.
  const Case cases[] = {
      {"strength 0, no model", false, input, 0.0, nullptr},
      {"negative strength", false, input, -1.0, nullptr},
      {"missing", false, input, 1.0, missing},
      {"missing again", false, input, 0.5, missing},
      {"strength 0 with the model", true, input, 0.0, nullptr},
      {"no image", true, core::Value{}, 1.0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::shared_ptr<FakeModel> model = c.installed ? installModel() : nullptr;
    auto ctx = evaluate(*node, c.value, {{"strength", c.strength}});
    EXPECT_TRUE(ctx->written[0]);
    // Compares addresses: the output has to be the input image itself, not an equal copy.
    EXPECT_EQ(outputImage(*ctx), testing::valueImage(c.value));
    EXPECT_FALSE(found(*ctx));
    ASSERT_EQ(ctx->warnings.size(), c.warning != nullptr ? 1u : 0u);
    if (c.warning != nullptr) {
      EXPECT_EQ(ctx->warnings[0], c.warning);
    }
    if (model) {
      EXPECT_EQ(model->predictions, 0);
    }
    if (!c.installed) {
      // With no package found so far there is nothing to fingerprint, so the salt stays 0.
      EXPECT_EQ(node->cacheSalt(), 0u);
    }
  }
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  // Takes away the package installed by the later cases, so that the missing-model text appears
  // again, this time in English.
  std::filesystem::remove_all(folder.path() / "models");
  auto ctx = evaluate(*node, input);
  ASSERT_EQ(ctx->warnings.size(), 1u);
  EXPECT_EQ(ctx->warnings[0],
            "Colorize: AI model missing – download it in Velto under Options › AI Models. The image stays unchanged.");
}

TEST_F(ColorizeNode, FailureEmptiesTheCacheAndCancellationKeepsIt) {
  const std::shared_ptr<FakeModel> model = installModel();
  const core::Value a = image(3);
  const core::Value b = image(3, 0.1f);
  evaluate(*node, a);
  EXPECT_EQ(model->predictions, 1);

  // Cancelled on another image: nothing set, the cache still holds a's chroma.
  {
    testing::TestEvalContext ctx(env, node->descriptor());
    ctx.setInput(0, b);
    // Set before the run, so the node meets the cancellation while b's content does not match the
    // cached key.
    ctx.cancelled = true;
    ctx.run(*node);
    EXPECT_FALSE(ctx.written[0]);
    EXPECT_FALSE(ctx.written[1]);
    EXPECT_TRUE(ctx.warnings.empty());
  }
  // Back to the first image without a new run: a cancelled evaluation must neither replace nor
  // clear the cached chroma.
  evaluate(*node, a);
  EXPECT_EQ(model->predictions, 1);

  model->onPredict = nullptr;  // predictions fail
  auto failed = evaluate(*node, b);
  // The counter also includes failed attempts.
  EXPECT_EQ(model->predictions, 2);
  EXPECT_TRUE(passesThrough(*failed, b));
  EXPECT_FALSE(found(*failed));
  ASSERT_EQ(failed->warnings.size(), 1u);
  const std::string& text = failed->warnings[0];
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // reason in brackets is left open, and the tail is checked separately.
  EXPECT_EQ(text.rfind("Kolorieren: CoreML-Vorhersage fehlgeschlagen (", 0), 0u) << text;
  const std::string tail = "). Das Bild bleibt unverändert.";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  model->onPredict = chromaAnswer;
  auto again = evaluate(*node, a);
  EXPECT_EQ(model->predictions, 3) << "the failure emptied the cache";
  expectComposite(*again, *testing::valueImage(a), 1.0f, pool);

  // The model service throwing while loading is a failed run too.
  fake->loadThrows = true;
  // Other compute units change the key and force a load. With the default units, a's chroma would
  // come from the cache and the throwing service would not be reached.
  auto thrown = evaluate(*node, a, {{"computeUnits", 2LL}});
  fake->loadThrows = false;
  EXPECT_TRUE(passesThrough(*thrown, a));
  ASSERT_EQ(thrown->warnings.size(), 1u);
  EXPECT_EQ(thrown->warnings[0],
            "Kolorieren: CoreML-Vorhersage fehlgeschlagen (CoreML: unknown exception loading model). Das Bild bleibt "
            "unverändert.");
  // The load threw before a prediction, so the count goes from 3 to 4 here. The default key had
  // been cached, yet the failure under another key cleared it.
  evaluate(*node, a);
  EXPECT_EQ(model->predictions, 4) << "the thrown run emptied the cache";
}

TEST_F(ColorizeNode, CacheSaltFollowsTheStoredPackage) {
  EXPECT_EQ(node->cacheSalt(), 0u);
  installModel();
  evaluate(*node, image(1));
  const std::uint64_t fp = vision::modelFingerprint(packagePath(kPackage));
  ASSERT_NE(fp, 0u);
  EXPECT_EQ(node->cacheSalt(), fp);
  vision::modelAvailabilityGeneration.store(9);
  // Before the store the salt is the bare fingerprint. Afterwards the fingerprint and the
  // generation 9 are mixed in one after the other by xor and multiply, with unsigned wrap-around,
  // so a change of availability alters the salt even when the package is the same.
  EXPECT_EQ(node->cacheSalt(), (((fp ^ 0xcbf29ce484222325ULL) * 0x100000001b3ULL) ^ 9u) * 0x100000001b3ULL);
  // A strength of 0 passes the image through without the model, but must not forget the package
  // seen earlier; otherwise the salt would fall back to 0.
  evaluate(*node, image(1), {{"strength", 0.0}});
  EXPECT_NE(node->cacheSalt(), 0u) << "strength 0 leaves the stored path";
}

}  // namespace
}  // namespace velto::nodes

// The depth, click, class and matte mask nodes through a fake model backend:
// what each node makes of the models' answers, its warnings and neutral
// outputs when a package is missing or a prediction fails, and its cache salt.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/class_mask.h"
#include "nodes/ai_masks/matte_mask.h"
#include "nodes/ai_masks/matte_tiles.h"
#include "runtime/registration_lists.h"
#include "tests/nodes/ai_masks/ai_model_fakes.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"
#include "vision/model_cache.h"

namespace velto::nodes {
namespace {

namespace fs = std::filesystem;
using platform::ElementType;
using platform::FeatureKind;
using platform::NamedFeatures;
using detail::GuidedRefineParams;
using runtime::ParamValue;
using testing::answerWith;
using testing::arrayValue;
using testing::FakeModel;
using testing::makeArray;
using Params = std::vector<std::pair<std::string, ParamValue>>;

// These names are folder names under the temporary "models" folder and must match what the nodes
// look up. With a wrong name a test would fall into the missing-model path and get the neutral
// output instead of the fake's answer.
constexpr const char* kDepth = "DepthAnythingV2SmallF16.mlpackage";
constexpr const char* kClass = "DETRResnet50SemanticSegmentationF16.mlpackage";
constexpr const char* kMatte = "BiRefNetLiteF16.mlpackage";
constexpr const char* kEncoder = "SAM2_1TinyImageEncoderFLOAT16.mlpackage";
constexpr const char* kPrompt = "SAM2_1TinyPromptEncoderFLOAT16.mlpackage";
constexpr const char* kDecoder = "SAM2_1TinyMaskDecoderFLOAT16.mlpackage";

struct AiMaskNodes : testing::AiModelFixture {
  // Runs one node in the fixture's environment. Whatever a test installed or set on the fake
  // beforehand stays in effect over several calls, which the tests with a first and a second run
  // depend on. Inputs are given in port order, and params that are left out keep the node's
  // defaults.
  testing::NodeRun run(const char* typeId, std::vector<core::Value> inputs, const Params& params = {},
                       float scale = 1.0f) {
    return testing::runNode(env, typeId, std::move(inputs), params, scale);
  }
};

// The pointer from getIf is dereferenced unchecked, so the index must name an output that the node
// has written with exactly this type.
bool boolean(const testing::NodeRun& r, int index) { return *r.output(index).getIf<bool>(); }
double scalar(const testing::NodeRun& r, int index) { return *r.output(index).getIf<double>(); }

// Every pixel of an image's channel 0 to 2 equals v and alpha is 1.
void expectGrey(const core::ImageBuffer* img, float v, const char* what) {
  // A fatal assertion leaves only this helper, not the calling test. The `what` text tells which
  // call failed when a test uses the helper several times.
  ASSERT_NE(img, nullptr) << what;
  for (int y = 0; y < img->desc.height; ++y) {
    for (int x = 0; x < img->desc.width; ++x) {
      // ASSERT ends the scan at the first wrong pixel, so a wrong image gives one message instead
      // of one per pixel and channel.
      for (int c = 0; c < 3; ++c) ASSERT_FLOAT_EQ(img->pixel(x, y, c), v) << what << " at " << x << "," << y;
      ASSERT_EQ(img->pixel(x, y, 3), 1.0f) << what;
    }
  }
}

// ---- depth ---------------------------------------------------------------------

TEST_F(AiMaskNodes, DepthNormalisesTheModelPlane) {
  // The plane has the image's size, so no resampling blurs the numbers. The range is 2 to 6, so
  // the columns 2, 4 and 6 become 0, (4 - 2) / 4 = 0.5 and 1.
  planeModel(kDepth, 3, 2, {2, 4, 6, 2, 4, 6});
  const testing::NodeRun r = run("velto.ai.depth", {image(3, 2)});
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_TRUE(boolean(r, 1));
  const core::ImageBuffer* d = r.image(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->desc.channels, 4);
  // The three checks read channels 0, 1 and 2 in turn, which also shows that the grey value is
  // written to each colour channel.
  EXPECT_FLOAT_EQ(d->pixel(0, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(d->pixel(1, 1, 1), 0.5f);
  EXPECT_FLOAT_EQ(d->pixel(2, 0, 2), 1.0f);
  EXPECT_EQ(d->pixel(2, 0, 3), 1.0f);
}

TEST_F(AiMaskNodes, DepthWithNonFiniteModelValues) {
  // A half-precision overflow arrives as an infinity, a broken value as NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The finite samples 2 and 6 must still span 0 to 1, and both broken samples must come out as
  // 0.5. If the infinity entered the range, 6 would map to (6 - 2) / inf = 0 instead of 1.
  planeModel(kDepth, 4, 1, {2, nan, 6, inf});
  // Both settings must treat the broken samples alike, so the expected values are the same for 0
  // and 1; the streamed number tells which setting failed.
  for (long long normalize : {0LL, 1LL}) {
    const testing::NodeRun r = run("velto.ai.depth", {image(4, 1)}, {{"normalize", normalize}});
    const core::ImageBuffer* d = r.image(0);
    ASSERT_NE(d, nullptr);
    EXPECT_FLOAT_EQ(d->pixel(0, 0, 0), 0.0f) << normalize;
    EXPECT_FLOAT_EQ(d->pixel(1, 0, 0), 0.5f) << normalize;
    EXPECT_FLOAT_EQ(d->pixel(2, 0, 0), 1.0f) << normalize;
    EXPECT_FLOAT_EQ(d->pixel(3, 0, 0), 0.5f) << normalize;
  }
}

TEST_F(AiMaskNodes, DepthResamplesAndSmoothsAtTheImageSize) {
  // A constant plane has no range to divide by. The expected 0.5^5 = 0.03125 shows that such a
  // plane counts as 0.5 before gamma is applied.
  planeModel(kDepth, 2, 2, {5, 5, 5, 5});
  // gamma 10 acts as 5: 0.5^5 everywhere, also through the guided filter.
  const testing::NodeRun r =
      run("velto.ai.depth", {image(300, 260)}, {{"gamma", 10.0}, {"edgeSmooth", 3.0}}, 0.5f);
  expectGrey(r.image(0), 0.03125f, "all equal");
  const core::ImageBuffer* d = r.image(0);
  EXPECT_EQ(d->desc.width, 300);
  // Tiles are 256 pixels wide, so the second one starts at x = 256 and holds just 44 columns of
  // the 300 pixel wide image. Column 50 would be x = 306, outside the image; the + 3 picks its
  // alpha, which is 1 for pixels inside.
  EXPECT_EQ(d->tiles[1]->data[(0 * 256 + 50) * 4 + 3], 0.0f) << "tile pixels outside the image stay zero";
}

TEST_F(AiMaskNodes, DepthFallbacks) {
  {
    // Nothing is installed yet, so this run has to take the missing-package path. The block keeps
    // its result apart from the second run below.
    const testing::NodeRun r = run("velto.ai.depth", {image(5, 3)});
    expectGrey(r.image(0), 0.5f, "missing");
    EXPECT_FALSE(boolean(r, 1));
    ASSERT_EQ(r.ctx->warnings.size(), 1u);
    EXPECT_EQ(r.ctx->warnings[0],
              "Tiefenkarte: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Gebe ein neutrales Grau aus.");
    // Without a found package there is no fingerprint to mix in, so the salt stays at 0 even after
    // an evaluation.
    EXPECT_EQ(r.node->cacheSalt(), 0u);
  }
  install(kDepth);  // predictions fail
  // After a successful run these times would produce the preparation note. The check for exactly
  // one warning below therefore also shows that a failed prediction reports the failure alone.
  fake->compileSeconds = 2.5;
  fake->loadSeconds = 0.5;
  // Must come after the checks of the German texts above, since it switches the message language
  // for the rest of the test.
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun r = run("velto.ai.depth", {image(5, 3)});
  expectGrey(r.image(0), 0.5f, "failed");
  EXPECT_TRUE(boolean(r, 1)) << "found tells that the package exists";
  ASSERT_EQ(r.ctx->warnings.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The text inside
  // the parentheses comes from the failure itself and is left open; the next check covers what
  // follows it.
  EXPECT_EQ(r.ctx->warnings[0].rfind("Depth Map: CoreML prediction failed (", 0), 0u) << r.ctx->warnings[0];
  EXPECT_NE(r.ctx->warnings[0].find(") -- outputting a neutral gray."), std::string::npos);
}

TEST_F(AiMaskNodes, DepthReportsTheFirstPreparation) {
  // A plane of one sample is enough here, because this test looks at the warnings and not at the
  // image.
  planeModel(kDepth, 1, 1, {1});
  fake->compileSeconds = 2.5;
  fake->loadSeconds = 0.75;
  const testing::NodeRun first = run("velto.ai.depth", {image(2, 2)});
  ASSERT_EQ(first.ctx->warnings.size(), 1u);
  // Compile and load time are added: 2.5 + 0.75 = 3.25 s. With one decimal this exact tie is
  // printed as 3.2, not 3.3.
  EXPECT_EQ(first.ctx->warnings[0], "Tiefenkarte: Modell wurde vorbereitet (einmalig, 3.2 s).");
  // The model is already prepared by the first run, so the note must not appear again, although
  // the fake still has its times set.
  const testing::NodeRun second = run("velto.ai.depth", {image(2, 2)});
  EXPECT_TRUE(second.ctx->warnings.empty());
}

TEST_F(AiMaskNodes, SaltFollowsTheFoundPackageAndTheGeneration) {
  planeModel(kDepth, 1, 1, {1});
  const std::string package = (folder.path() / "models" / kDepth).string();
  // The node is created by hand instead of through run(), because the salt has to be read from one
  // and the same node before and after its evaluation.
  std::unique_ptr<runtime::INode> node = env.createNode("velto.ai.depth");
  EXPECT_EQ(node->cacheSalt(), 0u) << "no evaluation yet";
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, image(2, 2));
  ctx.run(*node);
  const std::uint64_t f = vision::modelFingerprint(package);
  // While the generation is still 0, the fingerprint is returned unmixed.
  EXPECT_EQ(node->cacheSalt(), f);
  // The node is not evaluated again after this store, so the next check shows that cacheSalt()
  // reads the generation when it is called and does not keep the value from the run.
  vision::modelAvailabilityGeneration.store(1);
  // The fingerprint is mixed in first, then the generation, each by xor followed by a
  // multiplication that wraps at 64 bits. Multiplication binds tighter than xor, so the inner
  // product is finished before the 1 is applied. Another order would give a different salt.
  EXPECT_EQ(node->cacheSalt(), ((f ^ 0xcbf29ce484222325ULL) * 0x100000001b3ULL ^ 1ULL) * 0x100000001b3ULL);
}

// ---- click mask ------------------------------------------------------------------

struct ClickMask : AiMaskNodes {
  // Handles to the fakes behind the node, kept so that a test can look at what the node sent to
  // them. They are empty until installSam has run.
  std::shared_ptr<FakeModel> prompt;
  std::shared_ptr<FakeModel> decoder;

  // The three packages; the decoder answers `logits` (variants × 2 × 2) and
  // `scores`.
  void installSam(int variants, std::vector<double> logits, std::vector<double> scores) {
    // The logits must hold variants * 4 numbers, variant after variant, to fill the 1 × variants ×
    // 2 × 2 shape. The scores array takes its length from the list itself.
    prompt = AiModelFixture::installSam(
        makeArray(ElementType::Float32, {1, variants, 2, 2}, logits),
        makeArray(ElementType::Float32, {1, static_cast<std::int64_t>(scores.size())}, scores));
    // The decoder is fetched by its path, so this has to follow the installation above.
    decoder = fake->model(packagePath(kDecoder));
    platform::FeatureDescription& sparse = decoder->modelDescription.inputs.at(0);
    // The decoder's first input now names its permitted shapes one by one: 1, 2 or 3 entries of
    // 256 values. This must be set before the node runs.
    sparse.multiArrayConstraint->shapeKind = platform::ShapeConstraintKind::Enumerated;
    for (std::int64_t c : {1, 2, 3}) sparse.multiArrayConstraint->enumeratedShapes.push_back({1, c, 256});
  }

  // The prompt points the prompt encoder last received, in encoder pixels.
  std::vector<float> sentPoints() { return testing::halfValues(prompt->lastInputs.at(0).second.array); }
};

TEST_F(ClickMask, ChoosesTheBestVariant) {
  // Variant 1 black, variants 2 and 3 white; scores 0.1, 0.9, 0.9: the
  // second wins the tie.
  installSam(3, {-100, -100, -100, -100, 100, 100, 100, 100, 100, 100, 100, 100}, {0.1, 0.9, 0.9});
  const testing::NodeRun r = run("velto.ai.clickmask", {image(5, 4)});
  // The streamed at(0) is evaluated only when the expectation fails, so it does not throw on the
  // empty list of a passing run.
  EXPECT_TRUE(r.ctx->warnings.empty()) << r.ctx->warnings.at(0);
  expectGrey(r.image(0), 1.0f, "white variant");
  // The score was stored in single precision by the fake, so the double output is not exactly 0.9
  // and is compared as a float.
  EXPECT_FLOAT_EQ(static_cast<float>(scalar(r, 1)), 0.9f);
  EXPECT_TRUE(boolean(r, 2));
  const std::vector<float> p = sentPoints();
  ASSERT_GE(p.size(), 2u);
  // The encoder picture in this fixture is 64 × 48 pixels, so the default point in the middle
  // (0.5, 0.5) arrives as 32, 24.
  EXPECT_FLOAT_EQ(p[0], 32.0f);
  EXPECT_FLOAT_EQ(p[1], 24.0f);
}

TEST_F(ClickMask, InputPointsOverrideOnlyAsNumbers) {
  installSam(1, {100, 100, 100, 100}, {0.5});
  {
    // The second and third inputs are the point's x and y. x is connected with 0.25, giving 0.25 *
    // 64 = 16; y is an empty value, so the parameter's 0.5 stays and gives 24.
    const testing::NodeRun r = run("velto.ai.clickmask",
                                   {image(5, 4), core::makeValue<double>(env.builtin.scalar, 0.25), core::Value{}});
    const std::vector<float> p = sentPoints();
    EXPECT_FLOAT_EQ(p.at(0), 16.0f);
    EXPECT_FLOAT_EQ(p.at(1), 24.0f);
  }
  // If the integer 0 were taken as a coordinate, the point would arrive at x = 0 instead of 32.
  const testing::NodeRun r = run("velto.ai.clickmask",
                                 {image(5, 4), core::makeValue<long long>(env.builtin.integer, 0), core::Value{}});
  EXPECT_FLOAT_EQ(sentPoints().at(0), 32.0f) << "an integer value leaves the parameter";
}

TEST_F(ClickMask, BoxCornersReachTheDecoderLimited) {
  installSam(1, {100, 100, 100, 100}, {0.5});
  // The box is given as corner and size, but sent as two corners. In y they are 0.5 * 48 = 24 and
  // (0.5 + 0.25) * 48 = 36; in x the right corner 0.9 + 0.5 = 1.4 runs past the image.
  const testing::NodeRun r = run("velto.ai.clickmask", {image(5, 4)},
                                 {{"mode", 1LL}, {"boxX", 0.9}, {"boxWidth", 0.5}, {"boxY", 0.5}, {"boxHeight", 0.25}});
  const std::vector<float> p = sentPoints();
  ASSERT_GE(p.size(), 4u);
  // Between 32 and 64 half-precision numbers are 0.03125 apart, so 57.6 arrives as 57.59375. The
  // tolerance has to be wider than that rounding.
  EXPECT_NEAR(p[0], 0.9f * 64.0f, 0.05f) << "sent in half precision";
  EXPECT_FLOAT_EQ(p[1], 24.0f);
  EXPECT_FLOAT_EQ(p[2], 64.0f) << "x 1.4 limited to 1";
  EXPECT_FLOAT_EQ(p[3], 36.0f);
}

TEST_F(ClickMask, EmptyVariantAndMissingModels) {
  installSam(1, {100, 100, 100, 100}, {0.5});
  // The decoder answers with a single variant, so the chosen one does not exist. The models did
  // run, yet score and found are reset along with the black mask.
  const testing::NodeRun empty = run("velto.ai.clickmask", {image(5, 4)}, {{"maskVariant", 2LL}});
  ASSERT_EQ(empty.ctx->warnings.size(), 1u);
  EXPECT_EQ(empty.ctx->warnings[0], "Klick-Maske: gewählte Maskenvariante ist leer -- gebe eine schwarze Maske aus.");
  expectGrey(empty.image(0), 0.0f, "empty variant");
  EXPECT_EQ(scalar(empty, 1), 0.0);
  EXPECT_FALSE(boolean(empty, 2));

  // One missing package of the three is enough for the fallback, even though the run above has
  // already used the complete set.
  fs::remove_all(folder.path() / "models" / kDecoder);
  const testing::NodeRun missing = run("velto.ai.clickmask", {image(5, 4)}, {{"invert", true}, {"feather", 3.0}});
  // The black fallback is still inverted, so it comes out white; feathering changes nothing on an
  // even area. Score and found keep reporting that there is no result.
  expectGrey(missing.image(0), 1.0f, "missing, inverted");
  EXPECT_EQ(scalar(missing, 1), 0.0);
  EXPECT_FALSE(boolean(missing, 2));
  ASSERT_EQ(missing.ctx->warnings.size(), 1u);
  EXPECT_EQ(missing.ctx->warnings[0].rfind("Klick-Maske: KI-Modell fehlt", 0), 0u);
}

// ---- class mask ------------------------------------------------------------------

TEST_F(AiMaskNodes, ClassMaskSelectsAndSummarises) {
  // The plane holds class numbers, not strengths. Only the top left cell carries 187, the class
  // that the summary below calls "sky (other)".
  planeModel(kClass, 2, 2, {187, 0, 0, 0});
  const testing::NodeRun r = run("velto.ai.classmask", {image(3, 3)});
  EXPECT_TRUE(r.ctx->warnings.empty());
  const core::ImageBuffer* m = r.image(0);
  ASSERT_NE(m, nullptr);
  // The ids are first turned into a 0/1 selection and that is enlarged from 2 to 3 pixels. By
  // pixel centres the middle pixel lies halfway between both cells, giving weights 1, 0.5 and 0
  // along each axis, and 0.5 * 0.5 = 0.25 in the centre.
  const float expected[3][3] = {{1, 0.5f, 0}, {0.5f, 0.25f, 0}, {0, 0, 0}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_FLOAT_EQ(m->pixel(x, y, 0), expected[y][x]) << x << "," << y;
  }
  // Coverage is the mean of the mask: 1 + 0.5 + 0.5 + 0.25 = 2.25 over 9 pixels.
  EXPECT_DOUBLE_EQ(scalar(r, 1), 2.25 / 9.0);
  EXPECT_TRUE(boolean(r, 2));
  EXPECT_EQ(*r.output(3).getIf<std::string>(), "sky (other): 0.25");

  const testing::NodeRun custom = run("velto.ai.classmask", {image(3, 3)},
                                      {{"classKind", 25LL}, {"customClasses", std::string(" wall, 12 ")}});
  EXPECT_FALSE(boolean(custom, 2)) << "no wall and no id 12 in the map";
  EXPECT_EQ(scalar(custom, 1), 0.0);
  // The summary describes what the model saw in the whole map, so it stays the same although the
  // chosen classes select nothing.
  EXPECT_EQ(*custom.output(3).getIf<std::string>(), "sky (other): 0.25");
}

TEST_F(AiMaskNodes, ClassMaskWithoutModel) {
  const testing::NodeRun r = run("velto.ai.classmask", {image(4, 2)}, {{"invert", true}});
  expectGrey(r.image(0), 1.0f, "missing, inverted");
  // Coverage belongs to the mask that is put out, so the inverted fallback counts as fully covered
  // while found remains false.
  EXPECT_EQ(scalar(r, 1), 1.0);
  EXPECT_FALSE(boolean(r, 2));
  EXPECT_EQ(*r.output(3).getIf<std::string>(), "");
  ASSERT_EQ(r.ctx->warnings.size(), 1u);
  EXPECT_EQ(r.ctx->warnings[0],
            "Klassenmaske: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. Gebe eine schwarze Maske aus.");
}

TEST_F(AiMaskNodes, ClassMaskOutputMarginAndCoverage) {
  // A copy of the registered descriptor, because the output function is called directly here and
  // not through a node.
  runtime::NodeDescriptor d = *env.nodes.find("velto.ai.classmask");
  const core::Value in = image(9, 9);
  // This pointer refers to the image held by `in`, which therefore has to live until the last call
  // below.
  const core::ImageBuffer* img = testing::valueImage(in);
  const core::ImageDesc desc = [] {
    core::ImageDesc x;
    x.width = 9;
    x.height = 9;
    x.channels = 4;
    return x;
  }();
  // One selected pixel grown by margin 3 at render scale 0.5: r = 2, a 5 × 5 square.
  std::vector<float> dot(81, 0.0f);
  // Index 40 is 4 * 9 + 4, the centre pixel. A square of radius 2 around it covers 2 to 6 in both
  // directions and is not cut off at the border.
  dot[40] = 1.0f;
  testing::TestEvalContext ctx(env, d);
  // With no node run to prepare them, the slots for the four outputs have to be made by hand
  // before the function writes to them.
  ctx.outputs.resize(4);
  ctx.written.resize(4);
  ctx.scale = 0.5f;
  // The arguments hold pointers to the description, selection and image, so these must outlive the
  // calls. The same object is reused in the loop below, which has to reset the margin and exchange
  // the selection.
  detail::ClassMaskOutputArgs args;
  args.description = &desc;
  args.selection = &dot;
  args.sourceWidth = 9;
  args.sourceHeight = 9;
  args.margin = 3.0f;
  args.image = img;
  detail::writeClassMaskOutputs(ctx, d, args);
  // The margin is scaled to 3 * 0.5 = 1.5 and rounded up to 2, hence 25 of the 81 pixels.
  EXPECT_DOUBLE_EQ(*ctx.outputs[1].getIf<double>(), 25.0 / 81.0);
  // Half selected: coverage 0.5 with and without a soft edge.
  std::vector<float> half(81, 0.0f);
  for (int y = 0; y < 9; ++y) {
    // Four full rows and one half row give 36 + 4.5 = 40.5 of 81. The values mirror around row 4,
    // so a soft edge takes as much from one side as it adds to the other.
    for (int x = 0; x < 9; ++x) half[static_cast<std::size_t>(y * 9 + x)] = y < 4 ? 1.0f : (y == 4 ? 0.5f : 0.0f);
  }
  for (float feather : {0.0f, 4.0f}) {
    testing::TestEvalContext c2(env, d);
    c2.outputs.resize(4);
    c2.written.resize(4);
    args.selection = &half;
    args.margin = 0.0f;
    args.feather = feather;
    detail::writeClassMaskOutputs(c2, d, args);
    EXPECT_DOUBLE_EQ(*c2.outputs[1].getIf<double>(), 0.5) << feather;
    const core::ImageBuffer* m = testing::valueImage(c2.outputs[0]);
    // Softening must change the colour channels and leave the mask's own alpha at 1.
    EXPECT_EQ(m->pixel(4, 3, 3), 1.0f);
    if (feather > 0.0f) {
      EXPECT_LT(m->pixel(4, 3, 0), 1.0f) << "the soft edge reaches row 3";
    }
  }
}

// ---- matte mask ------------------------------------------------------------------

TEST_F(AiMaskNodes, MatteFoundAtOneInAThousand) {
  // Values of 0.2 do not count as subject however many there are; the single 0.51 does.
  std::vector<float> alpha(1000, 0.2f);
  EXPECT_FALSE(detail::matteFound(alpha));
  alpha[500] = 0.51f;
  EXPECT_TRUE(detail::matteFound(alpha));
  // One pixel in 1000 is just enough, but 1 in 1001 falls below the limit, so the limit itself is
  // included.
  alpha.resize(1001, 0.0f);
  EXPECT_FALSE(detail::matteFound(alpha));
}

TEST_F(AiMaskNodes, MatteRefineParameters) {
  // Epsilon falls by powers of ten as the fifth argument rises: 10^-(1 + 4 * t) gives 0.1, 0.001
  // and 0.00001 for 0, 0.5 and 1. A value of -1 acts like 0.
  EXPECT_FLOAT_EQ(detail::matteRefineParams(10, 10, 10, 10, 0.0, true).epsilon, 0.1f);
  EXPECT_FLOAT_EQ(detail::matteRefineParams(10, 10, 10, 10, 0.5, true).epsilon, 0.001f);
  EXPECT_FLOAT_EQ(detail::matteRefineParams(10, 10, 10, 10, 1.0, true).epsilon, 0.00001f);
  EXPECT_FLOAT_EQ(detail::matteRefineParams(10, 10, 10, 10, -1.0, true).epsilon, 0.1f);
  EXPECT_EQ(detail::matteRefineParams(4000, 3000, 1024, 1024, 0.5, true).radius, 3);
  // The radius grows with the enlargement from model to image, but not in plain proportion: equal
  // sizes still give 2, and a tenfold enlargement below gives 8.
  EXPECT_EQ(detail::matteRefineParams(300, 200, 300, 200, 0.5, false).radius, 2);
  const GuidedRefineParams p = detail::matteRefineParams(300, 200, 30, 20, 0.5, true);
  EXPECT_EQ(p.radius, 8);
  EXPECT_TRUE(p.decontaminate);
  EXPECT_EQ(p.smooth, 0);
  EXPECT_EQ(p.detail, 0.0f);
  // The longer side alone decides and must exceed 1280: 1281 × 10 qualifies, 1280 × 900 does not.
  // Both leading arguments must be 1 as well, as the last two checks show.
  EXPECT_TRUE(detail::matteUsesTilePass(1, 1, 1281, 10));
  EXPECT_FALSE(detail::matteUsesTilePass(1, 1, 1280, 900));
  EXPECT_FALSE(detail::matteUsesTilePass(1, 0, 4000, 3000)) << "preview";
  EXPECT_FALSE(detail::matteUsesTilePass(0, 1, 4000, 3000)) << "standard";
}

TEST_F(AiMaskNodes, MatteMaskThroughTheModel) {
  // Left half subject, right half background at the model's size.
  std::vector<float> plane(40, 0.0f);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 4; ++x) plane[static_cast<std::size_t>(y * 8 + x)] = 1.0f;
  }
  planeModel(kMatte, 8, 5, plane);
  const core::Value in = image(16, 10, 3);
  // Decontamination may change colours near the edge. With it off the cut-out must carry the
  // source colours unchanged, which allows the exact comparison below.
  const testing::NodeRun r = run("velto.ai.mattemask", {in}, {{"decontaminate", false}});
  EXPECT_TRUE(r.ctx->warnings.empty());
  EXPECT_TRUE(boolean(r, 2));
  const core::ImageBuffer* mask = r.image(0);
  const core::ImageBuffer* cutout = r.image(1);
  ASSERT_NE(mask, nullptr);
  ASSERT_NE(cutout, nullptr);
  EXPECT_NEAR(mask->pixel(0, 5, 0), 1.0f, 1e-3);
  EXPECT_NEAR(mask->pixel(15, 5, 0), 0.0f, 1e-3);
  const core::ImageBuffer* src = testing::valueImage(in);
  // Column 7 lies next to the boundary between columns 7 and 8, so the alpha is compared where the
  // mask may be soft as well as at both flat ends.
  for (int x : {0, 7, 15}) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(cutout->pixel(x, 5, c), src->pixel(x, 5, c)) << x;
    EXPECT_EQ(cutout->pixel(x, 5, 3), mask->pixel(x, 5, 0)) << x;
  }
  // Inverted with a margin: the cut-out's alpha is the inverted mask.
  const testing::NodeRun inv = run("velto.ai.mattemask", {in}, {{"invert", true}, {"margin", -1.0}});
  EXPECT_NEAR(inv.image(0)->pixel(0, 5, 0), 0.0f, 1e-3);
  EXPECT_NEAR(inv.image(1)->pixel(15, 5, 3), 1.0f, 1e-3);
  EXPECT_TRUE(boolean(inv, 2)) << "found ignores invert and margin";
}

TEST_F(AiMaskNodes, MatteMaskGuideAndGreyImages) {
  // The model answers 0.5 throughout, so a result of 1 or 0 below can only come from the guide.
  planeModel(kMatte, 4, 4, std::vector<float>(16, 0.5f));
  // A guide that is 1 everywhere with no edge zone makes the alpha 1.
  const core::Value white = testing::imageValue(env, testing::makeImage(env.pool, 6, 6, 4, [](int, int, int) { return 1.0f; }));
  const testing::NodeRun r = run("velto.ai.mattemask", {image(6, 6, 1), white}, {{"band", 0.0}});
  EXPECT_TRUE(boolean(r, 2));
  EXPECT_NEAR(r.image(0)->pixel(3, 3, 0), 1.0f, 1e-4);
  // A one-channel image gives equal colour channels in the cut-out.
  const core::ImageBuffer* cut = r.image(1);
  EXPECT_EQ(cut->pixel(2, 2, 0), cut->pixel(2, 2, 2));
  const core::Value black = testing::imageValue(env, testing::makeImage(env.pool, 3, 3, 2, [](int, int, int) { return 0.0f; }));
  // The guide has another size and channel count than the image and must still fit. Black
  // everywhere pulls the alpha to 0, so nothing is found.
  const testing::NodeRun none = run("velto.ai.mattemask", {image(6, 6, 2), black}, {{"band", 0.0}});
  EXPECT_FALSE(boolean(none, 2));
}

TEST_F(AiMaskNodes, MatteTilePass) {
  const core::Value in = image(64, 32);
  const core::ImageBuffer& img = *testing::valueImage(in);
  // An empty descriptor is enough, since the tile function is called directly and needs the
  // context for its services and the cancel flag.
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const std::string package = (folder.path() / "models" / kMatte).string();
  // Subject on the left of the tiles: the tiles answer 1 on their left half.
  std::vector<float> tileAnswer(16, 0.0f);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 2; ++x) tileAnswer[static_cast<std::size_t>(y * 4 + x)] = 1.0f;
  }
  std::shared_ptr<FakeModel> model = planeModel(kMatte, 4, 4, tileAnswer);

  // No uncertain sample: no model run, the alpha enlarged to 2048 × 1024.
  const detail::matte_detail::Plane black = detail::matte_detail::filledPlane(8, 4, 0.0f);
  const detail::matte_detail::TileRefineResult none =
      detail::matte_detail::refineWithTiles(ctx, img, package, black, vision::ComputeUnits::CpuAndGpu);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.tilesRun, 0);
  EXPECT_EQ(none.alpha.width, 2048);
  EXPECT_EQ(none.alpha.height, 1024);
  EXPECT_EQ(model->predictions, 0);

  // A 0/1 boundary is interpolated across, so it gets a band and tiles.
  const detail::matte_detail::Plane split = [] {
    detail::matte_detail::Plane p = detail::matte_detail::filledPlane(2, 1, 0.0f);
    p.values[0] = 1.0f;
    return p;
  }();
  // Set before the call, so the function has to stop before its first prediction. It reports this
  // as cancelled and not ok, and the flag is cleared again because the context is reused.
  ctx.cancelled = true;
  const detail::matte_detail::TileRefineResult cancelled =
      detail::matte_detail::refineWithTiles(ctx, img, package, split, vision::ComputeUnits::CpuAndGpu);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(model->predictions, 0);
  ctx.cancelled = false;

  const detail::matte_detail::TileRefineResult r =
      detail::matte_detail::refineWithTiles(ctx, img, package, split, vision::ComputeUnits::CpuAndGpu);
  ASSERT_TRUE(r.ok) << r.error;
  // The fake's counter runs over the whole test. It can be compared directly because the two calls
  // before this one left it at 0.
  EXPECT_EQ(r.tilesRun, model->predictions.load());
  EXPECT_GE(r.tilesRun, 1);
  const detail::matte_detail::Plane coarse = detail::matte_detail::resizePlane(split, 2048, 1024);
  // Columns 10 and 2040 lie on the flat ends of the enlarged 1-to-0 step, far from the soft zone,
  // so the values must be identical and not merely close.
  EXPECT_EQ(r.alpha.at(10, 500), coarse.at(10, 500)) << "outside the soft band the coarse value stays";
  EXPECT_EQ(r.alpha.at(2040, 500), coarse.at(2040, 500));
  bool moved = false;
  // The tiles answer with a pattern unlike the smooth ramp, so at least one column of the row must
  // differ. The search ends at the first difference.
  for (int x = 0; x < 2048 && !moved; ++x) moved = r.alpha.at(x, 500) != coarse.at(x, 500);
  EXPECT_TRUE(moved) << "inside the band the tiles count";
}

TEST_F(AiMaskNodes, MatteMaskWithoutModel) {
  // The image is larger than one 256 pixel tile both ways, and the pixel checked below is its last
  // one, so the fallback has to fill each tile.
  const testing::NodeRun r = run("velto.ai.mattemask", {image(300, 260, 4)});
  expectGrey(r.image(0), 0.0f, "black mask");
  const core::ImageBuffer* cut = r.image(1);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->desc.width, 300);
  // The fallback mask is black but opaque, while the cut-out is fully transparent.
  EXPECT_EQ(cut->pixel(299, 259, 3), 0.0f);
  EXPECT_FALSE(boolean(r, 2));
  ASSERT_EQ(r.ctx->warnings.size(), 1u);
  EXPECT_EQ(r.ctx->warnings[0].rfind("Freistellen: KI-Modell fehlt", 0), 0u);
  // The package appears between two runs, so the second one must find it and report the failed
  // prediction instead of a missing model.
  install(kMatte);  // predictions fail
  const testing::NodeRun failed = run("velto.ai.mattemask", {image(8, 8)});
  expectGrey(failed.image(0), 0.0f, "failed");
  EXPECT_EQ(failed.ctx->warnings.at(0).rfind("Freistellen: CoreML-Vorhersage fehlgeschlagen (", 0), 0u);
}

}  // namespace
}  // namespace velto::nodes

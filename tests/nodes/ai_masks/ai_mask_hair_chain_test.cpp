// The hair chain and the hair mask node through a fake model backend: the
// black masks and transparent cut-out when the class model is missing or
// fails, cancellation, each later stage's warning and fallback, the one
// "model prepared" warning, the user's points in the SAM prompt, margin,
// soft edge and the point text, the chain probe and the cache salt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/gaussian_blur.h"
#include "core/messages.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/hair_mask.h"
#include "nodes/filter/min_max_filter.h"
#include "tests/nodes/ai_masks/ai_model_fakes.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "vision/ai_node_messages.h"
#include "vision/model_cache.h"

namespace velto::nodes {
namespace {

using platform::ElementType;
using runtime::ParamValue;
using testing::FakeModel;
using testing::makeArray;
using Params = std::vector<std::pair<std::string, ParamValue>>;

// Looked up by name through packagePath() and install(); a test that installs none of these runs
// the chain without that model.
constexpr const char* kSelfie = "SelfieMulticlass256.mlpackage";
constexpr const char* kFineEdge = "BiRefNetLiteF16.mlpackage";
constexpr const char* kMatting = "ViTMatteS1024F16.mlpackage";
using testing::kSamDecoder;
using testing::kSamEncoder;
using testing::kSamPrompt;
// The identifier under which the tests create the node from the environment and find its
// descriptor.
constexpr const char* kHairMask = "velto.ai.hairmask";

// The class model's answer on a 4 × 4 grid: hair in the top-left cell,
// face skin in the rest of the top half, background below.
std::vector<double> classAnswer(int channels) {
  // The planes lie one after the other, 16 values each, so class k at (x, y) is at k * 16 + y * 4
  // + x. Six planes give 96 values; the face skin cell (1, 0) has k = 3 and sits at index 49.
  std::vector<double> v(static_cast<std::size_t>(channels) * 16, 0.0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int k = y >= 2 ? 0 : (x == 0 && y == 0 ? 1 : 3);
      // The test against the plane count keeps the index inside the vector when fewer planes are
      // asked for than the highest class used here, 3. Each cell gets at most one 1.0, so the
      // classes never overlap.
      if (k < channels) v[static_cast<std::size_t>(k * 16 + y * 4 + x)] = 1.0;
    }
  }
  return v;
}

// Fixture shared by the chain tests. Packages stay installed for the rest of a test, so the order
// of installs and runs inside a test decides which models the chain finds.
struct HairChain : testing::AiModelFixture {
  // The fake behind the SAM prompt package, null until installSam() has run. Tests read from it
  // what the node sent and how often it was asked.
  std::shared_ptr<FakeModel> prompt;

  // The selfie model answering `channels` planes of 4 × 4.
  void installClasses(int channels = 6) { arrayModel(kSelfie, {1, channels, 4, 4}, classAnswer(channels)); }

  // The three SAM packages; the decoder answers one white variant.
  void installSam() {
    // The base class name is needed because this method without arguments hides the base method of
    // the same name. The decoder answers with one 2 × 2 plane of large positive values and a score
    // of 0.9, so there is a single variant to choose from.
    prompt = AiModelFixture::installSam(makeArray(ElementType::Float32, {1, 1, 2, 2}, {100, 100, 100, 100}),
                                        makeArray(ElementType::Float32, {1, 1}, {0.9}));
  }

  // Parameters left out take the node's defaults, which are method 2 and matting 1, so a call
  // without parameters asks for the later stages too. The scale is the factor that margin and
  // feather are multiplied by.
  testing::NodeRun run(std::vector<core::Value> inputs, const Params& params = {}, float scale = 1.0f) {
    return testing::runNode(env, kHairMask, std::move(inputs), params, scale);
  }
};

// Every pixel's colour channels equal v and alpha is `alpha`.
void expectFlat(const core::ImageBuffer* img, int w, int h, float v, float alpha, const char* what) {
  // The size and channel checks come before the pixel loops because the loops index by w, h and
  // four channels. A failed ASSERT leaves this helper but not the calling test, so the text in
  // `what` tells which image was wrong.
  ASSERT_NE(img, nullptr) << what;
  ASSERT_EQ(img->desc.width, w) << what;
  ASSERT_EQ(img->desc.height, h) << what;
  ASSERT_EQ(img->desc.channels, 4) << what;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Exact comparison is meant: flat masks are filled with constants, so no rounding is
      // expected.
      for (int c = 0; c < 3; ++c) ASSERT_EQ(img->pixel(x, y, c), v) << what << " at " << x << "," << y;
      ASSERT_EQ(img->pixel(x, y, 3), alpha) << what << " at " << x << "," << y;
    }
  }
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The length test has to come first: both sizes are unsigned, and a string shorter than the tail
  // would make the difference wrap to a huge position.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void expectFailedOutputs(const testing::NodeRun& r, int w, int h) {
  // Outputs 0 to 3 are opaque masks, so black means colour 0 with alpha 1. Output 4 is the
  // cut-out, where "nothing" is alpha 0 as well.
  for (int i = 0; i < 4; ++i) expectFlat(r.image(i), w, h, 0.0f, 1.0f, "black mask");
  expectFlat(r.image(4), w, h, 0.0f, 0.0f, "transparent cut-out");
}

// Three states of the class model in turn: no package, a package with the wrong number of planes,
// and a package whose prediction fails. All end in the same images and in exactly one warning, so
// later stages must not add their own once the classes are gone.
TEST_F(HairChain, ClassModelMissingOrFailingGivesBlackMasks) {
  // The text is built while the German locale is still active, the same one in which the first run
  // makes its warning.
  const std::string missing =
      core::modelMissingMessage("Haar-Maske", "Hair Mask", "Gebe schwarze Masken aus.", "Outputs black masks.");
  {
    const testing::NodeRun r = run({image(300, 260)});
    expectFailedOutputs(r, 300, 260);
    ASSERT_EQ(r.ctx->warnings.size(), 1u);
    EXPECT_EQ(r.ctx->warnings[0], missing);
  }
  // Five planes: the class-model warning with nothing between its brackets.
  installClasses(5);
  {
    // Method 0 asks for the classes alone. The small size, 7 × 5, also shows that the fallback
    // images follow the input's size.
    const testing::NodeRun r = run({image(7, 5)}, {{"method", 0LL}});
    expectFailedOutputs(r, 7, 5);
    ASSERT_EQ(r.ctx->warnings.size(), 1u);
    EXPECT_EQ(r.ctx->warnings[0], "Haar-Maske: Klassenmodell fehlgeschlagen (), gebe schwarze Masken aus");
  }
  // A failing prediction: its text in the brackets, in English too.
  fake->model(packagePath(kSelfie))->onPredict = nullptr;
  // The guard lasts to the end of the test, so it has to come after the runs that expect German
  // text.
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const testing::NodeRun r = run({image(7, 5)});
  expectFailedOutputs(r, 7, 5);
  ASSERT_EQ(r.ctx->warnings.size(), 1u);
  const std::string& w = r.ctx->warnings[0];
  // rfind with start position 0 can match at the beginning only, so this is a prefix test that
  // doesn't search the whole string.
  EXPECT_EQ(w.rfind("Hair Mask: class model failed (", 0), 0u) << w;
  // The message with empty brackets is the shortest one possible; being longer than that proves
  // that the model's error text was put between them.
  EXPECT_GT(w.size(), std::string("Hair Mask: class model failed (), outputs black masks").size()) << w;
  EXPECT_TRUE(endsWith(w, "), outputs black masks")) << w;
}

// On 40 × 32 pixels a class cell covers 10 × 8. Pixel (2, 2) lies in the hair cell, (35, 5) in the
// face skin and (20, 30) in the background. The limits are loose, 0.9 and 0.05, because enlarging
// the grid blends neighbouring cells.
TEST_F(HairChain, MasksFromTheClassesAlone) {
  installClasses();
  const testing::NodeRun r = run({image(40, 32)}, {{"method", 0LL}, {"decontaminate", false}});
  // The streamed part runs on failure only, so at(0) isn't reached while the list is empty.
  EXPECT_TRUE(r.ctx->warnings.empty()) << r.ctx->warnings.at(0);
  const core::ImageBuffer* hair = r.image(0);
  const core::ImageBuffer* face = r.image(1);
  const core::ImageBuffer* cut = r.image(4);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(r.image(i), nullptr) << i;
    EXPECT_EQ(r.image(i)->desc.width, 40);
    EXPECT_EQ(r.image(i)->desc.channels, 4);
  }
  EXPECT_GT(hair->pixel(2, 2, 0), 0.9f) << "hair in the top-left corner";
  EXPECT_LT(hair->pixel(35, 5, 0), 0.05f);
  EXPECT_GT(face->pixel(35, 5, 0), 0.9f) << "face skin in the top right";
  EXPECT_LT(face->pixel(20, 30, 0), 0.05f) << "background below";
  // The point (9, 9) is just past the hair cell's corner, where the mask may hold a value between
  // 0 and 1. Together with a hair and a face pixel it shows that the alpha follows the mask itself
  // and not a thresholded copy.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{2, 2}, {35, 5}, {9, 9}}) {
    EXPECT_EQ(cut->pixel(x, y, 3), hair->pixel(x, y, 0)) << "the cut-out's alpha is the hair mask";
  }
  // A subject mask of zeros takes the person away.
  const core::Value zeros =
      testing::imageValue(env, testing::makeImage(env.pool, 5, 5, 1, [](int, int, int) { return 0.0f; }));
  // The subject mask has one channel and 5 × 5 pixels, so it must be fitted to the 40 × 32 image
  // before it is applied. With no person left, the outputs match a failed run, but this way no
  // model has failed.
  const testing::NodeRun none = run({image(40, 32), zeros}, {{"method", 0LL}});
  for (int i = 0; i < 4; ++i) expectFlat(none.image(i), 40, 32, 0.0f, 1.0f, "no person");
}

// The context is made by hand here so that the cancel flag is set before the node starts. A
// cancelled run must leave the outputs unwritten instead of handing out black masks, which would
// look like a result, and it isn't reported as a failure.
TEST_F(HairChain, CancelledSetsNoOutput) {
  installClasses();
  std::unique_ptr<runtime::INode> node = env.createNode(kHairMask);
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, image(20, 20));
  ctx.cancelled = true;
  ctx.run(*node);
  for (std::size_t i = 0; i < ctx.written.size(); ++i) EXPECT_FALSE(ctx.written[i]) << i;
  EXPECT_TRUE(ctx.warnings.empty());
}

// Each later stage is optional: when its model is missing or fails, the chain warns and goes on
// with what it has. The rows with missing packages must run first, since the installs further down
// last until the end of the test.
TEST_F(HairChain, LaterStagesWarnAndFallBack) {
  installClasses();
  const auto missing = [](const char* de, const char* en, const char* deDetail, const char* enDetail) {
    return core::modelMissingMessage(de, en, deDetail, enDetail);
  };
  const std::string samMissing = missing("Haar-Maske (SAM)", "Hair Mask (SAM)", "Haargrenze nur aus den Klassen",
                                         "Hair border from the classes only.");
  const std::string edgeMissing =
      missing("Haar-Maske (Feinkante)", "Hair Mask (fine edge)", "Feinkante aus den Klassen", "Fine edge from the classes.");
  const std::string mattingMissing =
      missing("Haar-Maske (Matting)", "Hair Mask (matting)", "Kante ohne Matting", "Edge without matting.");
  // One setting of the two parameters and the exact list of warnings for it. The vector comparison
  // checks the order too: SAM, fine edge, matting.
  struct Row {
    long long method;
    long long matting;
    std::vector<std::string> warnings;
  };
  const Row rows[] = {
      {0, 2, {}},
      {1, 2, {samMissing}},  // no matting lookup below method 2
      {2, 0, {samMissing, edgeMissing}},
      {2, 1, {samMissing, edgeMissing, mattingMissing}},
  };
  for (const Row& row : rows) {
    const testing::NodeRun r = run({image(24, 20)}, {{"method", row.method}, {"matting", row.matting}});
    EXPECT_EQ(r.ctx->warnings, row.warnings) << row.method << " " << row.matting;
    ASSERT_NE(r.image(0), nullptr);
    // On 24 × 20 pixels a class cell is 6 × 5, so (1, 1) lies well inside the hair cell. A
    // fallback to black masks would show up here.
    EXPECT_GT(r.image(0)->pixel(1, 1, 0), 0.5f) << "masks still made";
  }

  // SAM and the fine-edge model installed but failing: their own warnings,
  // the chain still makes the masks.
  install(kSamEncoder);
  install(kSamPrompt);
  install(kSamDecoder);
  install(kFineEdge);
  // Method stays at its default of 2, so both SAM and the fine edge are tried. Matting 0 leaves
  // out the matting stage, which is why two warnings are expected and not three.
  const testing::NodeRun r = run({image(24, 20)}, {{"matting", 0LL}});
  ASSERT_EQ(r.ctx->warnings.size(), 2u);
  const std::string& sam = r.ctx->warnings[0];
  EXPECT_EQ(sam.rfind("Haar-Maske: SAM fehlgeschlagen (SAM: ", 0), 0u) << sam;
  EXPECT_TRUE(endsWith(sam, "), Haargrenze nur aus den Klassen")) << sam;
  const std::string& edge = r.ctx->warnings[1];
  EXPECT_EQ(edge.rfind("Haar-Maske: Freistell-Modell fehlgeschlagen (", 0), 0u) << edge;
  EXPECT_TRUE(endsWith(edge, "), Feinkante aus den Klassen")) << edge;
  ASSERT_NE(r.image(0), nullptr);
  EXPECT_GT(r.image(0)->pixel(1, 1, 0), 0.5f);
  {
    testing::MessageLocaleGuard english(core::MessageLocale::English);
    const testing::NodeRun en = run({image(24, 20)}, {{"matting", 0LL}});
    ASSERT_EQ(en.ctx->warnings.size(), 2u);
    // Index 1 is still the fine-edge stage. Its English text speaks of a matting model, so the
    // ending about the fine edge is what tells it from the real matting stage.
    const std::string& e = en.ctx->warnings[1];
    EXPECT_EQ(e.rfind("Hair Mask: matting model failed (", 0), 0u) << e;
    EXPECT_TRUE(endsWith(e, "), fine edge from the classes")) << e;
  }

  // A matting model whose tiles fail: its warning, the masks still made.
  install(kMatting);
  const testing::NodeRun m = run({image(24, 20)}, {{"matting", 1LL}});
  // SAM and the fine-edge model still fail in this run, so the matting warning is the third and
  // sits at index 2.
  ASSERT_EQ(m.ctx->warnings.size(), 3u);
  const std::string& mw = m.ctx->warnings[2];
  EXPECT_EQ(mw.rfind("Haar-Maske: Matting fehlgeschlagen (", 0), 0u) << mw;
  EXPECT_TRUE(endsWith(mw, "), Kante ohne Matting")) << mw;
  ASSERT_NE(m.image(0), nullptr);
}

TEST_F(HairChain, OnePreparedWarningForClassesEncoderAndDecoder) {
  installClasses();
  installSam();
  // Must be set before the first run, because a model is compiled when it is first used. Four
  // packages are compiled here, the classes and the three of SAM: 4 × 2.5 s = 10.0 s, added up in
  // one warning.
  fake->compileSeconds = 2.5;
  const testing::NodeRun r = run({image(24, 20)}, {{"method", 1LL}});
  ASSERT_EQ(r.ctx->warnings.size(), 1u) << r.ctx->warnings.at(0);
  EXPECT_EQ(r.ctx->warnings[0], "Haar-Maske: Modell wurde vorbereitet (einmalig, 10.0 s)");
  // The same settings again: the models are compiled by now, so no time is added and no warning
  // appears.
  const testing::NodeRun again = run({image(24, 20)}, {{"method", 1LL}});
  EXPECT_TRUE(again.ctx->warnings.empty());
  {
    testing::MessageLocaleGuard english(core::MessageLocale::English);
    fake->compileSeconds = 3.0;
    // The fine-edge package is new, so it is compiled in this run while the earlier four are not.
    // The 3.0 s must not show up as a preparation warning beside the failure.
    install(kFineEdge);  // compiled on this run, then fails
    const testing::NodeRun edge = run({image(24, 20)}, {{"method", 2LL}, {"matting", 0LL}});
    ASSERT_EQ(edge.ctx->warnings.size(), 1u);
    EXPECT_EQ(edge.ctx->warnings[0].rfind("Hair Mask: matting model failed (", 0), 0u)
        << "a failed fine-edge run adds no preparation time";
  }
}

TEST_F(HairChain, UserPointsInsideAndOutsideTheCrop) {
  installClasses();
  installSam();
  // The hair lies in the top-left corner, so SAM sees a crop around it.
  const auto sent = [&](const std::string& text) {
    // Runs the node with one point text and returns the labels SAM received. The fake keeps the
    // inputs of its latest prediction, so they have to be read before the next run replaces them.
    const testing::NodeRun r = run({image(64, 48)}, {{"method", 1LL}, {"extraPoints", text}});
    EXPECT_TRUE(r.ctx->warnings.empty()) << r.ctx->warnings.at(0);
    const platform::MultiArray& labels = prompt->lastInputs.at(1).second.array;
    return testing::halfValues(labels);
  };
  // Without user points the labels are those of the chain's own points followed by the two box
  // corners, labelled 2 and 3. The later calls are measured against this list.
  const std::vector<float> base = sent("");
  ASSERT_GE(base.size(), 3u);
  EXPECT_EQ(base[base.size() - 2], 2.0f) << "the box corners come last";
  EXPECT_EQ(base.back(), 3.0f);
  EXPECT_EQ(sent("0.9, 0.9, -").size(), base.size()) << "a point outside the crop is not sent";
  // On 64 × 48 pixels this point is at about (6, 5), inside the hair cell of 16 × 12, while 0.9,
  // 0.9 is far outside the crop. The new label is looked for third from the end, directly before
  // the two corners.
  const std::vector<float> inside = sent("0.1 0.1 -");
  ASSERT_EQ(inside.size(), base.size() + 1) << "one inside is";
  EXPECT_EQ(inside[inside.size() - 3], 0.0f) << "as a background point before the box";
}

// Each setting is compared with the base mask put through the same filter directly, so the results
// must agree to the last bit. The checks read channels 0, 1 and 2 in turn, which also shows that
// the mask is grey.
TEST_F(HairChain, MarginAndFeatherActOnTheHairMask) {
  installClasses();
  const core::Value in = image(40, 32);
  const testing::NodeRun base = run({in}, {{"method", 0LL}});
  // A reference into the first run's output, so `base` has to live as long as h is read.
  const core::ImageBuffer& h = *base.image(0);
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  std::vector<float> plane(40 * 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 40; ++x) plane[static_cast<std::size_t>(y * 40 + x)] = h.pixel(x, y, 0);
  }
  // 0.4 at scale 1 only clamps; −3 at scale 0.5 is a minimum of radius 2.
  const testing::NodeRun small = run({in}, {{"method", 0LL}, {"margin", 0.4}});
  // The expected mask for margin −3 at scale 0.5: |−3 × 0.5| = 1.5 rounds to radius 2, and the
  // negative sign chooses the minimum, which shrinks the hair.
  const std::vector<float> shrunk = detail::squareMinMaxFilter(ctx, plane, 40, 32, 1, 2, detail::MinMax::Min);
  const testing::NodeRun shrink = run({in}, {{"method", 0LL}, {"margin", -3.0}}, 0.5f);
  // Feather 4 at scale 1 gives 13 weights, hence the radius of 6 passed along with the kernel.
  const core::ImageBuffer blurred = detail::applyGaussianBlur(ctx, h, detail::hairFeatherKernel(4.0, 1.0f), 6);
  const testing::NodeRun soft = run({in}, {{"method", 0LL}, {"feather", 4.0}});
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 40; ++x) {
      const std::size_t i = static_cast<std::size_t>(y * 40 + x);
      ASSERT_EQ(small.image(0)->pixel(x, y, 1), plane[i]) << x << "," << y;
      ASSERT_EQ(shrink.image(0)->pixel(x, y, 2), shrunk[i]) << x << "," << y;
      ASSERT_EQ(shrink.image(0)->pixel(x, y, 3), 1.0f);
      ASSERT_EQ(soft.image(0)->pixel(x, y, 0), blurred.pixel(x, y, 0)) << x << "," << y;
    }
  }
  // Margin belongs to the hair mask; the face skin output must not be shrunk with it.
  EXPECT_EQ(shrink.image(1)->pixel(35, 5, 0), base.image(1)->pixel(35, 5, 0)) << "skin passes unchanged";
}

TEST(HairMaskPost, MarginRadiusAndFeatherKernel) {
  const struct {
    double margin;
    float scale;
    int radius;
  } margins[] = {{0.4, 1.0f, 0}, {0.5, 1.0f, 1}, {-3.0, 0.5f, 2}, {-200.0, 1.0f, 200}, {NAN, 1.0f, 0}};
  for (const auto& m : margins) EXPECT_EQ(detail::hairMarginRadius(m.margin, m.scale), m.radius) << m.margin;
  const struct {
    double feather;
    float scale;
    std::size_t weights;
  } feathers[] = {{0.2, 1.0f, 3}, {4.0, 1.0f, 13}, {4.0, 0.5f, 7}, {0.0, 1.0f, 0}, {-2.0, 1.0f, 0}, {NAN, 1.0f, 0}};
  for (const auto& f : feathers) {
    const std::vector<float> k = detail::hairFeatherKernel(f.feather, f.scale);
    ASSERT_EQ(k.size(), f.weights) << f.feather;
    double sum = 0.0;
    for (float w : k) sum += w;
    if (!k.empty()) {
      EXPECT_NEAR(sum, 1.0, 1e-6) << f.feather;
      EXPECT_EQ(k.front(), k.back());
    }
  }
  // σ = 2 (feather 4): every other weight rounded to float twice, then to a
  // whole multiple of 2^-24; the centre weight is 1 minus the others, so the
  // weights add up to exactly 1 in single precision.
  const std::vector<float> k = detail::hairFeatherKernel(4.0, 1.0f);
  // The sum of the unscaled weights exp(−i² / 2σ²), with 2σ² = 8, kept in double precision. Its
  // terms aren't rounded to float first, unlike the numerators below.
  double total = 0.0;
  for (int i = -6; i <= 6; ++i) total += std::exp(-i * i / 8.0);
  double others = 0.0;
  for (int i = -6; i <= 6; ++i) {
    if (i == 0) continue;
    const float w = static_cast<float>(static_cast<double>(static_cast<float>(std::exp(-i * i / 8.0))) / total);
    // Multiples of 2^-24 up to 1 fit a float's 24-bit significand. Adding such weights therefore
    // rounds nothing, whatever the order, which is what makes the exact comparison with 1 at the
    // end possible.
    const double rounded = std::nearbyint(static_cast<double>(w) * 0x1p24) * 0x1p-24;
    EXPECT_EQ(k[static_cast<std::size_t>(i + 6)], static_cast<float>(rounded)) << i;
    others += rounded;
  }
  EXPECT_EQ(k[6], static_cast<float>(1.0 - others));
  float sum = 0.0f;
  for (float w : k) sum += w;
  EXPECT_EQ(sum, 1.0f);
}

TEST(HairMaskPost, PointText) {
  const struct {
    const char* text;
    std::vector<vision::SamPoint> points;
  } rows[] = {
      {"0.5,0.5,+\n0.5,0.5,-;x", {{0.5f, 0.5f, 1, 0}, {0.5f, 0.5f, 0, 0}}},
      {"0.4, 0.1, +; 0.62 0.9 -", {{0.4f, 0.1f, 1, 0}, {0.62f, 0.9f, 0, 0}}},
      {"0.4 0.1; 1.5 0.2 +; -0.2 0.3 +;0.3 0.2 +", {{0.3f, 0.2f, 1, 0}}},
      {"", {}},
  };
  for (const auto& row : rows) {
    std::vector<vision::SamPoint> points;
    // The parser appends to the vector, so each row starts with a fresh one.
    detail::parsePointText(row.text, points);
    ASSERT_EQ(points.size(), row.points.size()) << row.text;
    for (std::size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(points[i].x, row.points[i].x) << row.text;
      EXPECT_EQ(points[i].y, row.points[i].y) << row.text;
      EXPECT_EQ(points[i].label, row.points[i].label) << row.text;
    }
  }
}

// One result object goes through all calls, so the test also sees what a failed call resets and
// what it leaves alone.
TEST_F(HairChain, ChainProbe) {
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const core::Value in = image(30, 20);
  const core::ImageBuffer& img = *testing::valueImage(in);
  detail::ChainProbeResult out;
  out.hair = img;
  // An old path put in on purpose: a probe that finds no package has to clear it, or the caller
  // would take it for the model just used.
  out.selfieModelPath = "earlier";
  EXPECT_EQ(detail::runChainProbe(ctx, img, 0, out), detail::kChainFailed);
  EXPECT_EQ(out.selfieModelPath, "");
  EXPECT_EQ(out.hair.tiles, img.tiles) << "images untouched";
  ASSERT_EQ(ctx.warnings.size(), 1u);
  // Installed but failing: the path comes back all the same.
  install(kSelfie);
  EXPECT_EQ(detail::runChainProbe(ctx, img, 2, out), detail::kChainFailed);
  EXPECT_EQ(out.selfieModelPath, packagePath(kSelfie));
  installClasses();
  // SAM is installed so that its prediction count can be read; the count of 0 further down would
  // mean nothing if there were no SAM to call.
  installSam();  // the probe runs the classes only: SAM stays unused
  ctx.warnings.clear();
  EXPECT_EQ(detail::runChainProbe(ctx, img, 0, out), detail::kChainMade);
  EXPECT_TRUE(ctx.warnings.empty());
  EXPECT_EQ(prompt->predictions, 0);
  for (const core::ImageBuffer* m : {&out.hair, &out.faceSkin, &out.bodySkin}) {
    EXPECT_EQ(m->desc.width, 30);
    EXPECT_EQ(m->desc.height, 20);
    EXPECT_EQ(m->desc.channels, 4);
  }
  EXPECT_GT(out.hair.pixel(1, 1, 0), 0.5f);
  // All models work at this point, so the different result code can only come from the cancel
  // flag.
  ctx.cancelled = true;
  EXPECT_EQ(detail::runChainProbe(ctx, img, 0, out), detail::kChainCancelled);
}

// The salt is built from what the node's runs have looked up, so it changes after a run and not
// when a parameter is set.
TEST_F(HairChain, SaltFollowsThePackagesLookedUp) {
  installClasses();
  installSam();
  std::unique_ptr<runtime::INode> node = env.createNode(kHairMask);
  EXPECT_EQ(node->cacheSalt(), 0u) << "a fresh node: the generation mix of 0";
  vision::modelAvailabilityGeneration.store(3);
  EXPECT_EQ(node->cacheSalt(), detail::mixModelGeneration(0, 3));
  // The generation is a global shared by all nodes. It goes back to 0 because the salts expected
  // below carry no generation part.
  vision::modelAvailabilityGeneration.store(0);
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, image(16, 16));
  ctx.setParam("method", 0LL);
  ctx.run(*node);
  const std::uint64_t selfie = vision::modelFingerprint(packagePath(kSelfie));
  const std::uint64_t K = 0x9E3779B97F4A7C15ULL;
  // This is what folding four values by h = h * K + next gives when the last three are 0. The
  // products wrap modulo 2^64, which is well defined for unsigned integers.
  EXPECT_EQ(node->cacheSalt(), selfie * K * K * K) << "classes only: SAM not looked up";
  ctx.setParam("method", 1LL);
  ctx.run(*node);
  const std::uint64_t sam = vision::samModelFingerprint(vision::findSamModelPackages());
  // With a fingerprint of 0 the next expectation would equal the one for the classes alone and
  // prove nothing.
  ASSERT_NE(sam, 0u);
  EXPECT_EQ(node->cacheSalt(), (selfie * K + sam) * K * K);
  // Going back to method 0 doesn't look SAM up again, but the node keeps the paths it found
  // before, so the salt stays as it was.
  ctx.setParam("method", 0LL);
  ctx.run(*node);
  EXPECT_EQ(node->cacheSalt(), (selfie * K + sam) * K * K) << "the SAM paths stay from the earlier run";
}

TEST_F(HairChain, Descriptor) {
  const runtime::NodeDescriptor* d = env.nodes.find(kHairMask);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->displayName, "Haar-Maske");
  EXPECT_EQ(d->category, "AI");
  EXPECT_EQ(d->flags, 4u);
  EXPECT_EQ(d->version.major, 0u);
  EXPECT_EQ(d->version.minor, 2u);
  ASSERT_EQ(d->inputs.size(), 2u);
  EXPECT_TRUE(d->inputs[1].optional);
  std::vector<std::string> outputs;
  for (const runtime::PortSpec& p : d->outputs) outputs.push_back(p.name);
  EXPECT_EQ(outputs, (std::vector<std::string>{"mask", "faceSkin", "bodySkin", "clothes", "cutout"}));
  std::vector<std::string> keys;
  for (const runtime::ParamSpec& p : d->params) keys.push_back(p.key);
  // The order counts as much as the names, because the defaults below are read by index: 0 is
  // method, 4 addY, 12 matting and 13 decontaminate.
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "strandSoftness", "addActive", "addX", "addY", "removeActive",
                                            "removeX", "removeY", "extraPoints", "margin", "feather", "computeUnits",
                                            "matting", "decontaminate"}));
  // std::get throws when the stored type is another one, so these lines check the type of each
  // default as well as its value.
  EXPECT_EQ(std::get<bool>(d->params[13].defaultValue), true);
  EXPECT_EQ(std::get<double>(d->params[4].defaultValue), 0.2);
  EXPECT_EQ(std::get<long long>(d->params[0].defaultValue), 2);
  EXPECT_EQ(std::get<long long>(d->params[12].defaultValue), 1);
}

}  // namespace
}  // namespace velto::nodes

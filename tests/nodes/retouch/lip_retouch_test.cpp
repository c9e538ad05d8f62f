// The lip retouch node: its early exits and warnings, flake healing on a
// synthetic lip, the untouched alpha and outside of the lip rectangle, and a
// NaN pixel that stays local.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "runtime/node_register_functions.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes {
namespace {

using testing::makeImage;
using testing::NodeRun;
using testing::NodeTestEnv;

// Builds small synthetic pictures and masks from closed formulas, runs the node on them through
// the test environment, and compares output 0, the picture, and output 1, the map of changes, with
// what the input formulas predict. The helpers share one geometry: an ellipse for the lip, small
// squares inside it for the flakes, and skin elsewhere, so the pixel coordinates written in the
// tests depend on those constants. Pictures and masks are wrapped as values before they are passed
// to a run, picture first and mask second.
constexpr const char* kType = "velto.filter.lipretouch";

// GoogleTest builds a new fixture for each test, so the node is registered afresh every time. The
// member env is constructed before the constructor body runs, which is why the body can already
// use it.
struct LipRetouchTest : ::testing::Test {
  LipRetouchTest() { detail::registerLipRetouchNode(env.nodes, env.builtin); }
  NodeTestEnv env;
};

// An ellipse centred on (60, 45) with radii 36 and 16, rim included. It covers x from 24 to 96 and
// y from 29 to 61, so its box is 73 pixels wide.
bool insideLip(int x, int y) {
  const float dx = (static_cast<float>(x) - 60.0f) / 36.0f;
  const float dy = (static_cast<float>(y) - 45.0f) / 16.0f;
  return dx * dx + dy * dy <= 1.0f;
}

// Each pair is the top left corner of a 3 by 3 square, so the centres lie one pixel further right
// and down: (45, 42) has its centre at (46, 43). The healing test samples those centres, so move
// both lists together.
bool onFlake(int x, int y) {
  for (const auto& [fx, fy] : {std::pair{45, 42}, std::pair{60, 47}, std::pair{74, 44}}) {
    if (x >= fx && x < fx + 3 && y >= fy && y < fy + 3) return true;
  }
  return false;
}

// The remainder runs from 0 to 4 for coordinates that are not negative, which gives five steps
// from -0.02 to 0.02. For x = 1, y = 0 it is 7 % 5 - 2 = 0, so no grain.
float grain(int x, int y) { return 0.01f * static_cast<float>((x * 7 + y * 13) % 5 - 2); }

// Red lips with three pale, bright flakes on skin; channel 3 (when present)
// a varying alpha.
core::ImageBuffer lipPicture(NodeTestEnv& env, int channels) {
  return makeImage(env.pool, 120, 90, channels, [](int x, int y, int c) {
    // Alpha has to return first, because the colour tables below hold three entries and index 3
    // would read past them.
    if (c == 3) return 0.25f + 0.005f * static_cast<float>(x);
    static constexpr float kSkin[3] = {0.5f, 0.35f, 0.28f};
    static constexpr float kLip[3] = {0.35f, 0.12f, 0.12f};
    static constexpr float kFlake[3] = {0.6f, 0.5f, 0.47f};
    // The flake test comes before the lip test because the flakes lie inside the ellipse and would
    // otherwise get the lip colour.
    const float* colour = onFlake(x, y) ? kFlake : (insideLip(x, y) ? kLip : kSkin);
    // One factor scales all three channels, so the grain changes brightness but not the ratio
    // between channels.
    return colour[c] * (1.0f + grain(x, y));
  });
}

// The value inside the lip can be lowered to build masks that the node treats as empty.
core::ImageBuffer lipMask(NodeTestEnv& env, float inside = 1.0f) {
  return makeImage(env.pool, 120, 90, 1, [inside](int x, int y, int) { return insideLip(x, y) ? inside : 0.0f; });
}

float luminance(const core::ImageBuffer& image, int x, int y) {
  return 0.2126f * image.pixel(x, y, 0) + 0.7152f * image.pixel(x, y, 1) + 0.0722f * image.pixel(x, y, 2);
}

// The ASSERT macros need a function returning void. A failure here leaves only this helper, and
// the calling test carries on.
void expectAllZero(const core::ImageBuffer* image) {
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->desc.channels, 1);
  for (int y = 0; y < image->desc.height; ++y) {
    for (int x = 0; x < image->desc.width; ++x) ASSERT_EQ(image->pixel(x, y, 0), 0.0f);
  }
}

TEST_F(LipRetouchTest, EarlyExitsPassTheInputWithoutWarning) {
  struct Case {
    const char* what;
    int width;
    int channels;
    std::vector<std::pair<std::string, runtime::ParamValue>> params;
  };
  // The last two cases keep the default parameters, so there the exit must come from the image's
  // size or channel count, not from the controls.
  const Case cases[] = {
      {"intensity 0", 120, 3, {{"intensity", 0.0}}},
      {"all controls 0", 120, 4, {{"flakes", 0.0}, {"evenness", 0.0}, {"edge", 0.0}}},
      {"15 pixels wide", 15, 3, {}},
      {"two channels", 120, 2, {}},
  };
  for (const Case& c : cases) {
    const core::Value input =
        testing::imageValue(env, makeImage(env.pool, c.width, 40, c.channels, [](int x, int, int) { return 0.1f * static_cast<float>(x % 3); }));
    // No mask connected: these exits come before the mask checks.
    const NodeRun run = testing::runNode(env, kType, {input}, c.params);
    // If the mask were checked first, the missing mask would add a warning and this would fail.
    EXPECT_TRUE(run.ctx->warnings.empty()) << c.what;
    EXPECT_FALSE(run.ctx->errorSet) << c.what;
    EXPECT_EQ(run.image(0), testing::valueImage(input)) << c.what;  // the very input value
    expectAllZero(run.image(1));
  }
}

TEST_F(LipRetouchTest, MissingAndEmptyMaskWarnings) {
  const core::Value picture = testing::imageValue(env, lipPicture(env, 3));
  struct Case {
    const char* what;
    core::Value mask;
    core::MessageLocale locale;
    std::string text;
  };
  // The texts are compared byte for byte, with the non-ASCII characters written as UTF-8 escapes.
  // A hex escape swallows every hex digit after it, so the character following one must not be 0-9
  // or a-f.
  const std::string missingDe =
      "Lippenretusche: Es fehlt die Lippenmaske (Eingang \xE2\x80\x9Emask\xE2\x80\x9C, z. B. Hautmaske \xE2\x86\x92 "
      "lips). Das Bild bleibt unver\xC3\xA4ndert.";
  const std::string missingEn =
      "Lip retouch: the lip mask is missing (input \"mask\", e.g. skin mask -> lips). The image is left unchanged.";
  const std::string emptyDe =
      "Lippenretusche: Die Lippenmaske ist leer (kein Gesicht erkannt?). Das Bild bleibt unver\xC3\xA4ndert.";
  const std::string emptyEn = "Lip retouch: the lip mask is empty (no face detected?). The image is left unchanged.";
  // A connected mask without pixels counts as missing, not as empty. A maximum of exactly 0.5
  // still counts as empty, so a usable mask needs a value above 0.5.
  const Case cases[] = {
      {"no mask", core::Value(), core::MessageLocale::German, missingDe},
      {"no mask, English", core::Value(), core::MessageLocale::English, missingEn},
      {"a mask of no pixels", testing::imageValue(env, core::ImageBuffer()), core::MessageLocale::German, missingDe},
      {"maximum exactly 0.5", testing::imageValue(env, lipMask(env, 0.5f)), core::MessageLocale::German, emptyDe},
      {"all black, English", testing::imageValue(env, lipMask(env, 0.0f)), core::MessageLocale::English, emptyEn},
  };
  for (const Case& c : cases) {
    testing::MessageLocaleGuard guard(c.locale);
    const NodeRun run = testing::runNode(env, kType, {picture, c.mask});
    // Comparing whole vectors demands exactly one warning, not merely that the text is among them.
    EXPECT_EQ(run.ctx->warnings, std::vector<std::string>{c.text}) << c.what;
    EXPECT_EQ(run.image(0), testing::valueImage(picture)) << c.what;
    expectAllZero(run.image(1));
  }
}

TEST_F(LipRetouchTest, UniformColourStaysUnchanged) {
  const core::Value flat = testing::imageValue(env, makeImage(env.pool, 120, 90, 3, [](int, int, int c) {
    return c == 0 ? 0.4f : 0.15f;
  }));
  // The flakes control keeps its default, so healing still runs and must find nothing to alter in
  // a flat colour.
  const NodeRun run = testing::runNode(env, kType, {flat, testing::imageValue(env, lipMask(env))},
                                      {{"evenness", 0.0}, {"edge", 0.0}});
  ASSERT_NE(run.image(0), nullptr);
  for (int y = 0; y < 90; y += 3) {
    for (int x = 0; x < 120; x += 3) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(run.image(0)->pixel(x, y, c), c == 0 ? 0.4f : 0.15f, 1e-5f);
    }
  }
}

TEST_F(LipRetouchTest, FlakesHealAndAlphaAndOutsideStay) {
  const core::Value picture = testing::imageValue(env, lipPicture(env, 4));
  const NodeRun run = testing::runNode(env, kType, {picture, testing::imageValue(env, lipMask(env))}, {{"flakes", -1.0}});
  ASSERT_TRUE(run.ctx->warnings.empty());
  const core::ImageBuffer& in = *testing::valueImage(picture);
  const core::ImageBuffer* out = run.image(0);
  const core::ImageBuffer* changes = run.image(1);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(changes, nullptr);
  // The flake centres come much closer to the lip around them.
  const float lipLum = luminance(in, 52, 50);
  for (const auto& [fx, fy] : {std::pair{46, 43}, std::pair{61, 48}, std::pair{75, 45}}) {
    // A log ratio is 0 when flake and lip are equally bright. The first flake starts near 1.09,
    // about three times the lip's luminance, so it must end below roughly 0.55, about 1.7 times.
    const float before = std::log(luminance(in, fx, fy) / lipLum);
    const float after = std::log(luminance(*out, fx, fy) / lipLum);
    EXPECT_LT(after, 0.5f * before) << fx;
    EXPECT_GT(changes->pixel(fx, fy, 0), 0.0f);
  }
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 120; ++x) ASSERT_EQ(out->pixel(x, y, 3), in.pixel(x, y, 3));  // alpha bit for bit
  }
  // The lip rectangle reaches 12 + 0.2 · 73 pixels past the lip box at most.
  EXPECT_EQ(out->pixel(0, 0, 0), in.pixel(0, 0, 0));
  EXPECT_EQ(changes->pixel(0, 0, 0), 0.0f);
}

// Both outputs of every stage pinned by their content hashes on a lip that
// crosses tiles, large enough for the blurs on reduced planes, with a mask of
// another size: a change in how the planes are held must leave every bit.
TEST_F(LipRetouchTest, OutputsKeepTheirBits) {
  const auto inBigLip = [](int x, int y) {
    const float dx = (static_cast<float>(x) - 300.0f) / 170.0f;
    const float dy = (static_cast<float>(y) - 260.0f) / 70.0f;
    return dx * dx + dy * dy <= 1.0f;
  };
  const core::Value picture = testing::imageValue(env, makeImage(env.pool, 620, 530, 4, [&](int x, int y, int c) {
    if (c == 3) return 0.5f + 0.0005f * static_cast<float>(x);
    static constexpr float kSkin[3] = {0.5f, 0.35f, 0.28f};
    static constexpr float kLip[3] = {0.35f, 0.12f, 0.12f};
    static constexpr float kFlake[3] = {0.6f, 0.5f, 0.47f};
    // Cells of 9 by 7 pixels carry a 4 by 3 flake in their top left corner wherever column plus
    // row is divisible by 11.
    const bool flake = (x / 9 + y / 7) % 11 == 0 && (x % 9) < 4 && (y % 7) < 3;
    const float* colour = inBigLip(x, y) ? (flake ? kFlake : kLip) : kSkin;
    // The wave's phase depends on the channel, so unlike the grain it shifts the colour too.
    // Changing any of these formulas, grain() included, changes the input and with it the pinned
    // hashes.
    return colour[c] * (1.0f + grain(x, y) + 0.03f * std::sin(0.05f * static_cast<float>(x * c + y)));
  }));
  const core::Value mask = testing::imageValue(env, makeImage(env.pool, 310, 265, 1, [&](int x, int y, int) {
    // The mask has half the picture's size, hence the doubled coordinates. The second test adds a
    // faint band on the left: in row 130 the lip starts at x = 65, and columns 62 to 64 get 0.3.
    return inBigLip(2 * x, 2 * y) ? 1.0f : (inBigLip(2 * x + 6, 2 * y) ? 0.3f : 0.0f);
  }));
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, runtime::ParamValue>> params;
    std::uint64_t image;
    std::uint64_t changes;
  };
  const Case cases[] = {
      {"defaults", {}, 14454943706646857663ULL, 3396242165032131494ULL},
      {"texture, evenDown, shine up, soft contour",
       {{"flakes", 0.7}, {"evenness", -0.6}, {"shine", 0.8}, {"edge", -0.7}},
       5194152676872524261ULL,
       16856795917084953025ULL},
      {"shine down at intensity 2", {{"shine", -1.0}, {"intensity", 2.0}},
       13308894989942870632ULL, 4156713088084863129ULL},
  };
  for (const Case& c : cases) {
    const NodeRun run = testing::runNode(env, kType, {picture, mask}, c.params);
    ASSERT_TRUE(run.ctx->warnings.empty()) << c.what;
    ASSERT_NE(run.image(0), nullptr) << c.what;
    ASSERT_NE(run.image(1), nullptr) << c.what;
    EXPECT_EQ(run.image(0)->contentHash(), c.image) << c.what;
    EXPECT_EQ(run.image(1)->contentHash(), c.changes) << c.what;
  }
}

TEST_F(LipRetouchTest, NanPixelStaysLocalAndCancelSetsNothing) {
  core::ImageBuffer picture = lipPicture(env, 3);
  // The pixel lies inside the lip, where the stages work. A NaN turns every sum it enters into
  // NaN, so an unguarded blur would spread it to its neighbours.
  picture.setPixel(60, 40, 1, std::numeric_limits<float>::quiet_NaN());
  const core::Value mask = testing::imageValue(env, lipMask(env));
  const NodeRun run = testing::runNode(env, kType, {testing::imageValue(env, picture), mask},
                                      {{"shine", 0.5}, {"edge", -0.5}});
  const core::ImageBuffer* out = run.image(0);
  ASSERT_NE(out, nullptr);
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 120; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Only the poisoned channel is exempt; the other two channels of the same pixel must stay
        // finite.
        if (x == 60 && y == 40 && c == 1) continue;
        ASSERT_TRUE(std::isfinite(out->pixel(x, y, c))) << x << "," << y << "," << c;
      }
    }
  }

  // The context is built by hand here so that the cancel flag is set before the node runs.
  auto node = env.createNode(kType);
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, testing::imageValue(env, lipPicture(env, 3)));
  ctx.setInput(1, mask);
  ctx.cancelled = true;
  ctx.run(*node);
  // A cancelled run writes neither output, unlike the early exits, which still set both.
  EXPECT_EQ(ctx.written, (std::vector<bool>{false, false}));
  EXPECT_TRUE(ctx.warnings.empty());
}

}  // namespace
}  // namespace velto::nodes

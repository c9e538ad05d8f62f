// The AI upscale node: its classic Lanczos enlargement (the values of a
// corner-aligned Lanczos-3 row, rows written into the tiles equal to the
// dense resampler's), sizes by factor, the preview and missing-model paths
// with their texts, the model path through fake models, the strength mix,
// cancellation and the cache salt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "core/dense_image.h"
#include "core/resample.h"
#include "nodes/ai_imaging/upscale.h"
#include "tests/nodes/ai_imaging/ai_model_node_fixture.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/same_samples.h"
#include "tests/support/test_image.h"
#include "vision/family_model.h"

namespace velto::nodes {
namespace {

using platform::NamedFeatures;
using testing::FakeModel;
using testing::outputImage;

constexpr const char* kUpscale = "velto.ai.upscale";
constexpr const char* kPackages[] = {"RealESRGANGeneralX4v3.mlpackage", "RealESRGANMidX4v3.mlpackage",
                                     "RealESRGANWDNX4v3.mlpackage"};
constexpr int kOut = 1024;
// The cast comes before the product, so plane offsets are computed in size_t rather than int. One
// plane holds 1048576 floats, the whole answer three times that.
constexpr std::size_t kOutPlane = static_cast<std::size_t>(kOut) * kOut;

// Each input pixel of the model's tile repeated 4 x 4, planar [1, 3, 1024, 1024].
platform::ModelAnswer<platform::FeatureMap> nearestAnswer(const NamedFeatures& inputs) {
  // The model's tile is 256 x 256 per channel, so an input plane is 65536 floats. Integer division
  // finds the source sample: output x = 5, y = 9 reads column 1 of row 2, which is element 2 * 256
  // + 1 = 513 of the same channel.
  const auto* in = reinterpret_cast<const float*>(inputs.at(0).second.array.bytes.data());
  platform::MultiArray out = vision::makeInputArray({1, 3, kOut, kOut});
  float* to = vision::floatElements(out);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < kOut; ++y) {
      for (std::size_t x = 0; x < kOut; ++x) to[c * kOutPlane + y * kOut + x] = in[c * 65536 + (y / 4) * 256 + x / 4];
    }
  }
  platform::FeatureMap outputs;
  // This stays the only entry: TheHalvedModelResultKeepsItsBits changes the first output in place
  // and relies on it being this array.
  outputs.emplace("output", testing::arrayValue(std::move(out)));
  return testing::answerWith(std::move(outputs));
}

// Holds one node for the whole test, so what the node remembers between evaluations, such as a
// warning already given or the packages behind its cache salt, shows up in the checks. A test that
// needs a node without such a past creates a second one from the same environment.
struct UpscaleNode : testing::AiModelNodeFixture {
  std::unique_ptr<runtime::INode> node;

  void SetUp() override {
    AiModelNodeFixture::SetUp();
    node = env.createNode(kUpscale);
  }

  // Installs `count` of the three packages, each answering the nearest 4x.
  std::vector<std::shared_ptr<FakeModel>> installModels(int count = 3) {
    // `count` must not exceed 3, the length of kPackages. All packages give the same answer, so
    // the expected picture does not depend on which of them the node asks. The returned handles
    // let a test count predictions or exchange the answer later.
    std::vector<std::shared_ptr<FakeModel>> models;
    for (int i = 0; i < count; ++i) {
      models.push_back(install(kPackages[i]));
      models.back()->onPredict = nearestAnswer;
    }
    return models;
  }
  // Sums over all packages, so a check for 0 proves that none of them ran, and a check for more
  // than 0 does not depend on which one did.
  static int predictions(const std::vector<std::shared_ptr<FakeModel>>& models) {
    int n = 0;
    for (const auto& m : models) n += m->predictions;
    return n;
  }
  // Samples run from 0.05 to just under 0.95, so a mix-up of pixels or channels changes values
  // without leaving the range 0 to 1. Pixel (1, 1) of channel 1 gives 7 + 3 + 50 = 60, thus 0.05 +
  // 0.9 * 0.2 = 0.23; pixel (0, 0) of channel 0 is exactly the 0.05 that OnePixelOnEveryPath
  // expects.
  core::Value image(int width, int height, int channels) {
    return testing::imageValue(env, testing::makeImage(env.pool, width, height, channels, [](int x, int y, int c) {
                                 return 0.05f + 0.9f * static_cast<float>((x * 7 + y * 3 + c * 50) % 300) / 300.0f;
                               }));
  }
};

// The dense Lanczos-3 resampling of an image, for comparing the tiled rows with.
std::vector<float> denseLanczos(const core::ImageBuffer& image, int width, int height) {
  // The result is interleaved row by row, so sample `ch` of pixel (x, y) is at (y * width + x) *
  // channels + ch; the callers index it that way. The last argument, 3.0, is the kernel's radius
  // in pixels.
  const detail::DenseImage dense(image);
  return detail::resamplePixelsWithKernel(dense.pixels, dense.width, dense.height, width, height, dense.channels,
                                          detail::lanczos3Kernel, 3.0);
}

TEST_F(UpscaleNode, ClassicRowIsTheCornerAlignedLanczosRow) {
  // Corner alignment puts output x at source position x * 3 / 7. The lit source pixel is number 1:
  // x = 2 lies at 0.857, close to it, and gets 0.964. The ends fall exactly on source pixels 0 and
  // 3, where the kernel is zero for the lit one. At x = 5 and 6 the distance is above 1, in the
  // negative lobe, so the negative values also show that nothing is clamped.
  const float expected[8] = {0.0f, 0.51404f, 0.964337f, 0.861226f, 0.317976f, -0.094109f, -0.120326f, 0.0f};
  struct Case {
    std::uint32_t fullResolution;
    const char* what;
  };
  // Preview and missing packages both show the classic enlargement.
  for (const Case& c : {Case{0, "preview"}, Case{1, "no packages"}}) {
    for (int channels = 1; channels <= 4; ++channels) {
      SCOPED_TRACE(std::string(c.what) + ", channels " + std::to_string(channels));
      // A single source row: both output rows must therefore repeat the same values. The fourth
      // channel is constant 1 and has to stay 1, which holds only if the kernel weights are
      // normalised at the borders too.
      const core::Value row = testing::imageValue(env, testing::makeImage(env.pool, 4, 1, channels, [](int x, int, int ch) {
                                                   return ch == 3 ? 1.0f : (x == 1 ? 1.0f : 0.0f);
                                                 }));
      auto ctx = evaluate(*node, row, {{"factor", 0LL}}, c.fullResolution);
      const core::ImageBuffer* out = outputImage(*ctx);
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(out->desc.width, 8);
      ASSERT_EQ(out->desc.height, 2);
      ASSERT_EQ(out->desc.channels, channels);
      for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 8; ++x) {
          for (int ch = 0; ch < channels; ++ch) {
            EXPECT_NEAR(out->pixel(x, y, ch), ch == 3 ? 1.0f : expected[x], 1e-6f) << x << "," << y << "," << ch;
          }
        }
      }
    }
  }
}

TEST_F(UpscaleNode, ClassicRowsInTheTilesEqualTheDenseResampling) {
  // Where the alphas below 1 lie: nowhere, at one pixel of the last tile
  // (found late) or of the first row (found at once), or nowhere with alphas
  // above 1 and NaN, which do not count.
  enum class Alpha { Opaque, LastTile, FirstRow, AboveOneAndNaN };
  struct Case {
    int width;
    int height;
    int channels;
    int scale;
    Alpha alpha;
  };
  // The sizes stay small but do not divide evenly, and the last case has a single source pixel,
  // where a corner-aligned step has no second corner to aim at.
  const Case cases[] = {
      {150, 130, 3, 2, Alpha::Opaque},  // 300 x 260: edge tiles on both axes
      {300, 260, 4, 2, Alpha::LastTile},  // premultiplied
      {300, 260, 4, 2, Alpha::FirstRow},
      {300, 260, 4, 2, Alpha::Opaque},
      {130, 70, 4, 2, Alpha::AboveOneAndNaN},
      {70, 33, 1, 4, Alpha::Opaque},
      {1, 1, 2, 4, Alpha::Opaque},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels) +
                 " alpha case " + std::to_string(static_cast<int>(c.alpha)));
    const core::ImageBuffer src = testing::makeImage(env.pool, c.width, c.height, c.channels, [&](int x, int y, int ch) {
      if (ch == 3) {
        // One pixel suffices for the alpha rule.
        if (c.alpha == Alpha::LastTile && x == c.width - 1 && y == c.height - 2) return 0.5f;
        if (c.alpha == Alpha::FirstRow && x == 7 && y == 0) return 0.0f;
        // An ordinary `alpha < 1` comparison is false for 1.5 and for NaN, so this image has to
        // take the same path as an opaque one. Every third pixel along a row is NaN, starting at
        // (0, 0).
        if (c.alpha == Alpha::AboveOneAndNaN) return (x + y) % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : 1.5f;
        return 1.0f;
      }
      // The colours run from -0.1 to 0.9, so negative samples have to survive the resampling as
      // well.
      return static_cast<float>((x * 13 + y * 29 + ch * 7) % 17) / 16.0f - 0.1f;
    });
    testing::TestEvalContext ctx(env, node->descriptor());
    const int w = c.width * c.scale;
    const int h = c.height * c.scale;
    // Called directly rather than through the node, so neither the factor parameter nor the choice
    // between model and classic result plays a part.
    const core::ImageBuffer out = detail::classicUpscale(src, w, h, ctx);
    ASSERT_EQ(out.desc.width, w);
    ASSERT_EQ(out.desc.height, h);
    ASSERT_EQ(out.desc.channels, c.channels);
    const std::vector<float> dense = denseLanczos(src, w, h);
    // Collected in the order of the dense result: rows, then pixels, then channels. Any other
    // nesting would compare unrelated samples.
    std::vector<float> got;
    got.reserve(dense.size());
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int ch = 0; ch < c.channels; ++ch) got.push_back(out.pixel(x, y, ch));
      }
    }
    // The comparison is exact and gives the index of the first difference, or the size if there is
    // none. In the first case a row has 300 * 3 = 900 samples, so index 1807 would mean row 2,
    // pixel 2, channel 1.
    EXPECT_EQ(testing::firstDifferentSample(got, dense), dense.size());
  }
}

TEST_F(UpscaleNode, SizeFollowsTheFactor) {
  struct Case {
    long long factor;
    int width;
    int height;
  };
  // Only 1 selects 4x. Values outside the two options, such as -1 and 7, act as 2x rather than
  // failing.
  const Case cases[] = {{0, 6, 4}, {1, 12, 8}, {2, 6, 4}, {-1, 6, 4}, {7, 6, 4}};
  for (const Case& c : cases) {
    auto ctx = evaluate(*node, image(3, 2, 3), {{"factor", c.factor}});
    const core::ImageBuffer* out = outputImage(*ctx);
    ASSERT_NE(out, nullptr) << c.factor;
    EXPECT_EQ(out->desc.width, c.width) << c.factor;
    EXPECT_EQ(out->desc.height, c.height) << c.factor;
  }
}

TEST_F(UpscaleNode, OnePixelOnEveryPath) {
  struct Case {
    const char* what;
    bool models;
    std::uint32_t fullResolution;
    double strength;
  };
  const Case cases[] = {
      {"preview", true, 0, 1.0},       {"missing", false, 1, 1.0}, {"model", true, 1, 1.0},
      {"strength 0", true, 1, 0.0},    {"mixed", true, 1, 0.5},
  };
  for (const Case& c : cases) {
    // Clears the packages of the case before; otherwise "missing" would still find those installed
    // for "preview".
    std::filesystem::remove_all(folder.path() / "models");
    if (c.models) installModels();
    for (const long long factor : {0LL, 1LL}) {
      SCOPED_TRACE(std::string(c.what) + " factor " + std::to_string(factor));
      auto ctx = evaluate(*node, image(1, 1, 3), {{"factor", factor}, {"strength", c.strength}}, c.fullResolution);
      const core::ImageBuffer* out = outputImage(*ctx);
      ASSERT_NE(out, nullptr);
      const int side = factor == 1 ? 4 : 2;
      EXPECT_EQ(out->desc.width, side);
      EXPECT_EQ(out->desc.height, side);
      for (int y = 0; y < side; ++y) {
        // With one source pixel each path must give a flat picture, since both the resampling and
        // the nearest model can only repeat 0.05, and a mix of two equal values keeps it.
        for (int x = 0; x < side; ++x) EXPECT_NEAR(out->pixel(x, y, 0), 0.05f, 1e-4f) << x << "," << y;
      }
    }
  }
}

TEST_F(UpscaleNode, PreviewWarnsOncePerNodeAndTheFullRunUsesTheModel) {
  // The packages are installed, so the warning can only come from the preview and not from a
  // missing model.
  const auto models = installModels();
  const char* text = "KI-Skalierung rechnet nur in voller Aufloesung -- die Vorschau zeigt eine klassische Skalierung.";
  auto first = evaluate(*node, image(5, 4, 3), {}, 0);
  ASSERT_EQ(first->warnings.size(), 1u);
  EXPECT_EQ(first->warnings[0], text);
  EXPECT_EQ(outputImage(*first)->desc.channels, 3) << "classic: the input's channel count";
  auto second = evaluate(*node, image(5, 4, 3), {}, 0);
  EXPECT_TRUE(second->warnings.empty());
  EXPECT_EQ(predictions(models), 0);
  EXPECT_EQ(node->cacheSalt(), 0u) << "a preview stores no path";

  // The note that the warning was given belongs to the node, so a second node warns again, here
  // with the English text.
  auto other = env.createNode(kUpscale);
  {
    testing::MessageLocaleGuard english(core::MessageLocale::English);
    auto ctx = evaluate(*other, image(5, 4, 3), {}, 0);
    ASSERT_EQ(ctx->warnings.size(), 1u);
    EXPECT_EQ(ctx->warnings[0], "AI Upscale only runs at full resolution -- the preview shows a classic upscale.");
  }

  // The same node that has only shown previews so far must now use the model, without a leftover
  // warning.
  auto full = evaluate(*node, image(5, 4, 3));
  EXPECT_TRUE(full->warnings.empty());
  EXPECT_GT(predictions(models), 0);
  EXPECT_EQ(outputImage(*full)->desc.channels, 4) << "the model result at strength 1";
}

TEST_F(UpscaleNode, AMissingPackageGivesTheClassicEnlargement) {
  // Each of the three missing in turn; the two others are there.
  for (int missing = 0; missing < 3; ++missing) {
    std::filesystem::remove_all(folder.path() / "models");
    std::vector<std::shared_ptr<FakeModel>> models;
    for (int i = 0; i < 3; ++i) {
      if (i == missing) continue;
      models.push_back(install(kPackages[i]));
      models.back()->onPredict = nearestAnswer;
    }
    const core::Value input = image(6, 5, 3);
    auto ctx = evaluate(*node, input);
    // The fixture's node serves all three rounds and still warns in each: unlike the preview
    // warning, this one is repeated for every run.
    ASSERT_EQ(ctx->warnings.size(), 1u) << missing;
    EXPECT_EQ(ctx->warnings[0],
              "KI-Skalierung: KI-Modell fehlt – in Velto unter Optionen › KI-Modelle laden. "
              "Gebe eine klassische Skalierung aus.");
    EXPECT_EQ(predictions(models), 0);
    const core::ImageBuffer* out = outputImage(*ctx);
    ASSERT_NE(out, nullptr);
    // No factor is given, so the default applies: 6 x 5 becomes 24 x 20, which is 4x.
    const std::vector<float> classic = denseLanczos(*testing::valueImage(input), 24, 20);
    ASSERT_EQ(out->desc.channels, 3);
    for (int y = 0; y < 20; ++y) {
      // Compares the second channel exactly; for x = 2, y = 1 that is element (24 + 2) * 3 + 1 =
      // 79 of the dense result.
      for (int x = 0; x < 24; ++x) ASSERT_EQ(out->pixel(x, y, 1), classic[(y * 24 + x) * 3 + 1]) << x << "," << y;
    }
    EXPECT_NE(node->cacheSalt(), 0u) << "the two packages found count in the salt";
  }
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  // The last round left the third package out, so it is still missing here and only the language
  // differs.
  auto ctx = evaluate(*node, image(2, 2, 3));
  ASSERT_EQ(ctx->warnings.size(), 1u);
  EXPECT_EQ(ctx->warnings[0],
            "AI Upscale: AI model missing – download it in Velto under Options › AI Models. Outputs a classic resize.");
}

TEST_F(UpscaleNode, StrengthMixesTheClassicAndTheModelResult) {
  const auto models = installModels();
  const core::Value input = image(7, 5, 3);
  for (const long long factor : {0LL, 1LL}) {
    SCOPED_TRACE(factor);
    auto classic = evaluate(*node, input, {{"factor", factor}, {"strength", 0.0}});
    EXPECT_TRUE(classic->warnings.empty());
    EXPECT_EQ(predictions(models), 0) << "strength 0 runs no model";
    auto model = evaluate(*node, input, {{"factor", factor}, {"strength", 1.0}});
    auto mixed = evaluate(*node, input, {{"factor", factor}, {"strength", 0.5}});
    auto beyond = evaluate(*node, input, {{"factor", factor}, {"strength", 3.0}});
    const core::ImageBuffer* c = outputImage(*classic);
    const core::ImageBuffer* m = outputImage(*model);
    const core::ImageBuffer* o = outputImage(*mixed);
    ASSERT_TRUE(c && m && o);
    EXPECT_EQ(c->desc.channels, 3);
    EXPECT_EQ(m->desc.channels, 4);
    EXPECT_EQ(o->desc.channels, 3) << "the classic image's channel count";
    EXPECT_EQ(outputImage(*beyond)->desc.channels, 4) << "strength above 1 acts as 1";
    ASSERT_EQ(o->desc.width, m->desc.width);
    for (int y = 0; y < o->desc.height; ++y) {
      for (int x = 0; x < o->desc.width; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          // Exact equality works because halving a float of this size loses nothing, so the sum is
          // the only rounding step. Classic 0.2 and model 0.4 give 0.3.
          ASSERT_EQ(o->pixel(x, y, ch), 0.5f * c->pixel(x, y, ch) + 0.5f * m->pixel(x, y, ch)) << x << "," << y;
        }
        // The nearest model: every output pixel the input pixel it covers.
        const int side = factor == 1 ? 4 : 2;
        // For 2x the model's 4x result is halved, but every 2 x 2 mean lies inside one constant 4
        // x 4 block and keeps its value. Output pixel (5, 3) therefore shows input pixel (2, 1) at
        // 2x and (1, 0) at 4x.
        ASSERT_NEAR(m->pixel(x, y, 0), testing::valueImage(input)->pixel(x / side, y / side, 0), 1e-4f);
      }
    }
    // The next factor starts with the check that strength 0 runs no model, which needs the
    // counters back at 0.
    models[0]->predictions = 0;
    models[1]->predictions = 0;
    models[2]->predictions = 0;
  }
}

// The model result halved for 2x, pinned by its hash on a picture of several
// model tiles and output tiles, from a model whose 4 x 4 blocks vary inside,
// so that every 2 x 2 mean is one of distinct samples.
TEST_F(UpscaleNode, TheHalvedModelResultKeepsItsBits) {
  const auto models = installModels();
  for (const auto& m : models) {
    m->onPredict = [](const NamedFeatures& inputs) {
      platform::ModelAnswer<platform::FeatureMap> answer = nearestAnswer(inputs);
      float* to = vision::floatElements(answer.value->begin()->second.array);
      // The multiplier runs from 1.00 to 1.06. A step to the right adds 5 modulo 7 and a step down
      // adds 4, so the first 2 x 2 block gets 1.00, 1.05, 1.04 and 1.02: four different samples
      // with a mean factor of 1.0275.
      for (std::size_t i = 0; i < 3 * kOutPlane; ++i) to[i] *= 1.0f + 0.01f * static_cast<float>((i * 5 + i / kOut) % 7);
      return answer;
    };
  }
  auto ctx = evaluate(*node, image(300, 270, 3), {{"factor", 0LL}, {"strength", 1.0}});
  const core::ImageBuffer* out = outputImage(*ctx);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(ctx->warnings.empty());
  EXPECT_EQ(out->desc.width, 600);
  EXPECT_EQ(out->desc.height, 540);
  // The hash stands for the exact result, so a change in rounding, summation order or the joining
  // of tiles shows up even where a tolerance would hide it.
  EXPECT_EQ(out->contentHash(), 7174604386961952895ULL);
}

TEST_F(UpscaleNode, FailedPredictionAndCancellation) {
  const auto models = installModels();
  for (const auto& m : models) m->onPredict = nullptr;  // every prediction fails
  const core::Value input = image(4, 3, 3);
  auto failed = evaluate(*node, input, {{"factor", 0LL}});
  ASSERT_EQ(failed->warnings.size(), 1u);
  const std::string& text = failed->warnings[0];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text between prefix and ending is left open, as it carries the error's own message.
  EXPECT_EQ(text.rfind("KI-Skalierung: CoreML-Vorhersage fehlgeschlagen (", 0), 0u) << text;
  // The ending is 41 characters long, so the difference is 41 only if the warning stops right
  // after it.
  EXPECT_EQ(text.size() - text.rfind(") -- gebe eine klassische Skalierung aus."), 41u) << text;
  const core::ImageBuffer* out = outputImage(*failed);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->desc.width, 8);
  EXPECT_EQ(out->desc.channels, 3);

  // The model service throwing while loading counts as a failed run (CPU
  // only: a combination of package and units not loaded before).
  fake->loadThrows = true;
  auto thrown = evaluate(*node, input, {{"factor", 0LL}, {"computeUnits", 2LL}});
  // Reset before the assertions, since a failing ASSERT leaves the test at once.
  fake->loadThrows = false;
  ASSERT_EQ(thrown->warnings.size(), 1u);
  EXPECT_EQ(thrown->warnings[0],
            "KI-Skalierung: CoreML-Vorhersage fehlgeschlagen (CoreML: unknown exception loading model) -- gebe eine "
            "klassische Skalierung aus.");
  ASSERT_NE(outputImage(*thrown), nullptr);
  EXPECT_EQ(outputImage(*thrown)->desc.width, 8);

  // The models answer again, so the absent output below comes from the cancellation and not from a
  // failed prediction. A failure writes the classic image with a warning; a cancelled run writes
  // nothing and reports nothing.
  for (const auto& m : models) m->onPredict = nearestAnswer;
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, input);
  ctx.cancelled = true;
  ctx.run(*node);
  EXPECT_FALSE(ctx.written[0]);
  EXPECT_TRUE(ctx.warnings.empty());
  EXPECT_FALSE(ctx.errorSet);
}

TEST_F(UpscaleNode, CacheSaltFromThePackagesOfTheLastFullRun) {
  EXPECT_EQ(node->cacheSalt(), 0u);
  vision::modelAvailabilityGeneration.store(3);
  const std::uint64_t offset = 0xcbf29ce484222325ULL;
  const std::uint64_t prime = 0x100000001b3ULL;
  // A generation other than 0 is folded into the stored salt in two xor-and-multiply steps. The
  // stored salt is still 0 here, so the first step starts from the bare offset. The unsigned
  // products wrap modulo 2^64 by design.
  EXPECT_EQ(node->cacheSalt(), ((offset * prime) ^ 3u) * prime);
  vision::modelAvailabilityGeneration.store(0);

  installModels();
  // Strength 0 predicts nothing, yet as a full run it still records the packages.
  evaluate(*node, image(2, 2, 3), {{"strength", 0.0}});
  std::uint64_t h = offset;
  // The multiplication after each xor makes the order count, so the fingerprints have to be folded
  // in the order of kPackages.
  for (const char* p : kPackages) h = (h ^ vision::modelFingerprint(packagePath(p))) * prime;
  EXPECT_EQ(node->cacheSalt(), h);
  vision::modelAvailabilityGeneration.store(2);
  EXPECT_EQ(node->cacheSalt(), (((h ^ offset) * prime) ^ 2u) * prime);
}

TEST_F(UpscaleNode, WithoutAnImageTheInputGoesOn) {
  // No package is installed either, but the missing image is settled first: the output is written
  // without an image, and no model warning appears.
  auto ctx = evaluate(*node, core::Value{});
  EXPECT_TRUE(ctx->written[0]);
  EXPECT_EQ(outputImage(*ctx), nullptr);
  EXPECT_TRUE(ctx->warnings.empty());
  EXPECT_FALSE(ctx->errorSet);
}

}  // namespace
}  // namespace velto::nodes

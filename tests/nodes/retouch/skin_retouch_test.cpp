// The skin retouch node and its stages: blob detection, the tone kernel, the
// large-spot AI fill with a scripted window runner, and the node on a
// synthetic skin patch with noise and spots (found, counted and healed), its
// pass-through cases, the missing-model fallback, a NaN pixel, a skin mask
// and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "nodes/retouch/skin_retouch.h"
#include "runtime/node_register_functions.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/node_test_support.h"
#include "tests/support/temp_folder.h"

namespace velto::nodes {
namespace {

using detail::Blob;
using detail::Plane;
using detail::SkinRetouchNode;
using testing::makeImage;
using testing::NodeRun;
using testing::NodeTestEnv;

constexpr const char* kType = "velto.filter.skinretouch";

Plane planeOf(int width, int height, const std::function<float(int, int)>& value) {
  Plane p(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) p.at(x, y) = value(x, y);
  }
  return p;
}

float hashNoise(int x, int y) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<float>(h & 0xffffu) / 65535.0f - 0.5f;
}

// Model lookups find nothing, or only what a test puts into `dir`.
struct IsolatedModels {
  testing::TempFolder folder{"skin_retouch_models"};
  std::filesystem::path dir = folder.path() / "dir";
  testing::EnvGuard store{"VELTO_MODEL_STORE", (folder.path() / "store").c_str()};
  testing::EnvGuard only{"VELTO_MODEL_DIR_ONLY", "1"};
  testing::EnvGuard modelDir{"VELTO_MODEL_DIR", dir.c_str()};
  std::filesystem::path package = dir / "LaMaBig512F16.mlpackage";
  void installPackage() {
    std::filesystem::create_directories(package);
    std::ofstream(package / "Manifest.json") << "{}";
  }
};

struct SkinRetouchTest : ::testing::Test {
  SkinRetouchTest() { detail::registerSkinRetouchNode(env.nodes, env.builtin); }
  NodeTestEnv env;
  IsolatedModels models;
};

// ---------------------------------------------------------------- detection

TEST(BlobDetection, FindsOneBrightSpotAtItsCentre) {
  NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  const Plane ones = planeOf(80, 70, [](int, int) { return 1.0f; });
  const auto spot = [](float amplitude) {
    return planeOf(80, 70, [amplitude](int x, int y) {
      const float dx = static_cast<float>(x) - 40.0f, dy = static_cast<float>(y) - 33.0f;
      return amplitude * std::exp(-(dx * dx + dy * dy) / (2.0f * 16.0f));
    });
  };
  const std::vector<Blob> blobs = SkinRetouchNode::detectBlobs(ctx, spot(0.5f), ones, 2.0f, 12.0f);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_NEAR(blobs[0].x, 40.0f, 1.0f);
  EXPECT_NEAR(blobs[0].y, 33.0f, 1.0f);
  EXPECT_GT(blobs[0].response, 0.006f);
  const float k = std::pow(6.0f, 1.0f / 6.0f);
  bool onLadder = false;
  for (int i = 0; i < 7; ++i) onLadder |= std::fabs(blobs[0].radius - 2.0f * std::pow(k, static_cast<float>(i))) < 1e-3f;
  EXPECT_TRUE(onLadder) << blobs[0].radius;
  // A dark spot gives no blob at its centre (its bright surround may);
  // a weight below 0.3 gives nothing, 0.3 exactly admits the bright spot.
  for (const Blob& b : SkinRetouchNode::detectBlobs(ctx, spot(-0.5f), ones, 2.0f, 12.0f)) {
    EXPECT_GT(std::hypot(b.x - 40.0f, b.y - 33.0f), 3.0f);
  }
  const Plane low = planeOf(80, 70, [](int, int) { return 0.29f; });
  EXPECT_TRUE(SkinRetouchNode::detectBlobs(ctx, spot(0.5f), low, 2.0f, 12.0f).empty());
  const Plane edge = planeOf(80, 70, [](int, int) { return 0.3f; });
  EXPECT_EQ(SkinRetouchNode::detectBlobs(ctx, spot(0.5f), edge, 2.0f, 12.0f).size(), 1u);
  // A plane of fewer than 3 x 3 grid points (factor 5 at rMin 10).
  EXPECT_TRUE(SkinRetouchNode::detectBlobs(ctx, planeOf(14, 40, [](int, int) { return 0.0f; }),
                                           planeOf(14, 40, [](int, int) { return 1.0f; }), 10.0f, 20.0f)
                  .empty());
}

TEST(BlobDetection, GridCoordinatesAndPriorityOrder) {
  NodeTestEnv env;
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  // rMin 10: factor 5, so grid point (3, 4) maps to (17, 22).
  const Plane signal = planeOf(60, 60, [](int x, int y) {
    const float dx = static_cast<float>(x) - 17.0f, dy = static_cast<float>(y) - 22.0f;
    return 0.8f * std::exp(-(dx * dx + dy * dy) / (2.0f * 60.0f));
  });
  const std::vector<Blob> blobs =
      SkinRetouchNode::detectBlobs(ctx, signal, planeOf(60, 60, [](int, int) { return 1.0f; }), 10.0f, 20.0f);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].x, 17.0f);
  EXPECT_EQ(blobs[0].y, 22.0f);

  std::vector<Blob> spots(3);
  spots[0].contrast = 0.4f, spots[0].radius = 2.0f, spots[0].x = 5, spots[0].y = 9;
  spots[1].contrast = 0.6f, spots[1].radius = 2.0f, spots[1].x = 1, spots[1].y = 1;
  spots[2].contrast = 0.4f, spots[2].radius = 2.0f, spots[2].x = 3, spots[2].y = 9;
  std::sort(spots.begin(), spots.end(), detail::blobBefore);
  EXPECT_EQ(spots[0].x, 1.0f);
  EXPECT_EQ(spots[1].x, 3.0f);
  EXPECT_EQ(spots[2].x, 5.0f);
}

// ---------------------------------------------------------------- tone kernel

TEST(SkinTone, ContourTermsBoundsAndSkinGate) {
  struct Case {
    const char* what;
    float q, contour, y, poreSmoothing, b, footprint, expected;
  };
  // Planes of one pixel: L = A1 = A2 = A3 = B4 = B8 = 0.3 + y, B25 = 0.3.
  const Case cases[] = {
      {"contour +1 deepens, compressed", 1.0f, 1.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.9f * 0.1f / 1.4f},
      {"contour -1 flattens linearly", 1.0f, -1.0f, 0.1f, 0.0f, 0.0f, 0.0f, -0.06f},
      {"no skin, nothing", 0.0f, 1.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f},
      {"half skin, half", 0.5f, -1.0f, 0.1f, 0.0f, 0.0f, 0.0f, -0.03f},
      {"limited to 0.7", 1.0f, -2.0f, 0.9f, 0.0f, 0.0f, 0.0f, -0.7f},
  };
  for (const Case& c : cases) {
    const auto one = [](float v) { return planeOf(1, 1, [v](int, int) { return v; }); };
    const Plane Q = one(c.q), L = one(0.3f + c.y), B25 = one(0.3f), band = one(c.b), P2 = one(c.footprint);
    detail::ToneInput in;
    in.Q = &Q, in.L = &L, in.A1 = &L, in.A2 = &L, in.A3 = &L, in.B4 = &L, in.B8 = &L, in.B25 = &B25;
    in.band = &band, in.P2 = &P2;
    in.contourAmount = c.contour;
    in.poreSmoothing = c.poreSmoothing;
    const float got = c.q > 0.0f ? detail::toneDelta(in, 0) : 0.0f;
    EXPECT_NEAR(got, c.expected, 1e-6f) << c.what;
  }
}

TEST(SkinTone, PoreSmoothingFadesInsideRepairs) {
  const auto one = [](float v) { return planeOf(1, 1, [v](int, int) { return v; }); };
  const Plane Q = one(1.0f), L = one(0.0f), band = one(-0.05f);
  float values[2];
  for (int k = 0; k < 2; ++k) {
    const Plane P2 = one(k == 0 ? 0.0f : 1.0f);
    detail::ToneInput in;
    in.Q = &Q, in.L = &L, in.A1 = &L, in.A2 = &L, in.A3 = &L, in.B4 = &L, in.band = &band, in.P2 = &P2;
    in.poreSmoothing = 1.0f;
    in.poreSigma = 0.01f;
    values[k] = detail::toneDelta(in, 0);
  }
  EXPECT_GT(values[0], 0.0f);  // a dark pore is lifted
  EXPECT_NEAR(values[1], 0.1f * values[0], 1e-6f);
}

// ---------------------------------------------------------------- AI fill

TEST_F(SkinRetouchTest, AiFillReportsEveryOutcome) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const core::ImageBuffer image = makeImage(env.pool, 1600, 300, 3, [](int x, int, int c) {
    return 0.3f + 0.1f * static_cast<float>(c) + 0.0001f * static_cast<float>(x);
  });
  const auto holes = [&](std::initializer_list<int> centres) {
    return makeImage(env.pool, 1600, 300, 1, [centres](int x, int y, int) {
      for (const int cx : centres) {
        if (std::abs(x - cx) < 6 && std::abs(y - 150) < 6) return 1.0f;
      }
      return 0.0f;
    });
  };
  testing::TestEvalContext ctx(env, runtime::NodeDescriptor{});
  core::ImageBuffer out;
  std::string error = "kept";

  // No package: the missing-model text, out untouched.
  EXPECT_FALSE(SkinRetouchNode::runLama(ctx, image, holes({150}), out, error));
  EXPECT_EQ(error,
            "Skin Retouch: AI model missing \xE2\x80\x93 download it in Velto under Options \xE2\x80\xBA AI Models. "
            "Large spots are healed with the classic repair brush.");
  EXPECT_TRUE(out.tiles.empty());

  models.installPackage();
  int calls = 0;
  std::vector<std::string> script;
  const SkinRetouchNode::TileRunner runner = [&](const std::string& path, const std::vector<float>& rgb,
                                                 const std::vector<float>&, std::vector<float>& result) {
    EXPECT_NE(path.find("LaMaBig512F16.mlpackage"), std::string::npos);
    const std::string step = script.at(static_cast<std::size_t>(calls++));
    if (step == "ok") {
      result = rgb;
      return SkinRetouchNode::TileOutcome{true, ""};
    }
    if (step == "short") {
      result.assign(5, 0.5f);
      return SkinRetouchNode::TileOutcome{true, ""};
    }
    return SkinRetouchNode::TileOutcome{false, step};
  };
  struct Case {
    const char* what;
    std::vector<std::string> script;
    int calls;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"all windows filled", {"ok", "ok", "ok"}, 3, true, "kept"},
      {"second window fails", {"ok", "boom", "ok"}, 2, false,
       "Skin Retouch: AI fill failed (boom). Large blemishes are healed with the classic healing brush."},
      {"empty error text", {""}, 1, false,
       "Skin Retouch: AI fill failed (unknown error). Large blemishes are healed with the classic healing brush."},
      {"a window of the wrong size", {"ok", "short", "ok"}, 3, false,
       "Skin Retouch: AI fill failed (window). Large blemishes are healed with the classic healing brush."},
  };
  for (const Case& c : cases) {
    calls = 0;
    script = c.script;
    error = "kept";
    out = core::ImageBuffer();
    EXPECT_EQ(SkinRetouchNode::runLamaWith(ctx, image, holes({150, 800, 1450}), out, error, runner), c.ok) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(out.desc.width, 1600) << c.what;
  }
  // An empty mask and a cancelled run: false without a message.
  calls = 0;
  script = {"boom"};
  error = "kept";
  EXPECT_FALSE(SkinRetouchNode::runLamaWith(ctx, image, holes({}), out, error, runner));
  ctx.cancelled = true;
  EXPECT_FALSE(SkinRetouchNode::runLamaWith(ctx, image, holes({150}), out, error, runner));
  EXPECT_EQ(error, "kept");
}

// ---------------------------------------------------------------- the node

struct Spot {
  int x, y;
  float sigma;
};

// Skin of one tone with ±1 % noise and reddish dark spots.
core::ImageBuffer skinPatch(NodeTestEnv& env, const std::vector<Spot>& spots, int channels = 3) {
  return makeImage(env.pool, 300, 260, channels, [&spots](int x, int y, int c) {
    if (c == 3) return 1.0f;
    static constexpr float kSkin[3] = {0.55f, 0.38f, 0.30f};
    static constexpr float kSpotGain[3] = {0.88f, 0.72f, 0.74f};
    float v = kSkin[c] * (1.0f + 0.02f * hashNoise(x, y));
    for (const Spot& s : spots) {
      const float dx = static_cast<float>(x - s.x), dy = static_cast<float>(y - s.y);
      const float w = std::exp(-(dx * dx + dy * dy) / (2.0f * s.sigma * s.sigma));
      v *= 1.0f + w * (kSpotGain[c] - 1.0f);
    }
    return v;
  });
}

std::vector<Spot> tenSpots() {
  std::vector<Spot> spots;
  for (int k = 0; k < 10; ++k) spots.push_back({40 + (k % 5) * 55, 70 + (k / 5) * 120, 1.8f});
  return spots;
}

float logLum(const core::ImageBuffer& image, int x, int y) {
  return std::log(0.2126f * image.pixel(x, y, 0) + 0.7152f * image.pixel(x, y, 1) + 0.0722f * image.pixel(x, y, 2));
}

// Log-luminance of the spot centre against the mean of a ring at 8 to 10 px.
float spotContrast(const core::ImageBuffer& image, const Spot& s) {
  double sum = 0.0;
  int n = 0;
  for (int y = s.y - 10; y <= s.y + 10; ++y) {
    for (int x = s.x - 10; x <= s.x + 10; ++x) {
      const int d2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
      if (d2 >= 64 && d2 <= 100) sum += logLum(image, x, y), ++n;
    }
  }
  return static_cast<float>(sum / n) - logLum(image, s.x, s.y);
}

long long countOf(const NodeRun& run) { return *run.output(3).getIf<long long>(); }

TEST_F(SkinRetouchTest, SpotsAreFoundCountedAndHealed) {
  const std::vector<Spot> spots = tenSpots();
  const core::Value input = testing::imageValue(env, skinPatch(env, spots));
  const NodeRun run = testing::runNode(env, kType, {input}, {{"faceSize", 1.0}});
  ASSERT_NE(run.image(0), nullptr);
  EXPECT_TRUE(run.ctx->warnings.empty());
  EXPECT_GE(countOf(run), 10);
  EXPECT_LE(countOf(run), 14);
  const core::ImageBuffer& in = *testing::valueImage(input);
  for (const Spot& s : spots) {
    const float before = spotContrast(in, s);
    const float after = spotContrast(*run.image(0), s);
    EXPECT_GT(before, 0.1f);
    EXPECT_LT(std::fabs(after), 0.5f * before) << s.x << "," << s.y;
    EXPECT_GT(run.image(1)->pixel(s.x, s.y, 0), 0.9f);  // the brush footprint
    EXPECT_GT(run.image(2)->pixel(s.x, s.y, 0), 0.5f);  // a clear change
  }
}

// The three image outputs and the count pinned by their hashes for the
// defaults and for every tone term, with and without a skin mask and an eye
// mask of other sizes: a change in how the planes are held must leave every
// bit (the hashes are those of the code before such changes).
TEST_F(SkinRetouchTest, OutputsKeepTheirBits) {
  std::vector<Spot> spots = tenSpots();
  spots.push_back({150, 130, 6.0f});
  const core::Value input = testing::imageValue(env, skinPatch(env, spots, 4));
  const core::Value mask = testing::imageValue(env, makeImage(env.pool, 150, 130, 1, [](int x, int y, int) {
    return x > 8 && x < 140 && y > 6 && y < 122 ? 1.0f : 0.2f;
  }));
  const core::Value eyes = testing::imageValue(env, makeImage(env.pool, 100, 90, 1, [](int x, int y, int) {
    return (x - 30) * (x - 30) + (y - 30) * (y - 30) < 64 ? 1.0f : 0.0f;
  }));
  struct Case {
    const char* what;
    bool masks;
    std::vector<std::pair<std::string, runtime::ParamValue>> params;
    std::uint64_t image, spots, changes;
    long long count;
  };
  const Case cases[] = {
      {"defaults", false, {}, 10178131212692020289ULL, 8170302416436081192ULL, 5279930590641767602ULL, 1},
      {"defaults with masks",
       true,
       {},
       728943410457729160ULL,
       16173827524097149104ULL,
       2129026499433228448ULL,
       7},
      {"every term the other way",
       true,
       {{"blemishes", 0.6}, {"freckles", 0.8}, {"pores", 0.7}, {"evenness", -0.6}, {"shine", 0.5}, {"detail", -0.5},
        {"contour", 0.7}, {"largeSpots", 1LL}, {"intensity", 1.5}},
       1975126782993375342ULL,
       16173827524097149104ULL,
       11784014761364458038ULL,
       7},
      {"sharpened, contoured, face size given",
       false,
       {{"detail", 0.8}, {"contour", -0.5}, {"faceSize", 0.6}, {"largeSpots", 1LL}},
       5243896109617938092ULL,
       1619884285388090232ULL,
       10589092154631392553ULL,
       1},
  };
  for (const Case& c : cases) {
    std::vector<core::Value> inputs = {input};
    if (c.masks) inputs = {input, mask, eyes};
    const NodeRun run = testing::runNode(env, kType, inputs, c.params);
    ASSERT_NE(run.image(0), nullptr) << c.what;
    EXPECT_EQ(run.image(0)->contentHash(), c.image) << c.what;
    EXPECT_EQ(run.image(1)->contentHash(), c.spots) << c.what;
    EXPECT_EQ(run.image(2)->contentHash(), c.changes) << c.what;
    EXPECT_EQ(countOf(run), c.count) << c.what;
  }
}

TEST_F(SkinRetouchTest, PassThroughCases) {
  struct Case {
    const char* what;
    int width;
    int height;
    std::vector<std::pair<std::string, runtime::ParamValue>> params;
  };
  const Case cases[] = {
      {"intensity 0", 300, 260, {{"intensity", 0.0}}},
      {"7 pixels wide", 7, 500, {}},
      {"7 rows", 300, 7, {{"blemishes", 1.0}}},
  };
  for (const Case& c : cases) {
    const core::Value input = testing::imageValue(env, makeImage(env.pool, c.width, c.height, 3, [](int x, int y, int ch) {
      return 0.3f + 0.01f * static_cast<float>((x + y + ch) % 7);
    }));
    const NodeRun run = testing::runNode(env, kType, {input}, c.params);
    EXPECT_EQ(run.image(0), testing::valueImage(input)) << c.what;
    for (int o = 1; o <= 2; ++o) {
      const core::ImageBuffer* m = run.image(o);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->desc.channels, 1);
      EXPECT_EQ(m->desc.width, c.width);
      for (int y = 0; y < m->desc.height; ++y) {
        for (int x = 0; x < m->desc.width; ++x) ASSERT_EQ(m->pixel(x, y, 0), 0.0f);
      }
    }
    EXPECT_EQ(countOf(run), 0) << c.what;
    EXPECT_TRUE(run.ctx->warnings.empty()) << c.what;
  }
}

TEST_F(SkinRetouchTest, LargeSpotsWithoutTheModelUseTheBrush) {
  std::vector<Spot> spots = {{150, 130, 5.0f}};
  const core::Value input = testing::imageValue(env, skinPatch(env, spots));
  const NodeRun run = testing::runNode(env, kType, {input}, {{"faceSize", 1.0}, {"largeSpots", 2LL}});
  EXPECT_EQ(run.ctx->warnings,
            std::vector<std::string>{"Hautretusche: KI-Modell fehlt \xE2\x80\x93 in Velto unter Optionen \xE2\x80\xBA "
                                     "KI-Modelle laden. Gro\xC3\x9F"
                                     "e Flecken werden mit dem klassischen Reparaturpinsel geheilt."});
  ASSERT_EQ(run.ctx->written, (std::vector<bool>{true, true, true, true}));
  EXPECT_GE(countOf(run), 1);
  const float before = spotContrast(*testing::valueImage(input), {150, 130, 0.0f});
  EXPECT_LT(std::fabs(spotContrast(*run.image(0), {150, 130, 0.0f})), 0.5f * before);
}

TEST_F(SkinRetouchTest, LargeSpotsThroughTheInpaintingModel) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  testing::EnvGuard cache{"XDG_CACHE_HOME", (models.folder.path() / "xdg").c_str()};
  auto fake = std::make_shared<testing::FakeModelBackend>(models.folder.path());
  testing::ScopedModelBackend scoped{fake};
  models.installPackage();
  std::shared_ptr<testing::FakeModel> model = fake->model(models.package.string());
  const platform::FeatureValue filled = testing::arrayValue(testing::makeArray(
      platform::ElementType::Float32, {1, 3, 512, 512}, std::vector<double>(3 * 512 * 512, 0.7)));
  model->onPredict = [&filled](const platform::NamedFeatures&) { return testing::answerWith({{"output", filled}}); };

  const Spot spot{150, 130, 5.0f};
  const core::Value input = testing::imageValue(env, skinPatch(env, {spot}));
  const float before = spotContrast(*testing::valueImage(input), spot);
  NodeRun run = testing::runNode(env, kType, {input}, {{"faceSize", 1.0}, {"largeSpots", 2LL}});
  EXPECT_TRUE(run.ctx->warnings.empty());
  EXPECT_GE(model->predictions.load(), 1);
  EXPECT_GE(countOf(run), 1);
  EXPECT_LT(std::fabs(spotContrast(*run.image(0), spot)), 0.5f * before);

  // A failing prediction: the runner's text as the reason, the brush heals.
  model->onPredict = [](const platform::NamedFeatures&) {
    return platform::ModelAnswer<platform::FeatureMap>::failure();
  };
  run = testing::runNode(env, kType, {input}, {{"faceSize", 1.0}, {"largeSpots", 2LL}});
  EXPECT_EQ(run.ctx->warnings, std::vector<std::string>{"Skin Retouch: AI fill failed (CoreML: Prediction failed.). "
                                                        "Large blemishes are healed with the classic healing brush."});
  EXPECT_LT(std::fabs(spotContrast(*run.image(0), spot)), 0.5f * before);
}

TEST_F(SkinRetouchTest, NanPixelStaysLocal) {
  core::ImageBuffer picture = skinPatch(env, tenSpots(), 4);
  picture.setPixel(120, 100, 1, std::numeric_limits<float>::quiet_NaN());
  const NodeRun run = testing::runNode(env, kType, {testing::imageValue(env, picture)},
                                       {{"faceSize", 1.0}, {"contour", 0.5}});
  const core::ImageBuffer* out = run.image(0);
  ASSERT_NE(out, nullptr);
  for (int y = 0; y < 260; ++y) {
    for (int x = 0; x < 300; ++x) {
      for (int c = 0; c < 4; ++c) {
        if (x == 120 && y == 100 && c == 1) continue;
        ASSERT_TRUE(std::isfinite(out->pixel(x, y, c))) << x << "," << y << "," << c;
      }
      ASSERT_TRUE(std::isfinite(run.image(2)->pixel(x, y, 0)));
    }
  }
  EXPECT_TRUE(std::isnan(out->pixel(120, 100, 1)));
}

TEST_F(SkinRetouchTest, SkinMaskReplacesTheDetection) {
  const std::vector<Spot> spots = tenSpots();
  const core::Value input = testing::imageValue(env, skinPatch(env, spots));
  // Skin on the left half only (spots at x = 40 and 95 lie in it).
  const core::Value leftHalf =
      testing::imageValue(env, makeImage(env.pool, 150, 130, 1, [](int x, int, int) { return x < 75 ? 1.0f : 0.0f; }));
  const NodeRun run = testing::runNode(env, kType, {input, leftHalf}, {{"faceSize", 1.0}});
  ASSERT_NE(run.image(0), nullptr);
  const core::ImageBuffer& in = *testing::valueImage(input);
  for (const Spot& s : spots) {
    const float before = spotContrast(in, s);
    const float after = spotContrast(*run.image(0), s);
    if (s.x < 130) {
      EXPECT_LT(std::fabs(after), 0.5f * before) << s.x;
    } else {
      EXPECT_NEAR(after, before, 0.02f) << s.x;
    }
  }
  EXPECT_EQ(countOf(run), 4);
}

TEST_F(SkinRetouchTest, CancelSetsNoOutput) {
  auto node = env.createNode(kType);
  testing::TestEvalContext ctx(env, node->descriptor());
  ctx.setInput(0, testing::imageValue(env, skinPatch(env, tenSpots())));
  ctx.cancelled = true;
  ctx.run(*node);
  EXPECT_EQ(ctx.written, (std::vector<bool>{false, false, false, false}));
  EXPECT_TRUE(ctx.warnings.empty());
}

}  // namespace
}  // namespace velto::nodes

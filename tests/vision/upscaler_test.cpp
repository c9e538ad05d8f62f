// The 4x upscaler against fake models: a model that repeats each tile pixel
// 4 x 4 (so the result is the nearest enlargement), constant models for the
// denoise mix, the tiling and its mirrored borders, the HDR ratio, alpha,
// cancellation, the failure texts; and its bicubic 4x, output decode and
// output pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/color/srgb_transfer.h"
#include "platform/model_backend.h"
#include "tests/support/env_guard.h"
#include "tests/vision/family_runner_fixture.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/reference_values.h"
#include "tests/support/same_samples.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_image.h"
#include "vision/family_model.h"
#include "vision/model_tiles.h"
#include "vision/upscaler.h"

namespace velto::vision {
namespace {

namespace fs = std::filesystem;
using platform::NamedFeatures;
using testing::FakeModel;

constexpr int kOut = 1024;
constexpr std::size_t kOutPlane = static_cast<std::size_t>(kOut) * kOut;

// Runs every range of a loop on its own, in reverse, as a worker pool might.
const core::ParallelForFn kSplitLoop = [](std::size_t count,
                                          const std::function<void(std::size_t, std::size_t)>& body) {
  for (std::size_t i = count; i > 0; --i) body(i - 1, i);
};

const float* inputPlanes(const NamedFeatures& inputs) {
  return reinterpret_cast<const float*>(inputs.at(0).second.array.bytes.data());
}

// Moved in, not copied through an initializer list: the arrays are 12 MB.
platform::ModelAnswer<platform::FeatureMap> answerOutput(platform::MultiArray array) {
  platform::FeatureMap outputs;
  outputs.emplace("output", testing::arrayValue(std::move(array)));
  return testing::answerWith(std::move(outputs));
}

// Each input pixel repeated 4 x 4, planar [1, 3, 1024, 1024].
platform::ModelAnswer<platform::FeatureMap> nearestAnswer(const NamedFeatures& inputs) {
  const float* in = inputPlanes(inputs);
  platform::MultiArray out = makeInputArray({1, 3, kOut, kOut});
  float* to = floatElements(out);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < kOut; ++y) {
      for (std::size_t x = 0; x < kOut; ++x) to[c * kOutPlane + y * kOut + x] = in[c * 65536 + (y / 4) * 256 + x / 4];
    }
  }
  return answerOutput(std::move(out));
}

// One value everywhere, as a broadcast array (all strides 0): cheap to make.
platform::ModelAnswer<platform::FeatureMap> constantAnswer(float value) {
  platform::MultiArray out = makeInputArray({1});
  floatElements(out)[0] = value;
  out.shape = {1, 3, kOut, kOut};
  out.strides = {0, 0, 0, 0};
  return answerOutput(std::move(out));
}

float encode(float v) { return nodes::detail::encodeSrgbMirrored(std::clamp(v, 0.0f, 1.0f)); }

struct UpscaleFixture : testing::FamilyRunnerFixture {
  core::BufferPool pool;

  UpscaleModelPaths freshPaths() { return {freshPackage(), freshPackage(), freshPackage()}; }
  std::shared_ptr<FakeModel> nearest(const std::string& package) {
    std::shared_ptr<FakeModel> model = fake->model(package);
    model->onPredict = nearestAnswer;
    return model;
  }
  UpscaleResult run(const core::ImageBuffer& image, const UpscaleModelPaths& paths, float denoise = 0.0f,
                    int overlap = 16, const std::function<bool()>& cancel = {}) {
    return upscale4x(image, paths, denoise, overlap, ComputeUnits::All, pool, cancel, kSplitLoop);
  }
};

core::ImageBuffer smoothImage(core::BufferPool& pool, int width, int height, int channels) {
  return testing::makeImage(pool, width, height, channels, [](int x, int y, int c) {
    return 0.05f + 0.9f * static_cast<float>((x * 7 + y * 3 + c * 50) % 300) / 300.0f;
  });
}

TEST_F(UpscaleFixture, NearestModelGivesTheNearestEnlargement) {
  const UpscaleModelPaths paths = freshPaths();
  const std::shared_ptr<FakeModel> general = nearest(paths.generalPath);
  const core::ImageBuffer image = smoothImage(pool, 300, 260, 3);
  const UpscaleResult result = run(image, paths);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(general->predictions, 4);  // 2 x 2 tiles at step 224
  ASSERT_EQ(result.image.desc.width, 1200);
  ASSERT_EQ(result.image.desc.height, 1040);
  ASSERT_EQ(result.image.desc.channels, 4);
  for (int y = 0; y < 1040; y += 3) {
    for (int x = 0; x < 1200; x += 5) {
      for (int c = 0; c < 3; ++c) {
        const float expected = image.pixel(x / 4, y / 4, c);
        ASSERT_NEAR(result.image.pixel(x, y, c), expected, 2e-5f * expected + 1e-6f) << x << "," << y << "," << c;
      }
      ASSERT_EQ(result.image.pixel(x, y, 3), 1.0f);
    }
  }
}

TEST_F(UpscaleFixture, TilesReadMirroredColumns) {
  const UpscaleModelPaths paths = freshPaths();
  std::mutex mutex;
  std::vector<std::vector<float>> seen;
  fake->model(paths.generalPath)->onPredict = [&](const NamedFeatures& inputs) {
    const float* in = inputPlanes(inputs);
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(in, in + 256);  // first row of channel 0
    return nearestAnswer(inputs);
  };
  const core::ImageBuffer image = testing::makeImage(pool, 300, 20, 1, [](int x, int y, int) {
    return static_cast<float>(x) / 400.0f + static_cast<float>(y) / 10000.0f;
  });
  ASSERT_TRUE(run(image, paths).ok);
  ASSERT_EQ(seen.size(), 2u);  // one tile row: 20 rows fit the first
  // The first tile reads columns -16..239 and rows from -16, the second
  // columns 208..463, all mirrored (at 0 and at 299).
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(seen[0][static_cast<std::size_t>(c)], encode(image.pixel(reflectIndex(c - 16, 300), 16, 0))) << c;
    EXPECT_EQ(seen[1][static_cast<std::size_t>(c)], encode(image.pixel(reflectIndex(c + 208, 300), 16, 0))) << c;
  }
  EXPECT_EQ(seen[1][92], encode(image.pixel(298, 16, 0)));  // column 300
}

TEST_F(UpscaleFixture, DenoiseChoosesAndMixesTheModels) {
  struct Case {
    float denoise;
    int general, mid, wdn;
    float encoded;  // the mixed model value
  };
  const Case cases[] = {
      {0.0f, 1, 0, 0, 0.2f}, {0.25f, 1, 1, 0, 0.3f}, {0.5f, 0, 1, 0, 0.4f}, {0.75f, 0, 1, 1, 0.5f},
      {1.0f, 0, 0, 1, 0.6f}, {-3.0f, 1, 0, 0, 0.2f}, {7.0f, 0, 0, 1, 0.6f}, {std::nanf(""), 1, 0, 0, 0.2f},
  };
  const core::ImageBuffer image = smoothImage(pool, 1, 1, 3);
  for (const Case& c : cases) {
    const UpscaleModelPaths paths = freshPaths();
    const std::shared_ptr<FakeModel> general = fake->model(paths.generalPath);
    const std::shared_ptr<FakeModel> mid = fake->model(paths.midPath);
    const std::shared_ptr<FakeModel> wdn = fake->model(paths.wdnPath);
    general->onPredict = [](const NamedFeatures&) { return constantAnswer(0.2f); };
    mid->onPredict = [](const NamedFeatures&) { return constantAnswer(0.4f); };
    wdn->onPredict = [](const NamedFeatures&) { return constantAnswer(0.6f); };
    const UpscaleResult result = run(image, paths, c.denoise);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(general->predictions, c.general) << c.denoise;
    EXPECT_EQ(mid->predictions, c.mid) << c.denoise;
    EXPECT_EQ(wdn->predictions, c.wdn) << c.denoise;
    EXPECT_EQ(fake->loads, c.general + c.mid + c.wdn) << c.denoise;
    fake->loads = 0;
    ASSERT_EQ(result.image.desc.width, 4);
    EXPECT_NEAR(result.image.pixel(3, 2, 1), decodeUpscaleOutput(c.encoded), 1e-6f) << c.denoise;
  }
}

TEST_F(UpscaleFixture, OverlapIsClamped) {
  struct Case {
    int width;  // of a one-row image
    int overlap;
    int predictions;
  };
  // -5 as 0: step 256; 500 as 127: step 2.
  for (const Case& c : {Case{300, -5, 2}, Case{300, 0, 2}, Case{40, 500, 20}}) {
    const UpscaleModelPaths paths = freshPaths();
    const std::shared_ptr<FakeModel> general = nearest(paths.generalPath);
    const core::ImageBuffer image = smoothImage(pool, c.width, 1, 3);
    const UpscaleResult result = run(image, paths, 0.0f, c.overlap);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(general->predictions, c.predictions) << c.overlap;
    for (int x = 0; x < c.width; x += 7) {
      EXPECT_NEAR(result.image.pixel(4 * x + 1, 3, 2), image.pixel(x, 0, 2), 2e-5f) << c.overlap << " " << x;
    }
  }
}

TEST_F(UpscaleFixture, HdrValuesKeepTheirRatio) {
  const UpscaleModelPaths paths = freshPaths();
  nearest(paths.generalPath);
  const core::ImageBuffer image = testing::makeImage(pool, 40, 30, 3, [](int x, int, int c) {
    return x < 20 ? 2.0f : 0.25f + 0.1f * static_cast<float>(c);
  });
  const UpscaleResult result = run(image, paths);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_NEAR(result.image.pixel(20, 60, 0), 2.0f, 1e-4f);  // inside the bright area
  EXPECT_NEAR(result.image.pixel(150, 60, 2), 0.45f, 1e-5f);  // in range: the ratio is 1
}

TEST_F(UpscaleFixture, ChannelsAndAlpha) {
  struct Case {
    int channels;
    float alpha;   // constant alpha of a 4-channel image
  };
  for (const Case& c : {Case{1, 1.0f}, Case{2, 1.0f}, Case{4, 0.5f}}) {
    const UpscaleModelPaths paths = freshPaths();
    nearest(paths.generalPath);
    const core::ImageBuffer image = testing::makeImage(pool, 20, 12, c.channels, [&](int x, int, int ch) {
      return ch == 3 ? c.alpha : 0.1f + 0.01f * static_cast<float>(x) + 0.3f * static_cast<float>(ch);
    });
    const UpscaleResult result = run(image, paths);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.image.desc.channels, 4);
    const int sourceOfBlue = c.channels >= 3 ? 2 : 0;
    const int sourceOfGreen = c.channels >= 2 ? 1 : 0;
    EXPECT_NEAR(result.image.pixel(41, 7, 1), image.pixel(10, 1, sourceOfGreen), 2e-5f) << c.channels;
    EXPECT_NEAR(result.image.pixel(41, 7, 2), image.pixel(10, 1, sourceOfBlue), 2e-5f) << c.channels;
    EXPECT_EQ(result.image.pixel(41, 7, 3), c.alpha) << c.channels;
  }
}

TEST_F(UpscaleFixture, AlphaEdgeIsBicubic) {
  const UpscaleModelPaths paths = freshPaths();
  nearest(paths.generalPath);
  const core::ImageBuffer image = testing::makeImage(pool, 8, 4, 4, [](int x, int, int c) {
    return c == 3 ? (x < 4 ? 0.0f : 1.0f) : 0.5f;
  });
  const UpscaleResult result = run(image, paths);
  ASSERT_TRUE(result.ok) << result.error;
  std::vector<float> plane(32);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) plane[static_cast<std::size_t>(y * 8 + x)] = image.pixel(x, y, 3);
  }
  const std::vector<float> expected = bicubicUpsample4x(plane.data(), 8, 4, 1);
  float lowest = 1.0f;
  for (int x = 0; x < 32; ++x) {
    EXPECT_EQ(result.image.pixel(x, 5, 3), expected[static_cast<std::size_t>(5 * 32 + x)]) << x;
    lowest = std::min(lowest, result.image.pixel(x, 5, 3));
  }
  EXPECT_LT(lowest, 0.0f);  // the kernel overshoots at the edge; nothing clamps it
}

TEST_F(UpscaleFixture, CancelBeforeATile) {
  const UpscaleModelPaths paths = freshPaths();
  const std::shared_ptr<FakeModel> general = nearest(paths.generalPath);
  int asked = 0;
  const UpscaleResult result = run(smoothImage(pool, 300, 260, 3), paths, 0.0f, 16, [&] { return ++asked > 1; });
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.error.empty());
  EXPECT_EQ(result.prepareSeconds, 0.0);
  EXPECT_TRUE(result.image.tiles.empty());
  EXPECT_EQ(general->predictions, 1);
  EXPECT_EQ(asked, 2);
}

TEST_F(UpscaleFixture, PrepareSecondsOnlyFromThisRunsLoads) {
  const UpscaleModelPaths paths = freshPaths();
  nearest(paths.generalPath);
  nearest(paths.midPath);
  fake->loadSeconds = 3.0;
  const core::ImageBuffer image = smoothImage(pool, 2, 2, 3);
  EXPECT_NEAR(run(image, paths, 0.25f).prepareSeconds, 6.0, 1e-9);
  const UpscaleResult again = run(image, paths, 0.25f);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.prepareSeconds, 0.0);
  EXPECT_EQ(fake->loads, 2);
}

TEST_F(UpscaleFixture, FailureTexts) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const core::ImageBuffer image = smoothImage(pool, 3, 3, 3);
  core::ImageBuffer fiveChannels = image;
  fiveChannels.desc.channels = 5;
  UpscaleModelPaths noMid = freshPaths();
  noMid.midPath.clear();
  EXPECT_EQ(run(core::ImageBuffer{}, freshPaths()).error, "AI Upscale: invalid input image.");
  EXPECT_EQ(run(fiveChannels, freshPaths()).error, "AI Upscale: invalid input image.");
  EXPECT_EQ(run(image, noMid, 0.0f).error, "AI Upscale: not all three model packages were found.");
  EXPECT_EQ(fake->loads, 0);

  // A failed load gives the loader's text; B is not tried after A failed.
  UpscaleModelPaths missing = freshPaths();
  missing.generalPath = (folder.path() / "gone.mlpackage").string();
  EXPECT_EQ(run(image, missing, 0.25f).error, "CoreML: could not compile the model (no such package).");
  EXPECT_EQ(fake->compiles, 1);

  struct Case {
    std::function<platform::ModelAnswer<platform::FeatureMap>(const NamedFeatures&)> answer;
    const char* english;
    const char* german;
  };
  const auto withOutput = [](std::vector<std::int64_t> shape, bool data) {
    return [shape, data](const NamedFeatures&) {
      platform::MultiArray out = makeInputArray(shape);
      if (!data) out.bytes.clear();
      return answerOutput(std::move(out));
    };
  };
  const Case cases[] = {
      {withOutput({1, 3, 512, 512}, true), "AI Upscale: CoreML: unexpected output shape.",
       "KI-Skalierung: CoreML: unerwartete Ausgabeform."},
      {withOutput({1, 3, 1024, 1024}, false), "AI Upscale: CoreML: the output array has no data pointer.",
       "KI-Skalierung: CoreML: Ausgabe-Array ohne Datenzeiger."},
      {[](const NamedFeatures&) { return testing::answerWith({{"other", testing::arrayValue({})}}); },
       "AI Upscale: CoreML: the model returned no matching output.",
       "KI-Skalierung: CoreML: Modell lieferte keine passende Ausgabe."},
      {[](const NamedFeatures&) { return platform::ModelAnswer<platform::FeatureMap>::failure(); },
       "AI Upscale: CoreML: Prediction failed.", "KI-Skalierung: CoreML: Vorhersage fehlgeschlagen."},
      {[](const NamedFeatures&) -> platform::ModelAnswer<platform::FeatureMap> { throw platform::ModelException(); },
       "AI Upscale: CoreML: unbekannte Ausnahme", "KI-Skalierung: CoreML: unbekannte Ausnahme"},
  };
  for (const Case& c : cases) {
    const UpscaleModelPaths paths = freshPaths();
    fake->model(paths.generalPath)->onPredict = c.answer;
    const UpscaleResult result = run(image, paths);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, c.english);
    EXPECT_TRUE(result.image.tiles.empty());
    core::setMessageLocale(core::MessageLocale::German);
    EXPECT_EQ(run(image, paths).error, c.german);
    core::setMessageLocale(core::MessageLocale::English);
  }
}

TEST_F(UpscaleFixture, OutputReadThroughItsStrides) {
  const UpscaleModelPaths paths = freshPaths();
  // Batch 2, rows padded to 1030 values: batch 0 holds the nearest answer.
  fake->model(paths.generalPath)->onPredict = [](const NamedFeatures& inputs) {
    const platform::MultiArray dense = nearestAnswer(inputs).value->at("output").array;
    platform::MultiArray padded = makeInputArray({2, 3, kOut, 1030});
    padded.shape[3] = kOut;
    const float* from = reinterpret_cast<const float*>(dense.bytes.data());
    float* to = floatElements(padded);
    for (std::size_t row = 0; row < 3 * kOut; ++row) std::copy_n(from + row * kOut, kOut, to + row * 1030);
    return answerOutput(std::move(padded));
  };
  const core::ImageBuffer image = smoothImage(pool, 5, 4, 3);
  const UpscaleResult result = run(image, paths);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_NEAR(result.image.pixel(19, 13, 1), image.pixel(4, 3, 1), 2e-5f);
}

TEST(UpscaleDefaultBackend, GivesTheCompileText) {
  core::BufferPool pool;
  testing::TempFolder folder("upscale_default");
  testing::EnvGuard cacheHome("XDG_CACHE_HOME", (folder.path() / "cache").c_str());
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  UpscaleModelPaths paths;
  for (std::string* path : {&paths.generalPath, &paths.midPath, &paths.wdnPath}) {
    *path = (folder.path() / "General.mlpackage").string();
  }
  fs::create_directories(paths.generalPath);
  const UpscaleResult result =
      upscale4x(smoothImage(pool, 4, 4, 3), paths, 0.0f, 16, ComputeUnits::All, pool, {}, core::ParallelForFn{});
  EXPECT_EQ(result.error, "CoreML: could not compile the model (CoreML is not available on this system).");
}

TEST(BicubicUpsample4x, EndSamplesSitOnTheSource) {
  const std::vector<float> row{0.1f, 0.7f, -0.3f, 2.0f, 0.4f};
  const std::vector<float> up = bicubicUpsample4x(row.data(), 5, 1, 1);
  ASSERT_EQ(up.size(), 80u);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(up[static_cast<std::size_t>(y * 20)], 0.1f);
    EXPECT_EQ(up[static_cast<std::size_t>(y * 20 + 19)], 0.4f);
  }
  // Position 4 * 5 / 19 of 20 samples: s = 4 * 10 / 19 between 2 and 3.
  const double s = 40.0 / 19.0;
  const auto kernel = [](double x) {
    x = std::fabs(x);
    return x <= 1 ? 1.5 * x * x * x - 2.5 * x * x + 1 : x < 2 ? -0.5 * (x * x * x - 5 * x * x + 8 * x - 4) : 0.0;
  };
  double sum = 0.0;
  double weights = 0.0;
  for (int k = 1; k <= 4; ++k) {
    sum += kernel(k - s) * row[static_cast<std::size_t>(std::min(k, 4))];
    weights += kernel(k - s);
  }
  EXPECT_NEAR(up[10], sum / weights, 1e-6);
  // Channels stay apart, and a one-sample axis repeats its sample.
  const std::vector<float> pair{0.25f, 0.75f};
  const std::vector<float> two = bicubicUpsample4x(pair.data(), 1, 1, 2);
  ASSERT_EQ(two.size(), 32u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(two[i * 2], 0.25f);
    EXPECT_EQ(two[i * 2 + 1], 0.75f);
  }
}

TEST(UpscaleDecode, TableFollowsTheCurve) {
  const auto exact = [](double v) {
    v = std::max(v, 0.0);
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  const std::array<float, 8193>& table = srgbDecodeTable();
  for (int k = 0; k < 8192; ++k) {
    ASSERT_NEAR(table[static_cast<std::size_t>(k)], exact(k * 1.4 / 8192 - 0.1), 1e-6) << k;
  }
  EXPECT_EQ(table[8192], 1.8232591f);
  // Between entries the interpolation stays as close, but for the kink at 0
  // (the entry just below 0 is 0), where it is off by up to 1.7e-6.
  double worst = 0.0;
  for (int i = 0; i <= 140000; ++i) {
    const float v = -0.1f + static_cast<float>(i) * 1.4f / 140000.0f;
    const double allowed = std::fabs(v) < 2e-4f ? 1.7e-6 : 1e-6;
    worst = std::max(worst, std::fabs(decodeUpscaleOutput(v) - exact(v)) / allowed);
  }
  EXPECT_LT(worst, 1.0);
  EXPECT_EQ(decodeUpscaleOutput(1.3f), 1.8232591f);
  EXPECT_EQ(decodeUpscaleOutput(-0.5f), 0.0f);
  EXPECT_NEAR(decodeUpscaleOutput(2.0f), exact(2.0), 1e-5);
  EXPECT_TRUE(std::isnan(decodeUpscaleOutput(std::nanf(""))));
}

// The output pass's rule for one sample, one value at a time: the weighted
// mean (0 where the weight is not above 1e-8), decoded, scaled by the HDR
// ratio where the clamped plane exceeds 0.0001.
float outputSampleRule(const UpscaleOutputPlanes& planes, std::size_t pixel, std::size_t c) {
  const std::size_t i = pixel * 3 + c;
  const float s = planes.weightSums[pixel];
  float linear = decodeUpscaleOutput(s > 1e-8f ? planes.colorSums[i] / s : 0.0f);
  if (planes.hdrRaw != nullptr && planes.hdrClamped[i] > 0.0001f) linear *= planes.hdrRaw[i] / planes.hdrClamped[i];
  return linear;
}

// What the tile loop could leave, most of it ordinary (means inside the
// decode table's range, on its ends too), and in every other row about one
// sample in five from the edge values: NaN, infinities, -0, subnormals,
// weights on and around 1e-8, 0 and negative, means outside the table,
// clamped values on and around 0.0001.
struct OutputSums {
  std::vector<float> color, raw, clamped;  // three per pixel
  std::vector<float> weight, alpha;        // one per pixel

  OutputSums(int width, int height) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float colors[] = {nan,   inf,     -inf, -0.0f, 1e-45f, -3e-39f, -0.1f,  1.3f, std::nextafter(-0.1f, -1.0f),
                            std::nextafter(1.3f, 2.0f), 2.5f, -0.7f, 1e30f, 0.0f, 0.3f};
    const float weights[] = {1e-8f, std::nextafter(1e-8f, 1.0f), 0.0f, -0.0f, -1.0f, nan, inf, 3e-39f, 1e-30f, 1.0f, 0.25f};
    const float clampedEdges[] = {0.0001f, std::nextafter(0.0001f, 1.0f), 0.0f, -0.0f, nan, inf, 3e-39f, 1.0f, -2.0f};
    const float raws[] = {2.0f, nan, inf, -inf, -0.0f, 0.0f, 1e30f, 3e-39f, 0.3f, -1.5f, 1e-45f};
    const float alphas[] = {nan, -0.0f, inf, 3e-39f, 1.0f, 0.0f, -0.5f};
    const auto pick = [](const auto& values, int x, int y, int c, std::uint32_t seed) {
      const auto n = static_cast<float>(std::size(values));
      return values[static_cast<std::size_t>(testing::hashedUnit(x, y, c, seed) * n)];
    };
    const auto edge = [](int x, int y, int c, std::uint32_t seed) {
      return y % 2 == 1 && testing::hashedUnit(x, y, c, seed) < 0.2f;
    };
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    color.resize(pixels * 3);
    weight.resize(pixels);
    raw.resize(pixels * 3);
    clamped.resize(pixels * 3);
    alpha.resize(pixels);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::size_t p = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
        const float w = edge(x, y, 3, 1) ? pick(weights, x, y, 3, 2) : 0.25f + 0.75f * testing::hashedUnit(x, y, 3, 3);
        weight[p] = w;
        alpha[p] = edge(x, y, 3, 4) ? pick(alphas, x, y, 3, 5) : testing::hashedUnit(x, y, 3, 6);
        for (int c = 0; c < 3; ++c) {
          const std::size_t i = p * 3 + static_cast<std::size_t>(c);
          // Means from -0.1 to 1.3, the table's range, ends included.
          const float mean = std::clamp(-0.11f + 1.42f * testing::hashedUnit(x, y, c, 7), -0.1f, 1.3f);
          color[i] = edge(x, y, c, 8) ? pick(colors, x, y, c, 9) : mean * w;
          raw[i] = edge(x, y, c, 10) ? pick(raws, x, y, c, 11) : 1.6f * testing::hashedUnit(x, y, c, 12);
          clamped[i] = edge(x, y, c, 13) ? pick(clampedEdges, x, y, c, 14) : std::min(raw[i], 1.0f);
        }
      }
    }
  }
};

TEST(UpscaleOutputPass, EverySampleFollowsTheRule) {
  struct Case {
    int width;
    int height;
    bool hdr;
    bool alphaPlane;
    float constantAlpha;
    bool split;  // through kSplitLoop, else on the calling thread
  };
  // Widths off the eight-pixel step and the tile, a part tile down.
  const Case cases[] = {{300, 261, false, false, 1.0f, true},
                        {300, 261, true, true, 1.0f, true},
                        {263, 9, true, false, -0.0f, false},
                        {263, 9, false, true, 1.0f, false},
                        {13, 40, true, true, 1.0f, true},
                        {13, 40, false, false, std::numeric_limits<float>::quiet_NaN(), false},
                        {9, 17, true, false, 0.5f, true},
                        {7, 17, true, true, 1.0f, false},
                        {1, 3, true, true, 1.0f, true},
                        {8, 1, false, false, 0.0f, false}};
  core::BufferPool pool;
  for (const Case& c : cases) {
    const OutputSums sums(c.width, c.height);
    UpscaleOutputPlanes planes;
    planes.width = c.width;
    planes.height = c.height;
    planes.colorSums = sums.color.data();
    planes.weightSums = sums.weight.data();
    if (c.hdr) {
      planes.hdrRaw = sums.raw.data();
      planes.hdrClamped = sums.clamped.data();
    }
    if (c.alphaPlane) planes.alpha = sums.alpha.data();
    planes.constantAlpha = c.constantAlpha;
    const core::ImageBuffer out = upscaleOutputPass(planes, pool, c.split ? kSplitLoop : core::ParallelForFn());
    ASSERT_EQ(out.desc.width, c.width);
    ASSERT_EQ(out.desc.height, c.height);
    ASSERT_EQ(out.desc.channels, 4);
    std::vector<float> got;
    std::vector<float> expected;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const std::size_t p = static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) + static_cast<std::size_t>(x);
        for (std::size_t ch = 0; ch < 3; ++ch) expected.push_back(outputSampleRule(planes, p, ch));
        expected.push_back(c.alphaPlane ? sums.alpha[p] : c.constantAlpha);
        for (int ch = 0; ch < 4; ++ch) got.push_back(out.pixel(x, y, ch));
      }
    }
    const std::size_t at = testing::firstDifferentSample(got, expected);
    ASSERT_EQ(at, expected.size()) << c.width << " x " << c.height << (c.hdr ? " hdr" : "")
                                   << (c.alphaPlane ? " alpha plane" : "") << ": pixel " << at / 4 % c.width << ","
                                   << at / 4 / c.width << " channel " << at % 4 << " is " << got[at] << ", not "
                                   << expected[at];
  }
}

TEST(UpscaleTiming, OnlyTheOneCharacterOne) {
  struct Case {
    const char* value;
    bool enabled;
  };
  for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"1 ", false},
                        Case{"", false}, Case{nullptr, false}}) {
    testing::EnvGuard timing("VELTO_UPSCALE_TIMING", c.value);
    EXPECT_EQ(upscaleTimingEnabled(), c.enabled) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace velto::vision

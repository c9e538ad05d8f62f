// The restore runner against fake models: the tile grid, the given and the
// estimated quality, the worker count, the merge order when tiles finish out
// of order, failures and cancellation in workers, strength and channels; and
// the tile step (packing, reading "qf_pred" and "output").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer_pool.h"
#include "core/color/srgb_transfer.h"
#include "core/half_float.h"
#include "platform/model_backend.h"
#include "tests/support/env_guard.h"
#include "tests/vision/family_runner_fixture.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_image.h"
#include "vision/family_model.h"
#include "vision/restore_runner.h"
#include "vision/sam_model.h"

namespace velto::vision {
namespace {

namespace fs = std::filesystem;
using nodes::detail::decodeSrgbMirrored;
using nodes::detail::encodeSrgbMirrored;
using platform::NamedFeatures;
using testing::FakeModel;

constexpr std::size_t kPlane = 65536;

const core::ParallelForFn kSplitLoop = [](std::size_t count,
                                          const std::function<void(std::size_t, std::size_t)>& body) {
  for (std::size_t i = count; i > 0; --i) body(i - 1, i);
};

const float* inputPlanes(const NamedFeatures& inputs) {
  return reinterpret_cast<const float*>(inputs.at(0).second.array.bytes.data());
}
float qfInputOf(const NamedFeatures& inputs) {
  return reinterpret_cast<const float*>(inputs.at(1).second.array.bytes.data())[0];
}

// The restored tile is the packed tile plus delta(value), "qf_pred" is qf.
platform::ModelAnswer<platform::FeatureMap> restoreAnswer(const NamedFeatures& inputs, float qf,
                                                          const std::function<float(float)>& delta) {
  const float* in = inputPlanes(inputs);
  platform::MultiArray out = makeInputArray({1, 3, 256, 256});
  float* to = floatElements(out);
  for (std::size_t i = 0; i < 3 * kPlane; ++i) to[i] = in[i] + delta(in[i]);
  platform::MultiArray estimate = makeInputArray({1});
  floatElements(estimate)[0] = qf;
  platform::FeatureMap outputs;
  outputs.emplace("output", testing::arrayValue(std::move(out)));
  outputs.emplace("qf_pred", testing::arrayValue(std::move(estimate)));
  return testing::answerWith(std::move(outputs));
}

float plusTwoHundredths(float) { return 0.02f; }

struct RestoreFixture : testing::FamilyRunnerFixture {
  core::BufferPool pool;
  testing::EnvGuard parallel{"VELTO_RESTORE_PARALLEL", nullptr};

  // A model adding 0.02 to every encoded value, estimating `qf`.
  std::shared_ptr<FakeModel> shiftingModel(const std::string& package, float qf = 0.5f) {
    std::shared_ptr<FakeModel> model = fake->model(package);
    model->onPredict = [qf](const NamedFeatures& inputs) { return restoreAnswer(inputs, qf, plusTwoHundredths); };
    return model;
  }
  RestoreResult run(const core::ImageBuffer& image, const std::string& package, float quality, float strength = 1.0f,
                    const std::function<bool()>& cancel = {}, const core::ParallelForFn& loop = kSplitLoop) {
    return restoreImage(image, package, ComputeUnits::All, pool, cancel, quality, strength, loop);
  }
};

core::ImageBuffer textured(core::BufferPool& pool, int width, int height, int channels) {
  return testing::makeImage(pool, width, height, channels, [](int x, int y, int c) {
    return 0.1f + 0.5f * static_cast<float>((x * 13 + y * 7 + c * 31) % 97) / 97.0f;
  });
}

TEST_F(RestoreFixture, TileGrid) {
  struct Case {
    int width;
    int height;
    int tiles;
  };
  for (const Case& c : {Case{256, 1, 1}, Case{257, 1, 2}, Case{496, 1, 2}, Case{497, 1, 3}, Case{1, 497, 3},
                        Case{497, 300, 6}, Case{1, 1, 1}}) {
    const std::string package = freshPackage();
    const std::shared_ptr<FakeModel> model = shiftingModel(package);
    const RestoreResult result = run(textured(pool, c.width, c.height, 3), package, 50.0f);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(model->predictions, c.tiles) << c.width << "x" << c.height;
  }
}

TEST_F(RestoreFixture, GivenQuality) {
  struct Case {
    float quality;
    float qfInput;
    float reported;
  };
  for (const Case& c : {Case{75.0f, 0.25f, 75.0f}, Case{0.5f, 0.99f, 1.0f}, Case{300.0f, 0.0f, 100.0f}}) {
    const std::string package = freshPackage();
    const std::shared_ptr<FakeModel> model = shiftingModel(package);
    const RestoreResult result = run(textured(pool, 1, 1, 3), package, c.quality);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(model->predictions, 1);
    EXPECT_FLOAT_EQ(qfInputOf(model->lastInputs), c.qfInput) << c.quality;
    EXPECT_EQ(result.estimatedQuality, c.reported);
    ASSERT_EQ(result.image.desc.width, 1);
  }
}

TEST_F(RestoreFixture, EstimateTakesTheMedian) {
  struct Case {
    int width;  // of a one-row image: 1000 gives five tiles, 400 two
    std::vector<float> predicted;
    float quality;
    float workerQf;  // the median clamped to [0, 1]
  };
  const Case cases[] = {
      {1000, {0.2f, 0.4f, 0.3f, 0.9f, 0.1f}, 70.0f, 0.3f},
      {400, {0.2f, 0.6f}, 40.0f, 0.6f},
      {1, {1.2f}, 1.0f, 1.0f},
      {1, {-0.1f}, 100.0f, 0.0f},
      {1000, {std::nanf(""), 0.4f, 0.3f, std::nanf(""), 0.1f}, 60.0f, 0.4f},  // NaNs sort last
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    std::shared_ptr<FakeModel> model = fake->model(package);
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::vector<float> qfInputs;
    std::mutex mutex;
    model->onPredict = [&, calls](const NamedFeatures& inputs) {
      const int n = (*calls)++;
      {
        std::lock_guard<std::mutex> lock(mutex);
        qfInputs.push_back(qfInputOf(inputs));
      }
      const float qf = n < static_cast<int>(c.predicted.size()) ? c.predicted[static_cast<std::size_t>(n)] : 0.7f;
      return restoreAnswer(inputs, qf, plusTwoHundredths);
    };
    const RestoreResult result = run(textured(pool, c.width, 1, 3), package, 0.0f);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_FLOAT_EQ(result.estimatedQuality, c.quality) << c.width;
    // The estimate runs with 0.5; the tiles with the estimated factor.
    ASSERT_EQ(qfInputs.size(), 2 * c.predicted.size());
    for (std::size_t i = 0; i < qfInputs.size(); ++i) {
      EXPECT_EQ(qfInputs[i], i < c.predicted.size() ? 0.5f : c.workerQf) << i;
    }
  }
}

TEST_F(RestoreFixture, EstimateUsesTheMostTexturedTiles) {
  // Nine tiles without mirroring (736 = 2 * 240 + 256). Texture lies where
  // only one tile's variance grid looks: in tile 4 most, in 2 and 8 less. A
  // marker at each tile's centre (on no grid row) tells the model the tile.
  const auto exclusive = [](int v) {
    for (int t = 0; t < 3; ++t) {
      if (v >= 240 * t + 16 && v <= 240 * t + 236) return t;
    }
    return -1;
  };
  const core::ImageBuffer image = testing::makeImage(pool, 736, 736, 1, [&](int x, int y, int) {
    for (int t = 0; t < 9; ++t) {
      if (x == 240 * (t % 3) + 128 && y == 240 * (t / 3) + 129) return 0.02f * static_cast<float>(t + 1);
    }
    const int tx = exclusive(x);
    const int ty = exclusive(y);
    const int tile = tx < 0 || ty < 0 ? -1 : ty * 3 + tx;
    const float amplitude = tile == 4 ? 0.3f : tile == 2 ? 0.1f : tile == 8 ? 0.05f : 0.0f;
    return 0.5f + amplitude * static_cast<float>((x / 4 + y / 4) % 2);
  });
  const std::string package = freshPackage();
  std::vector<int> order;
  std::atomic<int> calls{0};
  fake->model(package)->onPredict = [&](const NamedFeatures& inputs) {
    if (calls++ < 5) {
      const float centre = inputPlanes(inputs)[129 * 256 + 128];
      int best = 0;
      for (int t = 1; t < 9; ++t) {
        const auto distance = [&](int u) {
          return std::fabs(encodeSrgbMirrored(0.02f * static_cast<float>(u + 1)) - centre);
        };
        if (distance(t) < distance(best)) best = t;
      }
      order.push_back(best);
    }
    return restoreAnswer(inputs, 0.5f, plusTwoHundredths);
  };
  ASSERT_TRUE(run(image, package, 0.0f).ok);
  // Highest variance first, then the flat tiles in index order.
  EXPECT_EQ(order, (std::vector<int>{4, 2, 8, 0, 1}));
}

TEST_F(RestoreFixture, WorkerCountFromTheEnvironment) {
  struct Case {
    const char* value;
    int tiles;
    int workers;
  };
  const Case cases[] = {
      {nullptr, 6, 2}, {nullptr, 1, 1}, {"0", 6, 1}, {"-4", 6, 1}, {"x", 6, 1}, {"16", 6, 6},
      {" +3", 6, 3},   {"4abc", 9, 4},  {"99999999999999999999", 7, 7}, {"-99999999999999999999", 7, 1},
  };
  for (const Case& c : cases) {
    testing::EnvGuard setting("VELTO_RESTORE_PARALLEL", c.value);
    EXPECT_EQ(restoreWorkerCount(c.tiles), c.workers) << (c.value ? c.value : "unset");
  }
}

TEST_F(RestoreFixture, MergeOrderKeptWhenTilesFinishOutOfOrder) {
  const core::ImageBuffer image = textured(pool, 497, 497, 3);
  const auto delta = [](float v) { return 0.03f * std::sin(40.0f * v); };
  const auto runWith = [&](const char* workers, bool delayFirst) {
    testing::EnvGuard setting("VELTO_RESTORE_PARALLEL", workers);
    const std::string package = freshPackage();
    auto calls = std::make_shared<std::atomic<int>>(0);
    fake->model(package)->onPredict = [calls, delayFirst, delta](const NamedFeatures& inputs) {
      if ((*calls)++ == 0 && delayFirst) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      return restoreAnswer(inputs, 0.5f, delta);
    };
    return run(image, package, 60.0f);
  };
  const RestoreResult serial = runWith("1", false);
  const RestoreResult shuffled = runWith("3", true);
  ASSERT_TRUE(serial.ok) << serial.error;
  ASSERT_TRUE(shuffled.ok) << shuffled.error;
  for (int y = 0; y < 497; y += 4) {
    for (int x = 0; x < 497; x += 3) {
      for (int c = 0; c < 3; ++c) {
        const float a = serial.image.pixel(x, y, c);
        const float b = shuffled.image.pixel(x, y, c);
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << x << "," << y << "," << c;
      }
    }
  }
}

TEST_F(RestoreFixture, WorkerFailureGivesThatTilesText) {
  const std::string package = freshPackage();
  auto calls = std::make_shared<std::atomic<int>>(0);
  fake->model(package)->onPredict = [calls](const NamedFeatures& inputs) {
    if ((*calls)++ == 2) return platform::ModelAnswer<platform::FeatureMap>::failure(std::string("tile broke"));
    return restoreAnswer(inputs, 0.5f, plusTwoHundredths);
  };
  const RestoreResult result = run(textured(pool, 497, 497, 3), package, 80.0f);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(result.error, "CoreML: tile broke");
  EXPECT_TRUE(result.image.tiles.empty());
  EXPECT_EQ(result.estimatedQuality, 80.0f);
}

TEST_F(RestoreFixture, CancelledAtOnce) {
  struct Case {
    float quality;
    float reported;
  };
  for (const Case& c : {Case{75.0f, 75.0f}, Case{0.0f, 0.0f}}) {
    const std::string package = freshPackage();
    const std::shared_ptr<FakeModel> model = shiftingModel(package);
    fake->loadSeconds = 2.5;
    const RestoreResult result = run(textured(pool, 497, 300, 3), package, c.quality, 1.0f, [] { return true; });
    fake->loadSeconds = 0.0;
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.estimatedQuality, c.reported);
    EXPECT_NEAR(result.prepareSeconds, 2.5, 1e-9);
    EXPECT_EQ(model->predictions, 0);
  }
}

TEST_F(RestoreFixture, StrengthAndChannels) {
  struct Case {
    int channels;
    float strength;
    float applied;  // the strength after clamping
  };
  const Case cases[] = {{3, 1.0f, 1.0f}, {3, 0.0f, 0.0f}, {3, 0.5f, 0.5f}, {3, 2.0f, 1.0f}, {3, -1.0f, 0.0f},
                        {1, 1.0f, 1.0f}, {2, 1.0f, 1.0f}, {4, 1.0f, 1.0f}};
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    shiftingModel(package);
    core::ImageBuffer image = textured(pool, 300, 260, c.channels);
    image.desc.originPath = "/photos/in.jpg";
    const RestoreResult result = run(image, package, 50.0f, c.strength);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.image.desc.channels, c.channels);
    EXPECT_EQ(result.image.desc.originPath, "/photos/in.jpg");
    for (int y = 0; y < 260; y += 7) {
      for (int x = 0; x < 300; x += 11) {
        for (int ch = 0; ch < c.channels; ++ch) {
          const float in = image.pixel(x, y, ch);
          const float expected = ch == 3 ? in : decodeSrgbMirrored(encodeSrgbMirrored(in) + c.applied * 0.02f);
          ASSERT_NEAR(result.image.pixel(x, y, ch), expected, 2e-6f) << c.channels << " " << c.strength;
        }
      }
    }
  }
}

TEST_F(RestoreFixture, BandsGiveTheSameResultOnAnyLoop) {
  const core::ImageBuffer image = textured(pool, 300, 600, 3);
  const std::string package = freshPackage();
  shiftingModel(package);
  const RestoreResult split = run(image, package, 50.0f, 0.7f, {}, kSplitLoop);
  const RestoreResult here = run(image, package, 50.0f, 0.7f, {}, core::ParallelForFn{});
  ASSERT_TRUE(split.ok && here.ok);
  for (int y = 0; y < 600; y += 5) {
    for (int x = 0; x < 300; x += 5) EXPECT_EQ(split.image.pixel(x, y, 1), here.image.pixel(x, y, 1));
  }
}

TEST_F(RestoreFixture, FailureTexts) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const core::ImageBuffer image = textured(pool, 20, 20, 3);
  core::ImageBuffer noTiles = image;
  noTiles.tiles.clear();
  EXPECT_EQ(run(noTiles, freshPackage(), 50.0f).error, "AI Restore: invalid input image.");
  EXPECT_EQ(run(image, "", 50.0f).error, "AI Restore: model not found.");
  fake->loadFails = true;
  EXPECT_EQ(run(image, freshPackage(), 50.0f).error, "CoreML: could not load the model (unknown error).");
  fake->loadFails = false;

  struct Case {
    std::function<platform::ModelAnswer<platform::FeatureMap>(const NamedFeatures&)> answer;
    float quality;
    const char* english;
    const char* german;
  };
  const auto only = [](const char* name, std::vector<std::int64_t> shape) {
    return [name, shape](const NamedFeatures&) {
      platform::FeatureMap outputs;
      outputs.emplace(name, testing::arrayValue(makeInputArray(shape)));
      return testing::answerWith(std::move(outputs));
    };
  };
  const Case cases[] = {
      {only("output", {1, 3, 256, 256}), 0.0f, "CoreML: the model returned no quality estimate.",
       "CoreML: Modell lieferte keine Qualitaetsschaetzung."},
      {only("qf_pred", {1}), 50.0f, "CoreML: the model returned no matching output.",
       "CoreML: Modell lieferte keine passende Ausgabe."},
      {[](const NamedFeatures&) { return platform::ModelAnswer<platform::FeatureMap>::failure(); }, 0.0f,
       "CoreML: Prediction failed.", "CoreML: Vorhersage fehlgeschlagen."},
      {[](const NamedFeatures& in) { return restoreAnswer(in, std::nanf(""), plusTwoHundredths); }, 0.0f,
       "CoreML: the model returned no quality estimate.", "CoreML: Modell lieferte keine Qualitaetsschaetzung."},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    fake->model(package)->onPredict = c.answer;
    const RestoreResult result = run(image, package, c.quality);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, c.english);
    core::setMessageLocale(core::MessageLocale::German);
    EXPECT_EQ(run(image, package, c.quality).error, c.german);
    core::setMessageLocale(core::MessageLocale::English);
  }
}

TEST(RestoreDefaultBackend, GivesTheCompileText) {
  core::BufferPool pool;
  testing::TempFolder folder("restore_default");
  testing::EnvGuard cacheHome("XDG_CACHE_HOME", (folder.path() / "cache").c_str());
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const std::string package = (folder.path() / "FBCNNColor256F16.mlpackage").string();
  fs::create_directories(package);
  const RestoreResult result =
      restoreImage(textured(pool, 4, 4, 3), package, ComputeUnits::All, pool, {}, 0.0f, 1.0f, {});
  EXPECT_EQ(result.error, "CoreML: could not compile the model (CoreML is not available on this system).");
}

// ---- the tile step ----------------------------------------------------------------

TEST(RestoreTile, PackMirrorsAndClamps) {
  // 300 wide: tile 1 starts at column 240, its columns 60 and 61 read 298, 297.
  std::vector<float> wide(300 * 2 * 3);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i / 3 % 300) / 1000.0f;
  wide[0] = 1.7f;
  wide[1] = -0.2f;
  wide[2] = std::nanf("");
  std::vector<float> tile(kRestoreTileValues);
  packRestoreTile(2, 300, wide.data(), 1, 0, tile.data());
  EXPECT_EQ(tile[60 * 3], 0.298f);
  EXPECT_EQ(tile[61 * 3], 0.297f);
  EXPECT_EQ(tile[(256 * 1 + 5) * 3], 0.245f);  // row 1
  EXPECT_EQ(tile[(256 * 2 + 5) * 3], 0.245f);  // row 2 mirrors to row 0
  packRestoreTile(2, 300, wide.data(), 0, 0, tile.data());
  EXPECT_EQ(tile[0], 1.0f);
  EXPECT_EQ(tile[1], 0.0f);
  EXPECT_TRUE(std::isnan(tile[2]));
  // One pixel wide: every column is column 0.
  const std::vector<float> narrow{0.25f, 0.5f, 0.75f};
  packRestoreTile(1, 1, narrow.data(), 0, 0, tile.data());
  EXPECT_EQ(tile[(256 * 200 + 255) * 3 + 2], 0.75f);
}

TEST(RestoreTile, ReadsEstimateAndOutputThroughStrides) {
  auto model = std::make_shared<FakeModel>();
  // "qf_pred" as float32 of shape [1]; "output" as float16 of batch 2 with
  // channel-last strides.
  model->onPredict = [](const NamedFeatures& inputs) {
    const float* in = inputPlanes(inputs);
    platform::MultiArray out;
    out.type = platform::ElementType::Float16;
    out.shape = {2, 3, 256, 256};
    out.strides = {3 * 65536, 1, 256 * 3, 3};
    out.elementCount = 2 * 3 * 65536;
    out.bytes.resize(static_cast<std::size_t>(out.elementCount) * 2);
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t p = 0; p < kPlane; ++p) {
        const std::uint16_t h = truncateToHalf(in[c * kPlane + p] * 0.5f);
        std::memcpy(out.bytes.data() + (p * 3 + c) * 2, &h, 2);
      }
    }
    platform::MultiArray qf = makeInputArray({1});
    floatElements(qf)[0] = 0.375f;
    platform::FeatureMap outputs;
    outputs.emplace("output", testing::arrayValue(std::move(out)));
    outputs.emplace("qf_pred", testing::arrayValue(std::move(qf)));
    return testing::answerWith(std::move(outputs));
  };
  RestoreModelInstance instance;
  instance.model = model;
  std::vector<float> tile(kRestoreTileValues);
  for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<float>(i % 1000) / 1000.0f;
  std::vector<float> restored;
  float qf = 0.0f;
  std::string error;
  ASSERT_TRUE(predictQualityFactor(instance, tile, &restored, &qf, &error, 0.25f)) << error;
  EXPECT_EQ(qf, 0.375f);
  ASSERT_EQ(restored.size(), kRestoreTileValues);
  for (std::size_t i = 0; i < tile.size(); i += 997) {
    EXPECT_EQ(restored[i], core::halfToFloat(truncateToHalf(tile[i] * 0.5f))) << i;
  }
  const float* planes = inputPlanes(model->lastInputs);
  EXPECT_EQ(planes[2 * kPlane + 300], tile[300 * 3 + 2]);
  EXPECT_EQ(qfInputOf(model->lastInputs), 0.25f);
}

TEST(RestoreTile, OutputShapeMattersOnlyForARestoredTile) {
  auto model = std::make_shared<FakeModel>();
  model->onPredict = [](const NamedFeatures&) {
    platform::MultiArray qf = makeInputArray({1, 1});
    floatElements(qf)[0] = 0.5f;
    platform::FeatureMap outputs;
    outputs.emplace("output", testing::arrayValue(makeInputArray({1, 3, 256, 255})));
    outputs.emplace("qf_pred", testing::arrayValue(std::move(qf)));
    return testing::answerWith(std::move(outputs));
  };
  RestoreModelInstance instance;
  instance.model = model;
  const std::vector<float> tile(kRestoreTileValues, 0.5f);
  std::vector<float> restored{1.0f, 2.0f};
  float qf = 0.0f;
  std::string error = "old";
  EXPECT_TRUE(predictQualityFactor(instance, tile, nullptr, &qf, &error, 0.5f));
  EXPECT_EQ(qf, 0.5f);
  EXPECT_FALSE(predictQualityFactor(instance, tile, &restored, &qf, &error, 0.5f));
  EXPECT_EQ(error, "CoreML: unerwartete Ausgabeform.");
  EXPECT_EQ(restored, (std::vector<float>{1.0f, 2.0f}));  // untouched
}

}  // namespace
}  // namespace velto::vision

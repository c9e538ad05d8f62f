// The CLIP image and text encoders against the fake backend: the resampling
// taps, the encoded model input, the accepted output shapes, unit-length
// vectors, the end-id row of the text output, failures and cancellation in
// a list of texts, the tokenizer built once per model; and the compile text
// of the default backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/messages.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/test_image.h"
#include "tests/vision/clip_tokenizer_support.h"
#include "tests/vision/family_runner_fixture.h"
#include "vision/clip_encoders.h"
#include "vision/clip_tokenizer.h"
#include "vision/multi_array.h"

namespace velto::vision {
namespace {

using platform::ElementType;
using testing::arrayValue;
using testing::formulaArray;
using testing::lastFloatInput;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

double length(const std::vector<float>& v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// sRGB encoding in double, for reference values.
double encoded(double v) {
  v = std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

TEST(ClipResample, CentredCropTapsReachPastTheCrop) {
  struct Case {
    int source;
    double start;
    double length;
    int output;
    std::int32_t first;
    std::vector<float> weights;
  };
  const Case cases[] = {
      // 300 x 200, fit 0: region from 50, 200 wide; column 49 weighs ≈0.054.
      {300, 50.0, 200.0, 0, 49, {0.05357143f, 0.94642857f, 0.0f}},
      {300, 50.0, 200.0, 223, 248, {0.0f, 0.94642857f, 0.05357143f}},
      // 301 x 200: the region starts on a half pixel.
      {301, 50.5, 200.0, 0, 49, {0.0f, 0.55357143f, 0.44642857f}},
      // 448 wide, whole: a triangle of half-width 2.
      {448, 0.0, 448.0, 5, 9, {0.125f, 0.375f, 0.375f, 0.125f}},
      {448, 0.0, 448.0, 0, 0, {0.375f / 0.875f, 0.375f / 0.875f, 0.125f / 0.875f}},
      // 224 high, whole: every row its own.
      {224, 0.0, 224.0, 17, 16, {0.0f, 1.0f, 0.0f}},
      // One pixel: everything from it.
      {1, 0.0, 1.0, 100, 0, {1.0f}},
  };
  for (const Case& c : cases) {
    const std::vector<ResampleWeights> taps = buildClipResampleWeights(c.source, c.start, c.length);
    ASSERT_EQ(taps.size(), 224u);
    const ResampleWeights& tap = taps[static_cast<std::size_t>(c.output)];
    EXPECT_EQ(tap.first, c.first) << c.source << " " << c.output;
    ASSERT_EQ(tap.weights.size(), c.weights.size()) << c.source << " " << c.output;
    for (std::size_t k = 0; k < c.weights.size(); ++k) {
      EXPECT_NEAR(tap.weights[k], c.weights[k], 1e-6) << c.source << " " << c.output << " tap " << k;
    }
  }
}

TEST(ClipNormalize, UnitLengthOrRefused) {
  std::vector<float> v{3.0f, 4.0f};
  ASSERT_TRUE(normalizeEmbedding(v.data(), v.data() + v.size()));
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  for (std::vector<float> bad : {std::vector<float>{}, std::vector<float>(512, 0.0f), std::vector<float>{1.0f, kNaN},
                                 std::vector<float>{std::numeric_limits<float>::infinity(), 1.0f}}) {
    const std::vector<float> before = bad;
    EXPECT_FALSE(normalizeEmbedding(bad.data(), bad.data() + bad.size()));
    EXPECT_EQ(bad.size(), before.size());
  }
  std::vector<float> tiny(512, 1e-30f);  // squares below float range, fine in double
  ASSERT_TRUE(normalizeEmbedding(tiny.data(), tiny.data() + tiny.size()));
  EXPECT_NEAR(length(tiny), 1.0, 1e-6);
}

struct ClipRunners : testing::FamilyRunnerFixture {
  core::BufferPool pool;

  std::shared_ptr<testing::FakeModel> imageModel(const std::string& package, platform::MultiArray output) {
    return answering(package, "embedding", arrayValue(std::move(output)));
  }
  static platform::MultiArray ramp(std::vector<std::int64_t> shape) {
    return formulaArray(std::move(shape), [](std::span<const std::int64_t> i) {
      return static_cast<float>(i.back() % 13) - 6.0f;
    });
  }
};

TEST_F(ClipRunners, ImageInputIsTheEncodedResampledImage) {
  struct Case {
    const char* what;
    int width;
    int height;
    int channels;
    int fit;
  };
  for (const Case& c : {Case{"1x1", 1, 1, 3, 0}, Case{"grey", 300, 200, 1, 0}, Case{"two channels", 300, 200, 2, 1},
                        Case{"four channels, half-pixel crop", 301, 200, 4, 0}}) {
    const auto sample = [](int x, int y, int ch) {
      if (x == 7 && y == 3) return kNaN;
      return ch == 3 ? 100.0f : static_cast<float>(x % 17 + 3 * ch) * 0.07f - 0.1f + static_cast<float>(y % 5) * 0.01f;
    };
    const core::ImageBuffer image = testing::makeImage(pool, c.width, c.height, c.channels, sample);
    const std::string package = freshPackage();
    auto model = imageModel(package, ramp({1, 512}));
    const ClipEmbeddingResult result = clipImageEmbedding(image, package, ComputeUnits::All, c.fit, {});
    ASSERT_TRUE(result.ok) << c.what << ": " << result.error;
    const std::vector<float> input = lastFloatInput(*model, "image");
    ASSERT_EQ(input.size(), 3u * 224 * 224);
    // Reference: the same sums in double over the encoded source.
    const double side = std::min(c.width, c.height);
    const double left = c.fit == 0 ? (c.width - side) / 2.0 : 0.0;
    const double top = c.fit == 0 ? (c.height - side) / 2.0 : 0.0;
    const auto cols = buildClipResampleWeights(c.width, left, c.fit == 0 ? side : c.width);
    const auto rows = buildClipResampleWeights(c.height, top, c.fit == 0 ? side : c.height);
    const int channelOf[3] = {0, c.channels >= 2 ? 1 : 0, c.channels >= 3 ? 2 : 0};
    double worst = 0.0;
    for (int j = 0; j < 224; j += 37) {
      for (int i = 0; i < 224; i += 23) {
        for (int ch = 0; ch < 3; ++ch) {
          double sum = 0.0;
          for (std::size_t ky = 0; ky < rows[j].weights.size(); ++ky) {
            for (std::size_t kx = 0; kx < cols[i].weights.size(); ++kx) {
              const int x = cols[i].first + static_cast<int>(kx);
              const int y = rows[j].first + static_cast<int>(ky);
              sum += rows[j].weights[ky] * cols[i].weights[kx] * encoded(image.pixel(x, y, channelOf[ch]));
            }
          }
          worst = std::max(worst, std::fabs(sum - input[static_cast<std::size_t>(ch * 224 * 224 + j * 224 + i)]));
        }
      }
    }
    EXPECT_LT(worst, 2e-6) << c.what;
    for (float v : input) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << c.what;
  }
}

TEST_F(ClipRunners, OneByOneImageFillsTheInput) {
  const core::ImageBuffer image = testing::makeImage(pool, 1, 1, 3, [](int, int, int ch) { return 0.1f * (ch + 1); });
  const std::string package = freshPackage();
  auto model = imageModel(package, ramp({1, 512}));
  ASSERT_TRUE(clipImageEmbedding(image, package, ComputeUnits::All, 1, {}).ok);
  const std::vector<float> input = lastFloatInput(*model, "image");
  for (int ch = 0; ch < 3; ++ch) {
    for (std::size_t p = 0; p < 224 * 224; p += 1001) {
      EXPECT_NEAR(input[ch * 224 * 224 + p], encoded(0.1 * (ch + 1)), 1e-6);
    }
  }
}

TEST_F(ClipRunners, ImageOutputShapesAndValues) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const core::ImageBuffer image = testing::makeImage(pool, 30, 20, 3, [](int x, int, int) { return 0.01f * x; });
  const platform::MultiArray half = formulaArray({1, 512}, [](auto) { return float(0x3c00); }, false,
                                                 ElementType::Float16);  // every value 1
  struct Case {
    const char* what;
    platform::MultiArray output;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {"[1, 512] float32", ramp({1, 512}), nullptr},
      {"[3, 512], batch 0 read", ramp({3, 512}), nullptr},
      {"[1, 512] float16", half, nullptr},
      {"[512]", ramp({512}), "CoreML: unexpected output shape."},
      {"[1, 768]", ramp({1, 768}), "CoreML: unexpected output shape."},
      {"[1, 1, 512]", ramp({1, 1, 512}), "CoreML: unexpected output shape."},
      {"all zero", testing::zeroArray({1, 512}), "CoreML: the model output contains invalid values."},
      {"one NaN", formulaArray({1, 512}, [](std::span<const std::int64_t> i) { return i[0] == 300 ? kNaN : 1.0f; }),
       "CoreML: the model output contains invalid values."},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    imageModel(package, c.output);
    const ClipEmbeddingResult result = clipImageEmbedding(image, package, ComputeUnits::All, 0, {});
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok) << c.what << ": " << result.error;
      ASSERT_EQ(result.embeddings.size(), 1u);
      ASSERT_EQ(result.embeddings[0].size(), 512u);
      EXPECT_NEAR(length(result.embeddings[0]), 1.0, 1e-6) << c.what;
    } else {
      EXPECT_FALSE(result.ok) << c.what;
      EXPECT_EQ(result.error, c.error) << c.what;
      EXPECT_TRUE(result.embeddings.empty()) << c.what;
    }
  }
}

TEST_F(ClipRunners, ImageChecksAndCancellation) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const core::ImageBuffer image = testing::makeImage(pool, 4, 4, 3, [](int, int, int) { return 0.5f; });
  int asked = 0;
  const std::function<bool()> never = [&] { ++asked; return false; };
  EXPECT_EQ(clipImageEmbedding(core::ImageBuffer{}, "p", ComputeUnits::All, 0, never).error,
            "CLIP: invalid input image.");
  EXPECT_EQ(clipImageEmbedding(image, "", ComputeUnits::All, 0, never).error, "CLIP: image model not found.");
  EXPECT_EQ(asked, 0) << "the path is checked before the first cancellation point";
  EXPECT_TRUE(clipImageEmbedding(image, freshPackage(), ComputeUnits::All, 0, [] { return true; }).cancelled);
  EXPECT_EQ(fake->loads, 0);
  fake->loadSeconds = 2.5;
  const std::string package = freshPackage();
  auto model = imageModel(package, ramp({1, 512}));
  int calls = 0;
  const ClipEmbeddingResult second = clipImageEmbedding(image, package, ComputeUnits::All, 0, [&] { return ++calls == 2; });
  EXPECT_TRUE(second.cancelled);
  EXPECT_FALSE(second.ok);
  EXPECT_TRUE(second.error.empty());
  EXPECT_TRUE(second.embeddings.empty());
  EXPECT_NEAR(second.prepareSeconds, 2.5, 1e-9);
  EXPECT_EQ(model->predictions, 0);
  testing::MessageLocaleGuard german(core::MessageLocale::German);
  EXPECT_EQ(clipImageEmbedding(image, "", ComputeUnits::All, 0, {}).error, "CLIP: Bildmodell nicht gefunden.");
}

// ---- text ------------------------------------------------------------------------------

struct ClipText : ClipRunners {
  // A text model with the generated merge list whose features row r is
  // the vector (r + 1, 1, 1, …) before normalisation.
  std::shared_ptr<testing::FakeModel> textModel(const std::string& package) {
    std::shared_ptr<testing::FakeModel> model = answering(
        package, "features", arrayValue(formulaArray({1, 77, 512}, [](std::span<const std::int64_t> i) {
          return i[1] == 0 ? static_cast<float>(i[0] + 1) : 1.0f;
        })));
    model->modelDescription.creatorMetadata[kClipMergesKey] = testing::clipMergeText();
    return model;
  }
  // The row a normalised vector came from.
  static int rowOf(const std::vector<float>& v) { return static_cast<int>(std::lround(v[0] / v[1])) - 1; }
};

TEST_F(ClipText, ReadsTheRowOfTheEndId) {
  const std::string package = freshPackage();
  auto model = textModel(package);
  std::string long100;
  for (int i = 0; i < 100; ++i) long100 += "a ";
  const ClipEmbeddingResult result = clipTextEmbedding({"", "a", "the aaa", long100}, package, ComputeUnits::All, {});
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.embeddings.size(), 4u);
  EXPECT_EQ(rowOf(result.embeddings[0]), 1);
  EXPECT_EQ(rowOf(result.embeddings[1]), 2);
  EXPECT_EQ(rowOf(result.embeddings[2]), 4);
  EXPECT_EQ(rowOf(result.embeddings[3]), 76);
  for (const auto& v : result.embeddings) EXPECT_NEAR(length(v), 1.0, 1e-6);
  // The tokens of the last text: 77 ids, no padding.
  std::lock_guard<std::mutex> lock(model->seenMutex);
  ASSERT_EQ(model->lastInputs.size(), 1u);
  const platform::MultiArray& tokens = model->lastInputs[0].second.array;
  EXPECT_EQ(model->lastInputs[0].first, "tokens");
  EXPECT_EQ(tokens.type, ElementType::Int32);
  EXPECT_EQ(tokens.shape, (std::vector<std::int64_t>{1, 77}));
  EXPECT_EQ(readOutputElement(tokens, 0), 49406.0f);
  EXPECT_EQ(readOutputElement(tokens, 75), 320.0f);
  EXPECT_EQ(readOutputElement(tokens, 76), 49407.0f);
}

TEST_F(ClipText, PadsTheTokensWithZeros) {
  const std::string package = freshPackage();
  auto model = textModel(package);
  ASSERT_TRUE(clipTextEmbedding({"the"}, package, ComputeUnits::All, {}).ok);
  std::lock_guard<std::mutex> lock(model->seenMutex);
  const platform::MultiArray& tokens = model->lastInputs[0].second.array;
  const std::vector<float> expected{49406.0f, 513.0f, 49407.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(readOutputElement(tokens, i), expected[i]) << i;
  EXPECT_EQ(readOutputElement(tokens, 76), 0.0f);
}

TEST_F(ClipText, TheFirstFailureOrCancellationStopsTheList) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  {
    const std::string package = freshPackage();
    auto model = textModel(package);
    const platform::FeatureValue good = arrayValue(formulaArray({1, 77, 512}, [](auto) { return 1.0f; }));
    model->onPredict = [&, good](const platform::NamedFeatures&) {
      if (model->predictions == 2) return testing::answerWith({{"features", arrayValue(testing::zeroArray({1, 77, 512}))}});
      return testing::answerWith({{"features", good}});
    };
    const ClipEmbeddingResult result = clipTextEmbedding({"one", "two", "three"}, package, ComputeUnits::All, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.embeddings.size(), 1u);
    EXPECT_EQ(result.error, "CoreML: the model output contains invalid values.");
    EXPECT_EQ(model->predictions, 2) << "the third text is not encoded";
  }
  {
    const std::string package = freshPackage();
    textModel(package);
    int calls = 0;
    // Asked once before the load, then once per text before its prediction.
    const ClipEmbeddingResult result =
        clipTextEmbedding({"one", "two", "three"}, package, ComputeUnits::All, [&] { return ++calls == 3; });
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.embeddings.size(), 1u);
  }
  {
    const std::string package = freshPackage();
    textModel(package);
    const ClipEmbeddingResult result =
        clipTextEmbedding({"a"}, package, ComputeUnits::All, {});
    ASSERT_TRUE(result.ok);
    answering(package, "features", arrayValue(ramp({1, 76, 512})));
    EXPECT_EQ(clipTextEmbedding({"a"}, package, ComputeUnits::All, {}).error, "CoreML: unexpected output shape.");
  }
}

TEST_F(ClipText, EmptyListAndMissingVocabulary) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const std::string package = freshPackage();
  auto model = textModel(package);
  const ClipEmbeddingResult empty = clipTextEmbedding({}, package, ComputeUnits::All, {});
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.embeddings.empty());
  EXPECT_EQ(fake->loads, 1) << "the model is loaded for an empty list too";

  const std::string bare = freshPackage();
  auto bareModel = answering(bare, "features", arrayValue(formulaArray({1, 77, 512}, [](auto) { return 1.0f; })));
  bareModel->modelDescription.creatorMetadata[kClipMergesKey] = testing::clipMergeText(kClipMergeLines + 1);
  for (int call = 0; call < 2; ++call) {
    const ClipEmbeddingResult result = clipTextEmbedding({"a"}, bare, ComputeUnits::All, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "CLIP: the text model contains no valid tokenizer vocabulary.");
    // A valid list arriving later is not read again for the loaded model.
    bareModel->modelDescription.creatorMetadata[kClipMergesKey] = testing::clipMergeText();
  }
  EXPECT_EQ(bareModel->predictions, 0);
  testing::MessageLocaleGuard german(core::MessageLocale::German);
  EXPECT_EQ(clipTextEmbedding({"a"}, bare, ComputeUnits::All, {}).error,
            "CLIP: Das Textmodell enthaelt kein gueltiges Tokenizer-Vokabular.");
  EXPECT_EQ(clipTextEmbedding({"a"}, "", ComputeUnits::All, [] { return true; }).error,
            "CLIP: Textmodell nicht gefunden.");
}

TEST(DefaultModelBackend, ClipRunnersGiveTheCompileText) {
  testing::TempFolder folder("clip_default");
  testing::EnvGuard cacheHome("XDG_CACHE_HOME", (folder.path() / "xdg").c_str());
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  core::BufferPool pool;
  const std::string package = (folder.path() / "CLIPImageB32F16.mlpackage").string();
  std::filesystem::create_directories(package);
  const std::string text = "CoreML: could not compile the model (CoreML is not available on this system).";
  const core::ImageBuffer image = testing::makeImage(pool, 8, 8, 3, [](int, int, int) { return 0.5f; });
  EXPECT_EQ(clipImageEmbedding(image, package, ComputeUnits::All, 0, {}).error, text);
  EXPECT_EQ(clipTextEmbedding({"a"}, package, ComputeUnits::All, {}).error, text);
}

}  // namespace
}  // namespace velto::vision

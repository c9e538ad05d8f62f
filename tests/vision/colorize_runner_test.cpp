// The AI colorize runner against the fake backend: the 512-point taps, the
// grey picture the model sees, the chroma grid read through its strides,
// invalid values, cancellation and the cache; and the compile text of the
// default backend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/buffer_pool.h"
#include "core/messages.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/test_image.h"
#include "tests/vision/family_runner_fixture.h"
#include "vision/colorize_runner.h"

namespace velto::vision {
namespace {

using testing::arrayValue;
using testing::formulaArray;
using testing::lastFloatInput;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ColorizeResample, TapsOntoFiveHundredTwelve) {
  struct Case {
    int source;
    int output;
    std::int32_t first;
    std::vector<float> weights;
  };
  const Case cases[] = {
      {512, 0, 0, {1.0f, 0.0f}},
      {512, 200, 199, {0.0f, 1.0f, 0.0f}},
      {512, 511, 510, {0.0f, 1.0f}},
      {1024, 1, 1, {0.125f, 0.375f, 0.375f, 0.125f}},
      {1024, 300, 599, {0.125f, 0.375f, 0.375f, 0.125f}},
      {1024, 0, 0, {0.75f / 1.75f, 0.75f / 1.75f, 0.25f / 1.75f}},
      {1024, 511, 1021, {0.25f / 1.75f, 0.75f / 1.75f, 0.75f / 1.75f}},
      {256, 100, 49, {0.25f, 0.75f, 0.0f}},  // interpolation between pixel centres
  };
  for (const Case& c : cases) {
    const std::vector<ResampleWeights> taps = buildColorizeResampleWeights(c.source);
    ASSERT_EQ(taps.size(), 512u);
    const ResampleWeights& tap = taps[static_cast<std::size_t>(c.output)];
    EXPECT_EQ(tap.first, c.first) << c.source << " " << c.output;
    ASSERT_EQ(tap.weights.size(), c.weights.size()) << c.source << " " << c.output;
    for (std::size_t k = 0; k < c.weights.size(); ++k) {
      EXPECT_NEAR(tap.weights[k], c.weights[k], 1e-6) << c.source << " " << c.output << " " << k;
    }
  }
  // 2000 wide: a triangle of half-width 3.90625 source pixels.
  const std::vector<ResampleWeights> wideTaps = buildColorizeResampleWeights(2000);
  const ResampleWeights& wide = wideTaps[256];
  const double centre = 3.90625 * 256.5;
  EXPECT_EQ(wide.first, static_cast<std::int32_t>(std::floor(centre - 3.90625)));
  EXPECT_EQ(wide.weights.size(), 8u);
}

struct ColorizeRunner : testing::FamilyRunnerFixture {
  core::BufferPool pool;

  std::shared_ptr<testing::FakeModel> colorModel(const std::string& package, platform::MultiArray output) {
    return answering(package, "ab", arrayValue(std::move(output)));
  }
  static platform::MultiArray chroma(std::int64_t batch = 1, bool channelLast = false) {
    return formulaArray({batch, 2, 512, 512}, [](std::span<const std::int64_t> i) {
      return static_cast<float>((i[0] * 50 + i[1] * 3 + i[2]) % 101);
    }, channelLast);
  }
  // The grey plane the model saw (all three input planes equal).
  std::vector<float> greyOf(const core::ImageBuffer& image) {
    const std::string package = freshPackage();
    auto model = colorModel(package, chroma());
    const ColorizeResult result = colorizeImage(image, package, ComputeUnits::All, {});
    EXPECT_TRUE(result.ok) << result.error;
    const std::vector<float> input = lastFloatInput(*model, "input");
    EXPECT_EQ(input.size(), 3u * 512 * 512);
    const std::size_t plane = 512 * 512;
    for (std::size_t p = 0; p < plane; p += 4099) {
      EXPECT_EQ(input[p], input[plane + p]);
      EXPECT_EQ(input[p], input[2 * plane + p]);
    }
    return std::vector<float>(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(plane));
  }
};

TEST_F(ColorizeRunner, GreyPictureOfTheStretchedImage) {
  // 1 x 1: every grid value the grey of that pixel.
  const float r = 0.2f, g = 0.5f, b = 0.9f;
  const core::ImageBuffer one = testing::makeImage(pool, 1, 1, 3, [&](int, int, int c) { return c == 0 ? r : c == 1 ? g : b; });
  const auto enc = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
  const auto dec = [](double a) { return a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4); };
  const double y = 0.2126 * dec(enc(r)) + 0.7152 * dec(enc(g)) + 0.0722 * dec(enc(b));
  const std::vector<float> grey = greyOf(one);
  for (std::size_t p = 0; p < grey.size(); p += 777) EXPECT_NEAR(grey[p], enc(y), 2e-6) << p;

  // Two channels: the second is green, red and blue come from the first; a
  // fourth channel is not read; NaN and negative values count as 0.
  const auto sample = [](int x, int y, int c) {
    if (x == 3 && y == 2) return c == 0 ? kNaN : -1.0f;
    return 0.002f * static_cast<float>(x) + 0.3f * static_cast<float>(c) + 0.001f * static_cast<float>(y);
  };
  const core::ImageBuffer two = testing::makeImage(pool, 300, 260, 2, sample);
  const core::ImageBuffer same = testing::makeImage(pool, 300, 260, 4, [&](int x, int y, int c) {
    return c == 2 ? sample(x, y, 0) : c == 3 ? 50.0f : sample(x, y, c);
  });
  const std::vector<float> twoGrey = greyOf(two);
  EXPECT_EQ(twoGrey, greyOf(same));
  const core::ImageBuffer zeroed = testing::makeImage(pool, 300, 260, 2, [&](int x, int y, int c) {
    return x == 3 && y == 2 ? 0.0f : sample(x, y, c);
  });
  EXPECT_EQ(twoGrey, greyOf(zeroed));
  for (float v : twoGrey) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
}

TEST_F(ColorizeRunner, ChromaGridReadThroughItsStrides) {
  for (const bool channelLast : {false, true}) {
    for (const std::int64_t batch : {1, 4}) {
      const std::string package = freshPackage();
      colorModel(package, chroma(batch, channelLast));
      const core::ImageBuffer image = testing::makeImage(pool, 30, 20, 3, [](int, int, int) { return 0.5f; });
      const ColorizeResult result = colorizeImage(image, package, ComputeUnits::All, {});
      ASSERT_TRUE(result.ok) << result.error;
      ASSERT_EQ(result.ab.size(), 2u * 512 * 512);
      for (const auto& [x, y] : {std::pair{0, 0}, std::pair{511, 3}, std::pair{17, 400}}) {
        const std::size_t at = 2 * static_cast<std::size_t>(512 * y + x);
        EXPECT_EQ(result.ab[at], static_cast<float>((y * 3 + x) % 101)) << channelLast << batch;
        EXPECT_EQ(result.ab[at + 1], static_cast<float>((50 + y * 3 + x) % 101)) << channelLast << batch;
      }
    }
  }
}

TEST_F(ColorizeRunner, Failures) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const core::ImageBuffer image = testing::makeImage(pool, 8, 8, 3, [](int, int, int) { return 0.5f; });
  EXPECT_EQ(colorizeImage(core::ImageBuffer{}, "p", ComputeUnits::All, {}).error, "AI Colorize: invalid input image.");
  EXPECT_EQ(colorizeImage(image, "", ComputeUnits::All, {}).error, "AI Colorize: model not found.");
  struct Case {
    const char* what;
    platform::MultiArray output;
    const char* error;
  };
  const Case cases[] = {
      {"[1, 2, 256, 256]", testing::zeroArray({1, 2, 256, 256}), "CoreML: unexpected output shape."},
      {"[1, 3, 512, 512]", testing::zeroArray({1, 3, 512, 512}), "CoreML: unexpected output shape."},
      {"a NaN", formulaArray({1, 2, 512, 512}, [](std::span<const std::int64_t> i) {
         return i[0] == 1 && i[1] == 200 && i[2] == 3 ? kNaN : 0.0f;
       }), "CoreML: the model output contains invalid values."},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    colorModel(package, c.output);
    const ColorizeResult result = colorizeImage(image, package, ComputeUnits::All, {});
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_TRUE(result.ab.empty()) << c.what;
  }
  testing::MessageLocaleGuard german(core::MessageLocale::German);
  EXPECT_EQ(colorizeImage(image, "", ComputeUnits::All, {}).error, "KI-Kolorieren: Modell nicht gefunden.");
}

TEST_F(ColorizeRunner, CancellationAndTheCache) {
  const core::ImageBuffer image = testing::makeImage(pool, 8, 8, 1, [](int, int, int) { return 0.5f; });
  EXPECT_TRUE(colorizeImage(image, freshPackage(), ComputeUnits::All, [] { return true; }).cancelled);
  EXPECT_EQ(fake->loads, 0);
  fake->loadSeconds = 2.5;
  const std::string package = freshPackage();
  auto model = colorModel(package, chroma());
  int calls = 0;
  const ColorizeResult cancelled = colorizeImage(image, package, ComputeUnits::All, [&] { return ++calls == 2; });
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_TRUE(cancelled.error.empty());
  EXPECT_TRUE(cancelled.ab.empty());
  EXPECT_NEAR(cancelled.prepareSeconds, 2.5, 1e-9);
  EXPECT_EQ(model->predictions, 0);
  EXPECT_TRUE(colorizeImage(image, package, ComputeUnits::All, {}).ok);
  EXPECT_EQ(fake->loads, 1);
  EXPECT_TRUE(colorizeImage(image, package, ComputeUnits::CpuAndGpu, {}).ok);
  EXPECT_EQ(fake->loads, 2) << "units 0 and 1 are two entries";
}

TEST(DefaultModelBackend, ColorizeGivesTheCompileText) {
  testing::TempFolder folder("colorize_default");
  testing::EnvGuard cacheHome("XDG_CACHE_HOME", (folder.path() / "xdg").c_str());
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  core::BufferPool pool;
  const std::string package = (folder.path() / "DDColorTiny512F16.mlpackage").string();
  std::filesystem::create_directories(package);
  const core::ImageBuffer image = testing::makeImage(pool, 8, 8, 3, [](int, int, int) { return 0.5f; });
  EXPECT_EQ(colorizeImage(image, package, ComputeUnits::All, {}).error,
            "CoreML: could not compile the model (CoreML is not available on this system).");
}

}  // namespace
}  // namespace velto::vision

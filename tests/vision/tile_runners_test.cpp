// The tile runners (inpainting, matting, face parsing, style) against the
// fake backend: the order of their checks, what reaches the model, the
// output shapes accepted and refused, reading through strides, the cleaning
// of model values per family, cancellation and the preparation time; and
// the compile text of the default backend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/half_float.h"
#include "core/messages.h"
#include "tests/support/message_locale_guard.h"
#include "tests/vision/family_runner_fixture.h"
#include "vision/tile_runners.h"

namespace velto::vision {
namespace {

using platform::ElementType;
using testing::arrayValue;
using testing::formulaArray;
using testing::lastFloatInput;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using TileRunners = testing::FamilyRunnerFixture;

// One runner called through a common shape: path, main tile, second tile
// (mask or trimap; unused by the others), output pointer.
struct Runner {
  const char* name;
  std::size_t tileValues;
  std::size_t secondValues;
  std::function<ModelRunStatus(const std::string&, const std::vector<float>&, const std::vector<float>&,
                               std::vector<float>*)>
      run;
  const char* notFound;
  const char* invalidTile;
  const char* unavailable;
};

std::vector<Runner> statusRunners() {
  return {
      {"inpaint", kInpaintRgbValues, kInpaintMaskValues,
       [](const std::string& path, const std::vector<float>& a, const std::vector<float>& b, std::vector<float>* out) {
         return runInpaintTile(path, a, b, ComputeUnits::All, out);
       },
       "AI Inpainting: model not found.", "AI Inpainting: invalid tile.", "AI Inpainting: model unavailable."},
      {"matting", kMattingImageValues, kMattingTrimapValues,
       [](const std::string& path, const std::vector<float>& a, const std::vector<float>& b, std::vector<float>* out) {
         return runMattingTile(path, a, b, ComputeUnits::All, out);
       },
       "Matting: model not found.", "Matting: invalid tile.", "Matting: model unavailable."},
      {"face parsing", kFaceParsingTileValues, 0,
       [](const std::string& path, const std::vector<float>& a, const std::vector<float>&, std::vector<float>* out) {
         return runFaceParsingTile(path, a, ComputeUnits::All, out);
       },
       "Face parsing: model not found.", "Face parsing: invalid tile.", "Face parsing: model unavailable."},
  };
}

TEST_F(TileRunners, PathIsCheckedBeforeTheTiles) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const std::string package = freshPackage();
  for (const Runner& r : statusRunners()) {
    const std::vector<float> tile(r.tileValues, 0.5f);
    const std::vector<float> second(r.secondValues, 0.0f);
    std::vector<float> out{42.0f};
    struct Case {
      const char* what;
      std::string path;
      std::size_t tile;
      std::size_t second;
      bool nullOut;
      const char* error;
    };
    const Case cases[] = {
        {"empty path, bad tile, null out", "", 0, 0, true, r.notFound},
        {"null out", package, r.tileValues, r.secondValues, true, r.invalidTile},
        {"tile one short", package, r.tileValues - 1, r.secondValues, false, r.invalidTile},
        {"tile one over", package, r.tileValues + 1, r.secondValues, false, r.invalidTile},
        {"second tile one short", package, r.tileValues, r.secondValues == 0 ? 0 : r.secondValues - 1, false,
         r.secondValues == 0 ? nullptr : r.invalidTile},
    };
    for (const Case& c : cases) {
      if (c.error == nullptr) continue;
      const ModelRunStatus status = r.run(c.path, std::vector<float>(c.tile, 0.5f), std::vector<float>(c.second, 0.0f),
                                          c.nullOut ? nullptr : &out);
      EXPECT_FALSE(status.ok) << r.name << ": " << c.what;
      EXPECT_EQ(status.error, c.error) << r.name << ": " << c.what;
      EXPECT_EQ(status.prepareSeconds, 0.0);
      EXPECT_EQ(out, std::vector<float>{42.0f});
    }
  }
  EXPECT_EQ(fake->loads, 0) << "no model is loaded for a refused call";
}

TEST_F(TileRunners, GermanTextsAndTheLoaderText) {
  testing::MessageLocaleGuard german(core::MessageLocale::German);
  std::vector<float> out;
  EXPECT_EQ(runInpaintTile("", {}, {}, ComputeUnits::All, &out).error, "KI-Inpainting: Modell nicht gefunden.");
  EXPECT_EQ(runMattingTile("x", {}, {}, ComputeUnits::All, &out).error, "Matting: ungueltige Kachel.");
  EXPECT_EQ(runFaceParsingTile("x", {}, ComputeUnits::All, &out).error, "Face-Parsing: ungueltige Kachel.");
  EXPECT_EQ(runStyleTile({}, "", ComputeUnits::All, {}).error, "KI-Stil: ungueltige Kachelgroesse.");
  fake->loadFails = true;
  fake->failureDescription = "kaputt";
  const std::vector<float> tile(kFaceParsingTileValues, 0.0f);
  EXPECT_EQ(runFaceParsingTile(freshPackage(), tile, ComputeUnits::All, &out).error,
            "CoreML: konnte Modell nicht laden (kaputt).");
}

TEST_F(TileRunners, PreparationTimeStaysWhenThePredictionFails) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  fake->loadSeconds = 2.5;
  for (const Runner& r : statusRunners()) {
    std::vector<float> out{1.0f};
    const ModelRunStatus first =
        r.run(freshPackage(), std::vector<float>(r.tileValues, 0.0f), std::vector<float>(r.secondValues, 0.0f), &out);
    EXPECT_FALSE(first.ok) << r.name;
    EXPECT_EQ(first.error, "CoreML: Prediction failed.") << r.name;
    EXPECT_NEAR(first.prepareSeconds, 2.5, 1e-9) << r.name;
    EXPECT_EQ(out, std::vector<float>{1.0f}) << r.name;
  }
}

TEST_F(TileRunners, CachedPerPathAndUnitsNeverAskingForTheNeuralEngine) {
  const std::string package = freshPackage();
  fake->loadSeconds = 3.0;
  const std::vector<float> tile(kFaceParsingTileValues, 0.0f);
  std::vector<float> probs;
  EXPECT_GT(runFaceParsingTile(package, tile, ComputeUnits::All, &probs).prepareSeconds, 2.0);
  EXPECT_EQ(runFaceParsingTile(package, tile, ComputeUnits::All, &probs).prepareSeconds, 0.0);
  runFaceParsingTile(package, tile, ComputeUnits::CpuOnly, &probs);
  runFaceParsingTile(package, tile, ComputeUnits::CpuAndGpu, &probs);
  EXPECT_EQ(fake->loads, 3);
  EXPECT_EQ(fake->compiles, 1) << "the compiled copy is reused";
  ASSERT_EQ(fake->loadedUnits.size(), 3u);
  EXPECT_EQ(fake->loadedUnits[0], platform::ModelComputeUnits::CpuAndGpu);
  EXPECT_EQ(fake->loadedUnits[1], platform::ModelComputeUnits::CpuOnly);
  EXPECT_EQ(fake->loadedUnits[2], platform::ModelComputeUnits::CpuAndGpu);
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "xdg" / "Orbisal Velto" / "models" /
                                      ("faceparsing-" + toHex16(modelFingerprint(package))) / "model.mlmodelc"));
}

// ---- inpainting --------------------------------------------------------------------

TEST_F(TileRunners, InpaintPacksTheMaskAsAFourthPlane) {
  const std::string package = freshPackage();
  auto model = answering(package, "output",
                         arrayValue(formulaArray({1, 3, 512, 512}, [](auto) { return 0.5f; })));
  std::vector<float> rgb(kInpaintRgbValues);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<float>(i % 7) * 0.3f - 0.4f;  // -0.4 .. 1.4
  std::vector<float> mask(kInpaintMaskValues, 0.0f);
  mask[1] = 0.5f;
  mask[2] = 0.5000001f;
  mask[3] = kNaN;
  mask[4] = 1.0f;
  std::vector<float> out;
  ASSERT_TRUE(runInpaintTile(package, rgb, mask, ComputeUnits::All, &out).ok);
  const std::vector<float> input = lastFloatInput(*model, "input");
  ASSERT_EQ(input.size(), 4 * kInpaintMaskValues);
  const std::size_t plane = kInpaintMaskValues;
  struct Case {
    std::size_t pixel;
    bool filled;
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, false}, Case{4, true}}) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(input[ch * plane + c.pixel], c.filled ? 0.0f : rgb[3 * c.pixel + ch]) << c.pixel;
    }
    EXPECT_EQ(input[3 * plane + c.pixel], c.filled ? 1.0f : 0.0f) << c.pixel;
  }
  EXPECT_EQ(input[5], rgb[15]) << "values outside [0, 1] reach the model as they are";
}

TEST_F(TileRunners, OutputsAreCleanedPerFamily) {
  // The model value at column x of row 0, channel 0; the rest 0.25.
  const std::vector<float> modelValues{kNaN, kInf, -kInf, -0.2f, 1.5f, 0.25f};
  const auto value = [&](std::span<const std::int64_t> i) {
    return i[0] == 0 && i[1] == 0 && i[2] < 6 ? modelValues[static_cast<std::size_t>(i[2])] : 0.25f;
  };
  struct Case {
    const char* family;
    std::vector<float> cleaned;
  };
  const Case cases[] = {
      {"inpaint", {0.5f, 0.5f, 0.5f, 0.0f, 1.0f, 0.25f}},
      {"matting", {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.25f}},
      {"face parsing", {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.25f}},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    std::vector<float> out;
    ModelRunStatus status;
    std::size_t channels = 1;
    if (std::string(c.family) == "inpaint") {
      answering(package, "output", arrayValue(formulaArray({1, 3, 512, 512}, value)));
      status = runInpaintTile(package, std::vector<float>(kInpaintRgbValues), std::vector<float>(kInpaintMaskValues),
                              ComputeUnits::All, &out);
      channels = 3;
    } else if (std::string(c.family) == "matting") {
      answering(package, "alpha", arrayValue(formulaArray({1, 1, 1024, 1024}, value)));
      status = runMattingTile(package, std::vector<float>(kMattingImageValues),
                              std::vector<float>(kMattingTrimapValues), ComputeUnits::All, &out);
    } else {
      answering(package, "probs", arrayValue(formulaArray({1, 19, 512, 512}, value)));
      status = runFaceParsingTile(package, std::vector<float>(kFaceParsingTileValues), ComputeUnits::All, &out);
    }
    ASSERT_TRUE(status.ok) << c.family << ": " << status.error;
    for (std::size_t x = 0; x < 6; ++x) EXPECT_EQ(out[x * channels], c.cleaned[x]) << c.family << " x " << x;
    for (float v : out) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << c.family;
  }
}

TEST_F(TileRunners, ChannelLastAndSecondBatchOutputsReadThroughTheirStrides) {
  // Distinct values per channel and pixel, exactly representable.
  const auto value = [](std::span<const std::int64_t> i) {
    return static_cast<float>((i[0] * 7 + i[1] * 3 + i[2]) % 97) / 128.0f;
  };
  for (const bool channelLast : {false, true}) {
    for (const std::int64_t batch : {1, 2}) {
      const std::string package = freshPackage();
      answering(package, "output", arrayValue(formulaArray({batch, 3, 512, 512}, value, channelLast)));
      std::vector<float> out;
      ASSERT_TRUE(runInpaintTile(package, std::vector<float>(kInpaintRgbValues),
                                 std::vector<float>(kInpaintMaskValues), ComputeUnits::All, &out)
                      .ok);
      bool same = true;
      for (std::int64_t y = 0; y < 512 && same; ++y) {
        for (std::int64_t x = 0; x < 512 && same; ++x) {
          for (std::int64_t c = 0; c < 3; ++c) {
            const std::int64_t index[3] = {c, y, x};
            same = same && out[static_cast<std::size_t>((y * 512 + x) * 3 + c)] == value(index);
          }
        }
      }
      EXPECT_TRUE(same) << "channel last " << channelLast << ", batch " << batch;
    }
  }
}

TEST_F(TileRunners, RefusedOutputShapesLeaveTheOutputAlone) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const auto zero = [](auto) { return 0.0f; };
  struct Case {
    const char* family;
    std::vector<std::int64_t> shape;
  };
  const Case cases[] = {
      {"inpaint", {1, 3, 256, 256}}, {"inpaint", {1, 4, 512, 512}}, {"inpaint", {3, 512, 512}},
      {"matting", {1, 3, 1024, 1024}}, {"matting", {1, 1, 1024, 512}},
      {"face parsing", {1, 19, 256, 256}}, {"face parsing", {19, 512, 512}}, {"face parsing", {1, 18, 512, 512}},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    const std::string family = c.family;
    const char* name = family == "inpaint" ? "output" : family == "matting" ? "alpha" : "probs";
    answering(package, name, arrayValue(formulaArray(c.shape, zero)));
    std::vector<float> out{9.0f};
    ModelRunStatus status;
    if (family == "inpaint") {
      status = runInpaintTile(package, std::vector<float>(kInpaintRgbValues), std::vector<float>(kInpaintMaskValues),
                              ComputeUnits::All, &out);
    } else if (family == "matting") {
      status = runMattingTile(package, std::vector<float>(kMattingImageValues),
                              std::vector<float>(kMattingTrimapValues), ComputeUnits::All, &out);
    } else {
      status = runFaceParsingTile(package, std::vector<float>(kFaceParsingTileValues), ComputeUnits::All, &out);
    }
    EXPECT_FALSE(status.ok) << c.family;
    EXPECT_EQ(status.error, "CoreML: unexpected output shape.") << c.family << " " << c.shape.size();
    EXPECT_EQ(out, std::vector<float>{9.0f}) << c.family;
  }
  // A misnamed output is no matching output.
  const std::string package = freshPackage();
  answering(package, "mask", arrayValue(formulaArray({1, 1, 1024, 1024}, zero)));
  std::vector<float> alpha;
  EXPECT_EQ(runMattingTile(package, std::vector<float>(kMattingImageValues), std::vector<float>(kMattingTrimapValues),
                           ComputeUnits::All, &alpha)
                .error,
            "CoreML: the model returned no matching output.");
}

// ---- matting and face parsing inputs ------------------------------------------------------

TEST_F(TileRunners, MattingAndParsingClampTheirInputsButKeepNaN) {
  const std::vector<float> given{-0.5f, 0.3f, 7.0f, 1.7f, kNaN, -0.0f};
  const std::vector<float> seen{0.0f, 0.3f, 1.0f, 1.0f, kNaN, -0.0f};
  const auto check = [&](const std::vector<float>& plane, std::size_t stride, const char* what) {
    for (std::size_t i = 0; i < given.size(); ++i) {
      const float v = plane[i * stride];
      if (std::isnan(seen[i])) {
        EXPECT_TRUE(std::isnan(v)) << what << " " << i;
      } else {
        EXPECT_EQ(v, seen[i]) << what << " " << i;
      }
    }
  };
  {
    const std::string package = freshPackage();
    auto model = answering(package, "alpha", arrayValue(formulaArray({1, 1, 1024, 1024}, [](auto) { return 0.f; })));
    std::vector<float> image(kMattingImageValues, 0.0f);
    std::vector<float> trimap(kMattingTrimapValues, 0.0f);
    for (std::size_t i = 0; i < given.size(); ++i) {
      image[3 * i + 1] = given[i];  // green of pixel i
      trimap[i] = given[i];
    }
    std::vector<float> alpha;
    ASSERT_TRUE(runMattingTile(package, image, trimap, ComputeUnits::All, &alpha).ok);
    const std::vector<float> imageInput = lastFloatInput(*model, "image");
    ASSERT_EQ(imageInput.size(), kMattingImageValues);
    check(std::vector<float>(imageInput.begin() + kMattingTrimapValues, imageInput.end()), 1, "matting image");
    check(lastFloatInput(*model, "trimap"), 1, "matting trimap");
    EXPECT_EQ(alpha.size(), kMattingTrimapValues);
  }
  {
    const std::string package = freshPackage();
    auto model = answering(package, "probs", arrayValue(formulaArray({1, 19, 512, 512}, [](auto) { return 0.f; })));
    std::vector<float> tile(kFaceParsingTileValues, 0.0f);
    for (std::size_t i = 0; i < given.size(); ++i) tile[3 * i + 2] = given[i];  // blue of pixel i
    std::vector<float> probs;
    ASSERT_TRUE(runFaceParsingTile(package, tile, ComputeUnits::All, &probs).ok);
    const std::vector<float> input = lastFloatInput(*model, "image");
    ASSERT_EQ(input.size(), kFaceParsingTileValues);
    check(std::vector<float>(input.begin() + 2 * 512 * 512, input.end()), 1, "parsing blue");
    EXPECT_EQ(probs.size(), kFaceParsingProbValues);
  }
}

// ---- style ----------------------------------------------------------------------------

TEST_F(TileRunners, StyleChecksTheTileBeforeThePath) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  int asked = 0;
  const std::function<bool()> cancel = [&] { return ++asked > 0; };
  struct Case {
    std::size_t values;
    std::string path;
    const char* error;
  };
  for (const Case& c : {Case{0, "", "AI Style: invalid tile size."}, Case{kStyleTileValues - 1, "p", "AI Style: invalid tile size."},
                        Case{kStyleTileValues + 1, "", "AI Style: invalid tile size."},
                        Case{kStyleTileValues, "", "AI Style: model not found."}}) {
    const StyleTileResult result = runStyleTile(std::vector<float>(c.values), c.path, ComputeUnits::All, cancel);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.error, c.error) << c.values;
  }
  EXPECT_EQ(asked, 0) << "the checks come before the first cancellation point";
}

TEST_F(TileRunners, StyleCancellationPoints) {
  fake->loadSeconds = 2.5;
  const std::vector<float> tile(kStyleTileValues, 0.5f);
  {
    const StyleTileResult result = runStyleTile(tile, freshPackage(), ComputeUnits::All, [] { return true; });
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(fake->loads, 0) << "a cancellation at the first point loads nothing";
  }
  const std::string package = freshPackage();
  auto model = answering(package, "output", arrayValue(formulaArray({1, 3, 512, 512}, [](auto) { return 0.f; })));
  int calls = 0;
  const StyleTileResult second = runStyleTile(tile, package, ComputeUnits::All, [&] { return ++calls == 2; });
  EXPECT_TRUE(second.cancelled);
  EXPECT_FALSE(second.ok);
  EXPECT_TRUE(second.error.empty());
  EXPECT_NEAR(second.prepareSeconds, 2.5, 1e-9);
  EXPECT_EQ(model->predictions, 0);
  EXPECT_EQ(fake->loads, 1);
  EXPECT_TRUE(runStyleTile(tile, package, ComputeUnits::All, {}).ok) << "the loaded model stayed cached";
  EXPECT_EQ(fake->loads, 1);
}

TEST_F(TileRunners, StyleValuesPassUnchangedButNonFiniteOutputsFail) {
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  std::vector<float> tile(kStyleTileValues, 0.5f);
  tile[0] = -0.3f;
  tile[4] = 1.7f;
  tile[5] = kNaN;
  const auto value = [](std::span<const std::int64_t> i) {
    if (i[1] == 0 && i[2] == 0) return i[0] == 0 ? -0.3f : 1.7f;
    return 0.125f * static_cast<float>(i[0]);
  };
  for (const bool channelLast : {false, true}) {
    const std::string package = freshPackage();
    auto model = answering(package, "output", arrayValue(formulaArray({2, 3, 512, 512}, value, channelLast)));
    const StyleTileResult result = runStyleTile(tile, package, ComputeUnits::All, {});
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.output.size(), kStyleTileValues);
    EXPECT_EQ(result.output[0], -0.3f);
    EXPECT_EQ(result.output[1], 1.7f);
    EXPECT_EQ(result.output[3 * 700 + 2], 0.25f);
    const std::vector<float> input = lastFloatInput(*model, "input");
    EXPECT_EQ(input[0], -0.3f);
    EXPECT_EQ(input[512 * 512 + 1], 1.7f) << "green of pixel 1";
    EXPECT_TRUE(std::isnan(input[2 * 512 * 512 + 1])) << "blue of pixel 1";
  }
  for (const float bad : {kNaN, kInf, -kInf}) {
    const std::string package = freshPackage();
    answering(package, "output",
              arrayValue(formulaArray({1, 3, 512, 512}, [bad](std::span<const std::int64_t> i) {
                return i[0] == 2 && i[1] == 511 && i[2] == 511 ? bad : 0.5f;
              })));
    const StyleTileResult result = runStyleTile(tile, package, ComputeUnits::All, {});
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.output.empty());
    EXPECT_EQ(result.error, "CoreML: the model output contains invalid values.");
  }
}

TEST_F(TileRunners, StyleHalfOutputsAreWidened) {
  const std::string package = freshPackage();
  // 0x3800 is 0.5, 0xbc00 is -1.
  answering(package, "output",
            arrayValue(formulaArray({1, 3, 512, 512},
                                    [](std::span<const std::int64_t> i) { return i[0] == 1 ? float(0xbc00) : float(0x3800); },
                                    false, ElementType::Float16)));
  const StyleTileResult result = runStyleTile(std::vector<float>(kStyleTileValues), package, ComputeUnits::All, {});
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.output[0], 0.5f);
  EXPECT_EQ(result.output[1], -1.0f);
  EXPECT_EQ(result.output[2], 0.5f);
}

TEST(DefaultModelBackend, TileRunnersGiveTheCompileText) {
  testing::TempFolder folder("tile_default");
  testing::EnvGuard cacheHome("XDG_CACHE_HOME", (folder.path() / "xdg").c_str());
  testing::MessageLocaleGuard english(core::MessageLocale::English);
  const std::string package = (folder.path() / "Tile.mlpackage").string();
  std::filesystem::create_directories(package);
  const std::string text = "CoreML: could not compile the model (CoreML is not available on this system).";
  std::vector<float> out;
  EXPECT_EQ(runInpaintTile(package, std::vector<float>(kInpaintRgbValues), std::vector<float>(kInpaintMaskValues),
                           ComputeUnits::All, &out)
                .error,
            text);
  EXPECT_EQ(runMattingTile(package, std::vector<float>(kMattingImageValues), std::vector<float>(kMattingTrimapValues),
                           ComputeUnits::All, &out)
                .error,
            text);
  EXPECT_EQ(runFaceParsingTile(package, std::vector<float>(kFaceParsingTileValues), ComputeUnits::All, &out).error,
            text);
  EXPECT_EQ(runStyleTile(std::vector<float>(kStyleTileValues), package, ComputeUnits::All, {}).error, text);
}

}  // namespace
}  // namespace velto::vision

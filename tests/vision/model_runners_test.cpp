// The model runners against the fake backend: the generic image runner
// (checks and their order, output decoding through strides and element
// types), the segmentation runner with its four remembered maps, and SAM 2.1
// (half tensors, the encoding cache, thinning and token-count fitting, the
// mask decoder's outputs); and the default backend's failure texts.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/hash.h"
#include "platform/model_backend.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_image.h"
#include "vision/image_model.h"
#include "vision/sam_model.h"
#include "vision/segmentation_model.h"

namespace velto::vision {
namespace {

namespace fs = std::filesystem;
using platform::ElementType;
using platform::FeatureKind;
using platform::FeatureMap;
using platform::ModelAnswer;
using platform::NamedFeatures;
using testing::answerWith;
using testing::arrayValue;
using testing::FakeModel;
using testing::makeArray;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The constraint's size is only what the model declares. The image runner still hands over the
// picture at its own size, as PictureAndPreparationTime checks, while encodeSamImage reports this
// size as inputWidth and inputHeight.
platform::FeatureDescription imageInput(const std::string& name, int width, int height) {
  platform::FeatureDescription d;
  d.name = name;
  d.kind = FeatureKind::Image;
  d.imageConstraint = platform::ImageConstraint{width, height, platform::kPixelFormat32BGRA};
  return d;
}

// The constraint is set, though left at its defaults, because the SAM tests write a shape kind and
// shapes through multiArrayConstraint-> and need an object there to write to.
platform::FeatureDescription arrayFeatureDescription(const std::string& name) {
  platform::FeatureDescription d;
  d.name = name;
  d.kind = FeatureKind::MultiArray;
  d.multiArrayConstraint = platform::MultiArrayConstraint{};
  return d;
}

// Member order matters here. The cache directory variable and the fake backend both take their
// path from `folder`, so it has to be built before them, and since destruction runs in reverse,
// the backend override and the environment guard are undone before the folder goes.
struct RunnerFixture : ::testing::Test {
  core::BufferPool pool;
  testing::TempFolder folder{"model_runner"};
  testing::EnvGuard cacheDir{"VELTO_MODEL_CACHE_DIR", (folder.path() / "cache").c_str()};
  std::shared_ptr<testing::FakeModelBackend> fake = std::make_shared<testing::FakeModelBackend>(folder.path());
  testing::ScopedModelBackend scoped{fake};

  // A package no other test loaded (the loaded-model caches are process-wide).
  std::string freshPackage() {
    // Static, so the number keeps rising across tests in the process: two fixtures never use the
    // same package name, even if their temporary folders should share a path.
    static int serial = 0;
    const fs::path package = folder.path() / ("runner" + std::to_string(++serial) + ".mlpackage");
    fs::create_directories(package);
    // The temporary stream closes at the end of the statement, so the manifest is on disk before
    // the path is handed out.
    std::ofstream(package / "Manifest.json") << "{}";
    return package.string();
  }
  // A 300 × 260 picture no other test uses (the result caches key on content).
  core::ImageBuffer uniqueImage(int channels = 3) {
    static int serial = 0;
    // The tag shifts every sample by 0.0001 per picture, so pictures 1 and 2 differ at each
    // position, at (0, 0, 0) for instance 0.0001 against 0.0002. The gradient on top reaches about
    // 0.819 at the far corner, which leaves the values below 1 for small serials.
    const float tag = static_cast<float>(++serial) * 1e-4f;
    return testing::makeImage(pool, 300, 260, channels,
                              [tag](int x, int y, int c) { return tag + 0.001f * static_cast<float>(x + 2 * y + c); });
  }
  // A one-image model at `package` answering `output` under "out".
  std::shared_ptr<FakeModel> imageModel(const std::string& package, platform::FeatureValue output) {
    std::shared_ptr<FakeModel> model = fake->model(package);
    model->modelDescription.inputs = {imageInput("image", 256, 256)};
    model->modelDescription.outputs = {arrayFeatureDescription("out")};
    // The answer is captured by value and given again on each prediction, so the caller's array
    // may go out of scope. Tests that need another answer replace onPredict after this call.
    model->onPredict = [output](const NamedFeatures&) { return answerWith({{"out", output}}); };
    return model;
  }
};

// ---- generic image runner -------------------------------------------------------------

TEST(DefaultModelBackend, RunnersGiveTheCompileText) {
  // No ScopedModelBackend is installed here, so the runners reach the default backend. The package
  // folder exists and the image is valid, which lets the call get past the runners' own checks to
  // the compile step. All three runners pass its text on unchanged, with the CoreML prefix even
  // from segmentation and SAM.
  core::BufferPool pool;
  testing::TempFolder folder("runner_default");
  fs::create_directories(folder.path() / "Depth.mlpackage");
  const core::ImageBuffer image = testing::makeImage(pool, 8, 8, 3, [](int, int, int) { return 0.5f; });
  const std::string text = "CoreML: could not compile model (CoreML is not available on this system).";
  const std::string package = (folder.path() / "Depth.mlpackage").string();
  EXPECT_EQ(runImageModelSingleChannel(package, image, ComputeUnits::All).error, text);
  EXPECT_EQ(runSegmentationModel(package, image, ComputeUnits::All).error, text);
  EXPECT_EQ(encodeSamImage(package, image, ComputeUnits::CpuAndGpu).error, text);
}

// The first call is wrong in both ways, an empty path and an empty image, and the path text wins,
// so the path is checked first. The load count of 0 at the end shows that bad arguments are turned
// away before a model is loaded.
TEST_F(RunnerFixture, ChecksComeInTheirOrder) {
  core::ImageBuffer fiveChannels = uniqueImage();
  // Only the description changes; the storage still holds three channels. The runner has to refuse
  // by the description before it touches pixels, because reading five channels would run past the
  // data.
  fiveChannels.desc.channels = 5;
  const std::string package = freshPackage();
  EXPECT_EQ(runImageModel("", core::ImageBuffer{}, ComputeUnits::All, false).error, "CoreML: no model path given.");
  EXPECT_EQ(runImageModel(package, fiveChannels, ComputeUnits::All, false).error, "CoreML: invalid input image.");
  EXPECT_EQ(runImageModel(package, core::ImageBuffer{}, ComputeUnits::All, false).error,
            "CoreML: invalid input image.");
  EXPECT_EQ(fake->loads, 0);
}

TEST_F(RunnerFixture, ModelShapeFailures) {
  const std::string shapeText =
      "CoreML: model does not have exactly one image input and one output (this bridge only supports that shape).";
  struct Case {
    const char* what;
    std::vector<platform::FeatureDescription> inputs;
    std::vector<platform::FeatureDescription> outputs;
    // The first two rows point into shapeText, so that string has to outlive the table and stay
    // unmodified.
    const char* error;
  };
  // The array-input row has one input and one output, so it passes the count check and gets the
  // separate text for the input's kind. With two inputs or two outputs the count text comes back
  // even though the inputs are images.
  const Case cases[] = {
      {"two inputs", {imageInput("a", 8, 8), imageInput("b", 8, 8)}, {arrayFeatureDescription("out")},
       shapeText.c_str()},
      {"two outputs", {imageInput("a", 8, 8)}, {arrayFeatureDescription("x"), arrayFeatureDescription("y")},
       shapeText.c_str()},
      {"array input", {arrayFeatureDescription("a")}, {arrayFeatureDescription("out")},
       "CoreML: model's input isn't an image."},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    std::shared_ptr<FakeModel> model = fake->model(package);
    model->modelDescription.inputs = c.inputs;
    model->modelDescription.outputs = c.outputs;
    const ImageModelResult r = runImageModel(package, uniqueImage(), ComputeUnits::All, true);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    // The shape is judged from the description alone, after loading but before the model is asked
    // for anything.
    EXPECT_EQ(model->predictions, 0) << c.what;
  }
}

TEST_F(RunnerFixture, OutputShapes) {
  // Builds a contiguous array whose element i holds i mod 1000. A zero dimension makes the product
  // 0 and the array empty. Since 65536 mod 1000 is 536, the same position in neighbouring 256 ×
  // 256 planes holds different values, so a decoder that repeats plane 0 is caught.
  auto planes = [](std::vector<std::int64_t> shape) {
    std::int64_t count = 1;
    for (std::int64_t d : shape) count *= d;
    std::vector<double> values(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 1000);
    return makeArray(ElementType::Float32, std::move(shape), values);
  };
  struct Case {
    std::vector<std::int64_t> shape;
    bool allChannels;
    bool ok;
    int width;
    int height;
    int channels;
  };
  // With allChannels off, a six-plane output yields plane 0 alone and reports one channel. A
  // rank-2 array counts as a single plane. Rank 1 and a zero dimension are refused, and the result
  // then keeps width 0, height 0 and channels 1.
  const Case cases[] = {
      {{1, 1, 256, 256}, false, true, 256, 256, 1}, {{1, 1, 256, 256}, true, true, 256, 256, 1},
      {{1, 6, 256, 256}, true, true, 256, 256, 6},  {{1, 6, 256, 256}, false, true, 256, 256, 1},
      {{256, 256}, true, true, 256, 256, 1},        {{256, 256}, false, true, 256, 256, 1},
      {{256}, true, false, 0, 0, 1},                {{1, 0, 256}, true, false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    const platform::MultiArray array = planes(c.shape);
    imageModel(package, arrayValue(array));
    const ImageModelResult r = runImageModel(package, uniqueImage(), ComputeUnits::All, c.allChannels);
    ASSERT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    EXPECT_EQ(r.channels, c.channels);
    if (!c.ok) {
      EXPECT_EQ(r.error, "CoreML: could not decode the model's output.");
      continue;
    }
    ASSERT_EQ(r.values.size(), static_cast<std::size_t>(c.width * c.height * c.channels));
    // Plane p of a [1, C, H, W] array starts at element p·H·W.
    for (int p = 0; p < c.channels; ++p) {
      // For p = 1 the index is 65536 + 300 = 65836, so the expected value is 836, while plane 0
      // has 300 at the same place.
      EXPECT_EQ(r.values[static_cast<std::size_t>(p * 65536 + 300)], static_cast<float>((p * 65536 + 300) % 1000));
    }
  }
}

TEST_F(RunnerFixture, TransposedStridesDecodeRowMajor) {
  // A 2 × 3 plane stored column by column: element (y, x) at x·2 + y.
  platform::MultiArray array = makeArray(ElementType::Float32, {1, 1, 2, 3}, {0, 3, 1, 4, 2, 5});
  // Strides count elements, not bytes. Element (1, 2) lies at 1·1 + 2·2 = 5 and (0, 1) at 0·1 +
  // 1·2 = 2, where the value 1 is stored, so a correct row-major walk reads 0 to 5 in order.
  // Reading the buffer straight through would give 0, 3, 1, 4, 2, 5.
  array.strides = {6, 6, 1, 2};
  const std::string package = freshPackage();
  imageModel(package, arrayValue(array));
  const ImageModelResult r = runImageModelSingleChannel(package, uniqueImage(), ComputeUnits::All);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.values, (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RunnerFixture, ElementTypesAndRefusedArrays) {
  platform::MultiArray past = makeArray(ElementType::Float32, {1, 2, 2}, {1, 2, 3, 4});
  past.strides = {4, 2, 2};  // the last element would be at 2 + 2 = 4 of 4
  platform::MultiArray bytes = makeArray(ElementType::Float32, {1, 2, 2}, {1, 2, 3, 4});
  // Shape, strides and bytes stay valid for four floats, so the element type is the one thing that
  // can cause the refusal.
  bytes.type = static_cast<ElementType>(131080);
  platform::MultiArray shortData = makeArray(ElementType::Float32, {1, 2, 2}, {1, 2, 3, 4});
  // Four Float32 elements need 16 bytes; 12 hold only three, so the size check has to use the real
  // byte count and not just shape and strides.
  shortData.bytes.resize(12);
  struct Case {
    const char* what;
    platform::MultiArray array;
    std::vector<float> values;  // empty: refused
  };
  // Float16 elements are given as bit patterns, the other types as plain numbers. 0x0001 is the
  // smallest subnormal, 2^-24, and 0x83ff is -1023 · 2^-24, so subnormals must survive widening.
  // 16777217 is 2^24 + 1, which a float cannot hold, and it becomes 16777216.
  const Case cases[] = {
      {"f16 subnormal", makeArray(ElementType::Float16, {1, 2}, {0x0001, 0x83ff}),
       {5.9604644775390625e-8f, -6.0975551605224609375e-5f}},
      {"f16 inf and NaN", makeArray(ElementType::Float16, {1, 2}, {0x7c00, 0x7e00}), {kInf, kNaN}},
      {"f64", makeArray(ElementType::Float64, {1, 2}, {0.1, -2.5}), {0.1f, -2.5f}},
      {"i32", makeArray(ElementType::Int32, {1, 2}, {-7, 16777217}), {-7.0f, 16777216.0f}},
      {"strides past the data", past, {}},
      {"bytes", bytes, {}},
      {"fewer bytes than elements", shortData, {}},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    imageModel(package, arrayValue(c.array));
    const ImageModelResult r = runImageModelSingleChannel(package, uniqueImage(), ComputeUnits::All);
    if (c.values.empty()) {
      EXPECT_EQ(r.error, "CoreML: could not decode the model's output.") << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    ASSERT_EQ(r.values.size(), c.values.size()) << c.what;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      // NaN compares unequal to itself, so EXPECT_EQ would fail even on a correct result.
      if (std::isnan(c.values[i])) {
        EXPECT_TRUE(std::isnan(r.values[i])) << c.what;
      } else {
        EXPECT_EQ(r.values[i], c.values[i]) << c.what;
      }
    }
  }
}

TEST_F(RunnerFixture, ImageOutputs) {
  // Builds an image answer without checking that the sizes agree, which lets the table describe
  // buffers whose rows or byte counts do not fit.
  auto picture = [](std::uint32_t format, int width, int height, std::size_t bytesPerRow,
                    std::vector<std::uint8_t> bytes) {
    platform::FeatureValue value;
    value.kind = FeatureKind::Image;
    value.image = platform::VisionPixelBuffer{width, height, bytesPerRow, format, std::move(bytes)};
    return value;
  };
  struct Case {
    const char* what;
    platform::FeatureValue value;
    std::vector<float> values;  // empty: refused
  };
  const float half = 1.0f;
  // Two rows of one float: the first four bytes become 1.0, the rest stay zero and read as 0.0.
  std::vector<std::uint8_t> floatRow(8);
  std::memcpy(floatRow.data(), &half, 4);
  // In the padded row each line takes 4 bytes for 2 pixels, so the second line starts at byte 4
  // and the 9s are skipped. The last line may end without padding: 4 + 2 = 6 bytes are enough.
  // Grey bytes are divided by 255, so 51 gives 0.2. Too few rows means 5 bytes where 2 · 3 = 6 are
  // needed, and BGRA is refused whatever its bytes are.
  const Case cases[] = {
      {"8-bit grey with row padding", picture(platform::kPixelFormatOneComponent8, 2, 2, 4, {255, 51, 9, 9, 0, 102}),
       {1.0f, 0.2f, 0.0f, 0.4f}},
      {"half", picture(platform::kPixelFormatOneComponent16Half, 1, 1, 2, {0x00, 0x3c}), {1.0f}},
      {"float", picture(platform::kPixelFormatOneComponent32Float, 1, 2, 4, floatRow), {1.0f, 0.0f}},
      {"BGRA", picture(platform::kPixelFormat32BGRA, 1, 1, 4, {1, 2, 3, 4}), {}},
      {"rows shorter than the width", picture(platform::kPixelFormatOneComponent8, 4, 1, 2, {1, 2, 3, 4}), {}},
      {"too few rows", picture(platform::kPixelFormatOneComponent8, 2, 3, 2, {1, 2, 3, 4, 5}), {}},
      {"no bytes", picture(platform::kPixelFormatOneComponent8, 2, 2, 2, {}), {}},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    imageModel(package, c.value);
    const ImageModelResult r = runImageModelAllChannels(package, uniqueImage(), ComputeUnits::All);
    if (c.values.empty()) {
      EXPECT_EQ(r.error, "CoreML: could not decode the model's output.") << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    // The picture formats accepted here have one component, so even the all-channels run reports a
    // single channel.
    EXPECT_EQ(r.channels, 1);
    ASSERT_EQ(r.values.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_FLOAT_EQ(r.values[i], c.values[i]) << c.what;
  }
}

TEST_F(RunnerFixture, PredictionFailureTexts) {
  platform::FeatureValue other;
  other.kind = FeatureKind::Other;
  struct Case {
    const char* what;
    std::function<ModelAnswer<FeatureMap>(const NamedFeatures&)> predict;
    std::function<ModelAnswer<platform::FeatureValue>(const platform::SrgbImage&, const platform::ImageConstraint&)>
        feature;
    const char* error;
  };
  // Failures come in pairs. Without a description the runner uses a fixed text for the step that
  // failed; with one it puts "CoreML: " before the description. Exceptions thrown by the model
  // follow the same pattern and come back as an error result instead of leaving the runner.
  const Case cases[] = {
      {"no input feature", nullptr,
       [](const platform::SrgbImage&, const platform::ImageConstraint&) {
         return ModelAnswer<platform::FeatureValue>::failure();
       },
       "CoreML: could not build the model's input feature."},
      {"input feature with description", nullptr,
       [](const platform::SrgbImage&, const platform::ImageConstraint&) {
         return ModelAnswer<platform::FeatureValue>::failure("wrong size");
       },
       "CoreML: wrong size"},
      {"prediction failed", [](const NamedFeatures&) { return ModelAnswer<FeatureMap>::failure(); }, nullptr,
       "CoreML: prediction failed."},
      {"prediction failed with description",
       [](const NamedFeatures&) { return ModelAnswer<FeatureMap>::failure("busy"); }, nullptr, "CoreML: busy"},
      {"no output", [](const NamedFeatures&) { return answerWith({}); }, nullptr, "CoreML: model produced no output."},
      {"other output kind", [&](const NamedFeatures&) { return answerWith({{"out", other}}); }, nullptr,
       "CoreML: model's output isn't a supported type (multi-array or image)."},
      {"exception", [](const NamedFeatures&) -> ModelAnswer<FeatureMap> { throw platform::ModelException("boom"); },
       nullptr, "CoreML: boom"},
      {"exception without reason",
       [](const NamedFeatures&) -> ModelAnswer<FeatureMap> { throw platform::ModelException(); }, nullptr,
       "CoreML: unknown exception during prediction"},
  };
  for (const Case& c : cases) {
    const std::string package = freshPackage();
    // Starts from a model that would succeed, then overrides one hook. A null entry in the table
    // leaves the working hook in place, so each row fails at exactly one step.
    std::shared_ptr<FakeModel> model = imageModel(package, arrayValue(makeArray(ElementType::Float32, {1, 1}, {1})));
    if (c.predict) model->onPredict = c.predict;
    if (c.feature) model->onImageFeature = c.feature;
    const ImageModelResult r = runImageModelSingleChannel(package, uniqueImage(), ComputeUnits::All);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_TRUE(r.values.empty());
    // The instance stays usable: the next run takes its mutex again.
    model->onPredict = [](const NamedFeatures&) {
      return answerWith({{"out", arrayValue(makeArray(ElementType::Float32, {1, 1}, {3}))}});
    };
    // Clearing the hook returns the fake to its own way of building the image feature, which the
    // rows with a failing feature need for the second run to succeed.
    model->onImageFeature = nullptr;
    EXPECT_TRUE(runImageModelSingleChannel(package, uniqueImage(), ComputeUnits::All).ok) << c.what;
  }
}

// The switches are changed in steps: a throw without a reason, a throw with one, then a plain
// failure. loadThrows has to go off before loadFails is tried, so that the last call takes the
// failure path. Each call uses a new package because a model that is already loaded would not be
// loaded again.
TEST_F(RunnerFixture, LoadFailures) {
  fake->loadThrows = true;
  EXPECT_EQ(runImageModelSingleChannel(freshPackage(), uniqueImage(), ComputeUnits::All).error,
            "CoreML: unknown exception loading model");
  fake->loadExceptionReason = "no memory";
  EXPECT_EQ(runImageModelSingleChannel(freshPackage(), uniqueImage(), ComputeUnits::All).error,
            "CoreML: no memory");
  fake->loadThrows = false;
  fake->loadFails = true;
  EXPECT_EQ(runImageModelSingleChannel(freshPackage(), uniqueImage(), ComputeUnits::All).error,
            "CoreML: could not load model (unknown error).");
}

TEST_F(RunnerFixture, PictureAndPreparationTime) {
  const std::string package = freshPackage();
  std::shared_ptr<FakeModel> model =
      imageModel(package, arrayValue(makeArray(ElementType::Float32, {1, 1, 1, 1}, {0.5})));
  // Preparation time is compile plus load, 2 + 1 = 3 seconds on the first run. The second run
  // finds the model loaded and reports 0, so the field covers the work of this call, not the cost
  // the model once had.
  fake->compileSeconds = 2.0;
  fake->loadSeconds = 1.0;
  const core::ImageBuffer image = uniqueImage(1);
  const ImageModelResult first = runImageModelSingleChannel(package, image, ComputeUnits::CpuOnly);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_NEAR(first.prepareSeconds, 3.0, 1e-9);
  EXPECT_EQ(runImageModelSingleChannel(package, image, ComputeUnits::CpuOnly).prepareSeconds, 0.0);
  // The model gets the image at its own size as the 8-bit picture.
  EXPECT_EQ(model->lastPicture.width, 300);
  EXPECT_EQ(model->lastPicture.height, 260);
  ASSERT_EQ(model->lastInputs.size(), 1u);
  EXPECT_EQ(model->lastInputs[0].first, "image");
  EXPECT_EQ(model->lastInputs[0].second.kind, FeatureKind::Image);
}

// ---- segmentation --------------------------------------------------------------------------

TEST(Segmentation, ClassIdsFromModelValues) {
  // Halves round away from zero: 2.5 gives 3 and -0.5 gives -1, where rounding to even would give
  // 2 and 0. NaN and both infinities become -1, while finite values outside the int32 range clamp
  // to its ends. 2147483520 is the largest float below 2^31 and must pass through unclamped.
  struct Case {
    float value;
    std::int32_t id;
  };
  for (const Case& c : {Case{0.4f, 0}, Case{0.5f, 1}, Case{1.5f, 2}, Case{14.7f, 15}, Case{2.49f, 2}, Case{2.5f, 3},
                        Case{-0.5f, -1}, Case{kNaN, -1}, Case{kInf, -1}, Case{-kInf, -1}, Case{3e9f, INT_MAX},
                        Case{-3e9f, INT_MIN}, Case{2147483520.0f, 2147483520}}) {
    EXPECT_EQ(classIdFromValue(c.value), c.id) << c.value;
  }
}

TEST_F(RunnerFixture, SegmentationRunsAndRemembers) {
  const std::string package = freshPackage();
  std::shared_ptr<FakeModel> model =
      imageModel(package, arrayValue(makeArray(ElementType::Float32, {1, 1, 1, 5}, {0.4, 0.5, 1.5, 14.7, -0.4})));
  fake->loadSeconds = 2.5;
  const core::ImageBuffer image = uniqueImage();
  const SegmentationResult first = runSegmentationModel(package, image, ComputeUnits::All);
  ASSERT_TRUE(first.ok) << first.error;
  // The expected ids are the model's values after classIdFromValue; -0.4 rounds to 0, not to -1.
  EXPECT_EQ(first.classIds, (std::vector<std::int32_t>{0, 1, 2, 15, 0}));
  EXPECT_EQ(first.width, 5);
  EXPECT_EQ(first.height, 1);
  EXPECT_NEAR(first.prepareSeconds, 2.5, 1e-9);
  const SegmentationResult again = runSegmentationModel(package, image, ComputeUnits::All);
  EXPECT_EQ(again.classIds, first.classIds);
  // A remembered map reports no preparation time, because this call prepared nothing. The SAM
  // cache differs: it returns the time stored with the encoding.
  EXPECT_EQ(again.prepareSeconds, 0.0);
  EXPECT_EQ(model->predictions, 1);
  EXPECT_TRUE(runSegmentationModel(package, image, ComputeUnits::CpuOnly).ok);
  EXPECT_EQ(model->predictions, 2) << "other compute units are another request";
}

TEST_F(RunnerFixture, SegmentationKeepsTheFourMostRecentlyUsed) {
  const std::string package = freshPackage();
  std::shared_ptr<FakeModel> model = imageModel(package, arrayValue(makeArray(ElementType::Float32, {1, 1}, {1})));
  const core::ImageBuffer a = uniqueImage(), b = uniqueImage(), c = uniqueImage(), d = uniqueImage(),
                          e = uniqueImage();
  struct Step {
    const core::ImageBuffer* image;
    int predictionsAfter;
  };
  // After a, b, c and d the cache is full. The hit on a makes it the most recent, so e pushes out
  // b; a is then still a hit and b needs a sixth prediction. Dropping the oldest entry regardless
  // of use would push out a instead, and the seventh step would already count 6.
  const Step steps[] = {{&a, 1}, {&b, 2}, {&c, 3}, {&d, 4}, {&a, 4}, {&e, 5}, {&a, 5}, {&b, 6}};
  int n = 0;
  for (const Step& s : steps) {
    EXPECT_TRUE(runSegmentationModel(package, *s.image, ComputeUnits::All).ok);
    EXPECT_EQ(model->predictions, s.predictionsAfter) << "step " << n++;
  }
}

TEST_F(RunnerFixture, SegmentationFailures) {
  core::ImageBuffer wide = uniqueImage();
  // Zero width makes the image invalid. The first call also has an empty path and reports that, so
  // the path is checked first. These two checks carry the Segmentation prefix, while failures of
  // the model below keep CoreML.
  wide.desc.width = 0;
  EXPECT_EQ(runSegmentationModel("", wide, ComputeUnits::All).error, "Segmentation: no model path given.");
  EXPECT_EQ(runSegmentationModel(freshPackage(), wide, ComputeUnits::All).error, "Segmentation: invalid input image.");
  const std::string package = freshPackage();
  std::shared_ptr<FakeModel> model = imageModel(package, arrayValue(makeArray(ElementType::Float32, {1, 1}, {1})));
  model->onPredict = [](const NamedFeatures&) { return ModelAnswer<FeatureMap>::failure("busy"); };
  const core::ImageBuffer image = uniqueImage();
  EXPECT_EQ(runSegmentationModel(package, image, ComputeUnits::All).error, "CoreML: busy");
  EXPECT_EQ(runSegmentationModel(package, image, ComputeUnits::All).error, "CoreML: busy");
  EXPECT_EQ(model->predictions, 2) << "a failure is not remembered";
}

// ---- SAM 2.1 -------------------------------------------------------------------------------

TEST(SamHalf, TruncatingNarrowing) {
  // Narrowing cuts off the low bits. Half steps above 1 are 1/1024, about 0.00098, so 1.0009 stays
  // 1.0 (0x3c00) although 0x3c01 is nearer. Below 2^-14 (0x0400) the value becomes a zero that
  // keeps its sign, beyond the half range it becomes infinity, and NaN becomes positive infinity
  // (0x7c00).
  struct Case {
    float value;
    std::uint16_t bits;
  };
  for (const Case& c : {Case{1e-5f, 0x0000}, Case{-1e-5f, 0x8000}, Case{70000.0f, 0x7c00}, Case{-70000.0f, 0xfc00},
                        Case{1.0009f, 0x3c00}, Case{1.5f, 0x3e00}, Case{65504.0f, 0x7bff}, Case{kNaN, 0x7c00},
                        Case{6.103515625e-5f, 0x0400}, Case{0.0f, 0x0000}}) {
    EXPECT_EQ(truncateToHalf(c.value), c.bits) << c.value;
  }
}

TEST(SamHalf, CopiesArraysOfRankOneToFour) {
  SamHalfTensor tensor;
  // Shapes of lower rank are filled up with ones in front, so {2, 3} becomes {1, 1, 2, 3}. The
  // 70000 overflows to infinity without making the copy fail.
  ASSERT_TRUE(copyMultiArrayAsHalf(makeArray(ElementType::Float32, {2, 3}, {0, 1, 2, 3, 4, 70000}), tensor));
  EXPECT_EQ(tensor.shape, (std::array<std::int32_t, 4>{1, 1, 2, 3}));
  EXPECT_EQ(tensor.values, (std::vector<std::uint16_t>{0x0000, 0x3c00, 0x4000, 0x4200, 0x4400, 0x7c00}));
  platform::MultiArray transposed = makeArray(ElementType::Float16, {2, 2}, {0x3c00, 0x4200, 0x4000, 0x4400});
  // Element (y, x) lies at y + 2x, so (0, 1) is read from index 2, which holds 0x4000. Half input
  // keeps its bits, and the copy replaces what the tensor held before rather than adding to it.
  transposed.strides = {1, 2};
  ASSERT_TRUE(copyMultiArrayAsHalf(transposed, tensor));
  EXPECT_EQ(tensor.values, (std::vector<std::uint16_t>{0x3c00, 0x4000, 0x4200, 0x4400}));
  EXPECT_FALSE(copyMultiArrayAsHalf(makeArray(ElementType::Float32, {1, 1, 1, 1, 2}, {1, 2}), tensor)) << "rank 5";
  EXPECT_FALSE(copyMultiArrayAsHalf(makeArray(ElementType::Float32, {1, 0}, {}), tensor)) << "no elements";
  platform::MultiArray past = makeArray(ElementType::Float32, {2}, {1, 2});
  // With stride 2 the second element would lie at index 2, one past the two elements stored.
  past.strides = {2};
  EXPECT_FALSE(copyMultiArrayAsHalf(past, tensor)) << "strides past the data";
}

// An encoder answering the three tensors, with an image input of 64 × 48.
std::shared_ptr<FakeModel> samEncoder(testing::FakeModelBackend& fake, const std::string& package) {
  // The three answers differ in element type and rank on purpose: encodeSamImage finds them by
  // name and has to bring each to a four-dimensional half tensor.
  std::shared_ptr<FakeModel> model = fake.model(package);
  model->modelDescription.inputs = {imageInput("image", 64, 48)};
  model->onPredict = [](const NamedFeatures&) {
    return answerWith({{"image_embedding", arrayValue(makeArray(ElementType::Float32, {1, 2, 2}, {1, 2, 3, 4}))},
                       {"feats_s0", arrayValue(makeArray(ElementType::Float16, {1, 1, 1, 1}, {0x3c00}))},
                       {"feats_s1", arrayValue(makeArray(ElementType::Float64, {2}, {0.5, -2}))}});
  };
  return model;
}

TEST_F(RunnerFixture, SamEncodingAndItsCache) {
  const std::string package = freshPackage();
  std::shared_ptr<FakeModel> encoder = samEncoder(*fake, package);
  fake->loadSeconds = 2.5;
  const core::ImageBuffer a = uniqueImage(), b = uniqueImage(), c = uniqueImage(), d = uniqueImage(),
                          e = uniqueImage();
  const SamImageEmbedding first = encodeSamImage(package, a, ComputeUnits::CpuAndGpu);
  ASSERT_TRUE(first.ok) << first.error;
  // The size comes from the model's image constraint, not from the 300 × 260 picture;
  // decodeSamMask later scales the prompt points by it.
  EXPECT_EQ(first.inputWidth, 64);
  EXPECT_EQ(first.inputHeight, 48);
  EXPECT_NEAR(first.prepareSeconds, 2.5, 1e-9);
  EXPECT_EQ(first.imageEmbedding.shape, (std::array<std::int32_t, 4>{1, 1, 2, 2}));
  // The Float64 values 0.5 and -2 narrowed to half bits.
  EXPECT_EQ(first.featsS1.values, (std::vector<std::uint16_t>{0x3800, 0xc000}));
  const SamImageEmbedding hit = encodeSamImage(package, a, ComputeUnits::CpuAndGpu);
  EXPECT_EQ(hit.imageEmbedding.values, first.imageEmbedding.values);
  EXPECT_EQ(hit.prepareSeconds, first.prepareSeconds) << "a remembered encoding keeps its time";
  EXPECT_EQ(encoder->predictions, 1);
  struct Step {
    const core::ImageBuffer* image;
    ComputeUnits units;
    int predictionsAfter;
  };
  // Picture a is already remembered, so b, c and d fill the four places. The hit on a protects it,
  // e pushes out b, and b is encoded again as prediction 6. The last step repeats b with other
  // compute units, which is a separate entry and costs prediction 7.
  const Step steps[] = {{&b, ComputeUnits::CpuAndGpu, 2}, {&c, ComputeUnits::CpuAndGpu, 3},
                        {&d, ComputeUnits::CpuAndGpu, 4}, {&a, ComputeUnits::CpuAndGpu, 4},
                        {&e, ComputeUnits::CpuAndGpu, 5}, {&a, ComputeUnits::CpuAndGpu, 5},
                        {&b, ComputeUnits::CpuAndGpu, 6}, {&b, ComputeUnits::CpuOnly, 7}};
  int n = 0;
  for (const Step& s : steps) {
    EXPECT_TRUE(encodeSamImage(package, *s.image, s.units).ok);
    EXPECT_EQ(encoder->predictions, s.predictionsAfter) << "step " << n++;
  }
}

TEST_F(RunnerFixture, SamEncodingFailures) {
  EXPECT_EQ(encodeSamImage("", core::ImageBuffer{}, ComputeUnits::All).error, "SAM: no image-encoder model path given.");
  EXPECT_EQ(encodeSamImage(freshPackage(), core::ImageBuffer{}, ComputeUnits::All).error, "SAM: invalid input image.");
  const std::string package = freshPackage();
  std::shared_ptr<FakeModel> encoder = samEncoder(*fake, package);
  const core::ImageBuffer image = uniqueImage();
  struct Case {
    const char* what;
    std::function<ModelAnswer<FeatureMap>(const NamedFeatures&)> predict;
    const char* error;
  };
  // Outputs are first looked up by name, then decoded, and the two steps have different texts: the
  // rank-5 row supplies all three names and fails only in decoding. The last two rows show that
  // the encoder uses SAM texts for prediction failures and exceptions where the plain image runner
  // says CoreML.
  const Case cases[] = {
      {"missing output",
       [](const NamedFeatures&) {
         return answerWith({{"image_embedding", arrayValue(makeArray(ElementType::Float32, {1}, {1}))}});
       },
       "SAM: image encoder did not produce the expected outputs (image_embedding/feats_s0/feats_s1)."},
      {"rank 5",
       [](const NamedFeatures&) {
         const platform::FeatureValue v = arrayValue(makeArray(ElementType::Float32, {1, 1, 1, 1, 1}, {1}));
         return answerWith({{"image_embedding", v}, {"feats_s0", v}, {"feats_s1", v}});
       },
       "SAM: could not decode the image encoder's outputs."},
      {"prediction", [](const NamedFeatures&) { return ModelAnswer<FeatureMap>::failure(); },
       "SAM: image encoder prediction failed (unknown error)."},
      {"exception", [](const NamedFeatures&) -> ModelAnswer<FeatureMap> { throw platform::ModelException(); },
       "SAM: unknown exception during encoding"},
  };
  // The package and the picture stay the same for all rows, so a remembered failure would answer
  // the next row without a prediction and the count would fall behind.
  int predictions = 0;
  for (const Case& c : cases) {
    encoder->onPredict = c.predict;
    const SamImageEmbedding r = encodeSamImage(package, image, ComputeUnits::All);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(encoder->predictions, ++predictions) << c.what << ": a failure is not remembered";
  }
}

TEST(SamThinning, DropsByPriorityThenCrowding) {
  const std::vector<SamPoint> twoForeOneBack{{0.1f, 0.1f, 1, 0}, {0.2f, 0.1f, 1, 0}, {0.9f, 0.9f, 0, 0}};
  // The two foreground points are 0.1 apart and the background point has no neighbour of its own
  // label, so the loss falls on the foreground pair. Survivors keep their input order, which is
  // why the background point is at index 1.
  const std::vector<SamPoint> kept = thinSamPoints(twoForeOneBack, 2);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].x, 0.1f) << "the later of two equally near foreground points goes";
  EXPECT_EQ(kept[1].label, 0) << "a lone background point is the least crowded";
  std::vector<SamPoint> backLow = twoForeOneBack;
  // Raising both foreground points to priority 1 leaves the background point lowest at 0. It now
  // goes first although it is the least crowded: priority is compared before crowding.
  backLow[0].priority = 1;
  backLow[1].priority = 1;
  const std::vector<SamPoint> lowGoes = thinSamPoints(backLow, 2);
  ASSERT_EQ(lowGoes.size(), 2u);
  EXPECT_EQ(lowGoes[0].label, 1);
  EXPECT_EQ(lowGoes[1].label, 1);
  const std::vector<SamPoint> boxed{{0.5f, 0.5f, 1, 0}, {0.1f, 0.1f, 2, 0}, {0.9f, 0.9f, 3, 0}};
  // The limit is not a guarantee. When only box corners (labels 2 and 3) and one foreground point
  // remain, nothing more is dropped, so callers must be ready for more points than they asked for.
  EXPECT_EQ(thinSamPoints(boxed, 1).size(), 3u) << "box corners and the last foreground point stay";
  EXPECT_EQ(thinSamPoints(boxed, 0).size(), 3u);
}

TEST(SamTokenCounts, ReadFromTheDecoderInput) {
  platform::ModelDescription decoder;
  platform::FeatureDescription sparse = arrayFeatureDescription("sparse_embeddings");
  sparse.multiArrayConstraint->shapeKind = platform::ShapeConstraintKind::Enumerated;
  // The token count is the middle dimension, here 5 and 2. The rank-1 shape {7} has none and is
  // passed over. For an enumerated input the counts between minimum and maximum are not implied,
  // so 3 is refused.
  sparse.multiArrayConstraint->enumeratedShapes = {{1, 5, 256}, {1, 2, 256}, {7}};
  decoder.inputs = {sparse};
  SamTokenShapes shapes = readSparseTokenShapes(decoder);
  EXPECT_EQ(shapes.minCount, 2);
  EXPECT_EQ(shapes.maxCount, 5);
  EXPECT_TRUE(shapes.allows(5));
  EXPECT_FALSE(shapes.allows(3));
  EXPECT_EQ(maxInputPointCount(decoder, "sparse_embeddings"), 5);
  // The enumerated shapes are still in the constraint, but the kind now says Range and decides
  // which list is read. The second range gives the token counts, 1 to 16 with both ends allowed.
  decoder.inputs[0].multiArrayConstraint->shapeKind = platform::ShapeConstraintKind::Range;
  decoder.inputs[0].multiArrayConstraint->sizeRanges = {{1, 1}, {1, 16}, {256, 1}};
  shapes = readSparseTokenShapes(decoder);
  EXPECT_EQ(shapes.minCount, 1);
  EXPECT_EQ(shapes.maxCount, 16);
  EXPECT_TRUE(shapes.allows(16));
  EXPECT_FALSE(shapes.allows(17));
  decoder.inputs[0].multiArrayConstraint->sizeRanges[1] = {1, 2000000};
  // Very large ranges are capped at 1048576, and an input name the model does not have gets the
  // same value as its limit.
  EXPECT_EQ(readSparseTokenShapes(decoder).maxCount, 1048576);
  EXPECT_EQ(maxInputPointCount(decoder, "missing"), 1048576);
}

// The prompt encoder and mask decoder pair of a decode test: the prompt
// encoder answers tokenCount(N) tokens for N points, the decoder accepts the
// enumerated `counts` and answers `masks` and `scores`.
struct SamDecodeFixture : RunnerFixture {
  // These initialisers depend on their order: the base fixture's folder and backend exist first,
  // then the paths, then the models looked up by those paths.
  std::string promptPath = freshPackage();
  std::string decoderPath = freshPackage();
  std::shared_ptr<FakeModel> prompt = fake->model(promptPath);
  std::shared_ptr<FakeModel> decoder = fake->model(decoderPath);
  // The number of points in each prompt-encoder run, in order, which shows how the runner thins or
  // pads from one attempt to the next.
  std::vector<std::int64_t> seenCounts;

  // A ready-made encoding with a single half 1.0 per tensor, so the decode tests need no image
  // encoder. The tensors must not be empty, or the decoder step cannot rebuild them.
  SamImageEmbedding embedding() const {
    SamImageEmbedding e;
    e.ok = true;
    e.inputWidth = 64;
    e.inputHeight = 48;
    for (SamHalfTensor* t : {&e.imageEmbedding, &e.featsS0, &e.featsS1}) t->values = {0x3c00};
    return e;
  }

  // Each call replaces the programming of both models, so a test may call it repeatedly on the
  // same pair. A test that wants a different hook has to set it after this call.
  void program(std::vector<std::int64_t> counts, std::function<std::int64_t(std::int64_t)> tokenCount,
               platform::MultiArray masks, platform::MultiArray scores) {
    prompt->modelDescription.inputs = {arrayFeatureDescription("points"), arrayFeatureDescription("labels")};
    prompt->onPredict = [this, tokenCount](const NamedFeatures& inputs) {
      // Reads the point array by position: its shape is {1, N, 2}, so dimension 1 is the number of
      // points after thinning or padding.
      const std::int64_t n = inputs.at(0).second.array.shape.at(1);
      seenCounts.push_back(n);
      return answerWith(
          {{"sparse_embeddings",
            arrayValue(makeArray(ElementType::Float16, {1, tokenCount(n), 1},
                                 std::vector<double>(static_cast<std::size_t>(tokenCount(n)), 0)))},
           {"dense_embeddings", arrayValue(makeArray(ElementType::Float16, {1}, {0}))}});
    };
    // The decoder's input is named in the singular while the prompt encoder answers
    // "sparse_embeddings" and "dense_embeddings", so the runner has to rename the arrays as it
    // passes them on.
    platform::FeatureDescription sparse = arrayFeatureDescription("sparse_embedding");
    sparse.multiArrayConstraint->shapeKind = platform::ShapeConstraintKind::Enumerated;
    for (std::int64_t c : counts) sparse.multiArrayConstraint->enumeratedShapes.push_back({1, c, 256});
    decoder->modelDescription.inputs = {sparse, arrayFeatureDescription("dense_embedding")};
    decoder->onPredict = [masks, scores](const NamedFeatures&) {
      return answerWith({{"low_res_masks", arrayValue(masks)}, {"scores", arrayValue(scores)}});
    };
  }

  SamMaskResult decode(const std::vector<SamPoint>& points) {
    return decodeSamMask(embedding(), promptPath, decoderPath, points, ComputeUnits::CpuAndGpu);
  }
};

// The mask holds logits, which the runner turns into probabilities with 1 / (1 + e^-x): 0 gives
// 0.5, 100 and -100 give 1 and 0 in float precision, and ln 3 gives 3 / 4 = 0.75.
platform::MultiArray oneMask() { return makeArray(ElementType::Float32, {1, 1, 2, 2}, {0, 100, -100, std::log(3.0)}); }
platform::MultiArray oneScore() { return makeArray(ElementType::Float32, {1, 1}, {0.75}); }

TEST_F(SamDecodeFixture, ThinsToTheOnlyCountAllowed) {
  // The fake yields one token more than it gets points. Five points give 6 tokens where only 3 are
  // allowed, and the second attempt uses 3 - 1 = 2 points, so the runner takes the surplus from
  // the first answer instead of removing points one at a time.
  program({3}, [](std::int64_t n) { return n + 1; }, oneMask(), oneScore());
  const std::vector<SamPoint> five(5, SamPoint{0.5f, 0.5f, 1, 0});
  const SamMaskResult r = decode(five);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(seenCounts, (std::vector<std::int64_t>{5, 2}));
  EXPECT_EQ(r.width, 2);
  EXPECT_EQ(r.height, 2);
  ASSERT_EQ(r.variants[0].probabilities.size(), 4u);
  EXPECT_FLOAT_EQ(r.variants[0].probabilities[0], 0.5f);
  EXPECT_FLOAT_EQ(r.variants[0].probabilities[1], 1.0f);
  EXPECT_FLOAT_EQ(r.variants[0].probabilities[2], 0.0f);
  EXPECT_FLOAT_EQ(r.variants[0].probabilities[3], 0.75f);
  EXPECT_EQ(r.variants[0].score, 0.75f);
  // The variants are fixed places in the result. Those the decoder did not fill keep an empty mask
  // and a score of 0.
  EXPECT_TRUE(r.variants[1].probabilities.empty());
  EXPECT_EQ(r.variants[2].score, 0.0f);
  // The decoder got the accepted prompt arrays and the three encoder tensors.
  ASSERT_EQ(decoder->lastInputs.size(), 5u);
  EXPECT_EQ(decoder->lastInputs[0].first, "sparse_embedding");
  EXPECT_EQ(decoder->lastInputs[1].first, "dense_embedding");
  EXPECT_EQ(decoder->lastInputs[2].first, "image_embedding");
  EXPECT_EQ(decoder->lastInputs[2].second.array.type, ElementType::Float16);
}

TEST_F(SamDecodeFixture, PadsUpToTheOnlyCountAllowed) {
  // One point gives 2 tokens, and 5 are needed, so the list is filled up to 4 points.
  program({5}, [](std::int64_t n) { return n + 1; }, oneMask(), oneScore());
  const SamMaskResult r = decode({SamPoint{-0.5f, 2.0f, 1, 0}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(seenCounts, (std::vector<std::int64_t>{1, 4}));
  // lastInputs belongs to the latest run, here the accepted one with four points.
  const platform::MultiArray& points = prompt->lastInputs.at(0).second.array;
  const platform::MultiArray& labels = prompt->lastInputs.at(1).second.array;
  EXPECT_EQ(points.type, ElementType::Float16);
  EXPECT_EQ(points.shape, (std::vector<std::int64_t>{1, 4, 2}));
  EXPECT_EQ(labels.shape, (std::vector<std::int64_t>{1, 4}));
  std::vector<std::uint16_t> pointBits(8);
  std::memcpy(pointBits.data(), points.bytes.data(), 16);
  EXPECT_EQ(pointBits[0], 0x0000) << "x = -0.5 is sent as 0";
  // Coordinates are limited to 0..1 and then scaled by the encoder's input size. The half 0x5200
  // is 1.5 · 2^5 = 48.
  EXPECT_EQ(pointBits[1], 0x5200) << "y = 2 is sent as the input height 48";
  std::vector<std::uint16_t> labelBits(4);
  std::memcpy(labelBits.data(), labels.bytes.data(), 8);
  // The real point keeps label 1 (0x3c00), and the three added ones carry -1 (0xbc00), which marks
  // them as padding.
  EXPECT_EQ(labelBits, (std::vector<std::uint16_t>{0x3c00, 0xbc00, 0xbc00, 0xbc00}));
}

TEST_F(SamDecodeFixture, NoFitAfterEightAttempts) {
  // The encoder answers 3 tokens whatever it is given, and only 2 and 5 are allowed, so no point
  // list can ever fit. The limit of eight attempts is what ends the search, and the decoder is
  // never run.
  program({2, 5}, [](std::int64_t) { return 3; }, oneMask(), oneScore());
  const SamMaskResult r = decode({SamPoint{0.5f, 0.5f, 1, 0}});
  EXPECT_EQ(r.error, "SAM: no point list fit the mask decoder's allowed shapes.");
  EXPECT_EQ(seenCounts.size(), 8u);
  EXPECT_EQ(decoder->predictions, 0);
}

TEST_F(SamDecodeFixture, DecoderOutputs) {
  std::vector<double> threeMasks(12, 0.0);
  struct Case {
    const char* what;
    platform::MultiArray masks;
    platform::MultiArray scores;
    const char* error;  // empty: succeeds
  };
  // Rank 4 is read as several masks and rank 3 as one; rank 2 is refused. The decoder may give
  // fewer scores than masks: in the first row the third mask is kept and its score stays 0.
  const Case cases[] = {
      {"three masks, two scores", makeArray(ElementType::Float32, {1, 3, 2, 2}, threeMasks),
       makeArray(ElementType::Float32, {1, 2}, {0.25, 0.5}), ""},
      {"rank 2", makeArray(ElementType::Float32, {2, 2}, {0, 0, 0, 0}), oneScore(),
       "SAM: mask decoder's own output shape wasn't the expected rank."},
      {"rank 3", makeArray(ElementType::Float32, {1, 2, 2}, {0, 0, 0, 0}), oneScore(), ""},
  };
  for (const Case& c : cases) {
    // Here tokens equal points and 1 is an allowed count, so the first attempt fits and the row
    // tests the decoder's outputs alone.
    program({1, 2, 3, 4}, [](std::int64_t n) { return n; }, c.masks, c.scores);
    const SamMaskResult r = decode({SamPoint{0.5f, 0.5f, 1, 0}});
    if (*c.error != '\0') {
      EXPECT_EQ(r.error, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    // Within this table the rank-4 row is the one with three masks, so the rank stands in for the
    // mask count.
    const bool three = c.masks.shape.size() == 4;
    EXPECT_EQ(r.variants[2].probabilities.size() == 4u, three) << c.what;
    EXPECT_EQ(r.variants[1].score, three ? 0.5f : 0.0f) << c.what;
    EXPECT_EQ(r.variants[2].score, 0.0f) << c.what;
  }
  program({1}, [](std::int64_t n) { return n; }, oneMask(), oneScore());
  decoder->onPredict = [](const NamedFeatures&) { return answerWith({}); };
  EXPECT_EQ(decode({SamPoint{0.5f, 0.5f, 1, 0}}).error,
            "SAM: mask decoder did not produce the expected outputs (low_res_masks/scores).");
}

TEST_F(SamDecodeFixture, EarlyChecks) {
  program({1}, [](std::int64_t n) { return n; }, oneMask(), oneScore());
  SamImageEmbedding failed = embedding();
  failed.ok = false;
  // Everything is wrong in this call, the embedding, both paths and the points, and the
  // embedding's text wins. The calls after it mend one argument at a time, and the load count
  // shows that none of these checks needs a model.
  EXPECT_EQ(decodeSamMask(failed, "", "", {}, ComputeUnits::All).error, "SAM: image embedding unavailable.");
  EXPECT_EQ(decodeSamMask(embedding(), promptPath, decoderPath, {}, ComputeUnits::All).error,
            "SAM: no prompt points given.");
  EXPECT_EQ(decodeSamMask(embedding(), promptPath, "", {SamPoint{}}, ComputeUnits::All).error,
            "SAM: prompt-encoder/mask-decoder model path missing.");
  EXPECT_EQ(fake->loads, 0);
  SamImageEmbedding broken = embedding();
  // One empty tensor out of three is enough to stop the decode.
  broken.featsS0.values.clear();
  EXPECT_EQ(decodeSamMask(broken, promptPath, decoderPath, {SamPoint{}}, ComputeUnits::All).error,
            "SAM: could not rebuild the cached image-encoder tensors for the mask decoder.");
  // An exception from the prompt encoder is caught too, and its reason appears behind the SAM
  // prefix.
  prompt->onPredict = [](const NamedFeatures&) -> ModelAnswer<FeatureMap> { throw platform::ModelException("gone"); };
  EXPECT_EQ(decode({SamPoint{}}).error, "SAM: gone");
}

TEST(SamModelSet, FingerprintOfTheSet) {
  testing::TempFolder folder("sam_set");
  fs::create_directories(folder.path() / "Decoder.mlpackage");
  std::ofstream(folder.path() / "Decoder.mlpackage" / "Manifest.json") << "{}";
  SamModelPaths paths;
  // A set with no paths has the fingerprint 0, which is why the decoder-only value below is
  // checked to be different from it.
  EXPECT_EQ(samModelFingerprint(paths), 0u);
  paths.maskDecoder.path = (folder.path() / "Decoder.mlpackage").string();
  const std::uint64_t decoderOnly = samModelFingerprint(paths);
  EXPECT_NE(decoderOnly, 0u);
  // The set's value is a hash over three words in a fixed order, with 0 for a path that is not set
  // and the mask decoder last. Because the empty places are mixed in as well, the order and number
  // of words must stay as they are, or the fingerprints change for unchanged models.
  core::Fnv1a64 expected;
  expected.mixWord(0);
  expected.mixWord(0);
  expected.mixWord(modelFingerprint(paths.maskDecoder.path));
  EXPECT_EQ(decoderOnly, expected.value());
  // Rewriting the manifest under the same path has to change the result, so the fingerprint
  // follows what is in the package and not just where it lies.
  std::ofstream(folder.path() / "Decoder.mlpackage" / "Manifest.json") << "{\"v\": 2}";
  EXPECT_NE(samModelFingerprint(paths), decoderOnly);
}

}  // namespace
}  // namespace velto::vision

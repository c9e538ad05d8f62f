#pragma once

// A model backend for tests. compile() writes a small folder (holding the
// package path it came from) below `scratch`; load() hands out the FakeModel
// registered for that package (or for the compiled path itself), and both
// advance a steady clock of their own by compileSeconds / loadSeconds, so a
// slow preparation needs no sleeping. Failures and exceptions are programmed
// per call kind; every call is counted. ScopedModelBackend installs one for
// the life of a test.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/model_backend.h"

namespace velto::testing {

// A loaded model whose description and answers the test programs.
class FakeModel : public platform::LoadedModel {
 public:
  platform::ModelDescription modelDescription;
  // Unset: predictions fail without a description.
  std::function<platform::ModelAnswer<platform::FeatureMap>(const platform::NamedFeatures&)> onPredict;
  // Unset: an image feature holding the picture's bytes at its own size.
  std::function<platform::ModelAnswer<platform::FeatureValue>(const platform::SrgbImage&,
                                                              const platform::ImageConstraint&)>
      onImageFeature;

  std::atomic<int> predictions{0};
  std::mutex seenMutex;
  platform::NamedFeatures lastInputs;
  platform::SrgbImage lastPicture;

  platform::ModelDescription description() const override { return modelDescription; }

  platform::ModelAnswer<platform::FeatureValue> imageFeature(const platform::SrgbImage& picture,
                                                             const platform::ImageConstraint& constraint) override {
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      lastPicture = picture;
    }
    if (onImageFeature) return onImageFeature(picture, constraint);
    platform::FeatureValue value;
    value.kind = platform::FeatureKind::Image;
    value.image.width = picture.width;
    value.image.height = picture.height;
    value.image.bytesPerRow = static_cast<std::size_t>(picture.width) * 4;
    value.image.pixelFormat = platform::kPixelFormat32BGRA;
    value.image.bytes = picture.pixels;
    return platform::ModelAnswer<platform::FeatureValue>::success(std::move(value));
  }

  platform::ModelAnswer<platform::FeatureMap> predict(const platform::NamedFeatures& inputs) override {
    ++predictions;
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      lastInputs = inputs;
    }
    if (onPredict) return onPredict(inputs);
    return platform::ModelAnswer<platform::FeatureMap>::failure();
  }
};

class FakeModelBackend : public platform::ModelBackend {
 public:
  explicit FakeModelBackend(std::filesystem::path scratchFolder) : scratch(std::move(scratchFolder)) {}

  std::filesystem::path scratch;  // where compilations are written
  // Models by package path (or by the compiled folder loaded directly); an
  // unknown one gets a fresh FakeModel.
  std::map<std::string, std::shared_ptr<FakeModel>> models;

  double compileSeconds = 0.0;
  double loadSeconds = 0.0;
  bool compileFails = false;
  bool loadFails = false;
  std::optional<std::string> failureDescription;
  std::optional<std::string> loadExceptionReason;  // set: load throws
  bool loadThrows = false;
  std::function<void()> onLoad;  // runs inside every load, before it answers

  std::atomic<int> compiles{0};
  std::atomic<int> loads{0};
  std::mutex seenMutex;
  std::vector<std::string> loadedPaths;
  std::vector<platform::ModelComputeUnits> loadedUnits;

  std::shared_ptr<FakeModel> model(const std::string& packagePath) {
    std::lock_guard<std::mutex> lock(seenMutex);
    std::shared_ptr<FakeModel>& entry = models[packagePath];
    if (!entry) entry = std::make_shared<FakeModel>();
    return entry;
  }

  platform::ModelAnswer<std::string> compile(const std::string& packagePath) override {
    const int n = ++compiles;
    advance(compileSeconds);
    if (compileFails) return platform::ModelAnswer<std::string>::failure(failureDescription);
    std::error_code ec;
    if (!std::filesystem::exists(packagePath, ec)) {
      return platform::ModelAnswer<std::string>::failure(std::string("no such package"));
    }
    const std::filesystem::path folder = scratch / ("compiled-" + std::to_string(n) + ".mlmodelc");
    std::filesystem::create_directories(folder / "weights");
    std::ofstream(folder / "source.txt") << packagePath;
    std::ofstream(folder / "weights" / "weight.bin") << "weights of " << packagePath;
    return platform::ModelAnswer<std::string>::success(folder.string());
  }

  platform::ModelAnswer<std::shared_ptr<platform::LoadedModel>> load(const std::string& compiledPath,
                                                                      platform::ModelComputeUnits units) override {
    ++loads;
    advance(loadSeconds);
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      loadedPaths.push_back(compiledPath);
      loadedUnits.push_back(units);
    }
    if (onLoad) onLoad();
    if (loadThrows) {
      if (loadExceptionReason) throw platform::ModelException(*loadExceptionReason);
      throw platform::ModelException();
    }
    if (loadFails) return platform::ModelAnswer<std::shared_ptr<platform::LoadedModel>>::failure(failureDescription);
    std::string source = compiledPath;
    std::ifstream in(std::filesystem::path(compiledPath) / "source.txt");
    if (in) source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return platform::ModelAnswer<std::shared_ptr<platform::LoadedModel>>::success(model(source));
  }

  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clockNanos.load()));
  }

 private:
  void advance(double seconds) { clockNanos += static_cast<std::int64_t>(seconds * 1e9); }
  std::atomic<std::int64_t> clockNanos{1'000'000'000};
};

// Installs a backend for the life of the guard; the default one afterwards.
class ScopedModelBackend {
 public:
  explicit ScopedModelBackend(std::shared_ptr<platform::ModelBackend> backend) {
    platform::setModelBackend(std::move(backend));
  }
  ~ScopedModelBackend() { platform::setModelBackend(nullptr); }
  ScopedModelBackend(const ScopedModelBackend&) = delete;
  ScopedModelBackend& operator=(const ScopedModelBackend&) = delete;
};

// A contiguous multi-array of `shape` with the given values converted to
// `type` (half values are given as bit patterns through halfBits).
inline platform::MultiArray makeArray(platform::ElementType type, std::vector<std::int64_t> shape,
                                      const std::vector<double>& values) {
  platform::MultiArray array;
  array.type = type;
  array.strides.assign(shape.size(), 1);
  for (std::size_t i = shape.size(); i > 1; --i) array.strides[i - 2] = array.strides[i - 1] * shape[i - 1];
  array.shape = std::move(shape);
  array.elementCount = static_cast<std::int64_t>(values.size());
  array.bytes.resize(values.size() * platform::elementSize(type));
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint8_t* to = array.bytes.data() + i * platform::elementSize(type);
    switch (type) {
      case platform::ElementType::Float16: {
        const auto bits = static_cast<std::uint16_t>(values[i]);
        std::memcpy(to, &bits, 2);
        break;
      }
      case platform::ElementType::Float32: {
        const auto f = static_cast<float>(values[i]);
        std::memcpy(to, &f, 4);
        break;
      }
      case platform::ElementType::Float64:
        std::memcpy(to, &values[i], 8);
        break;
      case platform::ElementType::Int32: {
        const auto v = static_cast<std::int32_t>(values[i]);
        std::memcpy(to, &v, 4);
        break;
      }
    }
  }
  return array;
}

inline platform::FeatureValue arrayValue(platform::MultiArray array) {
  platform::FeatureValue value;
  value.kind = platform::FeatureKind::MultiArray;
  value.array = std::move(array);
  return value;
}

inline platform::ModelAnswer<platform::FeatureMap> answerWith(platform::FeatureMap outputs) {
  return platform::ModelAnswer<platform::FeatureMap>::success(std::move(outputs));
}

}  // namespace velto::testing

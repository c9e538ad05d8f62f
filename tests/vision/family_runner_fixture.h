#pragma once

// A fake model backend installed for each test, the per-user compiled-model
// folder inside a temporary folder, fresh package paths (the family caches
// live as long as the process), and output arrays built from a formula in
// either the compact or the channel-last layout.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/model_backend.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_model_backend.h"
#include "tests/support/temp_folder.h"

namespace velto::testing {

struct FamilyRunnerFixture : ::testing::Test {
  TempFolder folder{"family_runner"};
  EnvGuard cacheHome{"XDG_CACHE_HOME", (folder.path() / "xdg").c_str()};
  std::shared_ptr<FakeModelBackend> fake = std::make_shared<FakeModelBackend>(folder.path());
  ScopedModelBackend scoped{fake};

  std::string freshPackage() {
    static int serial = 0;
    const std::filesystem::path package = folder.path() / ("family" + std::to_string(++serial) + ".mlpackage");
    std::filesystem::create_directories(package);
    std::ofstream(package / "Manifest.json") << "{}";
    return package.string();
  }

  // The fake model of `package` answering `value` under `name` on every call.
  std::shared_ptr<FakeModel> answering(const std::string& package, const std::string& name,
                                       platform::FeatureValue value) {
    std::shared_ptr<FakeModel> model = fake->model(package);
    model->onPredict = [name, value](const platform::NamedFeatures&) { return answerWith({{name, value}}); };
    return model;
  }
};

// The float input `name` the fake model saw last.
inline std::vector<float> lastFloatInput(FakeModel& model, const std::string& name) {
  std::lock_guard<std::mutex> lock(model.seenMutex);
  for (const auto& [inputName, value] : model.lastInputs) {
    if (inputName != name) continue;
    std::vector<float> values(static_cast<std::size_t>(value.array.elementCount));
    std::memcpy(values.data(), value.array.bytes.data(), values.size() * sizeof(float));
    return values;
  }
  return {};
}

// A float32 (or float16 through halfOf) array of `shape` whose element at
// index (0, i1, i2, …) is value(i1, i2, …) and every further batch entry -7.
// `channelLast` stores a 4-dimensional array with dimension 1 fastest.
template <class Value>
platform::MultiArray formulaArray(std::vector<std::int64_t> shape, Value&& value, bool channelLast = false,
                                  platform::ElementType type = platform::ElementType::Float32) {
  platform::MultiArray array;
  array.type = type;
  const std::size_t rank = shape.size();
  array.strides.assign(rank, 1);
  for (std::size_t i = rank; i > 1; --i) array.strides[i - 2] = array.strides[i - 1] * shape[i - 1];
  if (channelLast && rank == 4) {
    array.strides = {shape[1] * shape[2] * shape[3], 1, shape[3] * shape[1], shape[1]};
  }
  std::int64_t count = 1;
  for (std::int64_t d : shape) count *= d;
  array.shape = shape;
  array.elementCount = count;
  const std::size_t size = platform::elementSize(type);
  array.bytes.assign(static_cast<std::size_t>(count) * size, 0);
  std::vector<std::int64_t> index(rank, 0);
  const std::span<const std::int64_t> inner = std::span<const std::int64_t>(index).subspan(1);
  for (std::int64_t n = 0; n < count; ++n) {
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < rank; ++i) offset += index[i] * array.strides[i];
    const float v = index[0] == 0 ? static_cast<float>(value(inner)) : -7.0f;
    std::uint8_t* to = array.bytes.data() + static_cast<std::size_t>(offset) * size;
    if (type == platform::ElementType::Float16) {
      const auto bits = static_cast<std::uint16_t>(v);  // the value is a bit pattern here
      std::memcpy(to, &bits, 2);
    } else {
      std::memcpy(to, &v, 4);
    }
    for (std::size_t i = rank; i-- > 0;) {
      if (++index[i] < shape[i]) break;
      index[i] = 0;
    }
  }
  return array;
}

// A compact float32 array of `shape`, every element 0.
inline platform::MultiArray zeroArray(std::vector<std::int64_t> shape) {
  return formulaArray(std::move(shape), [](std::span<const std::int64_t>) { return 0.0f; });
}

}  // namespace velto::testing

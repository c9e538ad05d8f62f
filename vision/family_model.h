#pragma once

// What the model families (upscale, restore, colorize, style, inpainting,
// matting, face parsing, CLIP) share: a process-wide cache of loaded models
// per family, the loader that compiles a package once into the per-user
// cache folder under the family's prefix, and the prediction steps that
// build input arrays, predict, check the named output and read it through
// its strides. Every failure comes back as a German or English text.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model_backend.h"
#include "vision/model_cache.h"

namespace velto::vision {

// A family's loaded models by instanceKey; one per family, process-wide.
template <class Instance>
using FamilyModelCache = LoadedModelCache<Instance>;

// The two compute-unit rows of the families: the upscaler may use every
// processor, the others never ask for more than CPU and GPU.
enum class FamilyUnitsRow : std::uint8_t { CpuAndGpuAtMost, AllUnits };
platform::ModelComputeUnits familyComputeUnits(FamilyUnitsRow row, ComputeUnits units) noexcept;

template <class Instance>
struct FamilyLoad {
  std::shared_ptr<Instance> instance;  // null when no model could be loaded
  std::string error;                   // set on failure
  double prepareSeconds = 0.0;         // above 2 s on this call, else 0
};

// The preparation of a family model and its texts (instance-free part of
// loadFamilyModel): the loaded model, or an empty pointer with `error` set.
struct FamilyPrepared {
  std::shared_ptr<platform::LoadedModel> model;
  std::string error;
  double prepareSeconds = 0.0;
};
FamilyPrepared prepareFamilyModel(std::string_view prefix, const std::string& path, ComputeUnits units,
                                  FamilyUnitsRow row);

// A family's loader: the cached instance for (path, units), else a model
// prepared through the per-user cache folder "<prefix><fingerprint>". The
// first of two concurrent loads of one key to insert wins. Instance has a
// `model` field (std::shared_ptr<platform::LoadedModel>) and a `mutex`.
template <class Instance>
FamilyLoad<Instance> loadFamilyModel(FamilyModelCache<Instance>& cache, std::string_view prefix,
                                     const std::string& path, ComputeUnits units, FamilyUnitsRow row) {
  FamilyLoad<Instance> result;
  const std::string key = instanceKey(path, units);
  if ((result.instance = cache.find(key))) return result;
  FamilyPrepared prepared = prepareFamilyModel(prefix, path, units, row);
  if (!prepared.model) {
    result.error = std::move(prepared.error);
    return result;
  }
  auto instance = std::make_shared<Instance>();
  instance->model = std::move(prepared.model);
  result.instance = cache.insert(key, std::move(instance));
  result.prepareSeconds = prepared.prepareSeconds;
  return result;
}

// A new contiguous row-major input array of `shape`, every element 0.
platform::MultiArray makeInputArray(std::vector<std::int64_t> shape,
                                    platform::ElementType type = platform::ElementType::Float32);
// The elements of an array made by makeInputArray (float or int32 arrays).
float* floatElements(platform::MultiArray& array) noexcept;
std::int32_t* int32Elements(platform::MultiArray& array) noexcept;

// Wraps an array as a multi-array feature value.
platform::FeatureValue multiArrayFeature(platform::MultiArray array);

// Runs the prediction; on failure empty with `error` "CoreML: " and the
// service's description (or "Vorhersage fehlgeschlagen." / "Prediction
// failed."), or "CoreML: " and an exception's reason ("unbekannte
// Ausnahme" without one).
std::optional<platform::FeatureMap> predictFamily(platform::LoadedModel& model, const platform::NamedFeatures& inputs,
                                                  std::string& error);

// The output `name` checked: a multi-array with 1 + dims.size() dimensions
// whose dimensions after the first equal `dims`, of a readable element type,
// whose strides of those dimensions stay inside its elements at batch index
// 0. Null with `error` set otherwise.
const platform::MultiArray* checkedFamilyOutput(const platform::FeatureMap& outputs, std::string_view name,
                                                std::span<const std::int64_t> dims, std::string& error);

// The element at `offset` (in elements) of an array, read by its own type:
// half widened exactly, float, double narrowed, int32 converted. The caller
// has checked the offset (checkedFamilyOutput).
float readOutputElement(const platform::MultiArray& array, std::int64_t offset) noexcept;

// The checked output's elements at batch index 0 in row-major order of the
// dimensions after the first, read through its strides.
void readFamilyOutput(const platform::MultiArray& array, std::span<const std::int64_t> dims, std::vector<float>& out);

// The whole of steps predict, check and read for one output: `out` is
// resized and filled only when every step succeeded.
bool predictFamilyOutput(platform::LoadedModel& model, const platform::NamedFeatures& inputs, std::string_view name,
                         std::span<const std::int64_t> dims, std::vector<float>& out, std::string& error);

}  // namespace velto::vision

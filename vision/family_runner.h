#pragma once

// What the family runners (tiles, colorize, CLIP) do alike around the family
// loader: load with the runner's own "model unavailable" text as the last
// resort, and run one prediction under the instance's mutex with an optional
// cancellation point just before the model runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "vision/family_model.h"

namespace velto::vision {

// The family's instance for (path, units), or null with `error` set to the
// loader's text (or the runner's unavailable text when the loader gave none).
// `prepareSeconds` is set only on success. Exceptions of the loader pass.
template <class Instance>
std::shared_ptr<Instance> loadRunnerModel(FamilyModelCache<Instance>& cache, std::string_view prefix,
                                          const std::string& path, ComputeUnits units, std::string_view deUnavailable,
                                          std::string_view enUnavailable, std::string& error,
                                          double& prepareSeconds) {
  FamilyLoad<Instance> loaded = loadFamilyModel(cache, prefix, path, units, FamilyUnitsRow::CpuAndGpuAtMost);
  if (!loaded.instance) {
    error = loaded.error.empty() ? core::localizedMessage(deUnavailable, enUnavailable) : std::move(loaded.error);
    return nullptr;
  }
  prepareSeconds = loaded.prepareSeconds;
  return std::move(loaded.instance);
}

enum class FamilyRun : std::uint8_t { Read, Failed, Cancelled };

// Under the instance's mutex: the inputs from makeInputs(), then the
// cancellation point (an empty callback never cancels), then the prediction
// with the output `name` checked against `dims` and read row-major into
// `values` (left alone unless Read).
template <class Instance, class MakeInputs>
FamilyRun runFamilyPrediction(Instance& instance, MakeInputs&& makeInputs, const std::function<bool()>& isCancelled,
                              std::string_view name, std::span<const std::int64_t> dims, std::vector<float>& values,
                              std::string& error) {
  std::lock_guard<std::mutex> lock(instance.mutex);
  const platform::NamedFeatures inputs = makeInputs();
  if (isCancelled && isCancelled()) return FamilyRun::Cancelled;
  if (!predictFamilyOutput(*instance.model, inputs, name, dims, values, error)) return FamilyRun::Failed;
  return FamilyRun::Read;
}

// The text of a model output holding NaN or an infinity.
inline std::string invalidOutputValuesMessage() {
  return core::localizedMessage("CoreML: Modellausgabe enthaelt ungueltige Werte.",
                                "CoreML: the model output contains invalid values.");
}

}  // namespace velto::vision

#include "vision/family_model.h"

#include <cstring>
#include <utility>

#include "core/messages.h"
#include "vision/multi_array.h"

namespace velto::vision {

platform::ModelComputeUnits familyComputeUnits(FamilyUnitsRow row, ComputeUnits units) noexcept {
  const platform::ModelComputeUnits mapped = platformComputeUnits(units);
  if (row == FamilyUnitsRow::CpuAndGpuAtMost && mapped == platform::ModelComputeUnits::All) {
    return platform::ModelComputeUnits::CpuAndGpu;
  }
  return mapped;
}

FamilyPrepared prepareFamilyModel(std::string_view prefix, const std::string& path, ComputeUnits units,
                                  FamilyUnitsRow row) {
  FamilyPrepared result;
  const std::shared_ptr<platform::ModelBackend> backend = platform::modelBackend();
  PrepareOptions options;
  options.cacheRoot = familyModelCacheRoot();
  options.folderPrefix = std::string(prefix);
  PreparedModel prepared = prepareModel(*backend, path, familyComputeUnits(row, units), options);
  switch (prepared.stage) {
    case PreparedModel::Stage::CompileFailed: {
      const std::string description = prepared.description.value_or("");
      result.error = core::localizedMessage("CoreML: konnte Modell nicht kompilieren (" + description + ").",
                                            "CoreML: could not compile the model (" + description + ").");
      break;
    }
    case PreparedModel::Stage::LoadFailed:
      if (prepared.description) {
        result.error = core::localizedMessage("CoreML: konnte Modell nicht laden (" + *prepared.description + ").",
                                              "CoreML: could not load the model (" + *prepared.description + ").");
      } else {
        result.error = core::localizedMessage("CoreML: konnte Modell nicht laden (unbekannter Fehler).",
                                              "CoreML: could not load the model (unknown error).");
      }
      break;
    case PreparedModel::Stage::Ready:
      result.model = std::move(prepared.model);
      if (prepared.seconds > kReportedPrepareSeconds) result.prepareSeconds = prepared.seconds;
      break;
  }
  return result;
}

platform::MultiArray makeInputArray(std::vector<std::int64_t> shape, platform::ElementType type) {
  platform::MultiArray array;
  array.type = type;
  std::int64_t count = 1;
  for (std::int64_t d : shape) count *= d;
  array.strides.assign(shape.size(), 1);
  for (std::size_t i = shape.size(); i > 1; --i) array.strides[i - 2] = array.strides[i - 1] * shape[i - 1];
  array.shape = std::move(shape);
  array.elementCount = count;
  array.bytes.assign(static_cast<std::size_t>(count) * platform::elementSize(type), 0);
  return array;
}

float* floatElements(platform::MultiArray& array) noexcept {
  return reinterpret_cast<float*>(array.bytes.data());
}

std::int32_t* int32Elements(platform::MultiArray& array) noexcept {
  return reinterpret_cast<std::int32_t*>(array.bytes.data());
}

platform::FeatureValue multiArrayFeature(platform::MultiArray array) {
  platform::FeatureValue value;
  value.kind = platform::FeatureKind::MultiArray;
  value.array = std::move(array);
  return value;
}

std::optional<platform::FeatureMap> predictFamily(platform::LoadedModel& model, const platform::NamedFeatures& inputs,
                                                  std::string& error) {
  try {
    platform::ModelAnswer<platform::FeatureMap> answer = model.predict(inputs);
    if (answer.ok()) return std::move(answer.value);
    error = answer.errorDescription
                ? "CoreML: " + *answer.errorDescription
                : core::localizedMessage("CoreML: Vorhersage fehlgeschlagen.", "CoreML: Prediction failed.");
  } catch (const platform::ModelException& exception) {
    error = "CoreML: " + exception.reason().value_or("unbekannte Ausnahme");
  }
  return std::nullopt;
}

const platform::MultiArray* checkedFamilyOutput(const platform::FeatureMap& outputs, std::string_view name,
                                                std::span<const std::int64_t> dims, std::string& error) {
  const auto it = outputs.find(std::string(name));
  if (it == outputs.end() || it->second.kind != platform::FeatureKind::MultiArray) {
    error = core::localizedMessage("CoreML: Modell lieferte keine passende Ausgabe.",
                                   "CoreML: the model returned no matching output.");
    return nullptr;
  }
  const platform::MultiArray& array = it->second.array;
  bool matches = array.shape.size() == dims.size() + 1 && array.strides.size() == array.shape.size();
  for (std::size_t i = 0; matches && i < dims.size(); ++i) matches = array.shape[i + 1] == dims[i];
  // The dimensions must also be readable where the strides point; a backend
  // handing strides past its data is refused like a wrong shape.
  if (matches) {
    matches = stridedSpanFits(dims, std::span<const std::int64_t>(array.strides).subspan(1),
                              readableElementCount(array));
  }
  if (!matches) {
    error = core::localizedMessage("CoreML: unerwartete Ausgabeform.", "CoreML: unexpected output shape.");
    return nullptr;
  }
  return &array;
}

void readFamilyOutput(const platform::MultiArray& array, std::span<const std::int64_t> dims, std::vector<float>& out) {
  std::size_t count = 1;
  for (std::int64_t d : dims) count *= static_cast<std::size_t>(d);
  out.assign(count, 0.0f);
  float* to = out.data();
  forEachStridedOffset(dims, std::span<const std::int64_t>(array.strides).subspan(1),
                       [&](std::int64_t offset) { *to++ = readOutputElement(array, offset); });
}

bool predictFamilyOutput(platform::LoadedModel& model, const platform::NamedFeatures& inputs, std::string_view name,
                         std::span<const std::int64_t> dims, std::vector<float>& out, std::string& error) {
  std::optional<platform::FeatureMap> outputs = predictFamily(model, inputs, error);
  if (!outputs) return false;
  const platform::MultiArray* array = checkedFamilyOutput(*outputs, name, dims, error);
  if (array == nullptr) return false;
  readFamilyOutput(*array, dims, out);
  return true;
}

}  // namespace velto::vision

#include "vision/tile_runners.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/messages.h"
#include "vision/family_runner.h"
#include "vision/model_tiles.h"

namespace velto::vision {

namespace {

// Each family its own instance type, so each keeps its own cache.
struct InpaintModelInstance : ModelInstance {};
struct MattingModelInstance : ModelInstance {};
struct ParsingModelInstance : ModelInstance {};
struct StyleModelInstance : ModelInstance {};

FamilyModelCache<InpaintModelInstance>& inpaintCache() {
  static FamilyModelCache<InpaintModelInstance> cache;
  return cache;
}
FamilyModelCache<MattingModelInstance>& mattingCache() {
  static FamilyModelCache<MattingModelInstance> cache;
  return cache;
}
FamilyModelCache<ParsingModelInstance>& parsingCache() {
  static FamilyModelCache<ParsingModelInstance> cache;
  return cache;
}
FamilyModelCache<StyleModelInstance>& styleCache() {
  static FamilyModelCache<StyleModelInstance> cache;
  return cache;
}

constexpr std::size_t kInpaintPlane = kInpaintMaskValues;
constexpr std::size_t kMattingPlane = kMattingTrimapValues;
constexpr std::size_t kParsingPlane = std::size_t{kFaceParsingTileSize} * kFaceParsingTileSize;
constexpr std::size_t kStylePlane = std::size_t{kStyleTileSize} * kStyleTileSize;

// Model values in [0, 1]; a non-finite value becomes `nonFinite`.
inline float cleanUnit(float v, float nonFinite) noexcept {
  if (!std::isfinite(v)) return nonFinite;
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

// An interleaved RGB tile as three planes (red first), each value mapped.
template <class Map>
void splitPlanes(const std::vector<float>& interleaved, std::size_t plane, float* planes, Map map) {
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t c = 0; c < 3; ++c) planes[c * plane + p] = map(interleaved[3 * p + c]);
  }
}

}  // namespace

ModelRunStatus runInpaintTile(const std::string& modelPath, const std::vector<float>& rgb,
                              const std::vector<float>& mask, ComputeUnits units, std::vector<float>* out) {
  ModelRunStatus status;
  if (modelPath.empty()) {
    status.error = core::localizedMessage("KI-Inpainting: Modell nicht gefunden.", "AI Inpainting: model not found.");
    return status;
  }
  if (rgb.size() != kInpaintRgbValues || out == nullptr || mask.size() != kInpaintMaskValues) {
    status.error = core::localizedMessage("KI-Inpainting: ungueltige Kachel.", "AI Inpainting: invalid tile.");
    return status;
  }
  const std::shared_ptr<InpaintModelInstance> instance =
      loadRunnerModel(inpaintCache(), "inpaint-", modelPath, units, "KI-Inpainting: Modell nicht verfuegbar.",
                      "AI Inpainting: model unavailable.", status.error, status.prepareSeconds);
  if (!instance) return status;

  const auto makeInputs = [&] {
    platform::MultiArray input = makeInputArray({1, 4, kInpaintTileSize, kInpaintTileSize});
    float* planes = floatElements(input);
    for (std::size_t p = 0; p < kInpaintPlane; ++p) {
      // A NaN mask value is not above 0.5, so that pixel keeps its colour.
      const bool fill = mask[p] > 0.5f;
      for (std::size_t c = 0; c < 3; ++c) planes[c * kInpaintPlane + p] = fill ? 0.0f : rgb[3 * p + c];
      planes[3 * kInpaintPlane + p] = fill ? 1.0f : 0.0f;
    }
    platform::NamedFeatures inputs;
    inputs.emplace_back("input", multiArrayFeature(std::move(input)));
    return inputs;
  };
  static constexpr std::array<std::int64_t, 3> kDims{3, kInpaintTileSize, kInpaintTileSize};
  std::vector<float> planar;
  if (runFamilyPrediction(*instance, makeInputs, {}, "output", kDims, planar, status.error) != FamilyRun::Read) {
    return status;
  }
  out->assign(kInpaintRgbValues, 0.0f);
  float* to = out->data();
  for (std::size_t p = 0; p < kInpaintPlane; ++p) {
    for (std::size_t c = 0; c < 3; ++c) to[3 * p + c] = cleanUnit(planar[c * kInpaintPlane + p], 0.5f);
  }
  status.ok = true;
  return status;
}

ModelRunStatus runMattingTile(const std::string& modelPath, const std::vector<float>& image,
                              const std::vector<float>& trimap, ComputeUnits units, std::vector<float>* alpha) {
  ModelRunStatus status;
  if (modelPath.empty()) {
    status.error = core::localizedMessage("Matting: Modell nicht gefunden.", "Matting: model not found.");
    return status;
  }
  if (image.size() != kMattingImageValues || alpha == nullptr || trimap.size() != kMattingTrimapValues) {
    status.error = core::localizedMessage("Matting: ungueltige Kachel.", "Matting: invalid tile.");
    return status;
  }
  const std::shared_ptr<MattingModelInstance> instance =
      loadRunnerModel(mattingCache(), "matting-", modelPath, units, "Matting: Modell nicht verfuegbar.",
                      "Matting: model unavailable.", status.error, status.prepareSeconds);
  if (!instance) return status;

  const auto makeInputs = [&] {
    platform::MultiArray imageArray = makeInputArray({1, 3, kMattingTileSize, kMattingTileSize});
    platform::MultiArray trimapArray = makeInputArray({1, 1, kMattingTileSize, kMattingTileSize});
    splitPlanes(image, kMattingPlane, floatElements(imageArray), clampUnitKeepingNaN);
    float* trimapPlane = floatElements(trimapArray);
    for (std::size_t p = 0; p < kMattingPlane; ++p) trimapPlane[p] = clampUnitKeepingNaN(trimap[p]);
    platform::NamedFeatures inputs;
    inputs.emplace_back("image", multiArrayFeature(std::move(imageArray)));
    inputs.emplace_back("trimap", multiArrayFeature(std::move(trimapArray)));
    return inputs;
  };
  static constexpr std::array<std::int64_t, 3> kDims{1, kMattingTileSize, kMattingTileSize};
  std::vector<float> values;
  if (runFamilyPrediction(*instance, makeInputs, {}, "alpha", kDims, values, status.error) != FamilyRun::Read) {
    return status;
  }
  for (float& v : values) v = cleanUnit(v, 0.0f);
  *alpha = std::move(values);
  status.ok = true;
  return status;
}

ModelRunStatus runFaceParsingTile(const std::string& modelPath, const std::vector<float>& tile,
                                  ComputeUnits computeUnits, std::vector<float>* probs) {
  ModelRunStatus status;
  if (modelPath.empty()) {
    status.error = core::localizedMessage("Face-Parsing: Modell nicht gefunden.", "Face parsing: model not found.");
    return status;
  }
  if (probs == nullptr || tile.size() != kFaceParsingTileValues) {
    status.error = core::localizedMessage("Face-Parsing: ungueltige Kachel.", "Face parsing: invalid tile.");
    return status;
  }
  const std::shared_ptr<ParsingModelInstance> instance =
      loadRunnerModel(parsingCache(), "faceparsing-", modelPath, computeUnits, "Face-Parsing: Modell nicht verfuegbar.",
                      "Face parsing: model unavailable.", status.error, status.prepareSeconds);
  if (!instance) return status;

  const auto makeInputs = [&] {
    platform::MultiArray input = makeInputArray({1, 3, kFaceParsingTileSize, kFaceParsingTileSize});
    splitPlanes(tile, kParsingPlane, floatElements(input), clampUnitKeepingNaN);
    platform::NamedFeatures inputs;
    inputs.emplace_back("image", multiArrayFeature(std::move(input)));
    return inputs;
  };
  static constexpr std::array<std::int64_t, 3> kDims{kFaceParsingClasses, kFaceParsingTileSize, kFaceParsingTileSize};
  std::vector<float> values;
  if (runFamilyPrediction(*instance, makeInputs, {}, "probs", kDims, values, status.error) != FamilyRun::Read) {
    return status;
  }
  for (float& v : values) v = cleanUnit(v, 0.0f);
  *probs = std::move(values);
  status.ok = true;
  return status;
}

StyleTileResult runStyleTile(const std::vector<float>& tile, const std::string& modelPath, ComputeUnits computeUnits,
                             const std::function<bool()>& isCancelled) {
  StyleTileResult result;
  if (tile.size() != kStyleTileValues) {
    result.error = core::localizedMessage("KI-Stil: ungueltige Kachelgroesse.", "AI Style: invalid tile size.");
    return result;
  }
  if (modelPath.empty()) {
    result.error = core::localizedMessage("KI-Stil: Modell nicht gefunden.", "AI Style: model not found.");
    return result;
  }
  if (isCancelled && isCancelled()) {
    result.cancelled = true;
    return result;
  }
  const std::shared_ptr<StyleModelInstance> instance =
      loadRunnerModel(styleCache(), "style-", modelPath, computeUnits, "KI-Stil: Modell nicht verfuegbar.",
                      "AI Style: model unavailable.", result.error, result.prepareSeconds);
  if (!instance) return result;

  const auto makeInputs = [&] {
    platform::MultiArray input = makeInputArray({1, 3, kStyleTileSize, kStyleTileSize});
    splitPlanes(tile, kStylePlane, floatElements(input), [](float v) { return v; });
    platform::NamedFeatures inputs;
    inputs.emplace_back("input", multiArrayFeature(std::move(input)));
    return inputs;
  };
  static constexpr std::array<std::int64_t, 3> kDims{3, kStyleTileSize, kStyleTileSize};
  std::vector<float> planar;
  switch (runFamilyPrediction(*instance, makeInputs, isCancelled, "output", kDims, planar, result.error)) {
    case FamilyRun::Cancelled:
      result.cancelled = true;
      return result;
    case FamilyRun::Failed:
      return result;
    case FamilyRun::Read:
      break;
  }
  for (float v : planar) {
    if (!std::isfinite(v)) {
      result.error = invalidOutputValuesMessage();
      return result;
    }
  }
  result.output.assign(kStyleTileValues, 0.0f);
  float* to = result.output.data();
  for (std::size_t p = 0; p < kStylePlane; ++p) {
    for (std::size_t c = 0; c < 3; ++c) to[3 * p + c] = planar[c * kStylePlane + p];
  }
  result.ok = true;
  return result;
}

}  // namespace velto::vision

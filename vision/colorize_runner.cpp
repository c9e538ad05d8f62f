#include "vision/colorize_runner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/color/srgb_transfer.h"
#include "core/messages.h"
#include "vision/family_runner.h"
#include "vision/vision_request.h"

namespace velto::vision {

namespace {

struct ColorizeModelInstance : ModelInstance {};

FamilyModelCache<ColorizeModelInstance>& colorizeCache() {
  static FamilyModelCache<ColorizeModelInstance> cache;
  return cache;
}

constexpr std::size_t kGridPlane = std::size_t{kColorizeGridSize} * kColorizeGridSize;

// The grey plane the model sees: sRGB-encoded Rec. 709 luminance of the
// stretched image, in [0, 1], 512 x 512 row-major.
std::vector<float> colorizeGreyPlane(const core::ImageBuffer& image) {
  const std::vector<float> rgb = resampledSrgbPlanes(image, 0.0, 0.0, image.desc.width, image.desc.height,
                                                     kColorizeGridSize);
  std::vector<float> grey(kGridPlane);
  for (std::size_t p = 0; p < kGridPlane; ++p) {
    const float r = nodes::detail::decodeSrgbMirrored(rgb[p]);
    const float g = nodes::detail::decodeSrgbMirrored(rgb[kGridPlane + p]);
    const float b = nodes::detail::decodeSrgbMirrored(rgb[2 * kGridPlane + p]);
    const float y = std::clamp(0.2126f * r + 0.7152f * g + 0.0722f * b, 0.0f, 1.0f);
    grey[p] = std::clamp(nodes::detail::encodeSrgbMirrored(y), 0.0f, 1.0f);
  }
  return grey;
}

}  // namespace

std::vector<ResampleWeights> buildColorizeResampleWeights(int sourceSize) {
  return triangleResampleWeights(sourceSize, 0.0, sourceSize, kColorizeGridSize);
}

ColorizeResult colorizeImage(const core::ImageBuffer& image, const std::string& modelPath, ComputeUnits computeUnits,
                             const std::function<bool()>& isCancelled) {
  ColorizeResult result;
  if (!isUsableVisionImage(image)) {
    result.error = core::localizedMessage("KI-Kolorieren: ungueltiges Eingangsbild.", "AI Colorize: invalid input image.");
    return result;
  }
  if (modelPath.empty()) {
    result.error = core::localizedMessage("KI-Kolorieren: Modell nicht gefunden.", "AI Colorize: model not found.");
    return result;
  }
  if (isCancelled && isCancelled()) {
    result.cancelled = true;
    return result;
  }
  const std::shared_ptr<ColorizeModelInstance> instance =
      loadRunnerModel(colorizeCache(), "colorize-", modelPath, computeUnits, "KI-Kolorieren: Modell nicht verfuegbar.",
                      "AI Colorize: model unavailable.", result.error, result.prepareSeconds);
  if (!instance) return result;

  const std::vector<float> grey = colorizeGreyPlane(image);
  const auto makeInputs = [&] {
    // The model sees red, green and blue equal.
    platform::MultiArray input = makeInputArray({1, 3, kColorizeGridSize, kColorizeGridSize});
    float* planes = floatElements(input);
    for (std::size_t c = 0; c < 3; ++c) std::copy(grey.begin(), grey.end(), planes + c * kGridPlane);
    platform::NamedFeatures inputs;
    inputs.emplace_back("input", multiArrayFeature(std::move(input)));
    return inputs;
  };
  static constexpr std::array<std::int64_t, 3> kDims{2, kColorizeGridSize, kColorizeGridSize};
  std::vector<float> planar;
  switch (runFamilyPrediction(*instance, makeInputs, isCancelled, "ab", kDims, planar, result.error)) {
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
  result.ab.resize(2 * kGridPlane);
  for (std::size_t p = 0; p < kGridPlane; ++p) {
    result.ab[2 * p] = planar[p];
    result.ab[2 * p + 1] = planar[kGridPlane + p];
  }
  result.ok = true;
  return result;
}

}  // namespace velto::vision

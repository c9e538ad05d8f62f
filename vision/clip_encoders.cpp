#include "vision/clip_encoders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/messages.h"
#include "vision/clip_tokenizer.h"
#include "vision/family_runner.h"
#include "vision/vision_request.h"

namespace velto::vision {

namespace {

// The image and the text model alike; only text models build a tokenizer.
struct ClipModelInstance {
  std::shared_ptr<platform::LoadedModel> model;
  std::mutex mutex;
  std::once_flag tokenizerOnce;
  std::shared_ptr<Tokenizer> tokenizer;
};

FamilyModelCache<ClipModelInstance>& clipCache() {
  static FamilyModelCache<ClipModelInstance> cache;
  return cache;
}


// The model input, planar red, green, blue: the centred square (fit 0) or
// the whole image.
std::vector<float> clipInputPlanes(const core::ImageBuffer& image, int fit) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  if (fit != 0) return resampledSrgbPlanes(image, 0.0, 0.0, width, height, kClipImageSize);
  const int side = std::min(width, height);
  return resampledSrgbPlanes(image, (width - side) / 2.0, (height - side) / 2.0, side, side, kClipImageSize);
}

}  // namespace

std::vector<ResampleWeights> buildClipResampleWeights(int sourceLength, double start, double length) {
  return triangleResampleWeights(sourceLength, start, length, kClipImageSize);
}

bool normalizeEmbedding(float* begin, float* end) {
  if (begin == end) return false;
  double sum = 0.0;
  for (const float* v = begin; v != end; ++v) {
    if (!std::isfinite(*v)) return false;
    sum = std::fma(static_cast<double>(*v), static_cast<double>(*v), sum);
  }
  if (!(sum > 0.0)) return false;
  const auto scale = static_cast<float>(1.0 / std::sqrt(sum));
  for (float* v = begin; v != end; ++v) *v *= scale;
  return true;
}

ClipEmbeddingResult clipImageEmbedding(const core::ImageBuffer& image, const std::string& modelPath,
                                       ComputeUnits computeUnits, int fit, const std::function<bool()>& isCancelled) {
  ClipEmbeddingResult result;
  if (!isUsableVisionImage(image)) {
    result.error = core::localizedMessage("CLIP: ungueltiges Eingangsbild.", "CLIP: invalid input image.");
    return result;
  }
  if (modelPath.empty()) {
    result.error = core::localizedMessage("CLIP: Bildmodell nicht gefunden.", "CLIP: image model not found.");
    return result;
  }
  if (isCancelled && isCancelled()) {
    result.cancelled = true;
    return result;
  }
  const std::shared_ptr<ClipModelInstance> instance =
      loadRunnerModel(clipCache(), "clip-", modelPath, computeUnits, "CLIP: Bildmodell nicht verfuegbar.",
                      "CLIP: image model unavailable.", result.error, result.prepareSeconds);
  if (!instance) return result;

  const std::vector<float> planes = clipInputPlanes(image, fit);
  const auto makeInputs = [&] {
    platform::MultiArray input = makeInputArray({1, 3, kClipImageSize, kClipImageSize});
    std::copy(planes.begin(), planes.end(), floatElements(input));
    platform::NamedFeatures inputs;
    inputs.emplace_back("image", multiArrayFeature(std::move(input)));
    return inputs;
  };
  static constexpr std::array<std::int64_t, 1> kDims{kClipEmbeddingSize};
  std::vector<float> embedding;
  switch (runFamilyPrediction(*instance, makeInputs, isCancelled, "embedding", kDims, embedding, result.error)) {
    case FamilyRun::Cancelled:
      result.cancelled = true;
      return result;
    case FamilyRun::Failed:
      return result;
    case FamilyRun::Read:
      break;
  }
  if (!normalizeEmbedding(embedding.data(), embedding.data() + embedding.size())) {
    result.error = invalidOutputValuesMessage();
    return result;
  }
  result.embeddings.push_back(std::move(embedding));
  result.ok = true;
  return result;
}

ClipEmbeddingResult clipTextEmbedding(const std::vector<std::string>& texts, const std::string& modelPath,
                                      ComputeUnits computeUnits, const std::function<bool()>& isCancelled) {
  ClipEmbeddingResult result;
  if (modelPath.empty()) {
    result.error = core::localizedMessage("CLIP: Textmodell nicht gefunden.", "CLIP: text model not found.");
    return result;
  }
  if (isCancelled && isCancelled()) {
    result.cancelled = true;
    return result;
  }
  const std::shared_ptr<ClipModelInstance> instance =
      loadRunnerModel(clipCache(), "clip-", modelPath, computeUnits, "CLIP: Textmodell nicht verfuegbar.",
                      "CLIP: text model unavailable.", result.error, result.prepareSeconds);
  if (!instance) return result;
  // Built once per loaded model, also when the merge list is unusable.
  std::call_once(instance->tokenizerOnce, [&] { instance->tokenizer = buildTokenizer(*instance->model); });
  const std::shared_ptr<Tokenizer> tokenizer = instance->tokenizer;
  if (!tokenizer) {
    result.error = core::localizedMessage("CLIP: Das Textmodell enthaelt kein gueltiges Tokenizer-Vokabular.",
                                          "CLIP: the text model contains no valid tokenizer vocabulary.");
    return result;
  }

  static constexpr std::array<std::int64_t, 2> kDims{static_cast<std::int64_t>(kClipContextLength),
                                                     kClipEmbeddingSize};
  for (const std::string& text : texts) {
    // Tokenised outside the model's lock; the two locks never nest.
    const std::vector<std::int32_t> ids = tokenizer->encode(text);
    const auto makeInputs = [&] {
      platform::MultiArray tokens =
          makeInputArray({1, static_cast<std::int64_t>(kClipContextLength)}, platform::ElementType::Int32);
      std::copy(ids.begin(), ids.end(), int32Elements(tokens));
      platform::NamedFeatures inputs;
      inputs.emplace_back("tokens", multiArrayFeature(std::move(tokens)));
      return inputs;
    };
    std::vector<float> features;
    switch (runFamilyPrediction(*instance, makeInputs, isCancelled, "features", kDims, features, result.error)) {
      case FamilyRun::Cancelled:
        result.cancelled = true;
        return result;
      case FamilyRun::Failed:
        return result;
      case FamilyRun::Read:
        break;
    }
    // The row of the end id.
    const std::size_t row = ids.size() - 1;
    std::vector<float> embedding(features.begin() + static_cast<std::ptrdiff_t>(row * kClipEmbeddingSize),
                                 features.begin() + static_cast<std::ptrdiff_t>((row + 1) * kClipEmbeddingSize));
    if (!normalizeEmbedding(embedding.data(), embedding.data() + embedding.size())) {
      result.error = invalidOutputValuesMessage();
      return result;
    }
    result.embeddings.push_back(std::move(embedding));
  }
  result.ok = true;
  return result;
}

}  // namespace velto::vision

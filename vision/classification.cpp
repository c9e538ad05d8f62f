#include "vision/classification.h"

#include <utility>

#include "platform/vision_backend.h"
#include "vision/vision_request.h"

namespace velto::vision {

ClassificationResult classifyImage(const core::ImageBuffer& image) {
  return runVisionRequest<ClassificationResult>(
      image, [](platform::VisionBackend& backend, const platform::SrgbImage& picture, ClassificationResult& result) {
        const platform::ClassificationAnswer answer = backend.classifyImage(picture);
        if (answer.status != platform::VisionStatus::Performed) {
          result.error = answerErrorText(answer, "Vision: image classification failed.");
          return;
        }
        result.ok = true;
        result.labels.reserve(answer.results.size());
        for (const platform::ClassificationObservation& o : answer.results) {
          result.labels.push_back({o.identifier, o.confidence});
        }
      });
}

AnimalRecognitionResult recognizeAnimals(const core::ImageBuffer& image) {
  return runVisionRequest<AnimalRecognitionResult>(
      image, [](platform::VisionBackend& backend, const platform::SrgbImage& picture, AnimalRecognitionResult& result) {
        const platform::AnimalAnswer answer = backend.recognizeAnimals(picture);
        if (answer.status == platform::VisionStatus::NotCreated) {
          result.error = "Vision: could not create the animal-recognition request.";
          return;
        }
        if (answer.status != platform::VisionStatus::Performed) {
          result.error = answerErrorText(answer, "Vision: animal recognition failed.");
          return;
        }
        result.ok = true;
        for (const platform::AnimalObservation& o : answer.results) {
          if (o.labels.empty()) continue;
          const platform::ClassificationObservation& first = o.labels.front();
          AnimalObservation animal;
          const auto x0 = static_cast<float>(o.boundingBox.x);
          const auto y0 = static_cast<float>(o.boundingBox.y);
          animal.width = static_cast<float>(o.boundingBox.width);
          animal.height = static_cast<float>(o.boundingBox.height);
          animal.x = x0;
          animal.y = (1.0f - y0) - animal.height;
          animal.confidence = first.confidence;
          animal.label = first.identifier;
          result.animals.push_back(std::move(animal));
        }
      });
}

}  // namespace velto::vision

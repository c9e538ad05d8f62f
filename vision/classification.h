#pragma once

// Scene classification and animal recognition: every entry the service
// delivers, in its order; the nodes select.

#include <string>
#include <vector>

#include "core/image_buffer.h"

namespace velto::vision {

struct ClassificationLabel {
  std::string identifier;  // UTF-8
  float confidence = 0.0f;
};

struct ClassificationResult {
  std::vector<ClassificationLabel> labels;
  bool ok = false;
  std::string error;
};

// One recognised animal: its box normalised with a top-left origin, and the
// identifier and confidence of its first label.
struct AnimalObservation {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float confidence = 0.0f;
  std::string label;
};

struct AnimalRecognitionResult {
  std::vector<AnimalObservation> animals;
  bool ok = false;
  std::string error;
};

// A failure without a description gives "Vision: image classification
// failed.".
ClassificationResult classifyImage(const core::ImageBuffer& image);

// Observations without a label are left out. Failures: "Vision: could not
// create the animal-recognition request.", "Vision: animal recognition
// failed.".
AnimalRecognitionResult recognizeAnimals(const core::ImageBuffer& image);

}  // namespace velto::vision

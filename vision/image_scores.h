#pragma once

// Whole-image scores: the feature-print distance of two images, the
// aesthetics score and the capture quality of each face.

#include <functional>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "vision/vision_request.h"

namespace velto::vision {

struct ImageDistanceResult {
  float distance = 0.0f;
  bool ok = false;
  std::string error;
};

struct ImageAestheticsResult {
  float score = 0.0f;
  bool isUtility = false;
  bool ok = false;
  std::string error;
};

// One entry per scored face, highest first.
struct FaceCaptureQualityResult {
  std::vector<float> qualities;
  bool ok = false;
  std::string error;
};

// The distance of a's feature print to b's (0 when not finite). Both images
// are checked before any request; b's print is made only after a's.
ImageDistanceResult imageDistance(const core::ImageBuffer& a, const core::ImageBuffer& b);

// The overall score clamped to [−1, 1] (0 when not finite) and the utility
// flag.
ImageAestheticsResult imageAesthetics(const core::ImageBuffer& image);

// Every face's finite quality clamped to [0, 1], highest first; faces
// without a value are skipped.
FaceCaptureQualityResult faceCaptureQuality(const core::ImageBuffer& image);

}  // namespace velto::vision

#pragma once

// Horizon detection, document detection with its rectangle fallback, and the
// two pure functions the document-corners node applies to the found quad.

#include <string>
#include <utility>

#include "core/image_buffer.h"
#include "platform/vision_backend.h"

namespace velto::vision {

struct HorizonResult {
  double angleDegrees = 0.0;  // the service's sign
  bool ok = false;
  std::string error;
};

// Four corners, each x then y, in the order top-left, top-right,
// bottom-right, bottom-left; normalised with a top-left origin, or in pixels
// where a caller scales them.
struct DocumentQuad {
  struct Point {
    double x = 0.0;
    double y = 0.0;
  };
  Point corners[4]{};
};

// `ok` once the detection ran, also when nothing was found.
struct DocumentDetectionResult {
  DocumentQuad corners;
  float confidence = 0.0f;
  bool found = false;
  bool ok = false;
  std::string error;
};

// The first horizon's angle in degrees. A failure without a description, or
// no horizon, gives "Vision: horizon detection produced no result.".
HorizonResult detectHorizon(const core::ImageBuffer& image);

// Document segmentation first (taken when its first result's confidence is
// at least minConfidence), else rectangle detection (one rectangle, minimum
// confidence minConfidence). The requests' own failures mean "nothing found";
// only when neither request is available here is `ok` false, with
// "Vision: not available on this system.".
DocumentDetectionResult detectDocument(const core::ImageBuffer& image, float minConfidence);

// The corners the service labels, flipped to a top-left origin and ordered
// by position: top-left the smallest x + y, bottom-right the largest,
// top-right the smallest y − x, bottom-left the largest; on a tie the corner
// earlier in the service's order wins.
DocumentQuad quadFromRectangleObservation(const platform::RectangleObservation& observation);

// Each corner moved `margin` further from the centroid of the four; a corner
// within 1e-12 of it stays. margin <= 0 returns the quad unchanged. Nothing is
// clamped.
DocumentQuad growQuad(const DocumentQuad& quad, double margin);

// Width and height of the rectified output: the means of the opposite edge
// lengths, each at least 1 (a NaN length gives 1).
std::pair<double, double> quadOutputSize(const DocumentQuad& quad);

}  // namespace velto::vision

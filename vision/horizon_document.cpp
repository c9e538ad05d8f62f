#include "vision/horizon_document.h"

#include <cmath>

#include "vision/vision_request.h"

namespace velto::vision {

namespace {

constexpr double kPi = 3.141592653589793;

// std::fmax ignores a NaN operand, as the size rule wants.
double atLeastOne(double v) { return std::fmax(v, 1.0); }

}  // namespace

HorizonResult detectHorizon(const core::ImageBuffer& image) {
  return runVisionRequest<HorizonResult>(
      image, [](platform::VisionBackend& backend, const platform::SrgbImage& picture, HorizonResult& result) {
        const platform::HorizonAnswer answer = backend.detectHorizon(picture);
        if (answer.status == platform::VisionStatus::Performed && !answer.angles.empty()) {
          result.angleDegrees = answer.angles.front() * 180.0 / kPi;
          result.ok = true;
          return;
        }
        result.error = answerErrorText(answer, "Vision: horizon detection produced no result.");
      });
}

DocumentQuad quadFromRectangleObservation(const platform::RectangleObservation& observation) {
  const platform::VisionPoint labelled[4] = {observation.topLeft, observation.topRight, observation.bottomRight,
                                             observation.bottomLeft};
  DocumentQuad::Point p[4];
  double s[4];
  double d[4];
  for (int i = 0; i < 4; ++i) {
    p[i] = {labelled[i].x, 1.0 - labelled[i].y};
    s[i] = p[i].x + p[i].y;
    d[i] = p[i].y - p[i].x;
  }
  int tl = 0, br = 0, tr = 0, bl = 0;
  for (int i = 1; i < 4; ++i) {
    if (s[i] < s[tl]) tl = i;
    if (s[i] > s[br]) br = i;
    if (d[i] < d[tr]) tr = i;
    if (d[i] > d[bl]) bl = i;
  }
  DocumentQuad quad;
  quad.corners[0] = p[tl];
  quad.corners[1] = p[tr];
  quad.corners[2] = p[br];
  quad.corners[3] = p[bl];
  return quad;
}

DocumentDetectionResult detectDocument(const core::ImageBuffer& image, float minConfidence) {
  return runVisionRequest<DocumentDetectionResult>(
      image,
      [minConfidence](platform::VisionBackend& backend, const platform::SrgbImage& picture,
                      DocumentDetectionResult& result) {
        const auto take = [&result](const platform::RectangleObservation& observation) {
          result.corners = quadFromRectangleObservation(observation);
          result.confidence = observation.confidence;
          result.found = true;
        };
        const platform::RectangleAnswer document = backend.detectDocumentSegmentation(picture);
        if (document.status == platform::VisionStatus::Performed && !document.results.empty() &&
            document.results.front().confidence >= minConfidence) {
          take(document.results.front());
          result.ok = true;
          return;
        }
        platform::RectangleRequest request;
        request.maximumObservations = 1;
        request.minimumConfidence = minConfidence;
        const platform::RectangleAnswer rectangles = backend.detectRectangles(picture, request);
        if (rectangles.status == platform::VisionStatus::Performed && !rectangles.results.empty()) {
          take(rectangles.results.front());
        }
        // With neither request available the detection did not run at all,
        // which the node must tell apart from "no document in the picture".
        if (document.status == platform::VisionStatus::Unavailable &&
            rectangles.status == platform::VisionStatus::Unavailable) {
          result.error = kNotAvailableText;
          return;
        }
        result.ok = true;
      });
}

DocumentQuad growQuad(const DocumentQuad& quad, double margin) {
  if (!(margin > 0.0)) return quad;
  double cx = 0.0;
  double cy = 0.0;
  for (const DocumentQuad::Point& p : quad.corners) {
    cx += p.x;
    cy += p.y;
  }
  cx *= 0.25;
  cy *= 0.25;
  DocumentQuad out = quad;
  for (DocumentQuad::Point& p : out.corners) {
    const double vx = p.x - cx;
    const double vy = p.y - cy;
    const double length = std::sqrt(vx * vx + vy * vy);
    if (length > 1e-12) {
      p.x += vx / length * margin;
      p.y += vy / length * margin;
    }
  }
  return out;
}

std::pair<double, double> quadOutputSize(const DocumentQuad& quad) {
  const auto distance = [&quad](int a, int b) {
    return std::hypot(quad.corners[b].x - quad.corners[a].x, quad.corners[b].y - quad.corners[a].y);
  };
  const double width = atLeastOne(0.5 * (distance(0, 1) + distance(3, 2)));
  const double height = atLeastOne(0.5 * (distance(0, 3) + distance(1, 2)));
  return {width, height};
}

}  // namespace velto::vision

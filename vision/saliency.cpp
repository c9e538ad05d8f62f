/*
 * Turns one saliency request into a heat map and a single box. computeSaliency hands a lambda to
 * runVisionRequest, and the lambda fills a SaliencyWork with the first observation's plane, the
 * union of its object boxes or an error text. That work then becomes the public result: the plane
 * goes through maskImageFromPlane with the image's size, and the box is flipped to a top-left
 * origin. A missing plane fails the whole call, while a missing box doesn't.
 */
#include "vision/saliency.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/vision_backend.h"
#include "vision/vision_request.h"

namespace velto::vision {

namespace {

constexpr const char* kNotCreated = "Vision: could not create the saliency request.";
constexpr const char* kFailed = "Vision: saliency request failed.";
constexpr const char* kNoResult = "Vision: saliency request produced no result.";
constexpr const char* kNoBuffer = "Vision: saliency request returned no usable pixel buffer.";

// hasPlane and hasBox tell a real value from the zero defaults. The corners keep the backend's
// bottom-left origin until the result is built.
struct SaliencyWork {
  std::vector<float> plane;
  int planeWidth = 0;
  int planeHeight = 0;
  bool hasPlane = false;
  bool hasBox = false;
  float minX = 0.0f;
  float minY = 0.0f;
  float maxX = 0.0f;
  float maxY = 0.0f;
  std::string error;
};

}  // namespace

SaliencyResult computeSaliency(const core::ImageBuffer& image, std::uint32_t kind, core::BufferPool& pool,
                               const core::ParallelForFn& parallel) {
  // Kinds other than 0 and 1 come from no caller; they ask for attention.
  const platform::SaliencyKind request =
      kind == 1 ? platform::SaliencyKind::Objectness : platform::SaliencyKind::Attention;
  SaliencyWork work = runVisionRequest<SaliencyWork>(
      image, [request](platform::VisionBackend& backend, const platform::SrgbImage& picture, SaliencyWork& w) {
        const platform::SaliencyAnswer answer = backend.generateSaliency(picture, request);
        if (answer.status == platform::VisionStatus::NotCreated) {
          w.error = kNotCreated;
          return;
        }
        if (answer.status != platform::VisionStatus::Performed) {
          w.error = answerErrorText(answer, kFailed);
          return;
        }
        if (answer.results.empty()) {
          w.error = kNoResult;
          return;
        }
        const platform::SaliencyObservation& first = answer.results.front();
        std::optional<std::vector<float>> plane;
        if (first.pixelBuffer) plane = readPixelPlane(*first.pixelBuffer, PlaneReading::FloatsOrBytes);
        if (plane) {
          w.plane = std::move(*plane);
          w.planeWidth = first.pixelBuffer->width;
          w.planeHeight = first.pixelBuffer->height;
          w.hasPlane = true;
        } else {
          // The boxes are still gathered after this, but without a plane the call returns the
          // error and they are dropped.
          w.error = kNoBuffer;
        }
        for (const platform::VisionRect& box : first.salientObjects) {
          // The corners as CGRectGetMin/Max give them: a negative size flips.
          const auto x0 = static_cast<float>(std::min(box.x, box.x + box.width));
          const auto x1 = static_cast<float>(std::max(box.x, box.x + box.width));
          const auto y0 = static_cast<float>(std::min(box.y, box.y + box.height));
          const auto y1 = static_cast<float>(std::max(box.y, box.y + box.height));
          // The first box seeds the union. Growing from the zero defaults would pin the minimum
          // corner to 0, so a lone box from 0.4 to 0.6 would come out as 0 to 0.6.
          if (!w.hasBox) {
            w.minX = x0;
            w.minY = y0;
            w.maxX = x1;
            w.maxY = y1;
            w.hasBox = true;
          } else {
            w.minX = std::min(w.minX, x0);
            w.minY = std::min(w.minY, y0);
            w.maxX = std::max(w.maxX, x1);
            w.maxY = std::max(w.maxY, y1);
          }
        }
      },
      parallel);
  SaliencyResult result;
  if (!work.hasPlane) {
    result.error = std::move(work.error);
    return result;
  }
  result.heatMap =
      maskImageFromPlane(work.plane, work.planeWidth, work.planeHeight, image.desc.width, image.desc.height, pool);
  result.ok = true;
  result.hasSalientBox = work.hasBox;
  if (work.hasBox) {
    const auto limitSize = [](float v) { return v > 1.0f ? 1.0f : (v >= 0.0f ? v : 0.0f); };  // NaN: 0
    result.boxX = clamp01(work.minX);
    // The highest y becomes the top edge: minY 0.2 and maxY 0.7 give boxY 0.3 and boxHeight 0.5.
    result.boxY = clamp01(1.0f - work.maxY);
    result.boxWidth = limitSize(work.maxX - work.minX);
    result.boxHeight = limitSize(work.maxY - work.minY);
  }
  return result;
}

}  // namespace velto::vision

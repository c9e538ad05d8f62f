#include "vision/segmentation.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/vision_backend.h"
#include "vision/vision_request.h"

namespace velto::vision {

namespace {

constexpr const char* kPersonNoResult = "Vision: person segmentation produced no result.";
constexpr const char* kPersonNoBuffer = "Vision: person segmentation returned no pixel buffer.";
constexpr const char* kForegroundNoResult = "Vision: foreground instance mask produced no result.";
constexpr const char* kForegroundNoMask = "Vision: foreground instance mask could not be generated.";

// A plane copied out under the lock, with its size.
struct Plane {
  std::vector<float> values;
  int width = 0;
  int height = 0;
};

std::optional<Plane> planeOf(const platform::VisionPixelBuffer& buffer, PlaneReading reading) {
  std::optional<std::vector<float>> values = readPixelPlane(buffer, reading);
  if (!values) return std::nullopt;
  return Plane{std::move(*values), buffer.width, buffer.height};
}

// The record while the lock is held: the plane travels beside it, so the
// mask is built after the lock is released.
struct PersonWork {
  std::optional<Plane> plane;
  bool ok = false;
  std::string error;
};

struct ForegroundWork {
  std::optional<Plane> plane;
  std::int32_t instanceCount = 0;
  bool ran = false;
  bool ok = false;
  std::string error;
};

}  // namespace

PersonMaskResult segmentPersons(const core::ImageBuffer& image, std::int32_t quality, core::BufferPool& pool) {
  PersonWork work = runVisionRequest<PersonWork>(
      image, [quality](platform::VisionBackend& backend, const platform::SrgbImage& picture, PersonWork& w) {
        platform::PersonSegmentationRequest request;
        if (static_cast<std::uint32_t>(quality) < 3u) request.qualityLevel = 2 - quality;
        request.outputPixelFormat = platform::kPixelFormatOneComponent8;
        const platform::PersonSegmentationAnswer answer = backend.generatePersonSegmentation(picture, request);
        if (answer.status != platform::VisionStatus::Performed || answer.results.empty()) {
          w.error = answerErrorText(answer, kPersonNoResult);
          return;
        }
        if (!answer.results.front()) {
          w.error = kPersonNoBuffer;
          return;
        }
        w.plane = planeOf(*answer.results.front(), PlaneReading::Bytes);
        if (!w.plane) w.error = kPersonNoResult;
      });
  PersonMaskResult result;
  if (!work.plane) {
    result.error = std::move(work.error);
    return result;
  }
  result.mask = maskImageFromPlane(work.plane->values, work.plane->width, work.plane->height, image.desc.width,
                                   image.desc.height, pool);
  result.ok = true;
  return result;
}

ForegroundMaskResult segmentForeground(const core::ImageBuffer& image, std::int32_t instance, core::BufferPool& pool) {
  ForegroundWork work = runVisionRequest<ForegroundWork>(
      image, [instance](platform::VisionBackend& backend, const platform::SrgbImage& picture, ForegroundWork& w) {
        const platform::ForegroundInstanceAnswer answer = backend.generateForegroundInstanceMask(picture);
        if (answer.status != platform::VisionStatus::Performed || answer.results.empty()) {
          w.error = answerErrorText(answer, kForegroundNoResult);
          return;
        }
        const platform::ForegroundInstanceObservation& observation = answer.results.front();
        std::vector<std::int64_t> all = observation.allInstances;
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        const auto count = static_cast<std::int32_t>(std::min<std::size_t>(all.size(), INT32_MAX));
        w.instanceCount = count;
        std::vector<std::int64_t> selected;
        if (instance <= 0) {
          selected = all;
        } else if (instance <= count) {
          selected = {all[static_cast<std::size_t>(instance) - 1]};
        } else {
          w.ran = true;  // beyond the subjects found: ok, no mask
          return;
        }
        // A mask that cannot be made is a failure of the request, not an
        // empty selection: the subject-mask node then warns with the reason.
        if (!observation.generateScaledMask) {
          w.error = kForegroundNoMask;
          return;
        }
        const platform::ScaledMaskAnswer mask = observation.generateScaledMask(selected);
        if (mask.pixelBuffer) w.plane = planeOf(*mask.pixelBuffer, PlaneReading::ClampedFloatsOrBytes);
        if (!w.plane) {
          w.error = mask.errorDescription ? "Vision: " + *mask.errorDescription : std::string(kForegroundNoMask);
          return;
        }
        w.ran = true;
      });
  ForegroundMaskResult result;
  if (!work.ran) {
    result.error = std::move(work.error);
    return result;
  }
  result.ok = true;
  result.instanceCount = work.instanceCount;
  if (work.plane) {
    result.mask = maskImageFromPlane(work.plane->values, work.plane->width, work.plane->height, image.desc.width,
                                     image.desc.height, pool);
  }
  return result;
}

}  // namespace velto::vision

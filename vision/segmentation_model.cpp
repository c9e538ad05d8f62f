#include "vision/segmentation_model.h"

#include <cmath>
#include <deque>
#include <mutex>
#include <utility>

#include "vision/image_model.h"
#include "vision/vision_request.h"

namespace velto::vision {

namespace {

struct SegmentationCacheEntry {
  std::uint64_t imageHash = 0;
  std::uint64_t fingerprint = 0;
  ComputeUnits computeUnits = ComputeUnits::All;
  SegmentationResult result;
};

constexpr std::size_t kRememberedMaps = 4;

std::mutex& cacheMutex() {
  static std::mutex mutex;
  return mutex;
}

// Oldest at the front, most recently used at the back.
std::deque<SegmentationCacheEntry>& cacheEntries() {
  static std::deque<SegmentationCacheEntry> entries;
  return entries;
}

}  // namespace

std::int32_t classIdFromValue(float value) noexcept {
  if (!std::isfinite(value)) return -1;
  double rounded = std::round(static_cast<double>(value));
  if (rounded < -2147483648.0) rounded = -2147483648.0;
  if (rounded > 2147483647.0) rounded = 2147483647.0;
  return static_cast<std::int32_t>(rounded);
}

SegmentationResult runSegmentationModel(const std::string& modelPath, const core::ImageBuffer& image,
                                        ComputeUnits computeUnits) {
  SegmentationResult result;
  if (modelPath.empty()) {
    result.error = "Segmentation: no model path given.";
    return result;
  }
  if (!isUsableVisionImage(image)) {
    result.error = "Segmentation: invalid input image.";
    return result;
  }
  const std::uint64_t imageHash = image.contentHash();
  const std::uint64_t fingerprint = modelFingerprint(modelPath);
  {
    std::lock_guard<std::mutex> lock(cacheMutex());
    std::deque<SegmentationCacheEntry>& entries = cacheEntries();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->imageHash == imageHash && it->fingerprint == fingerprint && it->computeUnits == computeUnits) {
        SegmentationCacheEntry entry = std::move(*it);
        entries.erase(it);
        SegmentationResult hit = entry.result;
        hit.prepareSeconds = 0.0;
        entries.push_back(std::move(entry));
        return hit;
      }
    }
  }
  ImageModelResult model = runImageModelSingleChannel(modelPath, image, computeUnits);
  if (!model.ok) {
    result.error = model.error.empty() ? std::string("Segmentation: model prediction failed.") : model.error;
    return result;
  }
  result.classIds.reserve(model.values.size());
  for (float v : model.values) result.classIds.push_back(classIdFromValue(v));
  result.width = model.width;
  result.height = model.height;
  result.ok = true;
  result.prepareSeconds = model.prepareSeconds;
  {
    std::lock_guard<std::mutex> lock(cacheMutex());
    std::deque<SegmentationCacheEntry>& entries = cacheEntries();
    if (entries.size() >= kRememberedMaps) entries.pop_front();
    entries.push_back(SegmentationCacheEntry{imageHash, fingerprint, computeUnits, result});
  }
  return result;
}

}  // namespace velto::vision

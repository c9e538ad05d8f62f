#pragma once

// Semantic segmentation through a one-image model: the model's first output
// plane rounded to integer class ids, with the last four maps kept so that a
// repeated request on the same image and model runs no model.

#include <cstdint>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "vision/model_cache.h"

namespace velto::vision {

struct SegmentationResult {
  std::vector<std::int32_t> classIds;  // width × height, rows from the top
  std::int32_t width = 0;              // the model output's size
  std::int32_t height = 0;
  bool ok = false;
  std::string error;
  double prepareSeconds = 0.0;  // 0 for a remembered map
};

SegmentationResult runSegmentationModel(const std::string& modelPath, const core::ImageBuffer& image,
                                        ComputeUnits computeUnits);

// A model value as a class id: rounded half away from zero; NaN and
// infinities give -1 (no class), finite values beyond int32 are clamped.
std::int32_t classIdFromValue(float value) noexcept;

}  // namespace velto::vision

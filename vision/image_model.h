#pragma once

// The runner for any model with one image input and one output: the image
// goes in as the 8-bit sRGB picture (the model's service scales it to fill the
// input), the output (a multi-array or an image) comes back as planar floats
// at the model's output size, never resampled.

#include <cstdint>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "platform/model_backend.h"
#include "vision/model_cache.h"

namespace velto::vision {

struct ImageModelResult {
  std::vector<float> values;  // channel c, row y, column x at c·height·width + y·width + x
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 1;
  bool ok = false;
  std::string error;
  double prepareSeconds = 0.0;  // above 2 s on this call, else 0
};

ImageModelResult runImageModel(const std::string& modelPath, const core::ImageBuffer& image, ComputeUnits units,
                               bool allChannels);
inline ImageModelResult runImageModelSingleChannel(const std::string& modelPath, const core::ImageBuffer& image,
                                                   ComputeUnits units) {
  return runImageModel(modelPath, image, units, false);
}
inline ImageModelResult runImageModelAllChannels(const std::string& modelPath, const core::ImageBuffer& image,
                                                 ComputeUnits units) {
  return runImageModel(modelPath, image, units, true);
}

// A multi-array output as planes: its last two dimensions are height and
// width; with allChannels the third-last (when there is one, values below 2
// counting as 1) gives the planes; every other index is 0. False for fewer
// than two dimensions, an empty or oversized plane, an unread element type or
// strides reaching outside the array.
bool decodeMultiArray(const platform::MultiArray& array, std::vector<float>& out, int& width, int& height,
                      int& channels, bool allChannels);

// An image output as one plane: half floats, floats or bytes / 255; every
// other pixel format, and a buffer too short for its rows, fails.
bool decodePixelBuffer(const platform::VisionPixelBuffer& buffer, std::vector<float>& out, int& width, int& height);

}  // namespace velto::vision

#pragma once

// The AI colorize runner: the whole image reduced to a 512 x 512 grey
// picture (stretched, sRGB-encoded luminance), one prediction, and the
// model's CIELAB chroma grid back. The full-resolution colour image is the
// caller's work.

#include <functional>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "vision/model_cache.h"
#include "vision/srgb_resample.h"

namespace velto::vision {

inline constexpr int kColorizeGridSize = 512;

struct ColorizeResult {
  // When ok: (a, b) per grid point in row-major order, a of (x, y) at
  // 2 (512 y + x); the model's values unscaled. Empty otherwise.
  std::vector<float> ab;
  bool ok = false;
  bool cancelled = false;
  std::string error;
  double prepareSeconds = 0.0;
};

// An empty `isCancelled` never cancels.
ColorizeResult colorizeImage(const core::ImageBuffer& image, const std::string& modelPath, ComputeUnits computeUnits,
                             const std::function<bool()>& isCancelled);

// The 512 taps that map `sourceSize` samples onto the grid.
std::vector<ResampleWeights> buildColorizeResampleWeights(int sourceSize);

}  // namespace velto::vision

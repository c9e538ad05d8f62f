#pragma once

// Saliency: a heat map of the image's size and the union of the salient
// objects' boxes.

#include <cstdint>
#include <string>

#include "core/buffer_pool.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"

namespace velto::vision {

// heatMap: four channels (v, v, v, 1), v in [0, 1], empty unless `ok`. The box
// is normalised with a top-left origin and stays (0, 0, 1, 1) without a
// salient object and on failure.
struct SaliencyResult {
  core::ImageBuffer heatMap;
  bool hasSalientBox = false;
  float boxX = 0.0f;
  float boxY = 0.0f;
  float boxWidth = 1.0f;
  float boxHeight = 1.0f;
  bool ok = false;
  std::string error;
};

// kind 1 asks for objectness-based saliency, every other value for the
// attention-based one. The picture's rows are spread over `parallel` when
// given.
SaliencyResult computeSaliency(const core::ImageBuffer& image, std::uint32_t kind, core::BufferPool& pool,
                               const core::ParallelForFn& parallel = {});

}  // namespace velto::vision

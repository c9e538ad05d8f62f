#pragma once

// Person and foreground segmentation as mask images of the input's size:
// four channels holding (m, m, m, 1) with the mask value m in [0, 1].

#include <cstdint>
#include <string>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"

namespace velto::vision {

// `mask` is empty (no size, no tiles) unless `ok`.
struct PersonMaskResult {
  core::ImageBuffer mask;
  bool ok = false;
  std::string error;
};

// `mask` may be empty even when `ok`: the selected instance lies beyond the
// `instanceCount` the service reported, or the mask could not be made.
struct ForegroundMaskResult {
  core::ImageBuffer mask;
  std::int32_t instanceCount = 0;
  bool ok = false;
  std::string error;
};

// All people as one soft mask. quality 0, 1 or 2 asks for the fast, balanced
// or accurate segmentation; any other value keeps the service's default.
PersonMaskResult segmentPersons(const core::ImageBuffer& image, std::int32_t quality, core::BufferPool& pool);

// The foreground subjects: instance 0 or below all of them together, n the
// n-th instance label in ascending order.
ForegroundMaskResult segmentForeground(const core::ImageBuffer& image, std::int32_t instance, core::BufferPool& pool);

}  // namespace velto::vision

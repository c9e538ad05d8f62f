#pragma once

#include <bit>
#include <cstdint>

#include "core/image_buffer.h"

namespace velto::testing {

// FNV-1a over the bits of every sample inside the image, row by row, channels
// interleaved, after its size and channel count: a result pinned by it keeps
// every bit, NaNs and the sign of zero included.
inline std::uint64_t imageSampleHash(const core::ImageBuffer& image) {
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](std::uint32_t bits) { hash = (hash ^ bits) * 1099511628211ull; };
  mix(static_cast<std::uint32_t>(image.desc.width));
  mix(static_cast<std::uint32_t>(image.desc.height));
  mix(static_cast<std::uint32_t>(image.desc.channels));
  for (int y = 0; y < image.desc.height; ++y) {
    for (int x = 0; x < image.desc.width; ++x) {
      for (int c = 0; c < image.desc.channels; ++c) mix(std::bit_cast<std::uint32_t>(image.pixel(x, y, c)));
    }
  }
  return hash;
}

}  // namespace velto::testing

#pragma once

// Linear samples that probe a conversion to 8- or 16-bit sRGB codes: every
// boundary between two codes of either depth and the floats next to it, the
// special values, and samples outside [0, 1]. Header-only.

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/color/srgb_codes.h"

namespace velto::testing {

inline std::vector<float> srgbCodeProbes() {
  std::vector<float> values = {0.0f,
                               -0.0f,
                               std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::denorm_min(),
                               -0.25f,
                               1.0f,
                               1.5f,
                               1e30f};
  auto around = [&values](float b) {
    const auto bits = std::bit_cast<std::uint32_t>(b);
    for (std::uint32_t u : {bits - 1u, bits, bits + 1u}) values.push_back(std::bit_cast<float>(u));
  };
  for (int k = 1; k <= 255; ++k) around(core::srgbCodeBoundary8(k));
  for (int k = 1; k <= 65535; ++k) around(core::srgbCodeBoundary16(k));
  return values;
}

}  // namespace velto::testing

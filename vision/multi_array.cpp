/*
 * Bounds-checks and performs typed reads from a backend's raw bytes: the count and span checks
 * come first, because the element read does no checking of its own.
 */
#include "vision/multi_array.h"

#include <cstring>

#include "core/half_float.h"

namespace velto::vision {

std::int64_t readableElementCount(const platform::MultiArray& array) noexcept {
  const std::size_t size = platform::elementSize(array.type);
  if (size == 0 || array.elementCount <= 0) return 0;
  // Integer division drops a trailing partial element: 10 bytes of Float32 hold 2.
  const auto held = static_cast<std::int64_t>(array.bytes.size() / size);
  return array.elementCount < held ? array.elementCount : held;
}

bool stridedSpanFits(std::span<const std::int64_t> dims, std::span<const std::int64_t> strides,
                     std::int64_t elementCount) noexcept {
  if (strides.size() < dims.size()) return false;
  __int128 lowest = 0;
  __int128 highest = 0;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] < 1) return true;  // no index at all
    // Each axis is extreme at index 0 or dims - 1, so its reach moves only one end of the range.
    // Dims {2, 3} with strides {3, 1} reach 3 + 2 = 5, which needs at least 6 elements.
    const __int128 reach = static_cast<__int128>(dims[i] - 1) * strides[i];
    if (reach < 0) {
      lowest += reach;
    } else {
      highest += reach;
    }
  }
  return lowest >= 0 && highest < elementCount;
}

float readOutputElement(const platform::MultiArray& array, std::int64_t offset) noexcept {
  const std::uint8_t* data = array.bytes.data();
  const auto at = static_cast<std::size_t>(offset);
  switch (array.type) {
    case platform::ElementType::Float16: {
      // Copied with memcpy because the bytes need not be aligned for the element type.
      std::uint16_t h = 0;
      std::memcpy(&h, data + at * 2, 2);
      return core::halfToFloat(h);
    }
    case platform::ElementType::Float32: {
      float f = 0.0f;
      std::memcpy(&f, data + at * 4, 4);
      return f;
    }
    case platform::ElementType::Float64: {
      double d = 0.0;
      std::memcpy(&d, data + at * 8, 8);
      return static_cast<float>(d);
    }
    case platform::ElementType::Int32: {
      std::int32_t i = 0;
      std::memcpy(&i, data + at * 4, 4);
      return static_cast<float>(i);
    }
  }
  return 0.0f;
}

}  // namespace velto::vision

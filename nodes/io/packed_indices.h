#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace velto::nodes::detail {

// Palette indices of 1, 2, 4 or 8 bits packed into the bytes of a row as BMP
// and PNG files hold them, the first in the highest bits of the first byte.
class PackedIndices {
 public:
  explicit PackedIndices(int depth) : depth_(depth) {}

  // The highest of the first `count` indices of `row`; the bits of its last
  // byte past them hold no pixel and are not looked at.
  int highest(const std::uint8_t* row, std::uint64_t count) const {
    const std::uint64_t bits = count * static_cast<std::uint64_t>(depth_);
    const auto whole = static_cast<std::size_t>(bits / 8);
    int top = highestInBytes(row, whole, depth_);
    if (bits % 8 != 0) {
      const auto last = static_cast<std::uint8_t>(row[whole] & (0xFF00u >> (bits % 8)));
      top = std::max(top, highestInBytes(&last, 1, depth_));
    }
    return top;
  }

 private:
  // A field's highest index is the highest of the bytes masked to it, so
  // each field keeps its own running maximum: plain byte maxima, which the
  // compiler turns into vector instructions.
  template <int kDepth>
  static int highestInBytes(const std::uint8_t* bytes, std::size_t n) {
    constexpr int kFields = 8 / kDepth;
    constexpr unsigned kMask = (1u << kDepth) - 1;
    std::array<std::uint8_t, kFields> top{};
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < kFields; ++k) {
        top[k] = std::max(top[k], static_cast<std::uint8_t>(bytes[i] & (kMask << (k * kDepth))));
      }
    }
    int highest = 0;
    for (int k = 0; k < kFields; ++k) highest = std::max(highest, top[k] >> (k * kDepth));
    return highest;
  }

  static int highestInBytes(const std::uint8_t* bytes, std::size_t n, int depth) {
    switch (depth) {
      case 1: return highestInBytes<1>(bytes, n);
      case 2: return highestInBytes<2>(bytes, n);
      case 4: return highestInBytes<4>(bytes, n);
      default: return highestInBytes<8>(bytes, n);
    }
  }

  int depth_;
};

}  // namespace velto::nodes::detail

/*
 * Copies an interleaved plane with its reading position displaced and clamped to the borders, one
 * pixel of `channels` samples at a time. The result has as many samples as the input.
 */
#include "nodes/compositing/shift_plane.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velto::nodes::detail {

std::vector<float> shiftPlaneClamped(const std::vector<float>& plane, int width, int height, int channels, int dx,
                                     int dy) {
  if (dx == 0 && dy == 0) return plane;
  std::vector<float> out(plane.size(), 0.0f);
  if (width < 1 || height < 1 || channels < 1) return out;
  const auto ch = static_cast<std::size_t>(channels);
  const std::size_t rowSamples = static_cast<std::size_t>(width) * ch;
  // A plane too small for the stated size gives zeros rather than a read past its end.
  if (plane.size() < rowSamples * static_cast<std::size_t>(height)) return out;
  for (int y = 0; y < height; ++y) {
    const auto sy = static_cast<std::size_t>(std::clamp<std::int64_t>(std::int64_t{y} + dy, 0, height - 1));
    const float* from = plane.data() + sy * rowSamples;
    float* to = out.data() + static_cast<std::size_t>(y) * rowSamples;
    for (int x = 0; x < width; ++x) {
      // The sum is 64-bit because x + dx can overflow an int. For width 4 and dx = 1, columns 1,
      // 2, 3, 3 are read.
      const auto sx = static_cast<std::size_t>(std::clamp<std::int64_t>(std::int64_t{x} + dx, 0, width - 1));
      std::copy(from + sx * ch, from + sx * ch + ch, to + static_cast<std::size_t>(x) * ch);
    }
  }
  return out;
}

}  // namespace velto::nodes::detail

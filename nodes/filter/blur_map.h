#pragma once

// The blur map the variable and lens blurs share: a grey image whose
// luminance scales the blur radius per pixel, read at the map's own size and
// sampled bilinearly with pixel centres aligned to the image it controls.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/dense_image.h"
#include "core/image_buffer.h"
#include "nodes/filter/filter_luminance.h"

namespace velto::nodes::detail {

struct BlurMapPlane {
  std::vector<float> values;  // row-major, width × height
  int width = 0;
  int height = 0;
};

// Channel 0 of a map of one or two channels, the Rec. 709 luminance of one of
// three or four (alpha ignored). The map must be usable (isUsableImage).
inline BlurMapPlane blurMapPlane(const core::ImageBuffer& map) {
  BlurMapPlane m{{}, map.desc.width, map.desc.height};
  const int n = map.desc.channels;
  m.values.resize(static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height));
  std::vector<float> row(static_cast<std::size_t>(m.width) * static_cast<std::size_t>(n));
  for (int y = 0; y < m.height; ++y) {
    copyImageRow(map, y, row.data());
    for (int x = 0; x < m.width; ++x) {
      const float* p = row.data() + static_cast<std::size_t>(x) * static_cast<std::size_t>(n);
      m.values[static_cast<std::size_t>(y) * static_cast<std::size_t>(m.width) + static_cast<std::size_t>(x)] =
          n >= 3 ? filterLuminance(p) : p[0];
    }
  }
  return m;
}

// The map at image pixel (x, y), the map being sx = mapWidth / imageWidth and
// sy = mapHeight / imageHeight times the image's size: bilinear in double,
// pixel centres aligned, positions clamped to the map.
inline float sampleBlurMap(const BlurMapPlane& m, double sx, double sy, int x, int y) {
  const double u = std::clamp((x + 0.5) * sx - 0.5, 0.0, static_cast<double>(m.width - 1));
  const double v = std::clamp((y + 0.5) * sy - 0.5, 0.0, static_cast<double>(m.height - 1));
  const int x0 = static_cast<int>(std::floor(u));
  const int y0 = static_cast<int>(std::floor(v));
  const int x1 = std::min(x0 + 1, m.width - 1);
  const int y1 = std::min(y0 + 1, m.height - 1);
  const double fx = u - x0;
  const double fy = v - y0;
  const auto p = [&](int px, int py) {
    return static_cast<double>(
        m.values[static_cast<std::size_t>(py) * static_cast<std::size_t>(m.width) + static_cast<std::size_t>(px)]);
  };
  return static_cast<float>((1 - fy) * ((1 - fx) * p(x0, y0) + fx * p(x1, y0)) +
                            fy * ((1 - fx) * p(x0, y1) + fx * p(x1, y1)));
}

}  // namespace velto::nodes::detail

#pragma once

// The drawing kit's strokes computed the direct way, for comparing the kit's
// own drawing with: every pixel of the shape's bounding box probed on the
// 4 x 4 grid, a probe counting when the first segment whose capsule holds it
// has a dash there, then composited straight-alpha over the pixel.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/canvas.h"

namespace velto::testing {

// A segment from (x1, y1) to (x2, y2).
struct StrokeSegment {
  double x1, y1, x2, y2;
};

// Draws the segments with half width hw over the pixels of the box
// [loX, hiX] x [loY, hiY] (clipped to the canvas; nothing for a NaN bound).
inline void referenceStroke(nodes::detail::RgbaCanvas& canvas, nodes::detail::RgbaColor const& color, double loX,
                            double loY, double hiX, double hiY, std::vector<StrokeSegment> const& segments, double hw,
                            double dash, double gap) {
  if (std::isnan(loX) || std::isnan(loY) || std::isnan(hiX) || std::isnan(hiY)) return;
  double const period = dash + std::max(gap, 0.0);
  bool const solid = std::min(dash, period) <= 0.0;
  auto accepts = [&](StrokeSegment const& s, double sx, double sy) {
    double const dx = s.x2 - s.x1;
    double const dy = s.y2 - s.y1;
    double const len2 = dx * dx + dy * dy;
    double const t = len2 == 0.0 ? 0.0 : std::clamp(((sx - s.x1) * dx + (sy - s.y1) * dy) / len2, 0.0, 1.0);
    if (!(std::hypot(sx - (s.x1 + t * dx), sy - (s.y1 + t * dy)) <= hw)) return false;
    if (solid) return true;
    double pos = std::fmod(std::sqrt(len2) * t, period);
    if (pos < 0.0) pos += period;
    return pos < dash;
  };
  double const xBegin = std::max(std::floor(loX), 0.0);
  double const yBegin = std::max(std::floor(loY), 0.0);
  double const xEnd = std::min(static_cast<double>(canvas.width), std::ceil(hiX));
  double const yEnd = std::min(static_cast<double>(canvas.height), std::ceil(hiY));
  if (!(xBegin < xEnd) || !(yBegin < yEnd)) return;
  for (int py = static_cast<int>(yBegin); py < yEnd; ++py) {
    for (int px = static_cast<int>(xBegin); px < xEnd; ++px) {
      float cov = 0.0f;
      for (double b : {0.125, 0.375, 0.625, 0.875}) {
        for (double a : {0.125, 0.375, 0.625, 0.875}) {
          for (StrokeSegment const& s : segments) {
            if (accepts(s, px + a, py + b)) {
              cov += 0.0625f;
              break;
            }
          }
        }
      }
      if (cov == 0.0f) continue;
      float* p = canvas.pixels.data() + (static_cast<std::size_t>(py) * static_cast<std::size_t>(canvas.width) + px) * 4;
      nodes::detail::RgbaColor const out =
          nodes::detail::blendOver({color[0], color[1], color[2], std::min(cov, 1.0f) * color[3]}, {p[0], p[1], p[2], p[3]});
      std::copy(out.begin(), out.end(), p);
    }
  }
}

// strokeLine's shape.
inline void referenceLine(nodes::detail::RgbaCanvas& canvas, nodes::detail::RgbaColor const& color, double x1,
                          double y1, double x2, double y2, double width, double dash, double gap) {
  if (!(width > 0.0)) return;
  double const hw = width / 2.0;
  referenceStroke(canvas, color, std::min(x1, x2) - hw, std::min(y1, y2) - hw, std::max(x1, x2) + hw,
                  std::max(y1, y2) + hw, {{x1, y1, x2, y2}}, hw, dash, gap);
}

// strokeRect's shape: top, right, bottom and left, in that order.
inline void referenceRect(nodes::detail::RgbaCanvas& canvas, nodes::detail::RgbaColor const& color, double x,
                          double y, double w, double h, double lineWidth, double dash, double gap) {
  if (!(w > 0.0) || !(h > 0.0) || !(lineWidth > 0.0)) return;
  double const hw = lineWidth / 2.0;
  referenceStroke(canvas, color, x - hw, y - hw, x + w + hw, y + h + hw,
                  {{x, y, x + w, y}, {x + w, y, x + w, y + h}, {x + w, y + h, x, y + h}, {x, y + h, x, y}}, hw, dash,
                  gap);
}

// drawCrosshair's shape: two solid arms through the centre.
inline void referenceCrosshair(nodes::detail::RgbaCanvas& canvas, nodes::detail::RgbaColor const& color, double cx,
                               double cy, double size, double lineWidth) {
  if (!(size > 0.0) || !(lineWidth > 0.0)) return;
  double const hw = lineWidth / 2.0;
  double const half = size / 2.0;
  referenceStroke(canvas, color, cx - (half + hw), cy - (half + hw), cx + (half + hw), cy + (half + hw),
                  {{cx - half, cy, cx + half, cy}, {cx, cy - half, cx, cy + half}}, hw, 0.0, 0.0);
}

}  // namespace velto::testing

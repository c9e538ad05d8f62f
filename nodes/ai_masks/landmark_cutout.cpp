#include "nodes/ai_masks/landmark_cutout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "nodes/ai_masks/face_parsing.h"
#include "nodes/ai_masks/mask_rows.h"
#include "nodes/vision/shape_distance.h"

namespace velto::nodes::detail {

core::ImageBuffer rasterCutout(runtime::EvalContext& ctx, const core::ImageDesc& desc,
                               const std::vector<std::vector<PathPoint>>& polygons,
                               const std::vector<std::vector<PathPoint>>& strokes, float strokeRadius, float grow,
                               float feather) {
  core::ImageBuffer mask = face_parsing::makeBlankMask(ctx, desc);
  const int W = mask.desc.width;
  const int H = mask.desc.height;
  if (W < 1 || H < 1 || mask.desc.channels != 4) return mask;

  float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
  bool any = false;
  for (const auto* set : {&polygons, &strokes}) {
    for (const std::vector<PathPoint>& list : *set) {
      for (const PathPoint& p : list) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
        any = true;
      }
    }
  }
  if (!any) return mask;
  const double pad = static_cast<double>(strokeRadius) + std::max(static_cast<double>(grow), 0.0) + feather + 2.0;
  const int x0 = clampedFloor(minX - pad, 0, W);
  const int y0 = clampedFloor(minY - pad, 0, H);
  const int x1 = clampedCeil(maxX + pad, -1, W - 1);
  const int y1 = clampedCeil(maxY + pad, -1, H - 1);
  if (x0 > x1 || y0 > y1) return mask;

  const WritableMask out(mask);
  ctx.parallelFor(static_cast<std::size_t>(y1 - y0 + 1), [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const int y = y0 + static_cast<int>(row);
      const float py = static_cast<float>(y) + 0.5f;
      for (int x = x0; x <= x1; ++x) {
        const float px = static_cast<float>(x) + 0.5f;
        float d = std::numeric_limits<float>::max();
        int winding = 0;
        for (const std::vector<PathPoint>& poly : polygons) {
          const std::size_t n = poly.size();
          if (n < 2) continue;
          for (std::size_t i = 0; i < n; ++i) {
            const PathPoint& a = poly[(i + n - 1) % n];
            const PathPoint& b = poly[i];
            winding += edgeWinding(px, py, a.x, a.y, b.x, b.y);
            d = std::min(d, segmentDistance(px, py, a.x, a.y, b.x, b.y));
          }
        }
        if (winding != 0) d = -d;
        for (const std::vector<PathPoint>& stroke : strokes) {
          for (std::size_t i = 1; i < stroke.size(); ++i) {
            const PathPoint& a = stroke[i - 1];
            const PathPoint& b = stroke[i];
            d = std::min(d, segmentDistance(px, py, a.x, a.y, b.x, b.y) - strokeRadius);
          }
        }
        d -= grow;
        float alpha = 0.0f;
        if (feather <= 0.0f) {
          if (!(d <= 0.0f)) continue;
          alpha = 1.0f;
        } else {
          const float t = std::clamp(d / feather, 0.0f, 1.0f);
          alpha = 1.0f - t * t * (3.0f - 2.0f * t);
          if (!(alpha > 0.0f)) continue;
        }
        float* p = out.at(x, y);
        if (alpha > p[0]) {
          p[0] = alpha;
          p[1] = alpha;
          p[2] = alpha;
        }
      }
    }
  });
  return mask;
}

}  // namespace velto::nodes::detail

#include "nodes/vision/quad_mask.h"

#include <cmath>
#include <limits>

#include "core/tile_loop.h"
#include "nodes/vision/shape_distance.h"
#include "nodes/vision/vision_node.h"

namespace velto::nodes::detail {

namespace {

struct Bounds {
  float minX, minY, maxX, maxY;
};

Bounds polygonBounds(const PixelPolygon& p) {
  Bounds b{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
           -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
    b.minX = std::min(b.minX, p[i]);
    b.maxX = std::max(b.maxX, p[i]);
    b.minY = std::min(b.minY, p[i + 1]);
    b.maxY = std::max(b.maxY, p[i + 1]);
  }
  return b;
}

// The winding number of one polygon at p, its edges summed in order.
int polygonWinding(const PixelPolygon& poly, float px, float py) {
  const std::size_t n = poly.size() / 2;
  if (n < 2) return 0;
  int winding = 0;
  float ax = poly[2 * (n - 1)];
  float ay = poly[2 * (n - 1) + 1];
  for (std::size_t i = 0; i < n; ++i) {
    const float bx = poly[2 * i];
    const float by = poly[2 * i + 1];
    winding += edgeWinding(px, py, ax, ay, bx, by);
    ax = bx;
    ay = by;
  }
  return winding;
}

// `distance` lowered to the nearest edge of one polygon at p (a NaN distance
// leaves it as it is).
float polygonDistance(const PixelPolygon& poly, float px, float py, float distance) {
  const std::size_t n = poly.size() / 2;
  if (n < 2) return distance;
  float ax = poly[2 * (n - 1)];
  float ay = poly[2 * (n - 1) + 1];
  for (std::size_t i = 0; i < n; ++i) {
    const float bx = poly[2 * i];
    const float by = poly[2 * i + 1];
    distance = std::min(distance, segmentDistance(px, py, ax, ay, bx, by));
    ax = bx;
    ay = by;
  }
  return distance;
}

// The mask value of a pixel from the winding number of all polygons and the
// distance to their nearest edge.
float maskValue(int winding, float distance, const QuadMaskSettings& s) {
  const float e = (winding != 0 ? -distance : distance) - s.marginPx;
  float v = softCoverage(e, s.featherPx);
  if (s.invert) v = 1.0f - v;
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

// A polygon with the pixel centres it can change. The winding number of a
// closed polygon is 0 at a point outside its bounds, and the crossing test
// gets every edge's side right there as long as the point's distance beats
// the rounding of the cross product, which grows with the coordinates: with
// coordinates within kSettledCoordinate and the point more than 2 px outside,
// the rounding stays below a quarter of a pixel (and the distance's below a
// tenth). Such a point also lies more than feather + |margin| + 1 px from
// every edge, where an outside value is 0 (1 inverted) whatever the distance
// and an inside one does not depend on it either, so the polygon changes
// nothing there. Polygons with larger or non-finite coordinates, and all of
// them when the reach is too large to add exactly, reach every pixel.
struct Reach {
  const PixelPolygon* polygon;
  float x0, y0, x1, y1;  // the centres from (x0, y0) to (x1, y1)
};

constexpr float kSettledCoordinate = 262144.0f;  // 2^18
constexpr float kSettledFeather = 65536.0f;      // 2^16, feather + |margin|

bool isSettled(const PixelPolygon& poly) {
  for (const float c : poly) {
    if (!(std::fabs(c) <= kSettledCoordinate)) return false;
  }
  return true;
}

}  // namespace

std::vector<runtime::ParamSpec> quadMaskParams() {
  return {visionFloatParam("maskMargin", "Maskenrand (px)", 0.0, -200.0, 200.0, "slider"),
          visionFloatParam("feather", "Weiche Kante (px)", 2.0, 0.0, 500.0, "slider"),
          visionBoolParam("invert", "Invertieren", false)};
}

QuadMaskSettings quadMaskSettings(const runtime::EvalContext& ctx) {
  const float scale = ctx.renderScale();
  const auto margin = static_cast<float>(paramDouble(ctx, "maskMargin", 0.0));
  const auto feather = static_cast<float>(paramDouble(ctx, "feather", 2.0));
  QuadMaskSettings s;
  s.marginPx = std::isfinite(margin) ? scale * margin : 0.0f;
  s.featherPx = scale * (feather > 0.0f ? feather : 0.0f);
  if (!std::isfinite(s.marginPx)) s.marginPx = 0.0f;
  if (!std::isfinite(s.featherPx)) s.featherPx = 0.0f;
  s.invert = paramBool(ctx, "invert", false);
  return s;
}

core::ImageBuffer renderQuadMask(runtime::EvalContext& ctx, int width, int height,
                                 const std::vector<PixelPolygon>& polygons, const QuadMaskSettings& settings) {
  if (polygons.empty()) return constantMaskImage(ctx, width, height, settings.invert ? 1.0f : 0.0f);
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  // Every pixel is written below: the row's far value first.
  core::ImageBuffer image(desc, ctx.bufferPool(), core::TileFill::ForOverwrite);
  std::vector<Bounds> bounds;
  bounds.reserve(polygons.size());
  for (const PixelPolygon& p : polygons) bounds.push_back(polygonBounds(p));
  // A polygon farther than this from every pixel of a tile neither contains
  // one of them nor comes near enough to change its coverage.
  const float reach = settings.featherPx + std::fabs(settings.marginPx) + 1.0f;
  // Pixels settled per polygon (see Reach) need the image and the reach
  // within the sizes the rounding bound holds for.
  const float widen = settings.featherPx + std::fabs(settings.marginPx);
  const bool settle = widen <= kSettledFeather && width <= kSettledCoordinate && height <= kSettledCoordinate;
  const float pixelReach = widen + 2.0f;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  std::vector<Reach> reaches;
  reaches.reserve(polygons.size());
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    const Bounds& b = bounds[i];
    if (settle && isSettled(polygons[i])) {
      reaches.push_back(
          {&polygons[i], b.minX - pixelReach, b.minY - pixelReach, b.maxX + pixelReach, b.maxY + pixelReach});
    } else {
      reaches.push_back({&polygons[i], -kInfinity, -kInfinity, kInfinity, kInfinity});
    }
  }
  // Where no polygon reaches: no winding, no edge near.
  const float far = maskValue(0, std::numeric_limits<float>::max(), settings);
  // Inside some polygon a margin of 0 or more leaves e = -distance - margin
  // at or below 0, whatever the distance: there the value is this one.
  const bool insideSettled = settings.marginPx >= 0.0f;
  const float inside = maskValue(1, 0.0f, settings);
  forEachOutputTileDealt(ctx, image, [&](const TileSpan& tile) {
    std::vector<const Reach*> near;
    const float x0 = static_cast<float>(tile.x0) - reach;
    const float y0 = static_cast<float>(tile.y0) - reach;
    const float x1 = static_cast<float>(tile.x0 + tile.columns) + reach;
    const float y1 = static_cast<float>(tile.y0 + tile.rows) + reach;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
      const Bounds& b = bounds[i];
      if (b.maxX >= x0 && b.minX <= x1 && b.maxY >= y0 && b.minY <= y1) near.push_back(&reaches[i]);
    }
    std::vector<const Reach*> row;
    std::vector<const Reach*> pixel;
    row.reserve(near.size());
    pixel.reserve(near.size());
    for (int y = 0; y < tile.rows; ++y) {
      float* to = tile.out + tileOffset(0, y, 4);
      fillMaskRow(to, tile.columns, far);
      const float py = static_cast<float>(tile.y0 + y) + 0.5f;
      row.clear();
      // The columns some polygon of the row reaches, a few more on each side.
      double first = tile.columns;
      double last = 0.0;
      for (const Reach* r : near) {
        if (!(r->y0 <= py && py <= r->y1)) continue;
        row.push_back(r);
        first = std::min(first, std::floor(static_cast<double>(r->x0)) - tile.x0 - 1.0);
        last = std::max(last, std::ceil(static_cast<double>(r->x1)) - tile.x0 + 2.0);
      }
      if (row.empty()) continue;
      const int begin = static_cast<int>(std::clamp(first, 0.0, static_cast<double>(tile.columns)));
      const int end = static_cast<int>(std::clamp(last, 0.0, static_cast<double>(tile.columns)));
      for (int x = begin; x < end; ++x) {
        const float px = static_cast<float>(tile.x0 + x) + 0.5f;
        pixel.clear();
        for (const Reach* r : row) {
          if (r->x0 <= px && px <= r->x1) pixel.push_back(r);
        }
        if (pixel.empty()) continue;
        int winding = 0;
        for (const Reach* r : pixel) winding += polygonWinding(*r->polygon, px, py);
        float v;
        if (winding != 0 && insideSettled) {
          v = inside;
        } else {
          float distance = std::numeric_limits<float>::max();
          for (const Reach* r : pixel) distance = polygonDistance(*r->polygon, px, py, distance);
          v = maskValue(winding, distance, settings);
        }
        to[4 * x] = v;
        to[4 * x + 1] = v;
        to[4 * x + 2] = v;
      }
    }
  });
  return image;
}

}  // namespace velto::nodes::detail

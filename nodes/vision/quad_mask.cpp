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

// Winding contribution and nearest-edge distance of one polygon at p.
void visitPolygon(const PixelPolygon& poly, float px, float py, int& winding, float& distance) {
  const std::size_t n = poly.size() / 2;
  if (n < 2) return;
  float ax = poly[2 * (n - 1)];
  float ay = poly[2 * (n - 1) + 1];
  for (std::size_t i = 0; i < n; ++i) {
    const float bx = poly[2 * i];
    const float by = poly[2 * i + 1];
    winding += edgeWinding(px, py, ax, ay, bx, by);
    distance = std::min(distance, segmentDistance(px, py, ax, ay, bx, by));
    ax = bx;
    ay = by;
  }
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
  core::ImageBuffer image(desc, ctx.bufferPool());
  std::vector<Bounds> bounds;
  bounds.reserve(polygons.size());
  for (const PixelPolygon& p : polygons) bounds.push_back(polygonBounds(p));
  // A polygon farther than this from every pixel of a tile neither contains
  // one of them nor comes near enough to change its coverage.
  const float reach = settings.featherPx + std::fabs(settings.marginPx) + 1.0f;
  forEachOutputTile(ctx, image, [&](const TileSpan& tile) {
    std::vector<const PixelPolygon*> near;
    const float x0 = static_cast<float>(tile.x0) - reach;
    const float y0 = static_cast<float>(tile.y0) - reach;
    const float x1 = static_cast<float>(tile.x0 + tile.columns) + reach;
    const float y1 = static_cast<float>(tile.y0 + tile.rows) + reach;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
      const Bounds& b = bounds[i];
      if (b.maxX >= x0 && b.minX <= x1 && b.maxY >= y0 && b.minY <= y1) near.push_back(&polygons[i]);
    }
    for (int y = 0; y < tile.rows; ++y) {
      float* to = tile.out + tileOffset(0, y, 4);
      const float py = static_cast<float>(tile.y0 + y) + 0.5f;
      for (int x = 0; x < tile.columns; ++x) {
        const float px = static_cast<float>(tile.x0 + x) + 0.5f;
        int winding = 0;
        float distance = std::numeric_limits<float>::max();
        for (const PixelPolygon* p : near) visitPolygon(*p, px, py, winding, distance);
        const float s = (winding != 0 ? -distance : distance) - settings.marginPx;
        float v = softCoverage(s, settings.featherPx);
        if (settings.invert) v = 1.0f - v;
        v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
        to[4 * x] = v;
        to[4 * x + 1] = v;
        to[4 * x + 2] = v;
        to[4 * x + 3] = 1.0f;
      }
    }
  });
  return image;
}

}  // namespace velto::nodes::detail

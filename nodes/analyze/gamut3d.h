#pragma once

// The pieces of the gamut view node: the isometric projection of Lab, the
// wireframe of a gamut chroma table, and the pixel cloud.

#include <cstdint>
#include <vector>

#include "core/canvas.h"
#include "core/image_buffer.h"
#include "nodes/analyze/gamut_table.h"

namespace velto::nodes::detail {

// Lab (L, a, b) to canvas pixels: a and b turned by the rotation, the depth
// (larger is nearer the viewer) lowering the point on the picture.
struct GamutProjection {
  double cosR = 1.0;
  double sinR = 0.0;
  double depthFactor = 0.5773502691896257;
  double heightFactor = 0.816496580927726;
  double scale = 1.0;  // canvas pixels per Lab unit
  double originX = 0.0;
  double originY = 0.0;

  struct Point {
    double x, y, depth;
  };

  double horizontal(double a, double b) const { return a * cosR - b * sinR; }
  double depth(double a, double b) const { return a * sinR + b * cosR; }
  double height(double L, double a, double b) const { return L * heightFactor - depth(a, b) * depthFactor; }
  Point project(double L, double a, double b) const {
    return {originX + scale * horizontal(a, b), originY - scale * height(L, a, b), depth(a, b)};
  }

  // The projection for `rotationDegrees` whose box of a, b in [-140, 140] and
  // L in [0, 100] fills 90 % of a size x size canvas in its longer direction, centred.
  static GamutProjection fitted(double rotationDegrees, int size);
};

// One sampled image pixel: canvas position, depth and colour (straight alpha).
struct GamutCloudPoint {
  double x = 0.0;
  double y = 0.0;
  double depth = 0.0;
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 0.0f;
};

// 5 rings of 60 segments (L 10 to 90) and 12 meridians of 40 segments (every
// 30 degrees of hue), 1 pixel wide, vertices at the table's largest chroma.
void drawGamutWireframe(RgbaCanvas& canvas, const GamutProjection& projection, const GamutChromaTable& table,
                        const RgbaColor& colour);

// Every max(1, n / 100,000)-th pixel of the image in reading order as a point,
// magenta (1, 0.1, 1) where it lies outside `table`, else its colour clamped
// to [0, 1]; alpha 0.95. Pixels whose Lab value is not finite are left out.
// `outside` receives the number of points outside.
std::vector<GamutCloudPoint> sampleGamutCloud(const core::ImageBuffer& image, const GamutProjection& projection,
                                              const GamutChromaTable& table, std::uint64_t& outside);

// The points sorted by depth (stable: equal depths keep their order), each
// blended over the pixel nearest to it (halves away from zero) and the one to
// its right.
void drawGamutCloud(RgbaCanvas& canvas, std::vector<GamutCloudPoint>& cloud);

}  // namespace velto::nodes::detail

#pragma once

// What the polygon and path mask nodes share: the scale and rotation of an
// outline about the mean of its points, and their common image plumbing.

#include <cmath>
#include <variant>
#include <vector>

#include "nodes/mask/outline_readers.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// Scale k (negative taken as 0) and rotation in degrees about a centre, in
// the outline's own units; y points down, so a positive angle turns
// clockwise on screen.
struct ShapeTurn {
  float cx = 0.0f;
  float cy = 0.0f;
  float k = 1.0f;
  float cosA = 1.0f;
  float sinA = 0.0f;

  static ShapeTurn of(float cx, float cy, float scale, float rotationDegrees) {
    const float a = rotationDegrees * 3.1415927f / 180.0f;
    return {cx, cy, scale > 0.0f ? scale : 0.0f, std::cos(a), std::sin(a)};
  }

  PathPoint apply(PathPoint p) const {
    const float dx = k * (p.x - cx);
    const float dy = k * (p.y - cy);
    return {cx + dx * cosA - dy * sinA, cy + dx * sinA + dy * cosA};
  }
};

// The settings every shape mask reads after its own: inversion, feather
// width (full-resolution pixels), offset (fractions of the image), scale and
// rotation (degrees), the numbers narrowed to single precision.
struct ShapeMaskSettings {
  bool invert = false;
  float feather = 0.0f;
  float offsetX = 0.0f;
  float offsetY = 0.0f;
  float scale = 1.0f;
  float rotation = 0.0f;

  static ShapeMaskSettings read(const runtime::EvalContext& ctx) {
    const auto real = [&ctx](const char* key) { return static_cast<float>(std::get<double>(ctx.param(key))); };
    ShapeMaskSettings s;
    s.invert = std::get<bool>(ctx.param("invert"));
    s.feather = real("feather");
    s.offsetX = real("offsetX");
    s.offsetY = real("offsetY");
    s.scale = real("scale");
    s.rotation = real("rotation");
    return s;
  }
};

// The mean of all points of all subpaths, summed in double; (0, 0) without
// points.
inline PathPoint outlineCentroid(const PathOutlines& outlines) {
  double sx = 0.0;
  double sy = 0.0;
  double count = 0.0;
  for (const auto& list : outlines) {
    for (const PathPoint& p : list) {
      sx += p.x;
      sy += p.y;
      count += 1.0;
    }
  }
  if (count == 0.0) return {};
  return {static_cast<float>(sx / count), static_cast<float>(sy / count)};
}

// The closed uniform Catmull-Rom spline through the points: 16 points per
// point, the first of each segment the point itself.
inline std::vector<PathPoint> closedCatmullRom(const std::vector<PathPoint>& p) {
  std::vector<PathPoint> out;
  const std::size_t m = p.size();
  if (m == 0) return out;
  out.reserve(16 * m);
  for (std::size_t i = 0; i < m; ++i) {
    const PathPoint& p0 = p[(i + m - 1) % m];
    const PathPoint& p1 = p[i];
    const PathPoint& p2 = p[(i + 1) % m];
    const PathPoint& p3 = p[(i + 2) % m];
    for (int k = 0; k < 16; ++k) {
      const float t = static_cast<float>(k) / 16.0f;
      const float t2 = t * t;
      const float t3 = t2 * t;
      const auto axis = [&](float a0, float a1, float a2, float a3) {
        return 0.5f * (2.0f * a1 + (a2 - a0) * t + (2.0f * a0 - 5.0f * a1 + 4.0f * a2 - a3) * t2 +
                       (-a0 + 3.0f * a1 - 3.0f * a2 + a3) * t3);
      };
      out.push_back({axis(p0.x, p1.x, p2.x, p3.x), axis(p0.y, p1.y, p2.y, p3.y)});
    }
  }
  return out;
}

// The parameters of a shape mask: the node's own leading ones, then feather,
// invert, offset, scale and rotation.
inline std::vector<runtime::ParamSpec> shapeMaskParams(std::vector<runtime::ParamSpec> params) {
  const auto real = [](const char* key, const char* label, double value, double min, double max,
                       const char* unit = "") {
    return runtime::ParamSpec{.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value,
                              .min = min, .max = max, .uiHint = "slider", .unit = unit};
  };
  params.push_back(real("feather", "Weiche Kante", 2.0, 0.0, 500.0));
  params.push_back({.key = "invert", .label = "Invertieren", .kind = runtime::ParamKind::Bool, .defaultValue = false});
  params.push_back(real("offsetX", "Versatz X", 0.0, -1.0, 1.0));
  params.push_back(real("offsetY", "Versatz Y", 0.0, -1.0, 1.0));
  params.push_back(real("scale", "Skalierung", 1.0, 0.0, 4.0));
  params.push_back(real("rotation", "Rotation", 0.0, -180.0, 180.0, "°"));
  return params;
}

}  // namespace velto::nodes::detail

#pragma once

// Distances the Vision nodes' soft shapes are made of, in single precision:
// a point to a segment, and the non-zero winding of polygon edges.

#include <algorithm>
#include <cmath>

namespace velto::nodes::detail {

// |p − (a + t·(b − a))| with t = ((p − a)·(b − a)) / |b − a|² clamped to
// [0, 1], or t = 0 when |b − a|² ≤ 1e-12.
inline float segmentDistance(float px, float py, float ax, float ay, float bx, float by) {
  const float ex = bx - ax;
  const float ey = by - ay;
  const float len2 = ex * ex + ey * ey;
  float t = 0.0f;
  if (len2 > 1e-12f) t = std::clamp(((px - ax) * ex + (py - ay) * ey) / len2, 0.0f, 1.0f);
  const float dx = px - (ax + t * ex);
  const float dy = py - (ay + t * ey);
  return std::sqrt(dx * dx + dy * dy);
}

// What the edge a → b adds to the winding number at p: +1 for an upward
// crossing with p on its left, −1 for a downward one with p on its right.
inline int edgeWinding(float px, float py, float ax, float ay, float bx, float by) {
  const float cross = (bx - ax) * (py - ay) - (px - ax) * (by - ay);
  if (ay <= py) return by > py && cross > 0.0f ? 1 : 0;
  return by <= py && cross < 0.0f ? -1 : 0;
}

// Signed distance from p to a closed polygon of n points (x, y pairs):
// negative inside by the non-zero rule.
inline float polygonSignedDistance(const float* points, int n, float px, float py) {
  int winding = 0;
  float d = 3.4028235e38f;
  for (int i = 0; i < n; ++i) {
    const int j = (i + n - 1) % n;
    const float ax = points[2 * j], ay = points[2 * j + 1], bx = points[2 * i], by = points[2 * i + 1];
    winding += edgeWinding(px, py, ax, ay, bx, by);
    d = std::min(d, segmentDistance(px, py, ax, ay, bx, by));
  }
  return winding != 0 ? -d : d;
}

}  // namespace velto::nodes::detail

#pragma once

namespace velto::nodes::detail {

// The shape mask's settled geometry in pixels, single precision.
struct ShapeMaskGeometry {
  bool rectangle = false;
  bool invert = false;
  float cx = 0.0f, cy = 0.0f;  // centre
  float rx = 0.0f, ry = 0.0f;  // half-extents
  float feather = 0.0f;        // soft edge width outside the outline
  float s = 0.0f, c = 1.0f;    // sine and cosine of the rotation
};

// The mask value at pixel (x, y): 1 inside, a smoothstep falling to 0 within
// the feather outside the outline; 1 − that when inverted.
float shapeMaskValue(const ShapeMaskGeometry& geometry, float x, float y);

// shapeMaskValue(geometry, x0 + i, y) into m[i] for i below `count` rounded up
// to a multiple of eight (m holds that many): the row's terms of y once, the
// pixels eight at a time with each one's own operations.
void shapeMaskRow(const ShapeMaskGeometry& geometry, int x0, int count, float y, float* m);

}  // namespace velto::nodes::detail

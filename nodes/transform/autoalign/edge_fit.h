#pragma once

// Full-resolution measurements along the sides of the auto-align node's
// found rectangle, taken in the straightened frame through its rotation:
// the sub-pixel position of the strongest edge near a side, a free line fit
// to a side for the perspective mode, the plausibility of the quad four such
// lines form, and the guide lines of the diagnose image.

#include <array>
#include <cstdint>
#include <vector>

#include "core/dense_image.h"

namespace velto::nodes::detail {

// The straightened frame's point (x, y) lies over the source position
// (sourceCenterX + cos·u − sin·v − 0.5, sourceCenterY + sin·u + cos·v − 0.5)
// with u = x + 0.5 − frameCenterX, v = y + 0.5 − frameCenterY (pixel indices,
// centres at integers).
struct RotatedFrame {
  double cos = 1.0;
  double sin = 0.0;
  double sourceCenterX = 0.0;
  double sourceCenterY = 0.0;
  double frameCenterX = 0.0;
  double frameCenterY = 0.0;
};

// The line nx·x + ny·y = c in the straightened frame, (nx, ny) a unit normal.
struct EdgeLineFit {
  bool valid = false;
  double nx = 0.0;
  double ny = 0.0;
  double c = 0.0;
};

// The refined position of the side x = pos (vertical) or y = pos spanning
// [from, to], or pos unchanged when no single clear edge lies within reach.
double refineEdgePosition(const DenseImage& image, const RotatedFrame& frame, int channels, bool vertical, int window,
                          double pos, double from, double to);

// A weighted total-least-squares line through the edge of the wanted
// polarity across the middle 80 % of the side, refitted without outliers.
void fitEdgeLine(EdgeLineFit& out, const DenseImage& image, const RotatedFrame& frame, int channels, bool vertical,
                 bool wantRising, int window, double pos, double from, double to);

// Whether the quad TL, TR, BR, BL (eight doubles) of four fitted lines may be
// used: sides within maxAngleDeg of the axes, convex, and (px, py) inside.
// normals: (nx, ny) of the left, top, right and bottom lines.
bool isPlausibleQuad(const std::array<double, 8>& quad, double px, double py, double maxAngleDeg,
                     const std::array<double, 8>& normals);

// Where the diagnose image's guide lines go: working frame (RW × RH, turned by
// the straightening angle), analysis plane and its factor, the input, the
// straightened frame and the canvas (0xAARRGGBB, 0 for nothing drawn) with
// the straightened-to-input mapping.
struct GuideLineContext {
  double cos = 1.0;
  double sin = 0.0;
  int RW = 0;
  int RH = 0;
  int planeW = 0;
  int planeH = 0;
  int factor = 1;
  int W = 0;
  int H = 0;
  int FW = 0;
  int FH = 0;
  std::array<int, 2> lengths{};  // of horizontal and of vertical lines
  RotatedFrame mapping;
  int canvasWidth = 0;
  int canvasHeight = 0;
  std::vector<std::uint32_t>* canvas = nullptr;
};

// One guide line at a working-frame position, vertical or horizontal, drawn
// in rgb (made opaque) with a square brush, solid or dashed.
void drawGuideLine(const GuideLineContext& context, bool vertical, std::uint32_t rgb, int halfThickness, bool dashed,
                   double position);

}  // namespace velto::nodes::detail

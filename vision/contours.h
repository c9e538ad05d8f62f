#pragma once

// Contour detection, and the pieces of contour rendering the contours node
// is built from: the path-number text, the longest-first order and the tile
// loop of the line drawing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "vision/vision_request.h"

namespace velto::vision {

// One contour: interleaved x, y normalised to the image, origin top left, at
// least 2 points; depth 0 for a top-level contour, one more per nesting.
struct ContourRecord {
  std::vector<float> points;
  std::int32_t depth = 0;
};

// The contours in pre-order (each top-level contour, then its descendants
// depth first, siblings in the service's order). `ok` also without contours.
struct ContourDetectionResult {
  std::vector<ContourRecord> contours;
  bool ok = false;
  std::string error;
};

// maximumDimension is passed on only when it is at least 1. A failure without
// a description gives "Vision: contour detection failed.".
ContourDetectionResult detectContours(const core::ImageBuffer& image, float contrastAdjustment, bool darkOnLight,
                                      std::int32_t maximumDimension);

// Appends the value as "%.5f" writes it in the classic locale, with trailing
// zeros and then a trailing point removed; an empty text or "-0" becomes "0".
void appendPathNumber(std::string& out, float value);

// The closed length of an interleaved point list, each step
// √((sx·dx)² + (sy·dy)²) with the differences taken in float; 0 below 2
// floats.
double contourPerimeter(const std::vector<float>& points, double sx, double sy) noexcept;

// Orders indices into `lists` longest closed contour first.
struct perimeterGreater {
  const std::vector<std::vector<float>>* lists = nullptr;
  double sx = 1.0;
  double sy = 1.0;
  bool operator()(std::size_t a, std::size_t b) const noexcept {
    return contourPerimeter((*lists)[a], sx, sy) > contourPerimeter((*lists)[b], sx, sy);
  }
};

// Tiles [begin, end) of the four-channel line drawing `image` from the
// coverage plane (width values per row): (1 − a, 1 − a, 1 − a, 1) on white
// (background 0), (0, 0, 0, a) transparent (1), (a, a, a, 1) on black (any
// other value). Tile t is column t mod tilesAcross, row t div tilesAcross.
void writeLineDrawingTiles(core::ImageBuffer& image, const std::vector<float>& plane, int width, int tilesAcross,
                           long long background, std::size_t begin, std::size_t end);

}  // namespace velto::vision

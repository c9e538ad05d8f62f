#pragma once

// The contours node's path work: dropping short contours, the tolerance
// list, Douglas-Peucker on closed contours, the path text, the fitting to a
// character limit, and the rasterised strokes. A contour is interleaved
// x, y normalised to the image (origin top left); lengths are measured in
// units of the longer image side through the aspect factors ax and ay.

#include <cstddef>
#include <string>
#include <vector>

namespace velto::nodes::detail {

using Contour = std::vector<float>;

// The contours of at least 3 points whose closed length reaches
// max(minLength, 0) (a NaN length is dropped), in order.
std::vector<Contour> keepLongContours(const std::vector<Contour>& contours, double minLength, double ax, double ay);

// e0 = max(simplify, 0), then ×1.6 (0.0005 after 0) up to max(e0, 0.02).
std::vector<double> simplifyTolerances(double simplify);

// Douglas-Peucker on the closed contour (an explicit stack, no recursion):
// the kept points in contour order.
Contour simplifyClosedContour(const Contour& contour, double tolerance, double ax, double ay);

// "M x y L x y … Z" per contour of at least 2 points, contours separated by
// a blank, numbers through appendPathNumber.
std::string buildContourPathData(const Contour* first, const Contour* last);

struct FittedContours {
  std::vector<Contour> contours;
  std::string path;
  bool reduced = false;  // the first tolerance did not fit
};

// The simplified contours and their path at the first tolerance whose path
// fits maxChars bytes; when none fits, the longest contours whose paths fit
// together (each with its separator).
FittedContours fitContourPath(const std::vector<Contour>& kept, double simplify, std::size_t maxChars, double ax,
                              double ay);

// Coverage (width × height, row-major) of the closed outlines stroked with
// `strokeWidth` pixels: per pixel the largest clamp(r + 0.5 − d, 0, 1) over
// the segments, r = max(strokeWidth / 2, 0.05).
std::vector<float> strokeContours(const std::vector<Contour>& contours, int width, int height, double strokeWidth);

}  // namespace velto::nodes::detail

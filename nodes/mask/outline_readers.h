#pragma once

// Readers of the outline texts of the shape masks: SVG path data (the "d"
// attribute of an SVG path: M, L, H, V, C, S, Q, T, Z in absolute and
// relative form, curves flattened into straight segments) and the point list
// "x,y; x,y; ..." of normalized points. Pure functions on a string: they
// report success or failure and never emit messages; numbers are read
// independent of the process locale.

#include <cstddef>
#include <string>
#include <vector>

namespace velto::nodes::detail {

// A 2D point; x grows to the right, y downwards when mapped to pixels.
struct PathPoint {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const PathPoint&, const PathPoint&) = default;
};

// Subpaths in drawing order; each is treated as closed by its users.
using PathOutlines = std::vector<std::vector<PathPoint>>;

// Reads one number of path data at `pos` (separators skipped first): an
// optional sign, digits, an optional fraction and exponent. On success stores
// it, moves `pos` behind it and returns true; false when no number stands
// there or it lies outside single-precision range.
bool readSvgNumber(const std::string& text, std::size_t& pos, float& value);

// Clears `outlines` and reads the path text into it, each curve flattened
// into `segments` straight segments (at least 1). True when the whole text
// was read and at least one subpath exists; false on the first syntax error,
// for an arc command, and for a point that is not finite. After false the
// contents of `outlines` are unspecified.
bool parseSvgPathData(const std::string& text, PathOutlines& outlines, int segments);

// Appends the points of "x,y; x,y; ..." to `points`, each coordinate clamped
// to [0, 1]. False on the first item without a ',' or with a malformed,
// out-of-range, not-a-number or trailing-garbage coordinate.
bool parsePointList(const std::string& text, std::vector<PathPoint>& points);

}  // namespace velto::nodes::detail

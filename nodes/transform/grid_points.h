#pragma once

// The control-point text of the grid warp node: offset pairs "dx,dy"
// separated by ";", filling a grid row by row.

#include <string_view>
#include <vector>

namespace velto::nodes::detail {

struct GridOffset {
  float dx = 0.0f;
  float dy = 0.0f;
};

// cols × rows offsets (row × cols + column), all (0, 0) at first, filled from
// `text` entry by entry until the grid is full or the text ends. An entry is
// trimmed of spaces, tabs, line feeds and carriage returns; an empty one
// fills nothing. An entry without a "," or with a side that is not wholly a
// number (leading whitespace and a "+" allowed, decimal, exponent, "inf" and
// "nan" forms, nothing but trimmable characters after it) or out of the
// double range gives (0, 0). Numbers are read the same under every process
// locale. cols and rows below 1 give an empty table.
std::vector<GridOffset> parseGridPoints(std::string_view text, int cols, int rows);

}  // namespace velto::nodes::detail

#pragma once

// The colour matrix node's values and its matrix text: 9, 12 or 13
// whitespace-separated numbers, the matrix row by row, then three gains, then
// a gamma. The colour checker writes such a text; the node reads it.

#include <optional>
#include <string_view>

namespace velto::nodes::detail {

struct ColorMatrixParams {
  double m11 = 1.0, m12 = 0.0, m13 = 0.0;
  double m21 = 0.0, m22 = 1.0, m23 = 0.0;
  double m31 = 0.0, m32 = 0.0, m33 = 1.0;
  double gainR = 1.0, gainG = 1.0, gainB = 1.0;
  double gamma = 1.0;
};

// The values of a matrix text, read independent of the process locale; no
// value when a word is not a number, a number overflows, the count is not 9,
// 12 or 13, or the gamma is not above 0. Gains and gamma a text leaves out
// are 1.
std::optional<ColorMatrixParams> parseMatrixText(std::string_view text);

}  // namespace velto::nodes::detail

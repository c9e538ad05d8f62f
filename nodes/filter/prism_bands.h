#pragma once

// The spectral bands of the prism blur: n bands from red through green to
// blue, each with a colour weight and a position offset, and the inverse of
// the weights' Gram matrix that turns the sum of the projected band colours
// back into a colour (so unshifted bands reproduce the source).

#include <array>
#include <vector>

namespace velto::nodes::detail {

struct PrismBands {
  std::vector<std::array<float, 3>> weights;  // per band: r, g, b
  std::vector<double> offsets;                // per band: t − 0.5, from −0.5 to 0.5
  std::array<std::array<double, 3>, 3> inverseGram{};  // all 0 for a singular matrix
};

// The bands for n ≥ 2 (t = i / (n − 1)).
PrismBands prismBands(int n);

}  // namespace velto::nodes::detail

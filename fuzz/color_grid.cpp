// The panel's colour-grid JSON through parseColorGrid, and the warp built from
// what it gives sampled at ordinary and extreme points.

#include <array>
#include <cmath>

#include "core/color/color_grid.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(color_grid) {
  using namespace velto::nodes::detail;
  const int defaultMode = size % 2 == 0 ? kColorGridRect : kColorGridPolar;
  const ColorGrid grid = parseColorGrid(velto::fuzz::asText(data, size), defaultMode);
  velto::fuzz::check(grid.cols > 0 && grid.rows > 0, "colour grid without nodes");
  velto::fuzz::check(grid.pts.size() == static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows) &&
                         grid.fix.size() == grid.pts.size(),
                     "colour grid node arrays do not match its size");
  // Fold prevention samples the warp a few thousand times: every fourth input.
  for (bool preventFolding : {false, size % 4 == 1}) {
    const ColorGridWarp warp(grid, preventFolding, 1.0f, 1.0f);
    for (const std::array<float, 2> p : {std::array<float, 2>{0.0f, 0.0f}, {0.3f, -0.7f}, {1.5f, 2.0f},
                                         {-1.0f, 1.0f}, {1e30f, -1e30f}, {NAN, 0.0f}, {INFINITY, 1.0f}}) {
      const ColorGridOffset d = warp.displace(p[0], p[1]);
      (void)d;
    }
  }
  return 0;
}

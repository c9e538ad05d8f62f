// Control-point texts of the grid warp node through parseGridPoints: every
// grid size gets exactly its table, and a text read under one grid fills the
// first points of a larger one the same way.

#include <cstddef>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/transform/grid_points.h"

VELTO_FUZZ_TARGET(grid_points) {
  using namespace velto::nodes::detail;
  const std::string_view text = velto::fuzz::asText(data, size);
  const std::vector<GridOffset> small = parseGridPoints(text, 2, 2);
  const std::vector<GridOffset> large = parseGridPoints(text, 16, 16);
  velto::fuzz::check(small.size() == 4 && large.size() == 256, "grid table of the wrong size");
  for (std::size_t i = 0; i < small.size(); ++i) {
    const bool same = (small[i].dx == large[i].dx || (small[i].dx != small[i].dx && large[i].dx != large[i].dx)) &&
                      (small[i].dy == large[i].dy || (small[i].dy != small[i].dy && large[i].dy != large[i].dy));
    velto::fuzz::check(same, "a point read differently under a larger grid");
  }
  velto::fuzz::check(parseGridPoints(text, 0, 4).empty(), "a grid without columns got points");
  return 0;
}

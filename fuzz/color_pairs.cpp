// The panel's colour-pair JSON through parseColorPairs: usable pairs, a warp
// built from them, and JSON printed from them that reads back to as many pairs.

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/color/color_pairs.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(color_pairs) {
  using namespace velto::nodes::detail;
  const std::vector<ColorPair> pairs = parseColorPairs(velto::fuzz::asText(data, size));
  for (const ColorPair& pair : pairs) {
    for (float c : pair.source) velto::fuzz::check(std::isfinite(c), "colour pair with a non-finite source");
    velto::fuzz::check(pair.weight >= 0.0f && pair.weight <= 1.0f, "colour pair weight outside 0 to 1");
  }
  const ColorPairWarp warp(pairs, ColorPairWarpOptions{});
  const float probe[3] = {0.6f, 0.05f, -0.02f};
  const std::array<float, 3> d = warp.displacement(probe);
  (void)d;
  const std::string json = formatColorPairsJson(pairs);
  velto::fuzz::check(parseColorPairs(json).size() == pairs.size(), "printed colour pairs do not read back");
  return 0;
}

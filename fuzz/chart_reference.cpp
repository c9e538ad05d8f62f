// Colour chart reference files (one patch per line, the last three fields
// L*, a*, b*) through parseReferenceText: every patch read holds finite
// numbers, and the grey patches are valid, ascending indices of patches with
// a chroma below 4.

#include <cmath>
#include <cstddef>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/grading/color_chart.h"

VELTO_FUZZ_TARGET(chart_reference) {
  using namespace velto;
  const std::string text(fuzz::asText(data, size));
  const nodes::detail::ChartLayout layout = nodes::detail::parseReferenceText(text);
  for (const nodes::detail::ChartPatch& patch : layout.patches) {
    for (const double v : patch.lab) fuzz::check(std::isfinite(v), "reference value read that is not finite");
  }
  std::size_t previous = 0;
  bool first = true;
  for (const std::int32_t index : layout.neutralIndices) {
    fuzz::check(index >= 0 && static_cast<std::size_t>(index) < layout.patches.size(), "grey patch out of range");
    fuzz::check(first || static_cast<std::size_t>(index) > previous, "grey patches out of order");
    const auto& lab = layout.patches[static_cast<std::size_t>(index)].lab;
    fuzz::check(std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]) < 4.0, "coloured patch counted as grey");
    previous = static_cast<std::size_t>(index);
    first = false;
  }
  return 0;
}

/*
 * Packs curve settings into the float words a kernel reads and joins the hue curves of a sampled
 * table in place, keeping no state.
 */
#include "nodes/grading/grading_gpu.h"

#include <bit>
#include <cstdint>

#include "nodes/basic/curve_table.h"
#include "nodes/grading/hue_seam.h"

namespace velto::nodes::detail {

std::vector<float> curves2dGpuWords(float strength, bool protectNeutral, float protectWidth) {
  return {std::bit_cast<float>(static_cast<std::int32_t>(kCurveTableSize)),
          std::bit_cast<float>(std::int32_t{protectNeutral ? 1 : 0}), strength, protectWidth};
}

std::vector<float> selectiveCurvesFastGpuWords() {
  return {std::bit_cast<float>(static_cast<std::int32_t>(kCurveTableSize))};
}

void coupleHueSeamBlocks(std::vector<float>& table, std::size_t hueBlocks) {
  // Stops at the last whole block, so a hueBlocks too large for the table never reaches past its
  // end.
  for (std::size_t k = 0; k < hueBlocks && (k + 1) * kCurveTableSize <= table.size(); ++k) {
    coupleHueSeam(table.data() + k * kCurveTableSize, kCurveTableSize);
  }
}

}  // namespace velto::nodes::detail

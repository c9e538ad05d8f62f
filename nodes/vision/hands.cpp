/*
 * Selects a single hand from a detection list and reports its position, with -1 as the answer for
 * no match.
 */
#include "nodes/vision/hands.h"

#include <algorithm>

namespace velto::nodes::detail {

int chooseHand(const std::vector<vision::HandPose>& hands, long long mode, long long index) {
  if (hands.empty()) return -1;
  const auto count = static_cast<long long>(hands.size());
  switch (mode) {
    case 0: return 0;
    // With three hands, index 7 gives 2 and index -4 gives 0.
    case 1: return static_cast<int>(std::clamp(index, 0LL, count - 1));
    case 2:
    case 3:
      for (std::size_t i = 0; i < hands.size(); ++i) {
        if (hands[i].chiralityKnown && hands[i].chirality == (mode == 2 ? 1 : 2)) return static_cast<int>(i);
      }
      return -1;
    default: return -1;
  }
}

}  // namespace velto::nodes::detail

#pragma once

// The click-mask node's choice among the mask decoder's variants.

#include <array>

namespace velto::nodes::detail {

// "Best": the strictly highest score wins, a tie keeps the lower variant, and
// a NaN first score counts as −1e30.
int bestScoredVariant(const std::array<float, 3>& scores) noexcept;

}  // namespace velto::nodes::detail

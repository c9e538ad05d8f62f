#pragma once

// Small helpers of the film and look nodes: the table position that keeps NaN
// and infinite samples away from integer conversions, and colour parameters.

#include "core/color.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// A linear colour parameter (not sRGB-encoded) without bounds.
inline runtime::ParamSpec lookColorParam(const char* key, const char* label, core::Color value, const char* hint) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Color, .defaultValue = value, .uiHint = hint};
}

// The whole-number part of `position` as an index into 0 … last: NaN and
// values below 0 give 0, values above `last` (+inf included) give `last`.
inline int safeTableIndex(double position, int last) {
  if (!(position >= 0.0)) return 0;
  if (!(position < static_cast<double>(last))) return last;
  return static_cast<int>(position);
}

}  // namespace velto::nodes::detail

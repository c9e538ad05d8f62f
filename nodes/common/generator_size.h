#pragma once

// The size of the generator nodes (solid colour, noise, gradient): "width"
// and "height" parameters in full-resolution pixels, scaled by the render
// scale.

#include <cmath>
#include <string>
#include <string_view>

#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

inline constexpr std::string_view kGeneratorWidth = "width";
inline constexpr std::string_view kGeneratorHeight = "height";

// round(pixels × scale) with halves away from zero, at least 1. NaN and
// values beyond the int range stay out of the conversion; making an image of
// such a size then reports it.
inline int scaledSide(long long pixels, float scale) {
  const double scaled = std::round(static_cast<double>(pixels) * static_cast<double>(scale));
  if (!(scaled >= 1.0)) return 1;
  if (scaled >= 2147483647.0) return 2147483647;
  return static_cast<int>(scaled);
}

// The "width" and "height" parameter records: 512 by default, 1 to 16384.
inline runtime::ParamSpec generatorSizeParam(std::string_view key) {
  return {.key = std::string(key), .label = key == kGeneratorWidth ? "Breite" : "Höhe",
          .kind = runtime::ParamKind::Int, .defaultValue = 512LL, .min = 1LL, .max = 16384LL, .uiHint = "spinbox"};
}

}  // namespace velto::nodes::detail

#pragma once

// The six hue-based colour spaces the grading curves offer, and coordinates
// normalised by the colour-space table's axis ranges, in which the curves are
// drawn.

#include <array>
#include <cstdint>

#include "core/color/color_space.h"
#include "nodes/basic/colour_models.h"
#include "nodes/grading/color_pixels.h"

namespace velto::nodes::detail {

// HSV, HSP, HSL, CIE LCh, OKLCh and JzCzHz, in the order of the enum options.
inline constexpr std::array<std::uint32_t, 6> kHueSpaceChoices = {1, 3, 2, 5, 7, 9};

// The colour space of an option index; HSV for anything outside 0 to 5.
inline std::uint32_t hueSpaceOfChoice(long long index) {
  return static_cast<unsigned long long>(index) < kHueSpaceChoices.size()
             ? kHueSpaceChoices[static_cast<std::size_t>(index)]
             : kHueSpaceChoices[0];
}

// The converter settings the grading nodes share: linear Rec.709, D50 Lab
// white, the default Jz and CAM16 viewing conditions.
inline ColorSpaceSettings gradingColorSettings() { return ColorSpaceSettings{}; }

// Coordinate 0 over its maximum, coordinates 1 and 2 over their range.
inline ColorTriple normalizeCoords(const ColorSpaceInfo& info, const float k[3]) {
  return {k[0] / info.rangeMax[0], (k[1] - info.rangeMin[1]) / (info.rangeMax[1] - info.rangeMin[1]),
          (k[2] - info.rangeMin[2]) / (info.rangeMax[2] - info.rangeMin[2])};
}

inline ColorTriple denormalizeCoords(const ColorSpaceInfo& info, const ColorTriple& z) {
  return {z[0] * info.rangeMax[0], info.rangeMin[1] + (info.rangeMax[1] - info.rangeMin[1]) * z[1],
          info.rangeMin[2] + (info.rangeMax[2] - info.rangeMin[2]) * z[2]};
}

// The Rec.709 luminance the grading nodes keep.
inline float luminance709(const ColorTriple& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

}  // namespace velto::nodes::detail

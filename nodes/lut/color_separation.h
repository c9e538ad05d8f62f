#pragma once

#include <array>

#include "core/color.h"

namespace velto::nodes::detail {

// The ink model of the colour separation, built once per evaluation: each
// ink's log reflectance per channel (sRGB-encoded, limited to [0.001, 1]),
// their Gram matrix and the gradient step 1 / ||G||_F (0 for inks that absorb
// nothing).
// Pixels solved together by InkModel::densitiesOfMany.
inline constexpr int kSolveLanes = 8;

struct InkModel {
  int count = 2;  // inks in use, 2 to 5
  double absorption[5][3] = {};
  double gram[5][5] = {};
  double step = 0.0;

  static InkModel from(int count, const std::array<core::Color, 5>& inks);

  // Densities in [0, 1] of the first `count` inks (the rest 0) whose
  // overprint comes closest to the colour in the log domain: 64 steps of
  // projected gradient descent from 0.
  void densities(const float colour[3], double d[5]) const;
  // The same for kSolveLanes pixels at once, lane by lane with the same steps
  // in the same order, so each lane's densities equal those of densities()
  // bit for bit; d[i][lane].
  void densitiesOfMany(const float colours[kSolveLanes][3], double d[5][kSolveLanes]) const;
  // The overprint of those densities, in linear RGB.
  void overprint(const double d[5], float rgb[3]) const;
};

}  // namespace velto::nodes::detail

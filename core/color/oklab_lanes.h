#pragma once

// The OKLab conversion of eight colours at once, for rows that must agree bit
// for bit with linearSrgbToOklab (core/color/color_space.h).

#include "core/color/color_math.h"
#include "core/color/cube_root_lanes.h"

namespace velto::nodes::detail {

// The published OKLab matrices linearSrgbToOklab uses: linear sRGB to LMS,
// and cube-rooted LMS to Lab.
Matrix3 const& oklabLmsMatrix();
Matrix3 const& oklabLabMatrix();

// linearSrgbToOklab of eight colours at once (rgb and lab as planes of
// lanes), bit for bit in the lanes whose cone responses all are normal
// doubles or zeros: those lanes of `exact` are all ones, the others 0 (their
// results unspecified; NaN, infinities and responses too small for a normal
// double land there).
void linearSrgbToOklabLanes(core::DoubleLanes const rgb[3], core::DoubleLanes lab[3], core::WideIntLanes& exact);

}  // namespace velto::nodes::detail

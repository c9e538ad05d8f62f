#pragma once

// The colour grids' planes and their warps as the grid nodes and the status
// report build them.

#include <cstdint>

#include "core/color/color_grid.h"
#include "core/image_buffer.h"

namespace velto::nodes::detail {

// True when no node of the grid moves: no nodes, or every node pinned or
// within 1e-6 of its place.
bool isNeutralColorGrid(const ColorGrid& grid);

// The polar grid's displacement scale for a plane radius R: min(4 R, 2).
inline float polarGridDisplacementScale(float radius) { return radius * 4.0f < 2.0f ? radius * 4.0f : 2.0f; }

// The polar grid's automatic plane radius: the 98th percentile of the
// colours' distance from the centre of plane `plane` (0 OKLab, 1 CIE Lab,
// 2 Y'CbCr, 3 HSP), sampled on about 16384 points, with 15 % room, in
// [0.2, 1]; 1 when the image has no finite sample.
float automaticPlaneRadius(const core::ImageBuffer& image, int plane);

}  // namespace velto::nodes::detail

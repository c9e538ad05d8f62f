#pragma once

// The seven-entry resampling choice of the resize and letterbox nodes and the
// rule that turns it into one call of a shared resampler.

#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// "interpolation" ("Interpolation"): 0 "Automatisch", 1 "Nächster Nachbar",
// 2 "Bilinear", 3 "Bikubisch", 4 "Lanczos", 5 "Mitchell", 6 "Box/Fläche".
runtime::ParamSpec resamplingParam();

// A dense interleaved image resampled from srcW × srcH to dstW × dstH (both at
// least 1) by the chosen index. The image grows when either side gets larger
// and shrinks when either gets smaller (it may do both):
//   1: nearest neighbour;
//   2: a triangle filter widened to the reduction when it shrinks, otherwise
//      bilinear;
//   3, 4, 5: Keys cubic (support 2), Lanczos 3 (support 3), Mitchell (2);
//   0, 6 and any other value: bilinear when it grows, otherwise the area
//      average (a copy at equal sizes).
std::vector<float> resamplePixels(core::ComputeContext& ctx, const std::vector<float>& src, int srcW, int srcH,
                                  int dstW, int dstH, int channels, long long interpolation);

// The same resampling from the tiles of `src` straight into the tiles of
// `out` (the target size, src's channel count), row by row on ctx's workers
// without a dense copy of either, for the choices that resample by rows: the
// kernels and the area average (a copy at equal sizes). Every sample is the
// one resamplePixels gives on the dense copy of src. Rows a cancelled run
// did not reach read 0. False, writing nothing, for the other choices
// (nearest neighbour and bilinear), which take the dense copy, and for images
// without their tiles or of differing channel counts.
bool resampleImageRows(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                       long long interpolation);

}  // namespace velto::nodes::detail

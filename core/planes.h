#pragma once

#include <array>
#include <vector>

#include "core/image_buffer.h"

namespace velto::core {
class ComputeContext;
}

namespace velto::nodes::detail {

// Planes are width x height floats, row-major: pixel (x, y) at y * width + x.

// Rec.709 luminance of the stored linear samples (missing channels count as 0,
// alpha is ignored); nothing is clamped.
std::vector<float> extractLuminancePlane(core::ComputeContext& ctx, const core::ImageBuffer& image);

// One channel of the image; a channel the image does not have gives zeros.
std::vector<float> extractChannelPlane(core::ComputeContext& ctx, const core::ImageBuffer& image,
                                       int channel);

// Element by element over gx.size(): mode 0 magnitude, 1 |gx|, 2 |gy|,
// 3 direction (atan2(gy, gx) + pi) / (2 pi) in [0, 1]; any other mode zeros.
// Elements past gy's end count as gy = 0.
std::vector<float> combineGradientPlanes(const std::vector<float>& gx, const std::vector<float>& gy,
                                         int mode);

// Forward 2x2 window: k[0][0] p(x, y) + k[0][1] p(x+1, y) + k[1][0] p(x, y+1)
// + k[1][1] p(x+1, y+1), neighbours limited to the last column and row.
std::vector<float> convolve2x2(core::ComputeContext& ctx, const std::vector<float>& plane, int width,
                               int height, const std::array<std::array<float, 2>, 2>& kernel);

// 3x3 correlation (kernel not flipped), edge pixels repeated at the borders.
std::vector<float> convolve3x3(core::ComputeContext& ctx, const std::vector<float>& plane, int width,
                               int height, const std::array<std::array<float, 3>, 3>& kernel);

// A new image of the reference's size and channel count holding plane * gain
// as grey in the colour channels; a fourth channel keeps the reference's alpha.
core::ImageBuffer writeGrayscalePlane(core::ComputeContext& ctx, const core::ImageBuffer& reference,
                                      const std::vector<float>& plane, float gain);

}  // namespace velto::nodes::detail

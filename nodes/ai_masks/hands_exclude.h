#pragma once

// Hands found at reduced resolution, as a soft mask to take out of a face-skin
// mask: likely body skin that is not face skin, where Vision's hand joints lie.

#include <utility>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/ai_masks/matte_planes.h"
#include "runtime/eval_context.h"
#include "vision/pose_detection.h"

namespace velto::nodes::detail::hands_exclude {

// The hand mask at reduced size (values in [0, 1]) and the size of the image
// it covers. An empty plane means nothing to exclude.
struct HandMask {
  matte_detail::Plane plane;
  int imageWidth = 0;
  int imageHeight = 0;
};

// The soft hand mask of an image: body skin (channel 0 of bodySkin) from 0.3
// on, damped where face skin is as strong, inside the softened hulls of the
// confident hand joints, closed and softened by radii from the face width
// (image pixels). Both images have one size.
HandMask handExclusionMask(runtime::EvalContext& ctx, const core::ImageBuffer& bodySkin,
                           const core::ImageBuffer& faceSkin, const vision::HandPoseResult& hands, float faceWidth);

// One channel reduced to width × height by the mean of at most 6 × 6 point
// samples per output pixel; no values for a size of 0 or less.
matte_detail::Plane downsampleChannel(runtime::EvalContext& ctx, const core::ImageBuffer& image, int channel,
                                      int width, int height);

// The hands whose joints at or above minConfidence number at least 4, each
// drawn as its convex hull grown by 12 % of the joints' diagonal with a soft
// edge, combined by maximum into a width × height plane.
matte_detail::Plane rasterizeHands(const std::vector<vision::HandPose>& hands, int width, int height,
                                   float minConfidence);

// The convex hull (monotone chain), turning with positive cross products,
// collinear points dropped; two points or fewer come back sorted.
std::vector<std::pair<float, float>> convexHull(std::vector<std::pair<float, float>> points);

// The mask's value at image pixel (x, y), sampled bilinearly; 0 for a mask
// without a well-formed plane.
float handValueAt(const HandMask& mask, int x, int y) noexcept;

// Channels 0 to 2 of every pixel of a four-channel mask multiplied by
// (1 − hand value); rows on the context's workers. Nothing for an empty mask.
void removeHands(runtime::EvalContext& ctx, core::ImageBuffer& mask, const HandMask& hands);

}  // namespace velto::nodes::detail::hands_exclude

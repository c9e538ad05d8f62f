#pragma once

// The windowed median of the filter family, shared with the dust-and-scratch
// node and the frequency split: every sample becomes the middle element of the
// sorted (2r + 1)² window of its channel around it, samples outside the image
// repeating the nearest edge sample.

#include "core/image_buffer.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// A new image with the source's description (tiles from the context's pool).
// channelCount ≤ 0 filters every channel; a positive count filters the first
// min(channelCount, channels) and copies the others bit for bit. A negative
// radius acts as 0 (a copy). An image without pixels gives an empty image of
// the same description. Windows without NaN give the element ⌊n / 2⌋ of the
// window sorted ascending; a window holding NaN gives the same element of the
// window sorted with NaN last.
core::ImageBuffer applyMedianFilter(runtime::EvalContext& ctx, const core::ImageBuffer& source, int radius,
                                    int channelCount);

// Whether any sample of the image, in any channel, is NaN: window filters
// that order samples take their NaN-aware path for such images only.
bool holdsNan(runtime::EvalContext& ctx, const core::ImageBuffer& image);

// The window radius of the median and rank nodes' radius parameter at a
// render scale: round(radius × scale), halves away from zero, at least 1. The
// engine clamps the parameter to 1 … 16; a context that does not is held to
// that bound instead of sizing windows from it.
inline constexpr long long kMaxWindowRadius = 16;
int windowRadius(long long radius, float scale);

// The ways applyMedianFilter can take; they agree on every NaN-free window.
// Automatic picks the selection path for an image holding a NaN anywhere (in
// any channel), else the sorting network for radii 1 and 2 and the sliding
// sorted window beyond. Tests name the others to compare them.
enum class MedianMethod { Automatic, Network, Sliding, Selection };
core::ImageBuffer applyMedianFilter(runtime::EvalContext& ctx, const core::ImageBuffer& source, int radius,
                                    int channelCount, MedianMethod method);

}  // namespace velto::nodes::detail

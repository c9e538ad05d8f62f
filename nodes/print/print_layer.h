#pragma once

// What the drawing nodes of this family share: their number texts, the check
// that a layer fits in memory before it is drawn, and reading a length text.

#include <cstdint>
#include <optional>
#include <string>

#include "core/canvas.h"
#include "core/guide_script.h"
#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// The integer nearest to v, halves away from zero, as plain decimal text.
std::string formatRoundedPixels(double v);
// px / dpi × 25.4 with exactly one decimal; 0.0 for a dpi that is not positive.
std::string formatMillimetres(double px, double dpi);

// The image at input `index` when it is usable (sides at least 1, 1 to 4
// channels, tiles present); null for anything else, which the drawing nodes
// treat as no image.
const core::ImageBuffer* usableImageInput(const runtime::EvalContext& ctx, int index);

// True when a W × H layer needing `bytesPerPixel` bytes across all its
// buffers stays within the memory budget; otherwise false with the too-large
// error of a W × H image of `channels` channels set.
bool layerFitsMemory(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, std::int64_t width,
                     std::int64_t height, int channels, std::uint64_t bytesPerPixel);

// A canvas of W × H, or none (with the too-large error set) when memory for it
// cannot be had.
std::optional<RgbaCanvas> makeLayerCanvas(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                          int width, int height);

// parseLengthWithUnit on the whole text, refusing values that are not finite.
bool parseFiniteLength(const std::string& text, GuideLength& out);

}  // namespace velto::nodes::detail

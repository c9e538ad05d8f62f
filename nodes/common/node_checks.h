#pragma once

// The preconditions that node families share, each with its one bilingual
// message. A check that fails reports through EvalContext::setError, naming the
// node type and the port, and returns null or false; the node then stops
// without setting outputs, so the engine reports the missing output too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/curve.h"
#include "core/image_buffer.h"
#include "core/lut3d.h"
#include "core/value.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// Width, height and channel count of an image value, whether it lives in
// memory or on a GPU.
struct ImageShape {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  bool sameSize(const ImageShape& other) const { return width == other.width && height == other.height; }
};

// The image that input `index` holds, or null when it holds anything else or
// nothing (an unconnected optional input, a GPU image, another type).
const core::ImageBuffer* imageInput(const runtime::EvalContext& ctx, int index);

// True when the tile list matches the description: 0 to 4 channels, one
// present tile per tile position, each with the image's channel count. Node
// loops index tiles without further checks, so every image they read passes
// here first (imageInput and requireImageInput do it).
bool isWellFormedImage(const core::ImageBuffer& image);

// An image with pixels to work on: width and height at least 1, 1 to 4
// channels and its tiles present.
bool isUsableImage(const core::ImageBuffer& image);

// The shape of a usable image in memory or of a GPU image that is present; no
// value for anything else. GPU paths use it to accept their inputs.
std::optional<ImageShape> usableImageShape(const core::Value& value);

// The errors below name the port, not the node: the engine puts the node's type
// id before every error a node sets.

// The image of a required input. Null, with the error "Eingang '<port>'
// enthält kein Bild" (English "input '<port>' holds no image"),
// when the input holds no well-formed image; the engine normally guarantees
// one, so this guards against GPU images and hand-built contexts.
const core::ImageBuffer* requireImageInput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                           int index);

// True when the image at input `index` has at least one pixel; otherwise
// false with the error "Eingang '<port>' enthält ein leeres Bild" (English
// "input '<port>' holds an empty image"). For nodes that sample
// an input at clamped positions, which an image without pixels does not have.
bool requirePixels(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index,
                   const core::ImageBuffer& image);

// The table of a required LUT input. Null, with the error "Eingang '<port>'
// enthält keine LUT" (English "input '<port>' holds no LUT"),
// when the input holds no complete table of 2 to 129 points per axis.
const core::Lut3d* requireLutInput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index);

// The curve of a required curve input. Null, with the error "Eingang '<port>'
// enthält keine Kurve" (English "input '<port>' holds no curve"), when the
// input holds none.
const core::Curve* requireCurveInput(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index);

// True when the image at input `index` has minChannels to maxChannels
// channels; otherwise false with the error naming the port, the range and the
// count found.
bool requireChannels(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int index,
                     const core::ImageBuffer& image, int minChannels, int maxChannels);

// True when the images at inputs `indexA` and `indexB` have the same width and
// height; otherwise false with the error naming both ports and sizes.
bool requireSameSize(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, int indexA,
                     const core::ImageBuffer& a, int indexB, const core::ImageBuffer& b);

// A fresh output image of `desc` from the context's pool, its tiles zeroed or
// (for a writer of every sample inside the image) only zero beyond the image's
// edge. No value, with the
// error "Bild von W × H Pixeln mit C Kanälen ist zu groß", when the
// size cannot be held (or the channel count is outside 0 to 4): sizes that
// come from parameters or connected images never throw past the node.
std::optional<core::ImageBuffer> makeOutputImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                                 const core::ImageDesc& desc,
                                                 core::TileFill fill = core::TileFill::Zeroed);
// Reports, with makeOutputImage's error, that an output of width x height
// pixels with `channels` channels cannot be held; for nodes that refuse a size
// before they allocate anything for it.
void reportImageTooLarge(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, std::int64_t width,
                         std::int64_t height, int channels);

// Working memory for `count` floats, not initialised. Null, with the error
// "Arbeitsspeicher für N Werte fehlt", when it cannot be had.
std::unique_ptr<float[]> allocateSamples(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                         std::size_t count);

}  // namespace velto::nodes::detail

#pragma once

// Per-pixel math and small image helpers the keying, mask and host-mask nodes
// share, apart from their loops so that tests can call each formula directly.

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// Rec. 709 luminance in single precision.
inline float rec709Luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// v limited to [0, 1]; a NaN gives 0, so no undefined value reaches a mask.
inline float clampUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// The falling smoothstep of soft key and mask edges: 1 − t²(3 − 2t), t
// clamped to [0, 1].
inline float fallingSmoothstep(float t) {
  t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
  return 1.0f - t * t * (3.0f - 2.0f * t);
}

// Nearest integer of a non-negative pixel size, halves away from zero; 0 for
// NaN or a value not above 0, and bounded far below the int range so that an
// absurd size never reaches the conversion.
inline int roundedPixels(double v) {
  if (!(v > 0.0)) return 0;
  const double r = std::round(v);
  return r >= 1e8 ? 100000000 : static_cast<int>(r);
}

// The lower end and the width of a clip window given by two points in either
// order; the width never falls below 0.000001.
struct ClipWindow {
  float lo = 0.0f;
  float width = 1.0f;
  static ClipWindow of(float a, float b) {
    const float lo = a < b ? a : b;
    const float hi = a < b ? b : a;
    const float w = hi - lo;
    return {lo, w > 0.000001f ? w : 0.000001f};
  }
};

// First channel of a mask image at (x, y), coordinates clamped to the mask
// (a smaller mask repeats its edge pixels), clamped to [0, 1]. The mask must
// be a usable image.
inline float maskSampleClamped(const core::ImageBuffer& mask, int x, int y) {
  const int mx = x < mask.desc.width ? x : mask.desc.width - 1;
  const int my = y < mask.desc.height ? y : mask.desc.height - 1;
  return clampUnit(mask.pixel(mx < 0 ? 0 : mx, my < 0 ? 0 : my, 0));
}

// The image at an optional input when it is usable (pixels, 1 to 4 channels,
// tiles present); null otherwise, so an empty or malformed image counts as
// absent.
const core::ImageBuffer* usableOptionalImage(const runtime::EvalContext& ctx, int index);

// A fresh output image of `desc` (origin path and placement kept, which the
// image constructor leaves out); no value, with the node's error, when it
// cannot be made. With a `reference` of the same size (an input the node
// read) the tiles are taken on the context's workers, which at image sizes
// costs a fraction of zeroing them on one thread. With `fill` ForOverwrite
// the caller writes every sample inside the image and zeroes the tiles a
// cancelled run's loop skipped (forEachOutputTile does so for its own image).
std::optional<core::ImageBuffer> makeImageLike(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                               const core::ImageDesc& desc,
                                               const core::ImageBuffer* reference = nullptr,
                                               core::TileFill fill = core::TileFill::Zeroed);

// The grey mask image the host mask nodes hand out: 4 channels (v, v, v, 1)
// of `desc`'s size, v taken per pixel from `source` (channel 0 of a 1- or
// 2-channel image, the luminance of a 3- or 4-channel one) and then inverted
// and clamped in the order the node needs; without a source every pixel is
// `constant`. A feather f > 0 blurs v with a Gaussian of σ = f / 2 and radius
// ⌈3σ⌉ (edges clamped), one plane for all three colour channels, so alpha
// stays exactly 1. No value (and the node's error set) when the image cannot
// be made.
struct GreyMaskRule {
  bool invert = false;
  bool invertBeforeClamp = false;  // host mask input: invert, then clamp
  float constant = 1.0f;           // value without a source
  float feather = 0.0f;            // in output pixels
};
std::optional<core::ImageBuffer> makeGreyMask(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                              const core::ImageDesc& desc, const core::ImageBuffer* source,
                                              const GreyMaskRule& rule);

// The 2r + 1 float weights of a Gaussian of σ and the radius r = ⌈3σ⌉ that
// the feathers and blurs of this family use; empty below r = 1.
struct FeatherKernel {
  int radius = 0;
  std::vector<float> weights;
};
FeatherKernel featherKernel(double sigma);

// Blurs a dense one-channel plane of width × height in place with the kernel:
// a horizontal pass into a scratch plane, then a vertical pass back.
void blurPlane(runtime::EvalContext& ctx, std::vector<float>& plane, int width, int height,
               const FeatherKernel& kernel);

}  // namespace velto::nodes::detail

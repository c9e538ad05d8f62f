#pragma once

#include <cstddef>

#include "core/image_buffer.h"

namespace velto::core {
class ComputeContext;
}

namespace velto::nodes::detail {

// Linear sRGB (D65) to a 3-channel image of normalised CIE Lab: c0 = L / 100,
// c1 = a / 255 + 0.5, c2 = b / 255 + 0.5. Missing input channels count as 0.
core::ImageBuffer convertToNormalizedLabPlane(core::ComputeContext& ctx, const core::ImageBuffer& image);

// A normalised Lab plane (as convertToNormalizedLabPlane makes it) with the
// mean and population standard deviation of each channel over all pixels.
struct NormalizedLabImage {
  core::ImageBuffer lab;
  float meanL = 0.0f;
  float stdL = 0.0f;
  float meanA = 0.0f;
  float stdA = 0.0f;
  float meanB = 0.0f;
  float stdB = 0.0f;
};

// The plane and its statistics in one pass: each tile sums its own pixels in
// double, the tiles' sums are added in tile order afterwards, so the result
// does not depend on how the tiles were spread over threads.
NormalizedLabImage convertToNormalizedLabWithStats(core::ComputeContext& ctx, const core::ImageBuffer& image);

// Blends the lightness of newL (1 channel, L / 100) into lab by strength,
// converts back to linear sRGB and writes an image of source's size and channel
// count into out; channels past the third are copied from source. Nothing is
// clamped. Inputs smaller than source leave the uncovered pixels 0.
void recombineLabWithNewL(core::ComputeContext& ctx, const core::ImageBuffer& source,
                          const core::ImageBuffer& lab, const core::ImageBuffer& newL, float strength,
                          core::ImageBuffer& out);

// The per-pixel conversions, for callers and tests that work on one colour.
void linearRgbToNormalizedLab(float r, float g, float b, float lab[3]);
// Channel 0 of linearRgbToNormalizedLab alone, to the bit.
float linearRgbToNormalizedLightness(float r, float g, float b);
void normalizedLabToLinearRgb(float l, float a, float b, float rgb[3]);

// The same conversions on planar rows of `count` pixels, eight at a time:
// every output sample equals the per-pixel function's, bit for bit. Inputs
// and outputs must not overlap.
void linearRgbToNormalizedLabRow(const float* r, const float* g, const float* b, std::size_t count, float* l,
                                 float* a, float* bOut);
void linearRgbToNormalizedLightnessRow(const float* r, const float* g, const float* b, std::size_t count, float* l);
void normalizedLabToLinearRgbRow(const float* l, const float* a, const float* b, std::size_t count, float* r,
                                 float* g, float* bOut);

}  // namespace velto::nodes::detail

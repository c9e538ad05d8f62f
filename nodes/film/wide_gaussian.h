#pragma once

// The sampled Gaussian blur of the film and look nodes (grain softening,
// halation levels, clarity's base, film look's glow). Their blur radii come
// from parameters without a cap, so a kernel can reach far beyond the image:
// short kernels run through the shared separable blur, long ones (beyond a
// few hundred taps) convolve each line by FFT with the taps beyond the line's
// ends folded into its edge samples, which is exact under edge clamping and
// costs O(n log n) per line whatever the radius.

#include <optional>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// The kernel radius ⌈3σ⌉ of a Gaussian of standard deviation `sigma` pixels,
// computed in double: 0 when it is below 1 (σ not above 0 or not a number
// included). No value, with the error "Weichzeichnungsradius R ist zu groß"
// (the engine puts the node's type id before it), when it exceeds the largest
// support a blur accepts.
std::optional<int> gaussianKernelRadius(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                        double sigma);

// A node's margin of `reach` pixels: ⌈reach⌉ computed in double, 0 for a
// reach not above 0 (or not a number), the largest int beyond that.
int blurMargin(double reach);

// `src` blurred with the 2r + 1 weights of sampledGaussianKernel(sigma, radius)
// (radius ≥ 1), separably along rows and then columns, samples beyond the edge
// taking the edge sample; a new image of src's size and channels. No value,
// with the node's out-of-memory error, when the kernel or a working array
// cannot be had.
std::optional<core::ImageBuffer> blurSampledGaussian(runtime::EvalContext& ctx,
                                                     const runtime::NodeDescriptor& descriptor,
                                                     const core::ImageBuffer& src, double sigma, int radius);

// Kernels with more than this radius take the FFT path: below it the direct
// correlation is faster on large images (measured on 24 MP planes).
inline constexpr int kDirectGaussianRadiusLimit = 320;

// The FFT path on its own, for any radius ≥ 1 (tests compare it with the
// direct correlation).
std::optional<core::ImageBuffer> blurSampledGaussianByFft(runtime::EvalContext& ctx,
                                                          const runtime::NodeDescriptor& descriptor,
                                                          const core::ImageBuffer& src, double sigma, int radius);

}  // namespace velto::nodes::detail

#pragma once

// The sampled Gaussian every blurring filter shares: the blur, sharpen and
// glow nodes, the frequency split, Canny, difference-of-Gaussians, variable
// blur and the transform family's blurs all take their weights from here, so
// equal radii give equal results across nodes.

#include <optional>
#include <string_view>
#include <vector>

#include "runtime/node.h"

namespace velto::nodes::detail {

// Pixel radii beyond this only come from hand-built contexts (the engine
// clamps radius parameters); the support radius is bounded there so a kernel
// or padded line is never sized from an absurd value.
inline constexpr int kMaxGaussianSupport = 1 << 20;

// σ and the support radius r of a radius parameter at a render scale:
// σ = radius × scale × 0.5 and r = ⌈3σ⌉ (in double, the scale widened). r is 0
// when radius × scale is 0, negative or not a number: the node then passes its
// input through.
struct GaussianSupport {
  double sigma = 0.0;
  int radius = 0;
};
GaussianSupport gaussianSupport(double radius, float renderScale);

// 2r + 1 weights, element i + r for offset i: exp(−i² / (σ (σ + σ))) in double,
// stored as float; each stored weight widened, divided by the double sum of the
// unrounded values and rounded to float again, then made to sum to exactly 1
// in single precision by roundKernelToExactSum, so a blur keeps a constant
// line of ones. Empty for r < 1 or σ ≤ 0.
std::vector<float> sampledGaussianKernel(double sigma, int radius);

// The margin of a node blurring with gaussianSupport(radius, scale): always
// engaged, ⌈radius × scale × 0.5 × 3⌉, radius read from parameter `key`.
std::optional<int> gaussianMargin(const runtime::ParamView& view, std::string_view key);

}  // namespace velto::nodes::detail

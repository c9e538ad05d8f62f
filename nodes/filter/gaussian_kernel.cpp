/*
 * Turns a user radius into the σ, reach and weights of a sampled Gaussian. Support and margin
 * share one rounding helper, so the reach a node reports matches the kernel it builds.
 */
#include "nodes/filter/gaussian_kernel.h"

#include <cmath>
#include <cstddef>

#include "core/gaussian_blur.h"
#include "nodes/common/param_view.h"

namespace velto::nodes::detail {

namespace {

// ⌈x⌉ as an int: 0 for anything not above 0 (NaN included), the support bound
// for anything beyond it, so no unusable double reaches the conversion.
int supportRadius(double x) {
  if (!(x > 0.0)) return 0;
  const double r = std::ceil(x);
  // Comparing as doubles first keeps infinity and huge values away from the cast.
  return r >= kMaxGaussianSupport ? kMaxGaussianSupport : static_cast<int>(r);
}

}  // namespace

GaussianSupport gaussianSupport(double radius, float renderScale) {
  GaussianSupport s;
  s.sigma = radius * static_cast<double>(renderScale) * 0.5;
  s.radius = supportRadius(3.0 * s.sigma);
  return s;
}

std::vector<float> sampledGaussianKernel(double sigma, int radius) {
  if (radius < 1 || !(sigma > 0.0)) return {};
  const std::size_t taps = 2 * static_cast<std::size_t>(radius) + 1;
  std::vector<float> kernel(taps);
  const double denominator = sigma * (sigma + sigma);
  double sum = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    const double w = std::exp(-(static_cast<double>(i) * i) / denominator);
    kernel[static_cast<std::size_t>(i + radius)] = static_cast<float>(w);
    sum += w;
  }
  // Dividing comes before the exact-sum step, because rounding each quotient to float can shift
  // the total away from 1 again.
  for (float& w : kernel) w = static_cast<float>(static_cast<double>(w) / sum);
  roundKernelToExactSum(kernel);
  return kernel;
}

std::optional<int> gaussianMargin(const runtime::ParamView& view, std::string_view key) {
  // Multiplies the same factors as gaussianSupport, so both round alike: radius 10 at scale 1
  // gives 15.
  return supportRadius(viewDouble(view, key) * static_cast<double>(view.scale) * 0.5 * 3.0);
}

}  // namespace velto::nodes::detail

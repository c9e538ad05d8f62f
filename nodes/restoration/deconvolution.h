#pragma once

// The point spread functions of the deconvolution node and the
// Richardson-Lucy iteration, for the node and its tests.

#include <utility>
#include <vector>

namespace velto::core {
class ComputeContext;
}

namespace velto::nodes::detail {

// The PSF shape: 0 the Gaussian, any other value the disc.
using DeconvPsf = long long;

// The disc of integer radius R = max(round(radius), 1), halves away from
// zero: every (dx, dy) with dx² + dy² ≤ R², row by row (dy, then dx, from -R
// to R). R = 1 is the five-point cross.
std::vector<std::pair<int, int>> discPsfOffsets(float radius);

// The mean of src over the disc offsets around every pixel, positions clamped
// into the plane; summed in double. Rows through ctx.parallelFor.
std::vector<float> discConvolve(core::ComputeContext& ctx, const std::vector<float>& src, int width, int height,
                                const std::vector<std::pair<int, int>>& offsets);

// A row-major plane blurred by the PSF: the separable sampled Gaussian of
// `sigma` (radius max(ceil(3 sigma), 1), edges repeated), or discConvolve.
std::vector<float> convolvePsf(core::ComputeContext& ctx, const std::vector<float>& src, int width, int height,
                               DeconvPsf psf, double sigma, const std::vector<std::pair<int, int>>& offsets);

// `iterations` Richardson-Lucy updates of one plane, starting from the
// observed plane: estimate = max(estimate x PSF(observed / max(PSF(estimate),
// 1e-6)), 0), a NaN product becoming 0. No update for iterations ≤ 0.
std::vector<float> richardsonLucy(core::ComputeContext& ctx, const std::vector<float>& observed, int width, int height,
                                  DeconvPsf psf, double sigma, const std::vector<std::pair<int, int>>& offsets,
                                  int iterations);

}  // namespace velto::nodes::detail

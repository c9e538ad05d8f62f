#pragma once

// The parts of the vignette and gate weave nodes that tests and the benchmark
// reach directly: the vignette's GPU uniform words and the seeded weave state.

#include <cstdint>
#include <vector>

namespace velto::nodes::detail {

// The vignette's settled geometry: the centre in pixels, the half diagonal,
// the untouched radius and the effective transition width, for an image of
// width × height.
struct VignetteGeometry {
  float centreX = 0.0f;
  float centreY = 0.0f;
  float halfDiagonal = 0.0f;
  float size = 0.0f;
  float softness = 0.0f;
};
VignetteGeometry vignetteGeometry(float centerX, float centerY, float size, float softness, float width,
                                  float height);

// The twelve 32-bit uniform words of the vignette kernel: amount; shape,
// blend and dither as integers stored bit for bit; centre x and y in pixels;
// half diagonal; size; effective softness; width; height; 0.
std::vector<float> vignetteUniforms(float amount, std::int32_t shape, std::int32_t blend, bool dither,
                                    const VignetteGeometry& geometry, float width, float height);

// One seed's weave: the random walk values w0 (horizontal), w1 (vertical) and
// w2 (flicker) in [−1, 1], smoothed across the neighbouring seeds.
struct GateWeaveDraws {
  float horizontal = 0.0f;
  float vertical = 0.0f;
  float flicker = 0.0f;
};
GateWeaveDraws gateWeaveDraws(long long seed, double smoothness);

}  // namespace velto::nodes::detail

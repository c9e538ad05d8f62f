#pragma once

// Simulated film grain, shared by the film grain and film look nodes: a seeded
// noise field of the picture's size, its optional softening, and the
// tone-weighted application of the field to a picture.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/color/srgb_row_transfer.h"
#include "core/image_buffer.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// The SplitMix64 output function, the seeded nodes' bit mixer.
inline std::uint64_t splitMix64(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return z;
}

// One noise sample in [-0.5, 0.5] of channel `channel` at absolute pixel (x, y):
// white noise per pixel for size ≤ 1 (or not a number), else bilinear value
// noise on a lattice of `size` pixels. Depends only on its arguments, so tiles
// join without seams and a seed always gives the same grain.
float grainNoise(long long seed, int channel, int x, int y, double size);

// The value of lattice point (i, j) of channel c for `seed`, the noise that
// grainNoise interpolates.
float grainLatticeValue(long long seed, int i, int j, int c);

// A new image of `desc` (its channel count is `channels`) holding
// grainNoise(seed, c, x, y, size) at every sample. No value, with the node's
// error, when it cannot be allocated.
std::optional<core::ImageBuffer> generateGrainField(runtime::EvalContext& ctx,
                                                    const runtime::NodeDescriptor& descriptor,
                                                    const core::ImageDesc& desc, int channels, long long seed,
                                                    double size);

// The field to use from now on: `field` itself when sigma is not above 0 or
// the Gaussian of standard deviation sigma / 2 reaches less than a pixel,
// else `scratch`, which then holds the blurred field. Null, with the node's
// error, when the blur cannot be made (a radius beyond the blur's range, no
// memory). The caller keeps both images alive while it uses the pointer.
const core::ImageBuffer* blurGrainField(double sigma, runtime::EvalContext& ctx,
                                        const runtime::NodeDescriptor& descriptor, const core::ImageBuffer& field,
                                        core::ImageBuffer& scratch);

// The softening the callers ask for: 0.75 × softness × size, or 0 below 0.5.
inline double grainSoftening(double product) { return product < 0.5 ? 0.0 : product; }

// How the grain is laid over a picture.
struct GrainApplication {
  float amount = 1.0f;       // A: attenuation of grain finer than a pixel
  long long weighting = 0;   // 1 midtones, 2 shadows, 3 highlights, else uniform
  float colorGrain = 0.0f;   // 0 monochrome, 1 independent per channel
  float strength = 0.0f;
};

// The amount factor of grain of `size` pixels: min(max(size, 0), 1); 0 for a
// size that is not a number.
inline float grainAmount(double size) { return size > 0.0 ? static_cast<float>(size < 1.0 ? size : 1.0) : 0.0f; }

// The tone by which grain and highlights are judged, for `columns` pixels of
// N samples from `from`: L = 0.2126 e(r) + 0.7152 e(g) + 0.0722 e(b), e the
// sRGB encoding mirrored for negative values, green and blue that a pixel
// lacks read as its first sample. `scratch` holds 2 × columns floats.
template <int N>
void encodedToneRow(const float* __restrict from, std::size_t columns, float* __restrict tone,
                    float* __restrict scratch) {
  constexpr int G = N < 3 ? N : 3;
  float* g = scratch;
  float* b = scratch + columns;
  for (std::size_t x = 0; x < columns; ++x) {
    tone[x] = from[x * N];
    g[x] = G >= 2 ? from[x * N + 1] : from[x * N];
    b[x] = G >= 3 ? from[x * N + 2] : from[x * N];
  }
  encodeSrgbMirroredRow(tone, tone, columns);
  encodeSrgbMirroredRow(g, g, columns);
  encodeSrgbMirroredRow(b, b, columns);
  for (std::size_t x = 0; x < columns; ++x) tone[x] = 0.2126f * tone[x] + 0.7152f * g[x] + 0.0722f * b[x];
}

// Fills `out` (src's shape) with src plus the grain field `grain` (src's size,
// min(channels, 3) channels): per pixel, the tone L of the sRGB-encoded colour
// weights the grain, each colour channel gets n0 + cg (nc − n0) of it scaled
// by amount × weight × strength × 0.25; further channels are copied.
void applyGrain(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::ImageBuffer& grain,
                core::ImageBuffer& out, const GrainApplication& application);

}  // namespace velto::nodes::detail

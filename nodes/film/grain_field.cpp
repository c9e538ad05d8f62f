/*
 * Makes film grain as a pure function of seed, position and channel, then adds it to an image by
 * tone. Since values are hashed from coordinates instead of drawn from a running generator, tiles
 * can be filled in any order and still join without seams. generateGrainField produces the noise
 * image, blurGrainField optionally softens it, and applyGrain mixes the result into the picture.
 * The grain must share the picture's tile layout and hold one channel per picture channel, up to
 * three.
 */
#include "nodes/film/grain_field.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/scratch_buffer.h"
#include "core/tile_loop.h"
#include "nodes/common/node_checks.h"
#include "nodes/film/wide_gaussian.h"

namespace velto::nodes::detail {

namespace {

// Changing any of these constants changes the pattern that every seed produces.
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kColumnFactor = 0x9e3779b1ULL;
constexpr std::uint64_t kRowFactor = 0x85ebca6bULL;
constexpr std::uint64_t kChannelFactor = 0xc2b2ae35ULL;

inline std::uint64_t mix(std::uint64_t z) { return splitMix64(z); }

// The hash is chained from seed to column to row to channel, so a column's hash can be reused for
// several rows. Negative seeds wrap modulo 2^64, which is well defined.
inline std::uint64_t seedHash(long long seed) { return mix(static_cast<std::uint64_t>(seed) + kGolden); }
inline std::uint64_t columnHash(std::uint64_t h0, int i) {
  // Going through 32 bits turns column -1 into 4294967295 without sign extension; rows and
  // channels follow the same rule.
  return mix(h0 + kGolden + static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) * kColumnFactor);
}
inline std::uint64_t rowHash(std::uint64_t h1, int j) {
  return mix(h1 + kGolden + static_cast<std::uint64_t>(static_cast<std::uint32_t>(j)) * kRowFactor);
}
inline float channelValue(std::uint64_t h2, int c) {
  const std::uint64_t h3 = mix(h2 + kGolden + static_cast<std::uint64_t>(static_cast<std::uint32_t>(c)) * kChannelFactor);
  // The top 53 bits fit a double exactly and give u in [0, 1). Rounding to float can still reach
  // 1, so the result lies in [-0.5, 0.5] with both ends possible.
  const double u = static_cast<double>(h3 >> 11) * 0x1.0p-53;
  return static_cast<float>(u) - 0.5f;
}

// v10 is the neighbour in the next column, v01 the one in the next row. With tx = 0.25 and ty = 0
// the result is 0.75 v00 + 0.25 v10.
inline double bilinear(float v00, float v10, float v01, float v11, double tx, double ty) {
  return (1.0 - ty) * ((1.0 - tx) * v00 + tx * v10) + ty * ((1.0 - tx) * v01 + tx * v11);
}

// One tile row of the field: `columns` pixels from absolute (x0, y), `channels`
// samples each. `lattice` holds room for 2 × (columns + 2) × channels floats.
void fillNoiseRow(std::uint64_t h0, int x0, int y, int columns, int channels, double size, float* to,
                  float* lattice) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  // Grains no larger than a pixel need no interpolation: each pixel gets its own hash. The negated
  // test sends a NaN size here too.
  if (!(size > 1.0)) {
    for (int x = 0; x < columns; ++x) {
      const std::uint64_t h2 = rowHash(columnHash(h0, x0 + x), y);
      for (int c = 0; c < channels; ++c) to[static_cast<std::size_t>(x) * ch + static_cast<std::size_t>(c)] = channelValue(h2, c);
    }
    return;
  }
  const double fy = static_cast<double>(y) / size;
  // floor, unlike a plain cast, keeps ty in [0, 1) for negative rows as well. Size 4 and y = 10
  // give j = 2 and ty = 0.5.
  const int j = static_cast<int>(std::floor(fy));
  const double ty = fy - j;
  // Lattice columns the row touches: from that of its first pixel to one past
  // that of its last.
  const int first = static_cast<int>(std::floor(static_cast<double>(x0) / size));
  // The extra column is the right-hand neighbour of the last pixel. Size 4, x0 = 8 and 8 columns
  // give 2 to 4, a span of 3. As size exceeds 1, the span is at most columns + 1 and fits the
  // lattice.
  const int last = static_cast<int>(std::floor(static_cast<double>(x0 + columns - 1) / size)) + 1;
  const std::size_t span = static_cast<std::size_t>(last - first + 1);
  float* upper = lattice;               // row j
  float* lower = lattice + span * ch;   // row j + 1
  // Hashing each lattice point once per row saves doing it again for every pixel the grain covers.
  for (int i = first; i <= last; ++i) {
    const std::uint64_t h1 = columnHash(h0, i);
    const std::uint64_t a = rowHash(h1, j);
    const std::uint64_t b = rowHash(h1, j + 1);
    const std::size_t at = static_cast<std::size_t>(i - first) * ch;
    for (int c = 0; c < channels; ++c) {
      upper[at + static_cast<std::size_t>(c)] = channelValue(a, c);
      lower[at + static_cast<std::size_t>(c)] = channelValue(b, c);
    }
  }
  for (int x = 0; x < columns; ++x) {
    const double fx = static_cast<double>(x0 + x) / size;
    // Same expression as for first, so i cannot fall below it, and the read at k + ch stays inside
    // the extra column.
    const int i = static_cast<int>(std::floor(fx));
    const double tx = fx - i;
    const std::size_t at = static_cast<std::size_t>(i - first) * ch;
    for (int c = 0; c < channels; ++c) {
      const std::size_t k = at + static_cast<std::size_t>(c);
      to[static_cast<std::size_t>(x) * ch + static_cast<std::size_t>(c)] =
          static_cast<float>(bilinear(upper[k], upper[k + ch], lower[k], lower[k + ch], tx, ty));
    }
  }
}

// Tone weights of the grain by weighting mode.
struct Midtones {
  // Peaks at 1 for l = 0.5 and falls to 0 at black and white; l = 0.25 gives 0.75.
  float operator()(float l) const { return 4.0f * l * (1.0f - l); }
};
struct Shadows {
  // Full weight at black, 0.25 at l = 0.5, none at white.
  float operator()(float l) const { return (1.0f - l) * (1.0f - l); }
};
struct Highlights {
  // Mirror of Shadows: none at black, 0.25 at l = 0.5, full at white.
  float operator()(float l) const { return l * l; }
};
struct Uniform {
  float operator()(float) const { return 1.0f; }
};

template <int N, class Weight>
void grainTiles(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::ImageBuffer& grain,
                core::ImageBuffer& out, const GrainApplication& g, Weight weight) {
  // Channels that receive grain, and also the stride used to read the noise: a field made with
  // another channel count would be read at the wrong places. With N = 4 the fourth channel is
  // copied unchanged.
  constexpr int G = N < 3 ? N : 3;
  const float amount = g.amount;
  const float cg = g.colorGrain;
  const float strength = g.strength;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    // Picture, grain and output are addressed by one tile index, which is why their sizes must
    // match.
    const float* noise = grain.tiles[tile.index]->data;
    const std::size_t columns = static_cast<std::size_t>(tile.columns);
    // The first third holds the tones and then the weights; the rest is working room for
    // encodedToneRow.
    const core::ScratchBuffer scratch(3 * core::kTileSize);
    float* w = scratch.data();
    for (int y = 0; y < tile.rows; ++y) {
      // __restrict promises that source, noise and output do not overlap, so grain cannot be
      // applied in place.
      const float* __restrict from = in + tileOffset(0, y, N);
      const float* __restrict n = noise + tileOffset(0, y, G);
      float* __restrict to = tile.out + tileOffset(0, y, N);
      encodedToneRow<N>(from, columns, w, w + core::kTileSize);
      // Replaces each tone by its final weight in the same slot; the tone is not needed
      // afterwards.
      for (std::size_t x = 0; x < columns; ++x) w[x] = amount * weight(w[x]);
      for (std::size_t x = 0; x < columns; ++x) {
        const float n0 = n[x * G];
#pragma GCC unroll 4
        for (std::size_t c = 0; c < G; ++c) {
          // cg = 0 gives all channels the first channel's noise, hence grey grain; cg = 1 gives
          // each its own.
          const float q = n0 + cg * (n[x * G + c] - n0);
          // With noise 0.5 and weight, amount and strength at 1, the channel rises by 0.125. The
          // sum is not clamped.
          to[x * N + c] = from[x * N + c] + w[x] * q * strength * 0.25f;
        }
#pragma GCC unroll 4
        for (std::size_t c = G; c < N; ++c) to[x * N + c] = from[x * N + c];
      }
    }
  });
}

}  // namespace

float grainLatticeValue(long long seed, int i, int j, int c) {
  return channelValue(rowHash(columnHash(seedHash(seed), i), j), c);
}

// Computes one pixel with the arithmetic of fillNoiseRow, so it equals the unblurred field there;
// a change to either has to be made in both.
float grainNoise(long long seed, int channel, int x, int y, double size) {
  const std::uint64_t h0 = seedHash(seed);
  if (!(size > 1.0)) return channelValue(rowHash(columnHash(h0, x), y), channel);
  const double fx = static_cast<double>(x) / size;
  const double fy = static_cast<double>(y) / size;
  const int i = static_cast<int>(std::floor(fx));
  const int j = static_cast<int>(std::floor(fy));
  const std::uint64_t a = columnHash(h0, i);
  const std::uint64_t b = columnHash(h0, i + 1);
  return static_cast<float>(bilinear(channelValue(rowHash(a, j), channel), channelValue(rowHash(b, j), channel),
                                     channelValue(rowHash(a, j + 1), channel),
                                     channelValue(rowHash(b, j + 1), channel), fx - i, fy - j));
}

std::optional<core::ImageBuffer> generateGrainField(runtime::EvalContext& ctx,
                                                    const runtime::NodeDescriptor& descriptor,
                                                    const core::ImageDesc& desc, int channels, long long seed,
                                                    double size) {
  // Copies the picture's description and changes just the channel count, so that the tile grids
  // line up.
  core::ImageDesc fieldDesc = desc;
  fieldDesc.channels = channels;
  std::optional<core::ImageBuffer> field = makeOutputImage(ctx, descriptor, fieldDesc);
  if (!field) return std::nullopt;
  const std::uint64_t h0 = seedHash(seed);
  forEachOutputTile(ctx, *field, [&](const TileSpan& tile) {
    // Sized for a full tile width, two lattice rows of it, and reused for every row of the tile.
    const core::ScratchBuffer lattice(2 * static_cast<std::size_t>(core::kTileSize + 2) *
                                      static_cast<std::size_t>(channels));
    for (int y = 0; y < tile.rows; ++y) {
      // Absolute coordinates make the pattern run on across tile borders.
      fillNoiseRow(h0, tile.x0, tile.y0 + y, tile.columns, channels, size, tile.out + tileOffset(0, y, channels),
                   lattice.data());
    }
  });
  return field;
}

// Returns the field itself when there is nothing to blur, otherwise scratch, so both must outlive
// the returned pointer. Null means that the kernel or the blur failed.
const core::ImageBuffer* blurGrainField(double sigma, runtime::EvalContext& ctx,
                                        const runtime::NodeDescriptor& descriptor, const core::ImageBuffer& field,
                                        core::ImageBuffer& scratch) {
  if (!(sigma > 0.0)) return &field;
  // The blur uses half the given sigma: 3 becomes 1.5.
  const double s = sigma / 2.0;
  const std::optional<int> radius = gaussianKernelRadius(ctx, descriptor, s);
  if (!radius) return nullptr;
  // A radius of 0 would cover the centre sample alone, so the field is returned as it is.
  if (*radius < 1) return &field;
  std::optional<core::ImageBuffer> blurred = blurSampledGaussian(ctx, descriptor, field, s, *radius);
  if (!blurred) return nullptr;
  scratch = std::move(*blurred);
  return &scratch;
}

void applyGrain(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::ImageBuffer& grain,
                core::ImageBuffer& out, const GrainApplication& application) {
  // Turns the run-time channel count into a compile-time N, letting the inner loops have fixed
  // lengths.
  withChannelCount(src.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 1) {
      // Chosen once per call, outside the pixel loop; an unknown weighting counts as uniform.
      switch (application.weighting) {
        case 1: grainTiles<N>(ctx, src, grain, out, application, Midtones()); break;
        case 2: grainTiles<N>(ctx, src, grain, out, application, Shadows()); break;
        case 3: grainTiles<N>(ctx, src, grain, out, application, Highlights()); break;
        default: grainTiles<N>(ctx, src, grain, out, application, Uniform()); break;
      }
    }
  });
}

}  // namespace velto::nodes::detail

#pragma once

// What the transform and warp nodes share: the "interpolation" list and the
// outside rule ("edge" with its background colour) as parameters and as
// settled values, sizes rounded and refused before anything is allocated, the
// output image that keeps its input's description, the parallel writer of a
// warp (an inverse mapping sampled from the source's tiles) and the exact copy by
// index tables that crop, flip and move make.
//
// A warp node reads like this:
//
//   const core::ImageBuffer* src = transformInput(ctx);  // passes non-images on
//   if (!src) return;
//   std::optional<Warp> warp = prepareWarp(ctx, descriptor(), *src, w, h);
//   if (!warp) return;  // refused with an error
//   warp->run(ctx, interpolation, [=](int x, int y, double& sx, double& sy) {
//     ...; return true;  // false: the background, whatever the rule
//   });
//   setImageOutput(ctx, descriptor(), 0, std::move(warp->out));

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "core/dense_sampler.h"
#include "core/image_buffer.h"
#include "core/tile_loop.h"
#include "nodes/filter/gaussian_kernel.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// ---- Descriptors and parameters ----------------------------------------------------

// A descriptor of the category "Transform", version 0.1.0, with the required
// image input "image" and the image output "image".
runtime::NodeDescriptor transformDescriptor(const core::BuiltinTypes& types, const char* typeId,
                                            const char* displayName, const char* description);

// Parameter specs as the family writes them; every field not named stays
// empty. A bound of no value is left out.
runtime::ParamSpec floatParamSpec(const char* key, const char* label, double defaultValue, std::optional<double> min,
                                  std::optional<double> max, const char* uiHint = "");
runtime::ParamSpec intParamSpec(const char* key, const char* label, long long defaultValue, long long min,
                                long long max, const char* uiHint = "spinbox");
runtime::ParamSpec enumParamSpec(const char* key, const char* label, std::vector<std::string> options,
                                 long long defaultIndex = 0);

runtime::ParamSpec boolParamSpec(const char* key, const char* label, bool defaultValue);
// A colour stored linear (not sRGB-encoded).
runtime::ParamSpec colourParamSpec(const char* key, const char* label, const core::Color& defaultValue,
                                   const char* uiHint = "");
// The spec with its panel group heading set.
runtime::ParamSpec inGroup(runtime::ParamSpec spec, const char* group);
// "nearIsBright" ("Nah ist hell", default true) of the depth and normal map
// nodes: bright values of a depth map are near.
runtime::ParamSpec nearIsBrightParam();

// The interpolation enum of the warp nodes: 0 "Bilinear", 1 "Bikubisch",
// 2 "Nächster Nachbar", under the given key and label.
runtime::ParamSpec interpolationParam(long long defaultIndex = 0, const char* key = "interpolation",
                                      const char* label = "Interpolation");
// The outside rule: "edge" ("Außenbereich": 0 "Transparent", 1 "Farbe",
// 2 "Kante wiederholen") and "background" ("Hintergrundfarbe", linear opaque
// black), in that order.
std::vector<runtime::ParamSpec> outsideRuleParams();

// The sampler's code for an interpolation index: 1 bicubic and 2 nearest as
// they are, every other value bilinear.
int samplerInterpolation(long long index) noexcept;

inline constexpr long long kEdgeTransparent = 0;
inline constexpr long long kEdgeColour = 1;
inline constexpr long long kEdgeRepeat = 2;

// The outside rule of one evaluation: positions outside the source are
// sampled all the same under "Kante wiederholen" (the sampler repeats the
// edge); otherwise they take `background`, one float per channel: zeros, the
// colour's r, g, b, a in the first four under "Farbe".
struct OutsideRule {
  bool sampleOutside = false;
  std::vector<float> background;
};
OutsideRule readOutsideRule(const runtime::EvalContext& ctx, int channels);
// The rule for an edge index and colour, as readOutsideRule settles them.
OutsideRule outsideRule(long long edge, const core::Color& colour, int channels);

// Whether a sampling position (pixel-index units) lies on the source:
// −0.5 ≤ sx ≤ width − 0.5 and the same for y. NaN lies outside.
inline bool insideSource(double sx, double sy, int width, int height) noexcept {
  // Every test made, without a branch between them.
  return (sx >= -0.5) & (sx <= static_cast<double>(width) - 0.5) & (sy >= -0.5) &
         (sy <= static_cast<double>(height) - 0.5);
}

// ---- Sizes -----------------------------------------------------------------------

// To the nearest integer with halves away from zero, saturated to the 64-bit
// range; NaN gives 0.
std::int64_t roundHalfAway(double v) noexcept;

// Samples of a dense copy of the image (width × height × channels), saturated.
std::uint64_t denseSamples(std::int64_t width, std::int64_t height, int channels) noexcept;
std::uint64_t denseSamples(const core::ImageBuffer& image) noexcept;
// a + b, saturated.
inline std::uint64_t sampleSum(std::uint64_t a, std::uint64_t b) noexcept { return a + b < a ? ~0ULL : a + b; }

// ---- Inputs and outputs ------------------------------------------------------------

// The image on input 0 when it has pixels to work on. Otherwise output 0 is
// input 0 as it stands (an image without pixels, or what is not an image) and
// the result is null: no size ever divides by a zero side.
const core::ImageBuffer* transformInput(runtime::EvalContext& ctx);

// The map (depth, normals, displacement) on an optional input `index` when
// it has pixels to work on (isUsableImage), else null: unconnected, empty or
// not an image.
const core::ImageBuffer* usableMapInput(const runtime::EvalContext& ctx, int index);

// The number on input `index` when it holds a typed scalar (a double), else
// null: unconnected or a value of another kind.
const double* scalarInput(const runtime::EvalContext& ctx, int index);

// Output 0 is input 0 itself: the holder is shared and no pixel is copied.
void passInputThrough(runtime::EvalContext& ctx);

// The output image for `input` at width × height: the input's description
// (its origin path included) with the new size, tiles from the pool filled
// as `fill` says.
// A size beyond 32 bits, or one whose tiles together with `workingSamples`
// floats of the node's working copies exceed what one image may hold, is
// refused before anything is allocated, with makeOutputImage's error.
std::optional<core::ImageBuffer> makeTransformOutput(runtime::EvalContext& ctx,
                                                     const runtime::NodeDescriptor& descriptor,
                                                     const core::ImageBuffer& input, std::int64_t width,
                                                     std::int64_t height, std::uint64_t workingSamples,
                                                     core::TileFill fill = core::TileFill::Zeroed);

// Writes a dense array of the output's size and channel count into its tiles,
// one tile per parallel index.
void writeDenseToImage(core::ComputeContext& ctx, core::ImageBuffer& out, const std::vector<float>& dense);

// Output pixel (x, y) becomes source pixel (columns[x], rows[y]) exactly, or
// zeros where either index is negative. Runs of consecutive source columns are
// copied as blocks. The tables hold one entry per output column and row, each
// −1 or inside the source.
void copyByIndexTables(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                       const std::vector<int>& columns, const std::vector<int>& rows);

#if defined(__AVX2__)
// Lane 2k of `eight` in lanes 0 to 3 and lane 2k + 1 in lanes 4 to 7: a value
// per pixel of eight spread over the samples of RGBA pixels 2k and 2k + 1,
// which one register holds.
inline __m256 pixelPairLanes(__m256 eight, int k) {
  return _mm256_permutevar8x32_ps(eight, _mm256_setr_epi32(2 * k, 2 * k, 2 * k, 2 * k, 2 * k + 1, 2 * k + 1,
                                                           2 * k + 1, 2 * k + 1));
}
#endif

// ---- Maps ------------------------------------------------------------------------

// Channel codes of mapChannelPlane: 0 to 3 red, green, blue and alpha;
// kMapLuminance (and any other code) the Rec. 709 luminance.
inline constexpr long long kMapLuminance = 4;

// One value per pixel of `map` at width × height, row-major: channel 0 to 3 as
// red, green, blue and alpha (a missing colour channel reads channel 0, a
// missing alpha 1), any other code the Rec. 709 luminance in single precision
// (channel 0 below three channels). When the map has another size it is
// stretched bilinearly centre to centre, positions and weights in double. The
// map must be usable (isUsableImage).
std::vector<float> mapChannelPlane(core::ComputeContext& ctx, const core::ImageBuffer& map, int width, int height,
                                   long long channel);

// The depth of a depth map's pixel: channel 0 of a map of one or two
// channels, the Rec. 709 luminance of one of three or four.
inline float depthValue(const float* p, int channels) {
  return channels >= 3 ? 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2] : p[0];
}

// The depth plane of the depth nodes (depthValue per pixel) at width × height.
inline std::vector<float> depthPlane(core::ComputeContext& ctx, const core::ImageBuffer& depth, int width,
                                     int height) {
  return mapChannelPlane(ctx, depth, width, height, kMapLuminance);
}

// The depth at the pixels of an output tile, row by row, for a point
// operation: read straight from the map's tiles when it has the image's size,
// else from its plane stretched to that size. Read-only once made.
class DepthSource {
 public:
  DepthSource(core::ComputeContext& ctx, const core::ImageBuffer& depth, int width, int height);
  // The plane samples a source for this map onto width × height holds.
  static std::uint64_t planeSamples(const core::ImageBuffer& depth, int width, int height) noexcept;
  // The depth of the tile's row r (tile.columns values) into out.
  void row(const TileSpan& tile, int r, float* out) const;

 private:
  const core::ImageBuffer* depth_;
  std::vector<float> plane_;  // empty when the sizes agree
  int width_ = 0;
};

// A dense w × h × channels array blurred in place with the sampled Gaussian
// of `support` (rows, then columns, edges repeated); unchanged when the
// support radius is below 1. Holds one more array of the same size meanwhile.
void blurDenseInPlace(core::ComputeContext& ctx, std::vector<float>& dense, int width, int height, int channels,
                      const GaussianSupport& support);

// Samples of the planes mapChannelPlane holds at once for a map onto a
// width × height image: the map's own plane and the stretched one.
std::uint64_t mapPlaneSamples(const core::ImageBuffer& map, int width, int height) noexcept;

// ---- Warps ------------------------------------------------------------------------

// A warp's map that gives the positions of a run of one row's pixels at once:
// map(x0, y, count, xs, ys, mapped) sets xs[c], ys[c] and mapped[c] (1, or 0
// for the background) of pixels (x0 + c, y), c below count, exactly as the
// per-pixel form would, so that what the pixels of a row share (the row's
// offset, the branches on the parameters) is settled once per row.
template <class Map>
concept RowMap = requires(const Map& map, double* v, unsigned char* m) { map(0, 0, 0, v, v, m); };

// The parallel writer of every warp: for each output pixel (x, y), map(x, y,
// sx, sy) gives its sampling position in source pixel-index units (the centre
// of source pixel i at i) and returns true; the position is sampled from
// `src` when it lies on the source or the rule samples outside, otherwise the
// pixel takes the rule's background. A map that returns false sends the pixel
// to the background whatever the rule. A RowMap gives the same a row at a
// time. `src` must be samplable and have the output's channel count (else
// every sample of the output becomes 0); map is called from many threads at
// once. Every pixel inside the output is written, so its tiles may be taken
// without the zero fill.
template <dense_sampler::SampleView View, class Map>
void warpView(core::ComputeContext& ctx, core::ImageBuffer& out, const View& src, int interpolation,
              const OutsideRule& rule, const Map& map) {
  if (!dense_sampler::samplable(src) || src.channels != static_cast<std::size_t>(out.desc.channels) ||
      rule.background.size() < src.channels) {
    // Nothing to sample: the output reads 0 even where its tiles were taken
    // without the zero fill.
    forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
      std::fill(tile.out, tile.out + tileOffset(0, core::kTileSize, out.desc.channels), 0.0f);
    });
    return;
  }
  const int width = src.width;
  const int height = src.height;
  const float* background = rule.background.data();
  const bool sampleOutside = rule.sampleOutside;
  withChannelCount(static_cast<int>(src.channels), [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N > 0) {
      dense_sampler::withInterpolation(interpolation, [&](auto code) {
        constexpr int I = decltype(code)::value;
        forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
          // The positions of a row first, then the row sampled together. The
          // map is copied so that what it holds stays in registers across
          // the row instead of being read back after every position stored.
          const Map rowMap = map;
          // The same for the source's size and the rule, which are otherwise
          // read back through the captures after every call of a map that is
          // not inlined.
          const int w = width;
          const int h = height;
          const bool outside = sampleOutside;
          double xs[core::kTileSize];
          double ys[core::kTileSize];
          unsigned char sampled[core::kTileSize];
          for (int r = 0; r < tile.rows; ++r) {
            const int y = tile.y0 + r;
            if constexpr (RowMap<Map>) {
              rowMap(tile.x0, y, tile.columns, xs, ys, sampled);
              for (int c = 0; c < tile.columns; ++c) {
                sampled[c] = sampled[c] & (outside | insideSource(xs[c], ys[c], w, h));
              }
            } else {
              for (int c = 0; c < tile.columns; ++c) {
                double sx = 0.0;
                double sy = 0.0;
                const bool mapped = rowMap(tile.x0 + c, y, sx, sy);
                xs[c] = sx;
                ys[c] = sy;
                // Without a branch, so that a map without one leaves the
                // compiler free to run the loop on several pixels at once.
                sampled[c] = mapped & (outside | insideSource(sx, sy, w, h));
              }
            }
            dense_sampler::sampleRow<N, I>(src, tile.out + tileOffset(0, r, N), xs, ys, sampled, background,
                                           tile.columns);
          }
        });
      });
    }
  });
}

// warpView from a dense copy of the source.
template <class Map>
void warpImage(core::ComputeContext& ctx, core::ImageBuffer& out, const DenseImage& src, int interpolation,
               const OutsideRule& rule, const Map& map) {
  dense_sampler::DenseView view(src);
  // A copy without all of its samples is sampled as nothing.
  if (!dense_sampler::samplable(src)) view.width = 0;
  warpView(ctx, out, view, interpolation, rule, map);
}

// warpView straight from the source's tiles.
template <class Map>
void warpImage(core::ComputeContext& ctx, core::ImageBuffer& out, const core::ImageBuffer& src, int interpolation,
               const OutsideRule& rule, const Map& map) {
  const dense_sampler::TileTable tiles(src);
  warpView(ctx, out, tiles.view(), interpolation, rule, map);
}

// One warp of an input: its outside rule, the output and the source's tile
// table the sampler reads.
struct Warp {
  OutsideRule rule;
  core::ImageBuffer out;
  dense_sampler::TileTable source;

  template <class Map>
  void run(core::ComputeContext& ctx, long long interpolation, const Map& map) {
    warpView(ctx, out, source.view(), samplerInterpolation(interpolation), rule, map);
  }
};

// The warp of `src` onto a width × height output: the outside rule read from
// "edge" and "background" (transparent when `readRule` is false), the output
// made as makeTransformOutput makes it, counting the samples of a dense copy
// of the source (the budget the warps have always been refused by, kept so
// that what is refused does not change) and `extraSamples` floats of the
// node's own working memory, then the source's tile table.
// The output's tiles are taken without the zero fill: run (or the node's own
// loop over every pixel) writes them all.
// No value, with the error set, when the output is refused.
std::optional<Warp> prepareWarp(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                const core::ImageBuffer& src, std::int64_t width, std::int64_t height,
                                std::uint64_t extraSamples = 0, bool readRule = true);

}  // namespace velto::nodes::detail

/*
 * Provides the pixel work that mask nodes share: fetching an optional image, allocating an output,
 * reducing an image to a grey mask and feathering it. makeGreyMask ties these together by
 * collecting one float per pixel in a dense plane, blurring that plane and copying it into the
 * output tiles. The plane lets the blur reach across tile borders. Clamp and inversion are done
 * before the blur, so the feather works on finished mask values.
 */
#include "nodes/mask/mask_pixels.h"

#include <algorithm>
#include <utility>

#include "core/color/cube_root_lanes.h"
#include "core/dense_image.h"
#include "core/gaussian_blur.h"
#include "core/tile_loop.h"
#include "nodes/common/node_checks.h"
#include "nodes/filter/gaussian_kernel.h"

namespace velto::nodes::detail {

namespace {

// v of one source pixel of N channels: channel 0, or the luminance of three.
template <int N>
inline float greySource(const float* p) {
  // A fourth channel does not count towards the grey value, and of two channels only the first is
  // read.
  if constexpr (N >= 3) {
    return rec709Luma(p[0], p[1], p[2]);
  } else {
    return p[0];
  }
}

// The clamp and the inversion of one value, in the order the rule gives.
inline float greyRule(float v, const GreyMaskRule& rule) {
  // For ordinary numbers both orders agree: 1.5 inverts to -0.5 and clamps to 0, or clamps to 1
  // and inverts to 0. NaN clamps to 0, so inverting first yields 0 and inverting last yields 1.
  if (rule.invertBeforeClamp) {
    if (rule.invert) v = 1.0f - v;
    return clampUnit(v);
  }
  v = clampUnit(v);
  return rule.invert ? 1.0f - v : v;
}

// greyRule of eight values, lane by lane its operations (clampUnit's selects
// as lane selects, which pick the same operand, NaN included).
inline core::FloatLanes greyRuleLanes(core::FloatLanes v, const GreyMaskRule& rule) {
  const auto clamp = [](core::FloatLanes u) { return u > 0.0f ? (u < 1.0f ? u : 1.0f) : 0.0f; };
  if (rule.invertBeforeClamp) return clamp(rule.invert ? 1.0f - v : v);
  v = clamp(v);
  return rule.invert ? 1.0f - v : v;
}

// v of every pixel of one row of the source: the grey values of a tile's row
// first, then the rule over them eight at a time.
template <int N>
void greyRow(const core::ImageBuffer& source, int y, const GreyMaskRule& rule, float* out) {
  const int width = source.desc.width;
  for (int tx = 0; tx * core::kTileSize < width; ++tx) {
    const float* __restrict in = source.tile(tx, y / core::kTileSize)->data + tileOffset(0, y % core::kTileSize, N);
    // The last tile may reach past the right edge of the image, so only its columns inside the
    // image are read.
    const auto columns = static_cast<std::size_t>(std::min(core::kTileSize, width - tx * core::kTileSize));
    float* __restrict to = out + static_cast<std::size_t>(tx) * core::kTileSize;
    for (std::size_t x = 0; x < columns; ++x) to[x] = greySource<N>(in + x * N);
    std::size_t x = 0;
    for (; x + core::kFloatLanes <= columns; x += core::kFloatLanes) {
      core::storeLanes(to + x, greyRuleLanes(core::loadLanes(to + x), rule));
    }
    for (; x < columns; ++x) to[x] = greyRule(to[x], rule);
  }
}

}  // namespace

// An input that holds no image and one whose image is unusable both come back as null, so callers
// need a single check.
const core::ImageBuffer* usableOptionalImage(const runtime::EvalContext& ctx, int index) {
  const core::ImageBuffer* image = ctx.input(index).getIf<core::ImageBuffer>();
  return image != nullptr && isUsableImage(*image) ? image : nullptr;
}

std::optional<core::ImageBuffer> makeImageLike(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                               const core::ImageDesc& desc, const core::ImageBuffer* reference,
                                               core::TileFill fill) {
  std::optional<core::ImageBuffer> out;
  // The reference can only serve as the pattern when its size matches and the channel count is 1
  // to 4; otherwise the output is built from desc alone.
  if (reference != nullptr && imageHasTiles(*reference) && reference->desc.width == desc.width &&
      reference->desc.height == desc.height && desc.channels >= 1 && desc.channels <= 4) {
    out = newImageLike(ctx, *reference, desc.channels, fill);
    // newImageLike sees the reference but not desc, so the fields in which the two may differ are
    // copied over by hand.
    out->desc.extra0 = desc.extra0;
    out->desc.extra1 = desc.extra1;
  } else {
    out = makeOutputImage(ctx, descriptor, desc, fill);
  }
  if (out) {
    out->desc.originPath = desc.originPath;
    out->desc.placement = desc.placement;
  }
  return out;
}

std::optional<core::ImageBuffer> makeGreyMask(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                              const core::ImageDesc& desc, const core::ImageBuffer* source,
                                              const GreyMaskRule& rule) {
  core::ImageDesc outDesc = desc;
  outDesc.channels = 4;
  // Every sample inside the image is written below (forEachOutputTile zeroes
  // the tiles a cancelled run skipped).
  std::optional<core::ImageBuffer> out = makeImageLike(ctx, descriptor, outDesc, source, core::TileFill::ForOverwrite);
  if (!out) return std::nullopt;
  const int width = outDesc.width;
  const int height = outDesc.height;
  // This has to come before the plane is sized, since a negative side would turn into a huge
  // std::size_t.
  if (width < 1 || height < 1) return out;
  const auto w = static_cast<std::size_t>(width);
  // greyRow writes as many values as the source is wide, while rows lie w apart, so a source must
  // have the size given in desc. The constant remains only where no source row overwrites it.
  std::vector<float> plane(w * static_cast<std::size_t>(height), rule.constant);
  if (source != nullptr) {
    withChannelCount(source->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N >= 1) {
        // Each row is written by one call of greyRow and overlaps no other, so the bands need no
        // locking.
        ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
          for (std::size_t y = begin; y < end; ++y) greyRow<N>(*source, static_cast<int>(y), rule, plane.data() + y * w);
        });
      }
    });
  }
  // The feather is twice the sigma: 10 px gives sigma 5 and, by featherKernel, a radius of 15.
  if (rule.feather > 0.0f) blurPlane(ctx, plane, width, height, featherKernel(static_cast<double>(rule.feather) / 2.0));
  forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      const float* from = plane.data() + static_cast<std::size_t>(tile.y0 + y) * w + static_cast<std::size_t>(tile.x0);
      float* to = tile.out + tileOffset(0, y, 4);
      for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
        to[x * 4] = from[x];
        to[x * 4 + 1] = from[x];
        to[x * 4 + 2] = from[x];
        to[x * 4 + 3] = 1.0f;
      }
    }
  });
  return out;
}

FeatherKernel featherKernel(double sigma) {
  FeatherKernel k;
  // Written as a negation so that NaN also returns the default kernel.
  if (!(sigma > 0.0)) return k;
  const double reach = std::ceil(3.0 * sigma);
  // The limit is tested as a double because casting a value too large for int is undefined. Sigma
  // 2.5 reaches 7.5, which rounds up to radius 8.
  k.radius = reach >= kMaxGaussianSupport ? kMaxGaussianSupport : static_cast<int>(reach);
  k.weights = sampledGaussianKernel(sigma, k.radius);
  // Radius 0 makes blurPlane return at once, so it does not run with empty weights.
  if (k.weights.empty()) k.radius = 0;
  return k;
}

void blurPlane(runtime::EvalContext& ctx, std::vector<float>& plane, int width, int height,
               const FeatherKernel& kernel) {
  if (kernel.radius < 1) return;
  // The first pass writes to scratch and the second reads it back into plane, so the result ends
  // up in the caller's vector without a copy.
  std::vector<float> scratch(plane.size());
  gaussianBlurPass(ctx, plane, scratch, kernel.weights, width, height, 1, kernel.radius, true);
  gaussianBlurPass(ctx, scratch, plane, kernel.weights, width, height, 1, kernel.radius, false);
}

}  // namespace velto::nodes::detail

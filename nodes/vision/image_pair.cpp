/*
 * Filters node inputs down to usable images and scales an image to a given size with bilinear
 * sampling. The resampler works out a pair of neighbours and a weight per axis, then blends four
 * source pixels for each output channel, tile by tile.
 */
#include "nodes/vision/image_pair.h"

#include <algorithm>
#include <cmath>

#include "core/tile_loop.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

const core::ImageBuffer* usableVisionInput(const runtime::EvalContext& ctx, int index) {
  const core::ImageBuffer* image = imageInput(ctx, index);
  // The null test must come first, since the image is dereferenced right after it.
  return image != nullptr && isUsableImage(*image) ? image : nullptr;
}

core::ImageBuffer resampleToSize(runtime::EvalContext& ctx, const core::ImageBuffer& source, int width, int height) {
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  core::ImageBuffer out(desc, ctx.bufferPool());
  const int sw = source.desc.width;
  const int sh = source.desc.height;
  const int channels = source.desc.channels;
  const double scaleX = static_cast<double>(sw) / width;
  const double scaleY = static_cast<double>(sh) / height;
  struct Tap {
    int i0, i1;
    float f;
  };
  // Maps an output pixel centre to two source indices and a blend weight. Shrinking 4 pixels to 2
  // puts output 0 at 0.5 × 2 - 0.5 = 0.5, so pixels 0 and 1 mix equally. At the far edge i1 is
  // held at size - 1; size must be at least 1, or the clamp bounds would cross.
  const auto tap = [](int i, double scale, int size) {
    const double s = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(size - 1));
    const double f = std::floor(s);
    const int i0 = static_cast<int>(f);
    return Tap{i0, std::min(i0 + 1, size - 1), static_cast<float>(s - f)};
  };
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      const Tap ty = tap(tile.y0 + y, scaleY, sh);
      float* to = tile.out + tileOffset(0, y, 4);
      for (int x = 0; x < tile.columns; ++x) {
        const Tap tx = tap(tile.x0 + x, scaleX, sw);
        // Blends along x in both rows first, then along y between the two results.
        const auto mix = [&](int c) {
          const float a = source.pixel(tx.i0, ty.i0, c);
          const float b = source.pixel(tx.i1, ty.i0, c);
          const float d = source.pixel(tx.i0, ty.i1, c);
          const float e = source.pixel(tx.i1, ty.i1, c);
          const float top = a + (b - a) * tx.f;
          const float bottom = d + (e - d) * tx.f;
          return top + (bottom - top) * ty.f;
        };
        // The second channel of a two-channel source is ignored, even if it holds alpha.
        if (channels <= 2) {
          const float v = mix(0);
          to[4 * x] = v;
          to[4 * x + 1] = v;
          to[4 * x + 2] = v;
          to[4 * x + 3] = 1.0f;
        } else {
          to[4 * x] = mix(0);
          to[4 * x + 1] = mix(1);
          to[4 * x + 2] = mix(2);
          to[4 * x + 3] = channels == 4 ? mix(3) : 1.0f;
        }
      }
    }
  });
  return out;
}

}  // namespace velto::nodes::detail

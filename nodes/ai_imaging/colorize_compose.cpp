#include "nodes/ai_imaging/colorize_compose.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "nodes/ai_imaging/lab_lanes.h"
#include "nodes/ai_imaging/style_pixels.h"
#include "nodes/ai_imaging/style_transfer.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail::colorize {

using styletransfer::BilinearTap;

core::ImageBuffer composeColorized(core::ImageBuffer const& input, std::vector<float> const& ab, int modelSize,
                                   float strength, core::BufferPool& pool, core::ParallelForFn const& parallelFor) {
  if (!isUsableImage(input) || modelSize < 1) return {};
  const auto grid = static_cast<std::uint64_t>(modelSize);
  if (static_cast<std::uint64_t>(ab.size()) / 2 < grid * grid) return {};
  const float s = strength > 0.0f ? (strength < 1.0f ? strength : 1.0f) : 0.0f;
  const int width = input.desc.width;
  const int colourChannels = styletransfer::colourChannelCount(input.desc.channels);
  const std::vector<BilinearTap> xTaps = styletransfer::bilinearTaps(modelSize, width);
  const std::vector<BilinearTap> yTaps = styletransfer::bilinearTaps(modelSize, input.desc.height);
  const auto rowStride = static_cast<std::size_t>(modelSize) * 2;
  styletransfer::ComposedImage out(input, pool);
  styletransfer::runRange(parallelFor, static_cast<std::size_t>(input.desc.height), [&](std::size_t begin,
                                                                                         std::size_t end) {
    std::vector<float> row(static_cast<std::size_t>(width) * 3);
    std::vector<float> colour(row.size());
    std::vector<float> luminance(static_cast<std::size_t>(width));
    for (std::size_t y = begin; y < end; ++y) {
      styletransfer::readRgbRow(input, colourChannels, static_cast<int>(y), row.data());
      const BilinearTap& ty = yTaps[y];
      float const* g0 = ab.data() + static_cast<std::size_t>(ty.i0) * rowStride;
      float const* g1 = ab.data() + static_cast<std::size_t>(ty.i1) * rowStride;
      // Luminance and scaled chroma per pixel, then all converted at once.
      for (int x = 0; x < width; ++x) {
        float const* px = row.data() + static_cast<std::size_t>(x) * 3;
        float* to = colour.data() + static_cast<std::size_t>(x) * 3;
        const BilinearTap& tx = xTaps[static_cast<std::size_t>(x)];
        const std::size_t c0 = static_cast<std::size_t>(tx.i0) * 2;
        const std::size_t c1 = static_cast<std::size_t>(tx.i1) * 2;
        to[0] = luminance[static_cast<std::size_t>(x)] =
            colourChannels >= 3 ? styletransfer::luminanceOf(px[0], px[1], px[2]) : px[0];
        for (std::size_t k = 0; k < 2; ++k) {
          const float top = g0[c0 + k] * (1.0f - tx.t) + tx.t * g0[c1 + k];
          const float bottom = g1[c0 + k] * (1.0f - tx.t) + tx.t * g1[c1 + k];
          to[1 + k] = s * (top * (1.0f - ty.t) + ty.t * bottom);
        }
      }
      const std::size_t count = static_cast<std::size_t>(width);
      labChromaToLinearRgbInGamutRow(colour.data(), count);
      for (std::size_t x = 0; x < count; ++x) {
        const float y = luminance[x];
        // Nothing to colour: a grey of that luminance, black for a NaN.
        if (!(y > 0.0f)) colour[x * 3] = colour[x * 3 + 1] = colour[x * 3 + 2] = std::isfinite(y) ? y : 0.0f;
      }
      out.writeRow(static_cast<int>(y), colour.data());
    }
  });
  return out.take();
}

}  // namespace velto::nodes::detail::colorize

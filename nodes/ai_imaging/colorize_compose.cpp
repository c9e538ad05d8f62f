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
  styletransfer::RowBands bands(static_cast<std::size_t>(input.desc.height));
  styletransfer::runRange(parallelFor, bands.bands(), [&](std::size_t begin, std::size_t end) {
    const auto count = static_cast<std::size_t>(width);
    std::vector<float> colour(count * 3);
    std::vector<float> luminance(count);
    std::vector<float> chroma(count * 2);  // the row's a, then its b
    // Grid rows enlarged across the width (the a of every pixel, then the
    // b), the last two kept: neighbouring image rows mostly read the same
    // two grid rows.
    std::vector<float> across[2] = {std::vector<float>(count * 2), std::vector<float>(count * 2)};
    int acrossRow[2] = {-1, -1};
    auto enlarged = [&](int gridRow, int alsoNeeded) -> float const* {
      for (std::size_t k = 0; k < 2; ++k) {
        if (acrossRow[k] == gridRow) return across[k].data();
      }
      const std::size_t slot = acrossRow[0] == alsoNeeded ? 1 : 0;
      float const* g = ab.data() + static_cast<std::size_t>(gridRow) * rowStride;
      float* to = across[slot].data();
      for (std::size_t x = 0; x < count; ++x) {
        const BilinearTap& tx = xTaps[x];
        const std::size_t c0 = static_cast<std::size_t>(tx.i0) * 2;
        const std::size_t c1 = static_cast<std::size_t>(tx.i1) * 2;
        for (std::size_t k = 0; k < 2; ++k) to[k * count + x] = g[c0 + k] * (1.0f - tx.t) + tx.t * g[c1 + k];
      }
      acrossRow[slot] = gridRow;
      return to;
    };
    bands.deal(end - begin, [&](std::size_t first, std::size_t last) {
      for (std::size_t y = first; y < last; ++y) {
        styletransfer::readLuminanceRow(input, colourChannels, static_cast<int>(y), luminance.data());
        const BilinearTap& ty = yTaps[y];
        float const* top = enlarged(ty.i0, ty.i1);
        float const* bottom = enlarged(ty.i1, ty.i0);
        // The scaled chroma, a plain loop the compiler runs in vector lanes;
        // then all converted at once.
        float* __restrict to = chroma.data();
        const float t = ty.t;
        for (std::size_t x = 0; x < count * 2; ++x) to[x] = s * (top[x] * (1.0f - t) + t * bottom[x]);
        labChromaToLinearRgbInGamutRow(luminance.data(), to, to + count, colour.data(), count);
        // Nothing to colour: a grey of that luminance, black for a NaN. Such
        // pixels are rare; a row without any is known from a count in lanes.
        float const* __restrict lum = luminance.data();
        std::size_t dark = 0;
        for (std::size_t x = 0; x < count; ++x) dark += lum[x] > 0.0f ? 0 : 1;
        for (std::size_t x = 0; dark > 0 && x < count; ++x) {
          const float y = lum[x];
          if (!(y > 0.0f)) colour[x * 3] = colour[x * 3 + 1] = colour[x * 3 + 2] = std::isfinite(y) ? y : 0.0f;
        }
        out.writeRow(static_cast<int>(y), colour.data());
      }
    });
  });
  return out.take();
}

}  // namespace velto::nodes::detail::colorize

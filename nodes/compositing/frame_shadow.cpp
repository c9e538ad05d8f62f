#include "nodes/compositing/frame_shadow.h"

#include <algorithm>
#include <cstddef>

#include "core/tile_loop.h"

namespace velto::nodes::detail {

std::array<float, 3> computeAverageColorLinear(core::ComputeContext& ctx, const core::ImageBuffer& image) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  const int channels = image.desc.channels;
  if (width < 1 || height < 1 || channels < 1 || image.tiles.empty()) return {0.0f, 0.0f, 0.0f};
  const int across = image.tilesAcross();
  const std::size_t tiles = image.tiles.size();
  std::vector<std::array<double, 4>> sums(tiles, std::array<double, 4>{});
  const int g = channels >= 2 ? 1 : 0;
  const int b = channels >= 3 ? 2 : 0;
  ctx.parallelFor(tiles, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const int tx = static_cast<int>(t % static_cast<std::size_t>(across));
      const int ty = static_cast<int>(t / static_cast<std::size_t>(across));
      const int columns = std::min(core::kTileSize, width - tx * core::kTileSize);
      const int rows = std::min(core::kTileSize, height - ty * core::kTileSize);
      const float* data = image.tiles[t]->data;
      std::array<double, 4>& s = sums[t];
      for (int y = 0; y < rows; ++y) {
        const float* p = data + tileOffset(0, y, channels);
        for (int x = 0; x < columns; ++x, p += channels) {
          s[0] += p[0];
          s[1] += p[g];
          s[2] += p[b];
        }
      }
      s[3] = static_cast<double>(columns) * rows;
    }
  });
  std::array<double, 4> total{};
  for (const auto& s : sums) {
    for (int c = 0; c < 4; ++c) total[c] += s[c];
  }
  return {static_cast<float>(total[0] / total[3]), static_cast<float>(total[1] / total[3]),
          static_cast<float>(total[2] / total[3])};
}

namespace {

// Columns a vertical pass walks together, so that each row it reads is a
// short contiguous run.
constexpr int kColumnBand = 64;

}  // namespace

void boxBlurMaskPair(core::ComputeContext& ctx, std::vector<float>& mask, int width, int height, int radius) {
  if (width < 1 || height < 1 || radius < 1) return;
  const auto w = static_cast<std::size_t>(width);
  std::vector<float> across(mask.size());
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const float* in = mask.data() + y * w;
      float* out = across.data() + y * w;
      double sum = 0.0;
      for (int i = 0; i <= std::min(radius, width - 1); ++i) sum += in[i];
      for (int x = 0; x < width; ++x) {
        const int lo = std::max(x - radius, 0);
        const int hi = std::min(x + radius, width - 1);
        out[x] = static_cast<float>(sum / (hi - lo + 1));
        if (x + radius + 1 < width) sum += in[x + radius + 1];
        if (x - radius >= 0) sum -= in[x - radius];
      }
    }
  });
  const std::size_t bands = (w + kColumnBand - 1) / kColumnBand;
  ctx.parallelFor(bands, [&](std::size_t begin, std::size_t end) {
    std::array<double, kColumnBand> sums{};
    for (std::size_t band = begin; band < end; ++band) {
      const std::size_t x0 = band * kColumnBand;
      const std::size_t n = std::min<std::size_t>(kColumnBand, w - x0);
      sums.fill(0.0);
      for (int i = 0; i <= std::min(radius, height - 1); ++i) {
        const float* row = across.data() + static_cast<std::size_t>(i) * w + x0;
        for (std::size_t k = 0; k < n; ++k) sums[k] += row[k];
      }
      for (int y = 0; y < height; ++y) {
        const int lo = std::max(y - radius, 0);
        const int hi = std::min(y + radius, height - 1);
        const double count = hi - lo + 1;
        float* out = mask.data() + static_cast<std::size_t>(y) * w + x0;
        for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(sums[k] / count);
        if (y + radius + 1 < height) {
          const float* add = across.data() + static_cast<std::size_t>(y + radius + 1) * w + x0;
          for (std::size_t k = 0; k < n; ++k) sums[k] += add[k];
        }
        if (y - radius >= 0) {
          const float* sub = across.data() + static_cast<std::size_t>(y - radius) * w + x0;
          for (std::size_t k = 0; k < n; ++k) sums[k] -= sub[k];
        }
      }
    }
  });
}

}  // namespace velto::nodes::detail

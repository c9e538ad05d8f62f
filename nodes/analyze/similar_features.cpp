#include "nodes/analyze/similar_features.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numbers>

#include "core/dense_image.h"
#include "core/resample.h"
#include "engine/area_downsample.h"
#include "nodes/analyze/analyze_pixels.h"

namespace velto::nodes::detail {

namespace {

// A dense image reduced to w x h: bilinear when it is smaller than that in
// either direction, else by area averaging.
std::vector<float> reduceTo(core::ComputeContext& ctx, const std::vector<float>& pixels, int width, int height,
                            int channels, int w, int h) {
  if (width < w || height < h) return resamplePixelsBilinear(pixels, width, height, w, h, channels);
  return engine::areaDownsample(ctx, pixels, width, height, w, h, channels);
}

// Ascending, with NaN after every number: a strict weak order also when a
// coefficient is NaN.
bool numberBeforeNan(double a, double b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

// Rows of the dense buffer in bands for the parallel pixel passes.
constexpr std::size_t kBandRows = 64;

}  // namespace

std::vector<float> similarExtractColor(core::ComputeContext& ctx, const core::ImageBuffer& image) {
  const auto w = static_cast<std::size_t>(std::max(image.desc.width, 0));
  const auto h = static_cast<std::size_t>(std::max(image.desc.height, 0));
  std::vector<float> rgb = freshSampleVector(w * h * 3);
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    ctx.parallelFor(tileCount(image), [&](std::size_t begin, std::size_t end) {
      EncodedTileRow<N> encoded;
      for (std::size_t t = begin; t < end; ++t) {
        const TileRegion tile = tileRegion(image, t);
        for (int y = 0; y < tile.rows; ++y) {
          const float* row = encodeTileRow<N>(tile.data + tileOffset(0, y, N), tile.columns, encoded);
          float* out =
              rgb.data() + ((static_cast<std::size_t>(tile.y0 + y) * w) + static_cast<std::size_t>(tile.x0)) * 3;
          for (int x = 0; x < tile.columns; ++x) {
            const Rgba e = readRgba<N>(row + static_cast<std::size_t>(x) * N);
            out[3 * x] = e.r;
            out[3 * x + 1] = e.g;
            out[3 * x + 2] = e.b;
          }
        }
      }
    });
  });
  return rgb;
}

namespace {

// The DCT hash of an image already reduced to 32 x 32 pixels of 1 or 3
// channels.
std::uint64_t dctHashOfReduced(const std::vector<float>& small, int channels) {
  // cos(((pi / 32) * (x + 0.5)) * u) of the row pass and the column constants.
  static const auto rowCos = [] {
    std::array<std::array<double, 32>, 32> c{};
    for (int u = 0; u < 32; ++u) {
      for (int x = 0; x < 32; ++x) c[u][x] = std::cos(((std::numbers::pi / 32.0) * (x + 0.5)) * u);
    }
    return c;
  }();
  static const auto columnCos = [] {
    std::array<std::array<double, 32>, 32> c{};
    for (int v = 0; v < 32; ++v) {
      for (int y = 0; y < 32; ++y) c[v][y] = std::cos(v * ((y + 0.5) * std::numbers::pi / 32.0));
    }
    return c;
  }();
  std::uint64_t hash = 0;
  for (int c = 0; c < channels; ++c) {
    // Only the 8 x 8 low frequencies are used, so only u and v below 8 are summed.
    std::array<std::array<double, 8>, 32> r{};  // r[y][u]
    for (int y = 0; y < 32; ++y) {
      for (int u = 0; u < 8; ++u) {
        double sum = 0.0;
        for (int x = 0; x < 32; ++x) {
          const auto p = static_cast<double>(small[(static_cast<std::size_t>(y) * 32 + x) * channels + c]);
          sum = std::fma(p, rowCos[u][x], sum);
        }
        r[y][u] = sum;
      }
    }
    std::array<double, 64> f{};  // f[8v + u]
    for (int v = 0; v < 8; ++v) {
      for (int u = 0; u < 8; ++u) {
        double sum = 0.0;
        for (int y = 0; y < 32; ++y) sum = std::fma(r[y][u], columnCos[v][y], sum);
        f[static_cast<std::size_t>(8 * v + u)] = sum;
      }
    }
    std::array<double, 63> rest{};
    std::copy(f.begin() + 1, f.end(), rest.begin());
    std::sort(rest.begin(), rest.end(), numberBeforeNan);
    const double median = rest[31];
    std::uint64_t channelHash = 0;
    for (std::size_t k = 0; k < 64; ++k) {
      if (f[k] >= median) channelHash |= std::uint64_t{1} << k;
    }
    hash ^= channelHash;
  }
  return hash;
}

}  // namespace

std::uint64_t similarDctHash(core::ComputeContext& ctx, const std::vector<float>& pixels, int width, int height,
                             int channels) {
  return dctHashOfReduced(reduceTo(ctx, pixels, width, height, channels, 32, 32), channels);
}

namespace {

// The difference hash of an image reduced to 9 x 8 pixels of 1 or 3
// channels: per channel, bit 8r + c is set where pixel c of row r is darker
// than its right neighbour; the channel hashes are combined by XOR.
std::uint64_t differenceHashOf(const std::vector<float>& grid, int channels) {
  std::uint64_t hash = 0;
  for (int c = 0; c < channels; ++c) {
    std::uint64_t channelHash = 0;
    for (int r = 0; r < 8; ++r) {
      for (int col = 0; col < 8; ++col) {
        const auto a = static_cast<double>(grid[(static_cast<std::size_t>(r) * 9 + col) * channels + c]);
        const auto b = static_cast<double>(grid[(static_cast<std::size_t>(r) * 9 + col + 1) * channels + c]);
        if (a < b) channelHash |= std::uint64_t{1} << (8 * r + col);
      }
    }
    hash ^= channelHash;
  }
  return hash;
}

// A one-channel tiled image reduced by area averaging to w x h (no side
// larger than the image's), each source row copied out of the tiles as the
// reduction reads it: areaDownsample's values for the dense plane of the same
// samples, without the plane.
std::vector<float> reduceTiledPlane(core::ComputeContext& ctx, const core::ImageBuffer& plane, int w, int h) {
  std::vector<float> reduced(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  const SourceRowReader reader = [&plane](int y, float* samples) { copyImageRow(plane, y, samples); };
  const ResampledRowSink sink = [&reduced, w](int y, const float* samples) {
    std::copy_n(samples, w, reduced.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w));
  };
  const core::ParallelForFn loop = [&ctx](std::size_t count,
                                          const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
  engine::areaDownsampleRows(loop, reader, plane.desc.width, plane.desc.height, w, h, 1, sink);
  return reduced;
}

// The histogram of an image of width x height pixels from its counts.
void setHistogram(SimilarFeatures& features, const std::array<double, 24>& counts, int width, int height) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (std::size_t b = 0; b < counts.size(); ++b)
    features.histogram[b] = static_cast<float>(counts[b] / static_cast<double>(n));
}

// The record from the luminance plane and the histogram's counts of an image
// of at least one pixel; rgb, its colour buffer, is read only when colour
// counts.
SimilarFeatures featuresFrom(core::ComputeContext& ctx, const std::vector<float>& luminance,
                             const std::array<double, 24>& counts, const std::vector<float>& rgb, int width, int height,
                             bool ignoreColor) {
  SimilarFeatures features;
  setHistogram(features, counts, width, height);
  features.luminanceHash = similarDctHash(ctx, luminance, width, height, 1);
  const std::vector<float>& source = ignoreColor ? luminance : rgb;
  const int channels = ignoreColor ? 1 : 3;
  features.comparisonHash = ignoreColor ? features.luminanceHash : similarDctHash(ctx, rgb, width, height, 3);

  features.differenceHash = differenceHashOf(reduceTo(ctx, source, width, height, channels, 9, 8), channels);
  return features;
}

}  // namespace

SimilarFeatures similarComputeFeatures(core::ComputeContext& ctx, const std::vector<float>& rgb, int width, int height,
                                       bool ignoreColor) {
  if (width < 1 || height < 1) return SimilarFeatures{};
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto rows = static_cast<std::size_t>(height);
  const std::size_t bands = (rows + kBandRows - 1) / kBandRows;
  const auto columns = static_cast<std::size_t>(width);

  // The luminance plane and the histogram counts, in bands of rows. Counts are
  // whole numbers, so adding the bands' counts is exact in any order.
  std::vector<float> luminance = freshSampleVector(n);
  std::vector<std::array<double, 24>> bandCounts(bands, std::array<double, 24>{});
  ctx.parallelFor(bands, [&](std::size_t begin, std::size_t end) {
    for (std::size_t band = begin; band < end; ++band) {
      std::array<double, 24>& counts = bandCounts[band];
      const std::size_t last = std::min(rows, (band + 1) * kBandRows) * columns;
      for (std::size_t i = band * kBandRows * columns; i < last; ++i) {
        const float* p = rgb.data() + 3 * i;
        luminance[i] = linearLuminance(p[0], p[1], p[2]);
        for (std::size_t k = 0; k < 3; ++k)
          counts[8 * k + static_cast<std::size_t>(histogramBin(p[k], 8.0f, 8))] += 1.0;
      }
    }
  });
  std::array<double, 24> counts{};
  for (const auto& band : bandCounts) {
    for (std::size_t b = 0; b < counts.size(); ++b) counts[b] += band[b];
  }
  return featuresFrom(ctx, luminance, counts, rgb, width, height, ignoreColor);
}

SimilarFeatures similarImageFeatures(core::ComputeContext& ctx, const core::ImageBuffer& image, bool ignoreColor) {
  if (!ignoreColor) {
    return similarComputeFeatures(ctx, similarExtractColor(ctx, image), image.desc.width, image.desc.height, false);
  }
  if (image.desc.width < 1 || image.desc.height < 1) return SimilarFeatures{};
  // Each tile counts into its own whole numbers, below 2^17 each; their sum in
  // any order converts to the double the colour buffer's counts add up to.
  // A tile counts each pixel once, in the cell of its three bins together
  // (bin of R' * 64 + bin of G' * 8 + bin of B'), and splits the cells into
  // the 24 bins at its end. The luminance goes into a one-channel image of
  // the pool's tiles, every sample inside the image written.
  using TileCounts = std::array<std::uint32_t, 24>;
  core::ImageBuffer luminance = newImageLike(ctx, image, 1, core::TileFill::ForOverwrite);
  std::vector<TileCounts> tileCounts(tileCount(image), TileCounts{});
  withChannelCount(image.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    ctx.parallelFor(tileCounts.size(), [&](std::size_t begin, std::size_t end) {
      EncodedTileRow<N> encoded;
      std::array<std::uint16_t, core::kTileSize> cells;
      std::array<std::uint32_t, 512> joint;
      for (std::size_t t = begin; t < end; ++t) {
        const TileRegion tile = tileRegion(image, t);
        float* plane = luminance.tiles[t]->mutableData();
        joint.fill(0);
        for (int y = 0; y < tile.rows; ++y) {
          const float* row = encodeTileRow<N>(tile.data + tileOffset(0, y, N), tile.columns, encoded);
          float* out = plane + tileOffset(0, y, 1);
          for (int x = 0; x < tile.columns; ++x) {
            const Rgba e = readRgba<N>(row + static_cast<std::size_t>(x) * N);
            out[x] = linearLuminance(e.r, e.g, e.b);
            cells[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(
                histogramBin(e.r, 8.0f, 8) * 64 + histogramBin(e.g, 8.0f, 8) * 8 + histogramBin(e.b, 8.0f, 8));
          }
          for (int x = 0; x < tile.columns; ++x) ++joint[cells[static_cast<std::size_t>(x)]];
        }
        TileCounts& counts = tileCounts[t];
        for (std::size_t cell = 0; cell < joint.size(); ++cell) {
          counts[cell / 64] += joint[cell];
          counts[8 + cell / 8 % 8] += joint[cell];
          counts[16 + cell % 8] += joint[cell];
        }
      }
    });
  });
  std::array<std::uint64_t, 24> total{};
  for (const TileCounts& counts : tileCounts) {
    for (std::size_t b = 0; b < total.size(); ++b) total[b] += counts[b];
  }
  std::array<double, 24> counts{};
  for (std::size_t b = 0; b < counts.size(); ++b) counts[b] = static_cast<double>(total[b]);
  const int width = image.desc.width;
  const int height = image.desc.height;
  if (width < 32 || height < 32) {
    // The bilinear reduction reads a dense plane.
    std::vector<float> dense = freshSampleVector(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    copyTilesToDense(luminance, dense.data(), 0, height);
    return featuresFrom(ctx, dense, counts, dense, width, height, true);
  }
  SimilarFeatures features;
  setHistogram(features, counts, width, height);
  // The two reductions side by side, each with its own bands inside; zeros
  // where a cancelled loop skipped one.
  std::vector<float> small(32 * 32);
  std::vector<float> grid(9 * 8);
  ctx.parallelFor(2, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i == 0) {
        small = reduceTiledPlane(ctx, luminance, 32, 32);
      } else {
        grid = reduceTiledPlane(ctx, luminance, 9, 8);
      }
    }
  });
  features.luminanceHash = dctHashOfReduced(small, 1);
  features.comparisonHash = features.luminanceHash;
  features.differenceHash = differenceHashOf(grid, 1);
  return features;
}

double similarHistogramIntersection(const float* a, const float* b) {
  double sum = 0.0;
  for (int i = 0; i < 24; ++i) sum += static_cast<double>(std::min(a[i], b[i]));
  return sum / 3.0;
}

double similarHashSimilarity(std::uint64_t a, std::uint64_t b) {
  return 1.0 - static_cast<double>(std::popcount(a ^ b)) * 0.015625;
}

std::string similarHashText(std::uint64_t hash) {
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = "0123456789abcdef"[hash & 15u];
    hash >>= 4;
  }
  return text;
}

}  // namespace velto::nodes::detail

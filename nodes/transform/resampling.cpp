#include "nodes/transform/resampling.h"

#include <algorithm>
#include <vector>

#include "core/dense_image.h"
#include "core/image_rows.h"
#include "core/resample.h"
#include "engine/area_downsample.h"

namespace velto::nodes::detail {

namespace {

// Where the samples of row y of `out` begin at column x, to be written: the
// tile row there, every tile taken writable once up front.
engine::ResultRowPiece tileRowPieces(core::ImageBuffer& out, std::vector<float*>& tiles) {
  const auto across = static_cast<std::size_t>(out.tilesAcross());
  tiles.resize(out.tiles.size());
  for (int ty = 0; ty < out.tilesDown(); ++ty) {
    for (int tx = 0; tx < out.tilesAcross(); ++tx) {
      tiles[static_cast<std::size_t>(ty) * across + static_cast<std::size_t>(tx)] =
          out.mutableTile(tx, ty)->mutableData();
    }
  }
  const auto channels = static_cast<std::size_t>(out.desc.channels);
  return [&tiles, across, channels](int y, int x) {
    const std::size_t at = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize + x % core::kTileSize;
    return tiles[static_cast<std::size_t>(y / core::kTileSize) * across + static_cast<std::size_t>(x / core::kTileSize)] +
           at * channels;
  };
}

// Both sides halved, made tile by tile straight into the tiles of `out`, each
// source tile read from end to end; false, writing nothing, where the area
// average cannot be made so.
bool halveIntoTiles(const core::ParallelForFn& loop, const engine::SourceRowPiece& piece, core::ImageBuffer& out) {
  std::vector<float*> tiles;
  const engine::ResultRowPiece result = tileRowPieces(out, tiles);
  return engine::areaHalvePieces(loop, piece, core::kTileSize, result, core::kTileSize, out.desc.width,
                                 out.desc.height, out.desc.channels);
}

// The kernel resampling from the tiles of `src` straight into the tiles of
// `out`; rows a cancelled run did not write are zeroed.
void kernelIntoTiles(const core::ParallelForFn& loop, const engine::SourceRowPiece& piece, const core::ImageBuffer& src,
                     core::ImageBuffer& out, double (*kernel)(double), double support) {
  std::vector<float*> tiles;
  const engine::ResultRowPiece result = tileRowPieces(out, tiles);
  const int width = out.desc.width;
  const int height = out.desc.height;
  // One flag per row, each set by the one worker that writes the row.
  std::vector<char> written(static_cast<std::size_t>(height), 0);
  // The alpha rule is found out while the rows are read; a row made before
  // it was known counts as not written when the rows start over.
  resamplePiecesWithKernel(
      loop, piece, core::kTileSize, src.desc.width, src.desc.height, result, core::kTileSize, width, height,
      src.desc.channels, std::nullopt, kernel, support, [&written](int y) { written[static_cast<std::size_t>(y)] = 1; },
      [&written] { std::fill(written.begin(), written.end(), 0); });
  const auto channels = static_cast<std::size_t>(out.desc.channels);
  for (int y = 0; y < height; ++y) {
    if (written[static_cast<std::size_t>(y)] != 0) continue;
    for (int x = 0; x < width; x += core::kTileSize) {
      float* row = result(y, x);
      std::fill(row, row + static_cast<std::size_t>(std::min(core::kTileSize, width - x)) * channels, 0.0f);
    }
  }
}

}  // namespace

runtime::ParamSpec resamplingParam() {
  return {.key = "interpolation",
          .label = "Interpolation",
          .kind = runtime::ParamKind::Enum,
          .defaultValue = 0LL,
          .enumLabels = {"Automatisch", "Nächster Nachbar", "Bilinear", "Bikubisch", "Lanczos", "Mitchell",
                         "Box/Fläche"}};
}

std::vector<float> resamplePixels(core::ComputeContext& ctx, const std::vector<float>& src, int srcW, int srcH,
                                  int dstW, int dstH, int channels, long long interpolation) {
  const bool grows = dstW > srcW || dstH > srcH;
  const bool shrinks = dstW < srcW || dstH < srcH;
  switch (interpolation) {
    case 1:
      return resamplePixelsNearest(src, srcW, srcH, dstW, dstH, channels);
    case 2:
      if (shrinks) return resamplePixelsWithKernel(ctx, src, srcW, srcH, dstW, dstH, channels, triangleKernel, 1.0);
      return resamplePixelsBilinear(src, srcW, srcH, dstW, dstH, channels);
    case 3:
      return resamplePixelsWithKernel(ctx, src, srcW, srcH, dstW, dstH, channels, bicubicKernel, 2.0);
    case 4:
      return resamplePixelsWithKernel(ctx, src, srcW, srcH, dstW, dstH, channels, lanczos3Kernel, 3.0);
    case 5:
      return resamplePixelsWithKernel(ctx, src, srcW, srcH, dstW, dstH, channels, mitchellKernel, 2.0);
    default:
      if (grows) return resamplePixelsBilinear(src, srcW, srcH, dstW, dstH, channels);
      return engine::areaDownsample(ctx, src, srcW, srcH, dstW, dstH, channels);
  }
}

bool resampleImageRows(core::ComputeContext& ctx, const core::ImageBuffer& src, core::ImageBuffer& out,
                       long long interpolation) {
  if (!imageHasTiles(src) || !imageHasTiles(out) || src.desc.channels != out.desc.channels) return false;
  const int srcW = src.desc.width;
  const int srcH = src.desc.height;
  const int dstW = out.desc.width;
  const int dstH = out.desc.height;
  const int channels = src.desc.channels;
  const bool grows = dstW > srcW || dstH > srcH;
  const bool shrinks = dstW < srcW || dstH < srcH;
  // The kernel and support resamplePixels picks, or none for the area average.
  double (*kernel)(double) = nullptr;
  double support = 0.0;
  switch (interpolation) {
    case 1:
      return false;
    case 2:
      if (!shrinks) return false;
      kernel = triangleKernel;
      support = 1.0;
      break;
    case 3:
      kernel = bicubicKernel;
      support = 2.0;
      break;
    case 4:
      kernel = lanczos3Kernel;
      support = 3.0;
      break;
    case 5:
      kernel = mitchellKernel;
      support = 2.0;
      break;
    default:
      if (grows) return false;
      break;
  }
  const engine::SourceRowPiece piece = [&src, channels](int y, int x) -> const float* {
    const std::size_t at = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize + x % core::kTileSize;
    return src.tile(x / core::kTileSize, y / core::kTileSize)->data + at * static_cast<std::size_t>(channels);
  };
  const core::ParallelForFn loop = [&ctx](std::size_t count,
                                          const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
  if (kernel == nullptr && static_cast<std::int64_t>(srcW) == 2 * std::int64_t{dstW} &&
      static_cast<std::int64_t>(srcH) == 2 * std::int64_t{dstH} && halveIntoTiles(loop, piece, out)) {
    return true;
  }
  if (kernel != nullptr) {
    kernelIntoTiles(loop, piece, src, out, kernel, support);
    return true;
  }
  ImageRowWriter writer(out);
  const ResampledRowSink sink = [&writer](int y, const float* samples) { writer.write(y, samples); };
  // The area average reads the rows of the input's tiles where they lie.
  engine::areaDownsamplePieces(loop, piece, core::kTileSize, srcW, srcH, dstW, dstH, channels, sink);
  writer.zeroRowsNotWritten();
  return true;
}

}  // namespace velto::nodes::detail

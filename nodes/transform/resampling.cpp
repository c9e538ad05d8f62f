#include "nodes/transform/resampling.h"

#include "core/dense_image.h"
#include "core/image_rows.h"
#include "core/resample.h"
#include "engine/area_downsample.h"

namespace velto::nodes::detail {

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
  const SourceRowReader reader = [&src](int y, float* samples) { copyImageRow(src, y, samples); };
  ImageRowWriter writer(out);
  const ResampledRowSink sink = [&writer](int y, const float* samples) { writer.write(y, samples); };
  const core::ParallelForFn loop = [&ctx](std::size_t count,
                                          const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
  if (kernel != nullptr) {
    // The alpha rule is found out while the rows are read; a row made
    // before it was known counts as not written when the rows start over.
    resampleRowsWithKernel(loop, reader, srcW, srcH, dstW, dstH, channels, std::nullopt, kernel, support, sink,
                           [&writer] { writer.forgetWrittenRows(); });
  } else {
    // The area average reads the rows of the input's tiles where they lie.
    const engine::SourceRowPiece piece = [&src, channels](int y, int x) -> const float* {
      const std::size_t at = static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize + x % core::kTileSize;
      return src.tile(x / core::kTileSize, y / core::kTileSize)->data + at * static_cast<std::size_t>(channels);
    };
    engine::areaDownsamplePieces(loop, piece, core::kTileSize, srcW, srcH, dstW, dstH, channels, sink);
  }
  writer.zeroRowsNotWritten();
  return true;
}

}  // namespace velto::nodes::detail

#include "nodes/transform/resampling.h"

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

}  // namespace velto::nodes::detail

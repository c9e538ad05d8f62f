#pragma once

// The 4x upscaler: three super-resolution models of rising denoise strength
// ("general", "mid", "wdn"), one of them or a mix of two neighbours chosen by
// the denoise amount, run on 256 x 256 tiles of the sRGB-encoded image with
// mirrored borders; the 1024 x 1024 answers are blended with linear edge
// ramps into full-size sums and decoded back to linear light. Values outside
// [0, 1] and the alpha channel go around the model through a bicubic 4x.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/buffer_pool.h"
#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "platform/model_backend.h"
#include "vision/model_cache.h"

namespace velto::vision {

struct UpscaleModelPaths {
  std::string generalPath;  // least denoising
  std::string midPath;
  std::string wdnPath;      // strongest denoising
};

struct UpscaleResult {
  core::ImageBuffer image;  // 4W x 4H, 4 channels, when ok
  bool ok = false;
  bool cancelled = false;
  std::string error;
  double prepareSeconds = 0.0;  // only set when ok
};

// A loaded upscale model; its mutex is held for the whole of one tile's
// prediction, so runs sharing a model take turns tile by tile.
struct UpscaleModelInstance {
  std::shared_ptr<platform::LoadedModel> model;
  std::mutex mutex;
};

// The upscale family's loader: the cached instance for (path, units), else
// the package compiled once into the per-user "upscale-<fingerprint>" folder
// and loaded (0 and other values: every processor, 1 CPU and GPU, 2 CPU
// only). Null on failure with the compile or load text in `*error`.
// `*prepareSeconds` is written only when this call loaded the model and that
// took more than 2 s; a cache hit writes neither.
std::shared_ptr<UpscaleModelInstance> loadUpscaleModel(const std::string& path, ComputeUnits units, std::string* error,
                                                       double* prepareSeconds);

// Predicts one tile: `input` holds 256 x 256 x 3 floats, `output` becomes
// 1024 x 1024 x 3 floats (both pixel-interleaved RGB, rows top to bottom),
// read from the model's "output" through its strides at batch index 0. False
// with a "CoreML: " text in `error` on failure.
bool predictUpscaleTile(UpscaleModelInstance& instance, const std::vector<float>& input, std::vector<float>& output,
                        std::string& error);

// The whole run. `denoise` is clamped to [0, 1], `tileOverlap` (input pixels)
// to [0, 127]. An empty `isCancelled` never cancels; an empty `parallelFor`
// runs the output pass on the calling thread. Never throws for a failure of
// its own.
UpscaleResult upscale4x(const core::ImageBuffer& image, const UpscaleModelPaths& paths, float denoise,
                        int tileOverlap, ComputeUnits units, core::BufferPool& pool,
                        const std::function<bool()>& isCancelled, const core::ParallelForFn& parallelFor);

// A separable bicubic (a = -0.5) 4x of dense pixel-interleaved floats, the
// first and last output samples of each axis on the first and last source
// samples; (4 width) x (4 height) x channels values.
std::vector<float> bicubicUpsample4x(const float* pixels, int width, int height, int channels);

// True when VELTO_UPSCALE_TIMING holds exactly "1". (A run asks once per
// process and keeps the answer.)
bool upscaleTimingEnabled();

// The model output's sRGB decode: through an 8193-entry table with linear
// interpolation on [-0.1, 1.3], exactly (negative values as 0) outside it.
float decodeUpscaleOutput(float encoded) noexcept;
// That table, built on first use: entry k is the decode of
// max(k * 1.4 / 8192 - 0.1, 0) in single precision; entry 8192 is 1.3's.
const std::array<float, 8193>& srgbDecodeTable();

// What the output pass reads: the blended sums and the planes around the
// model, all for the 4W x 4H output. The vectors are not owned.
struct UpscaleOutputPlanes {
  std::int32_t width = 0;   // of the output
  std::int32_t height = 0;
  const float* colorSums = nullptr;   // width x height x 3
  const float* weightSums = nullptr;  // width x height
  const float* hdrRaw = nullptr;      // width x height x 3, or null when not HDR
  const float* hdrClamped = nullptr;  // the same from the clamped colour
  const float* alpha = nullptr;       // width x height, or null
  float constantAlpha = 1.0f;         // used when alpha is null
};

// The output image: each pixel's weighted mean decoded to linear, scaled by
// the HDR ratio where the clamped plane exceeds 0.0001, alpha beside it;
// output tiles spread over `parallelFor` (none: the calling thread).
core::ImageBuffer upscaleOutputPass(const UpscaleOutputPlanes& planes, core::BufferPool& pool,
                                    const core::ParallelForFn& parallelFor);

}  // namespace velto::vision

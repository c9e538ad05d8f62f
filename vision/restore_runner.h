#pragma once

// JPEG artifact removal with the restore model: the image is sRGB-encoded
// once, the JPEG quality is given or estimated by the model on the five most
// textured tiles, and 256 x 256 tiles at a 240-pixel step are restored by a
// few worker threads of the call's own while the calling thread merges the
// finished tiles in tile order (soft 16-pixel seams); the blended correction,
// scaled by the strength, is added to the encoded image and decoded again.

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

struct RestoreResult {
  core::ImageBuffer image;  // same descriptor as the input, when ok
  bool ok = false;
  bool cancelled = false;
  std::string error;
  float estimatedQuality = 0.0f;  // the JPEG quality used, 1 to 100; 0 when unknown
  double prepareSeconds = 0.0;
};

// A loaded restore model. Unlike the other families, the tile workers
// predict on it at the same time; the mutex is not taken for predictions.
struct RestoreModelInstance {
  std::shared_ptr<platform::LoadedModel> model;
  std::mutex mutex;
};

// Process-wide sums of the time the tile steps spent, for the trace line.
struct RestoreTraceTimes {
  double packSeconds = 0.0;    // filling the input arrays
  double predictSeconds = 0.0; // inside the model
  double unpackSeconds = 0.0;  // reading restored tiles
};
enum class RestoreTraceSum : std::uint8_t { Pack, Predict, Unpack };
void addTraceSeconds(RestoreTraceSum which, double seconds);
RestoreTraceTimes restoreTraceTimes();
void resetRestoreTraceTimes();

inline constexpr int kRestoreTile = 256;
inline constexpr int kRestoreTileStep = 240;
inline constexpr std::size_t kRestoreTileValues = static_cast<std::size_t>(kRestoreTile) * kRestoreTile * 3;

// Tile (tx, ty) of the encoded working image (height x width x 3) into the
// 256 x 256 x 3 `tile`: mirrored at the borders, each value clamped to
// [0, 1] (a NaN passes).
void packRestoreTile(int height, int width, const float* srgbPixels, int tx, int ty, float* tile);

// One prediction on a packed tile with quality-factor input `qfInput`:
// `*predictedQf` gets the model's estimate ("qf_pred", element 0) and, when
// `restored` is not null, it becomes the restored tile in the packed layout
// (written last, so a failure leaves it as it was). False with the message
// in `*error` on failure.
bool predictQualityFactor(const RestoreModelInstance& instance, const std::vector<float>& tile,
                          std::vector<float>* restored, float* predictedQf, std::string* error, float qfInput);

// The number of tile workers for `tileCount` tiles: VELTO_RESTORE_PARALLEL
// read as a decimal integer (leading blanks and a sign allowed, 0 without
// digits, saturating), 2 when unset; below 2 counts as 1; at most tileCount.
int restoreWorkerCount(int tileCount);

// The whole restoration. `quality` above 0 is the JPEG quality (clamped to
// 1..100); 0, less or NaN asks for the estimate. `strength` is clamped to
// [0, 1]. The encode and compose passes run their 256-row bands through
// `parallelFor` (empty: on the calling thread). Failures and cancellation
// come back in the result.
RestoreResult restoreImage(const core::ImageBuffer& image, const std::string& modelPath, ComputeUnits computeUnits,
                           core::BufferPool& pool, const std::function<bool()>& isCancelled, float quality,
                           float strength, const core::ParallelForFn& parallelFor);

}  // namespace velto::vision

#pragma once

// The tile runners of the AI nodes: one fixed-size tile through a model of
// its family (inpainting 512 x 512 with a mask, matting 1024 x 1024 with a
// trimap, face parsing 512 x 512 into 19 class planes, style 512 x 512).
// Each family keeps its own process-wide cache of loaded models and its own
// compiled-model folder prefix; every failure comes back as a German or
// English text, never as an exception (an exception while a model compiles
// or loads passes, as does running out of memory).

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vision/model_cache.h"

namespace velto::vision {

// Status of the tile runners that write into the caller's vector.
struct ModelRunStatus {
  bool ok = false;
  std::string error;
  double prepareSeconds = 0.0;  // above 2 s on this call, else 0
};

inline constexpr int kInpaintTileSize = 512;
inline constexpr int kMattingTileSize = 1024;
inline constexpr int kFaceParsingTileSize = 512;
inline constexpr int kFaceParsingClasses = 19;
inline constexpr int kStyleTileSize = 512;

// Tiles are interleaved floats, rows from the top: R, G, B of a pixel
// adjacent; masks, trimaps and alphas one value per pixel.
inline constexpr std::size_t kInpaintRgbValues = std::size_t{kInpaintTileSize} * kInpaintTileSize * 3;
inline constexpr std::size_t kInpaintMaskValues = std::size_t{kInpaintTileSize} * kInpaintTileSize;
inline constexpr std::size_t kMattingImageValues = std::size_t{kMattingTileSize} * kMattingTileSize * 3;
inline constexpr std::size_t kMattingTrimapValues = std::size_t{kMattingTileSize} * kMattingTileSize;
inline constexpr std::size_t kFaceParsingTileValues = std::size_t{kFaceParsingTileSize} * kFaceParsingTileSize * 3;
inline constexpr std::size_t kFaceParsingProbValues =
    std::size_t{kFaceParsingClasses} * kFaceParsingTileSize * kFaceParsingTileSize;
inline constexpr std::size_t kStyleTileValues = std::size_t{kStyleTileSize} * kStyleTileSize * 3;

// Fills the pixels whose mask value is above 0.5 (NaN is not). `out` gets the
// filled tile (interleaved RGB, each value in [0, 1], a non-finite model
// value as 0.5); it is left alone on every failure.
ModelRunStatus runInpaintTile(const std::string& modelPath, const std::vector<float>& rgb,
                              const std::vector<float>& mask, ComputeUnits units, std::vector<float>* out);

// The alpha of one tile from the image and a trimap (both clamped to [0, 1]
// for the model, NaN passed as it is). `alpha` gets one value per pixel in
// [0, 1], a non-finite model value as 0; left alone on every failure.
ModelRunStatus runMattingTile(const std::string& modelPath, const std::vector<float>& image,
                              const std::vector<float>& trimap, ComputeUnits units, std::vector<float>* alpha);

// 19 class planes of one face tile (input clamped to [0, 1], NaN passed).
// `probs` gets class-major planes (class c at c * 512 * 512 + y * 512 + x),
// each value in [0, 1], a non-finite or negative model value as 0; left alone
// on every failure.
ModelRunStatus runFaceParsingTile(const std::string& modelPath, const std::vector<float>& tile,
                                  ComputeUnits computeUnits, std::vector<float>* probs);

struct StyleTileResult {
  std::vector<float> output;  // the styled tile, interleaved RGB, when ok
  bool ok = false;
  bool cancelled = false;
  std::string error;
  double prepareSeconds = 0.0;
};

// Repaints one sRGB-encoded tile with a style model. Values go to the model
// and come back unchanged (neither scaled nor clamped); a non-finite output
// value fails the tile. An empty `isCancelled` never cancels.
StyleTileResult runStyleTile(const std::vector<float>& tile, const std::string& modelPath, ComputeUnits computeUnits,
                             const std::function<bool()>& isCancelled);

}  // namespace velto::vision

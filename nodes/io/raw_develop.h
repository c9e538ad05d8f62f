#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

class DecodeTarget;

// Development settings of a camera RAW file; the defaults are what the image
// decoding dispatch uses.
struct RawDevelopParams {
  std::int32_t whiteBalance = 0;  // 0 as shot, 1 automatic, else manual from kelvin and tint
  double kelvin = 5500.0;
  double tint = 0.0;
  double exposure = 0.0;           // stops
  std::int32_t demosaic = 0;       // 0 AHD, 1 DCB, 2 PPG, 3 bilinear, 4 VNG
  std::int32_t highlight = 0;      // 0 clip, 1 unclip, 2 blend, 3 rebuild
  std::int32_t outputColorSpace = 0;  // 0 ProPhoto RGB, 1 sRGB, 2 Adobe RGB (1998)
  bool halfSize = false;
};

// What the development reports about the shot.
struct RawDevelopMetadata {
  std::string camera;
  double iso = 0.0;
  double exposureTime = 0.0;
};

// True when the path's extension names a camera RAW format.
bool isRawFileExtension(const std::string& path);

// Develops a camera RAW file into linear sRGB RGBA, turned by its orientation.
std::optional<DecodedImage> developRawFile(const std::string& path, const RawDevelopParams& params,
                                           RawDevelopMetadata* metadata, std::string& error,
                                           runtime::EvalContext* ctx);
// The same into a target; true when the image was written.
bool developRawFileInto(const std::string& path, const RawDevelopParams& params, RawDevelopMetadata* metadata,
                        std::string& error, runtime::EvalContext* ctx, DecodeTarget& target);

}  // namespace velto::nodes::detail

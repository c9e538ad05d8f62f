#pragma once

#include <array>
#include <optional>
#include <string>

#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

class DecodeTarget;

// True when the file starts with the OpenEXR magic 76 2F 31 01.
bool isExrFile(const std::string& path);

// A scan-line OpenEXR file (the first part of a multipart file) as linear
// RGBA: R, G, B and A channels, else Y (with A), else a single channel as
// grey. Primaries named by a "chromaticities" attribute are converted to
// Rec.709. Tiled and deep files are refused.
std::optional<DecodedImage> decodeExrFileToLinear(const std::string& path, std::string& error,
                                                  runtime::EvalContext* ctx);
// The same into a target; true when the image was written.
bool decodeExrFileInto(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                       DecodeTarget& target);

// Red x, y, green x, y, blue x, y, white x, y, each within 0.001 of Rec.709/D65.
bool isRec709Chromaticities(const std::array<double, 8>& chromaticities);

}  // namespace velto::nodes::detail

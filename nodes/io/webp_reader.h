#pragma once

#include <optional>
#include <string>

#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

class DecodeTarget;

// True when the file starts with "RIFF", a size and "WEBP".
bool isWebpFile(const std::string& path);

// A still WebP file as linear RGBA; an RGB profile in its "ICCP" chunk is
// converted to sRGB first. Animated files are refused.
std::optional<DecodedImage> decodeWebpFileToLinear(const std::string& path, std::string& error,
                                                   runtime::EvalContext* ctx);
// The same into a target; true when the image was written.
bool decodeWebpFileInto(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                        DecodeTarget& target);

}  // namespace velto::nodes::detail

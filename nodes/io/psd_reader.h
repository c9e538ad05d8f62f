#pragma once

#include <optional>
#include <string>

#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

class DecodeTarget;

// True when the file starts with "8BPS" (PSD and PSB).
bool isPsdFile(const std::string& path);

// The merged image of a PSD or PSB document as linear RGBA. A document kind
// this reader does not handle gives no image and leaves `error` untouched; a
// failure with a reason sets `error`.
std::optional<DecodedImage> decodePsdFileToLinear(const std::string& path, std::string& error,
                                                  runtime::EvalContext* ctx);
// The same into a target; true when the image was written.
bool decodePsdFileInto(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                       DecodeTarget& target);

}  // namespace velto::nodes::detail

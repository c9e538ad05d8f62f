#pragma once

// The warning every AI node gives when its model package is not installed.
// (The one-decimal seconds of the "model prepared" notes come from
// velto::nodes::detail::formatOneDecimal in vision/vision_request.h.)

#include <string>
#include <string_view>

namespace velto::core {

// The node's title, the fixed sentence that the AI model is missing and where
// to get it, and, when not empty, a blank and the sentence on what the node
// outputs instead; all in the current message language.
std::string modelMissingMessage(std::string_view deTitle, std::string_view enTitle, std::string_view deDetail,
                                std::string_view enDetail);

}  // namespace velto::core

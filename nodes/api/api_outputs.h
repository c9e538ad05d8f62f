#pragma once

// Turning an answer of the HTTP service node into its outputs: success, error
// and response text, and every declared output converted from a field of a
// JSON answer (images and files inline, or downloaded by URL).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nodes/api/api_types.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

enum class ApiFileRefKind : std::uint32_t { none = 0, inlineBytes = 1, url = 2 };

struct ApiFileRef {
  ApiFileRefKind kind = ApiFileRefKind::none;
  std::vector<std::uint8_t> bytes;
  std::string mimeType;  // of a data URL
  std::string url;
  bool fromTemplate = false;
};

// Largest part of a text body the "response" output shows.
inline constexpr std::size_t kApiResponseTextLimit = 1048576;

// Sets every output of the node from `result` and adds its warnings.
void readApiOutputs(runtime::EvalContext& ctx, runtime::NodeDescriptor const& descriptor,
                    ApiNodeSettings const& settings, ApiResult const& result, bool outdated);

// The "response" output's text of a result.
std::string apiResponseText(ApiResult const& result);

// Classifies one answer value that stands for a file: a data URL or base64
// text (bytes inline) or an http(s) URL, made from the template when set.
ApiFileRef substituteValuePlaceholder(nlohmann::json const& value, std::string const& downloadUrlTemplate);

// Standard and URL-safe base64 together; blanks skipped, "=" ends the text;
// no value for any other byte.
std::optional<std::vector<std::uint8_t>> decodeBase64(char const* text, std::size_t length);

// A value's text: a string's characters, null as "", anything else compact
// JSON (bytes that are not UTF-8 as U+FFFD).
std::string apiJsonText(nlohmann::json const& value);

// The number at the start of a text: leading white space, then the longest
// decimal or hexadecimal floating-point number or infinity/NaN word; 0 when
// there is none. Independent of the process locale.
double leadingNumberOf(std::string const& text);

// Halves away from zero, saturating at the 64-bit limits; NaN gives 0.
long long roundToInteger(double value);

}  // namespace velto::nodes::detail

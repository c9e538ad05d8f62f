#pragma once

// How the HTTP service node turns its inputs into request values (images as
// PNG) and builds the request from its templates: {{name}} placeholders
// expanded by where they stand, header lines parsed, JSON or multipart bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/image_buffer.h"
#include "core/value.h"
#include "models/http_client.h"
#include "nodes/api/api_types.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

inline constexpr std::string_view kApiBoundaryStem = "VELTOformBoundary7d3f9a2c1e";

struct RenderedValue {
  std::string text;
  bool raw = false;  // a JSON literal that a JSON body takes without quotes
};

enum class PlaceholderPlace : std::uint32_t { url = 0, header = 1, jsonBody = 2, formBody = 3 };

// The request value of one input; `value` has no holder when nothing is
// connected. A file that cannot be read adds its error as a warning.
ApiInputValue makeApiInputValue(core::Value const& value, std::string const& name, std::string const& typeName,
                                ApiNodeSettings const& settings, runtime::EvalContext& ctx);

// The image as an RGBA PNG (8 or 16 bits, sRGB-encoded), its longer side
// reduced to `maxEdge` when that is at least 1 and smaller. Empty bytes when
// compression fails.
std::vector<std::uint8_t> encodeApiPng(core::ComputeContext& ctx, core::ImageBuffer const& image,
                                       std::uint32_t maxEdge, bool sixteenBit);
// The size an image of width x height is sent at.
std::pair<int, int> apiSendSize(int width, int height, std::uint32_t maxEdge);

// A number as JSON text: up to six decimals without trailing zeros, the
// shortest exact form beyond what six decimals can hold; "0" for NaN and
// infinities.
std::string formatNumberText(double value);

// Letters, digits and "-._~" kept, every other byte as %XX.
std::string percentEncode(std::string_view text);

std::optional<RenderedValue> renderPlaceholderValue(std::string_view name, ApiNodeSettings const& settings,
                                                    std::vector<ApiInputValue> const& values, std::string const& key,
                                                    std::string const& jobId);

// The text with each {{name}} that names a value replaced as its place wants
// it; other {{...}} and an unclosed "{{" stay as they stand.
std::string expandPlaceholders(std::string_view text, PlaceholderPlace place, ApiNodeSettings const& settings,
                               std::vector<ApiInputValue> const& values, std::string const& key,
                               std::string const& jobId = {});

bool hasHeaderNamed(std::vector<std::pair<std::string, std::string>> const& headers, std::string_view lowerName);

// The header template, each line expanded on its own and then parsed; lines
// that form no header, and headers whose name or value holds CR, LF or NUL,
// are dropped.
std::vector<std::pair<std::string, std::string>> parseApiHeaders(std::string_view headerTemplate,
                                                                 ApiNodeSettings const& settings,
                                                                 std::vector<ApiInputValue> const& values,
                                                                 std::string const& key);

// The multipart boundary: the stem, lengthened until no request value holds it.
std::string multipartBoundary(std::vector<ApiInputValue> const& values);
// The multipart/form-data body with the form template's fields and one part
// per input that has a value.
std::string buildMultipartBody(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& values,
                               std::string const& key, std::string const& boundary);

HttpRequest buildApiRequest(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& values,
                            std::string const& key);

}  // namespace velto::nodes::detail

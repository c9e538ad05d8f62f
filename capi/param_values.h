#pragma once

// Parameter values as the panel sends and reads them: JSON numbers, booleans,
// strings, colours as [r,g,b,a] and curves as point lists. Colours stored in
// linear light travel display-encoded (sRGB) and are converted here both ways.
// Internal to the C API: only its sources and their tests include this.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/color.h"
#include "engine/graph.h"
#include "runtime/node_descriptor.h"
#include "runtime/param_value.h"

namespace velto::capi {

// One converted JSON value: `value` on success, else the message in `error`.
struct ParamConversion {
  std::optional<runtime::ParamValue> value;
  std::string error;
};

// One JSON value from the panel; nothing but white space may follow it. On a
// syntax error, or a number beyond double range, nothing and the message
// ("ungültiges JSON: " and the parser's text) in `error`.
std::optional<nlohmann::json> parseValueText(std::string_view text, std::string& error);

// The value `json` gives a parameter of `spec`'s kind, with its bounds applied.
ParamConversion parseParamValue(runtime::ParamSpec const& spec, nlohmann::json const& json);

// The wire form of a value. With `srgbColor` false a colour's r, g and b are
// sRGB-encoded; with it true (the plain form) every value is taken as stored.
nlohmann::json paramValueToJson(bool srgbColor, runtime::ParamValue const& value);

// The linear value of a stored colour: sRGB-decoded when it is stored
// display-encoded; alpha is never changed.
core::Color colorToLinear(bool srgbColor, core::Color color);

// The wire form of the current value of one parameter; the number 0.0 when the
// graph has no such node or the node no such parameter.
nlohmann::json paramValueJson(engine::Graph const& graph, std::uint64_t nodeId, std::string const& key);

// The first parameter of `params` whose key is `key`, else null.
runtime::ParamSpec const* findParamSpec(std::vector<runtime::ParamSpec> const& params, std::string_view key);

// A JSON number as a 64-bit signed integer: the nearest one, halves away from
// zero, saturating at the type's range. Precondition: `json` is a number.
long long roundedInteger(nlohmann::json const& json);

// A JSON number as a 32-bit signed integer: truncated toward zero (or rounded,
// halves away from zero, with `round`), saturating at the type's range.
// Precondition: `json` is a number.
std::int32_t saturatedInt32(nlohmann::json const& json, bool round = false);

// A double as a float, saturating at the largest finite float.
float saturatedFloat(double value);

// Compact JSON text with keys in byte order and UTF-8 as is; invalid UTF-8 in
// texts taken from patch files is replaced rather than failing the document.
std::string compactJson(nlohmann::json const& json);

}  // namespace velto::capi

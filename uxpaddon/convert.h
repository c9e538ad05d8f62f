#pragma once

// Conversion of JavaScript arguments into the plain values the C API takes,
// and of result images back into JavaScript image objects.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "capi/velto.h"
#include "uxpaddon/frame.h"
#include "uxpaddon/host_api.h"

namespace velto::uxpaddon {

// Deepest nesting of arrays and objects jsToJson follows; a self-referencing
// object would otherwise never end.
inline constexpr int kMaxJsonDepth = 64;

// The string's UTF-8 bytes; a value that is not a string fails in the host.
std::string argString(uxp_addon_env env, uxp_addon_value value);

// A number within int32, truncated toward zero. `name` names the argument in
// the messages.
std::int32_t argInt32(uxp_addon_env env, uxp_addon_value value, char const* name);

// A node id from a number (truncated; negative gives 0) or a decimal string.
std::uint64_t argNodeId(uxp_addon_env env, uxp_addon_value value);

// The profile kind of a host profile name (exact, case-sensitive).
velto_profile_kind profileKindFromName(std::string_view name);

// The kind named by an optional profile-name argument: sRGB when the argument
// is missing or not a string.
velto_profile_kind optionalProfileKind(CallArgs const& args, std::size_t index);

// The string argument at `index`, or `fallback` when it is missing or no
// string.
std::string optionalString(CallArgs const& args, std::size_t index, std::string fallback);

// Width, height, channels and depth of a host image from slots 1 to 4, in
// that order (slot 0 holds its buffer).
void readImageSize(CallArgs const& args, velto_image& image);

// The value as JSON: numbers always as floating point, undefined and other
// non-JSON types as null.
nlohmann::json jsToJson(uxp_addon_env env, uxp_addon_value value);

// {width, height, channels, depth, data} with a copy of the pixels. Frees the
// image's pixel buffer and zeroes it once the object is complete; when a host
// entry fails before, the buffer stays with the image.
uxp_addon_value makeImageObject(uxp_addon_env env, velto_image& image);

// The shared body of process and processWithIcc: slots 0 to 4 hold buffer,
// width, height, channels and depth.
uxp_addon_value processBuffer(CallArgs const& args, velto_profile profile);

// The "typeId" strings of the document's "dependencies" entries, in order;
// what was collected so far when the text is no JSON or has another shape.
std::vector<std::string> collectDependencyTypeIds(std::string_view patchJson);

}  // namespace velto::uxpaddon

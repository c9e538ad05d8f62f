#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

// The text stored under `key` in the top-level dictionary of a property list given
// as its bytes, in the XML or the binary form. Empty when the bytes are no property
// list, its top level is no dictionary, or the key is missing or holds no string.
std::optional<std::string> propertyListString(std::string_view bytes, char const* key);

}  // namespace velto::platform

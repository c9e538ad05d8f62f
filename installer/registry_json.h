#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The host's registry file as the installer reads and writes it again: JSON as
// the library parses and prints it, except for a number whose value the
// library would change on the way through a double (an integer beyond 64 bits,
// more digits than a double holds, a value too close to zero for one). Such a
// number is kept as the text it was read as, so that another plug-in's entry
// keeps its values exactly when the installer writes the file.
namespace velto::plugin_export {

// The document `text` holds, read as strict JSON; nothing, with the library's
// error text in `error`, when it is none or holds a number beyond a double's
// range.
std::optional<nlohmann::json> parseRegistryText(std::string_view text, std::string& error);

// The document as `nlohmann::json::dump(indent, ' ', false, replace)` writes it,
// every number parseRegistryText kept written as it was read.
std::string registryText(nlohmann::json const& document, int indent);

}  // namespace velto::plugin_export

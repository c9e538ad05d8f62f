#pragma once

// Finding one value inside a parsed JSON document from a short textual path,
// and parsing outside JSON text with a bound on its nesting. Used by the JSON
// field nodes and the HTTP service node.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velto::nodes::detail {

// Deepest nesting of arrays and objects that parseJsonDocument accepts. Parsing
// is iterative, but writing a document back out (dump) recurses per level.
inline constexpr int kJsonNestingLimit = 1000;

// Strict parse (no comments, one value, white space around it allowed) of a
// text whose arrays and objects nest at most kJsonNestingLimit deep. False for
// anything else, the empty text included; never throws.
bool parseJsonDocument(std::string_view text, nlohmann::json& out);

// "$" and a "$." prefix, JSON Pointers ("/a/0"), dotted keys with bracketed
// indices ("a.b[0].c") and digit keys on arrays ("a.b.0"). Null when the path
// leads nowhere; never throws.
const nlohmann::json* findJsonField(const nlohmann::json& root, std::string path);

// Dotted keys only ("choices.0.text"); a digit segment indexes an array, "[" and
// "]" are ordinary key characters. Null when the path leads nowhere.
const nlohmann::json* findJsonDottedField(const nlohmann::json& root, const std::string& path);

}  // namespace velto::nodes::detail

#include "nodes/file/json_path.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

namespace velto::nodes::detail {

namespace {

using Json = nlohmann::json;

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The element of an array named by a run of decimal digits (leading zeros
// allowed); null when the run is not all digits, overflows 64 bits or lies
// past the end.
const Json* arrayElement(const Json& array, std::string_view digits) {
  if (!allDigits(digits)) return nullptr;
  std::uint64_t index = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (ec != std::errc() || end != digits.data() + digits.size()) return nullptr;
  if (index >= array.size()) return nullptr;
  return &array[static_cast<std::size_t>(index)];
}

// A member of an object, or a digit key on an array; null otherwise.
const Json* step(const Json& cur, std::string_view key) {
  if (cur.is_object()) {
    const auto it = cur.find(std::string(key));
    return it == cur.end() ? nullptr : &*it;
  }
  if (cur.is_array()) return arrayElement(cur, key);
  return nullptr;
}

// Nesting depth of arrays and objects, counted outside strings, stopping as
// soon as it passes `limit`. Malformed text is left to the parser.
bool nestsWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

bool parseJsonDocument(std::string_view text, nlohmann::json& out) {
  if (!nestsWithin(text, kJsonNestingLimit)) return false;
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (parsed.is_discarded()) return false;
  out = std::move(parsed);
  return true;
}

const nlohmann::json* findJsonField(const nlohmann::json& root, std::string path) {
  if (path == "$") {
    path.clear();
  } else if (path.size() >= 2 && path[0] == '$' && path[1] == '.') {
    path.erase(0, 2);
  }
  if (path.empty()) return &root;

  if (path[0] == '/') {
    try {
      const Json::json_pointer pointer(path);
      if (!root.contains(pointer)) return nullptr;
      return &root.at(pointer);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  const Json* cur = &root;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      ++i;
      continue;
    }
    if (path[i] == '[') {
      const std::size_t close = path.find(']', i);
      if (close == std::string::npos || !cur->is_array()) return nullptr;
      cur = arrayElement(*cur, std::string_view(path).substr(i + 1, close - i - 1));
      if (cur == nullptr) return nullptr;
      i = close + 1;
      continue;
    }
    std::size_t end = path.find_first_of(".[", i);
    if (end == std::string::npos) end = path.size();
    cur = step(*cur, std::string_view(path).substr(i, end - i));
    if (cur == nullptr) return nullptr;
    i = end;
  }
  return cur;
}

const nlohmann::json* findJsonDottedField(const nlohmann::json& root, const std::string& path) {
  const Json* cur = &root;
  std::size_t p = 0;
  while (p < path.size()) {
    std::size_t end = path.find('.', p);
    if (end == std::string::npos) end = path.size();
    if (end > p) {
      cur = step(*cur, std::string_view(path).substr(p, end - p));
      if (cur == nullptr) return nullptr;
    }
    p = end + 1;
  }
  return cur;
}

}  // namespace velto::nodes::detail

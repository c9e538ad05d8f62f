#pragma once

// What the metadata tests share: text that compresses little, as the letters
// of a long text node do (a packet holding it stays about as large as the
// text), and the payloads of the APP1 segments a JPEG's metadata comes as.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::nodes::detail::test {

inline std::string variedLetters(std::size_t count) {
  std::string text(count, ' ');
  std::uint32_t seed = 1;
  for (char& c : text) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return text;
}

// The payload of each segment in a run of whole JPEG segments (marker and
// length first), in order.
inline std::vector<std::string> segmentPayloads(const std::vector<std::uint8_t>& segments) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 4 <= segments.size();) {
    const std::size_t end = at + 2 + ((std::size_t{segments[at + 2]} << 8) | segments[at + 3]);
    if (end > segments.size()) break;
    out.emplace_back(segments.begin() + static_cast<std::ptrdiff_t>(at + 4),
                     segments.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return out;
}

}  // namespace velto::nodes::detail::test

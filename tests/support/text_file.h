#pragma once

#include <filesystem>
#include <fstream>
#include <cstddef>
#include <iterator>
#include <string>

namespace velto::testing {

// The file's bytes as a string; empty when it cannot be read.
inline std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // In pieces rather than a character at a time: the tests compare whole
  // installed libraries, hundreds of megabytes under the sanitizers.
  std::string piece(std::size_t{1} << 16, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    text.append(piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// Replaces the file's content with text (the folder must exist).
inline void writeTextFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace velto::testing

#pragma once

// What several fuzz targets share: a scratch folder of the process's own for
// entry points that read files, and splitting one input into several texts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::fuzz {

// A folder below the system temporary folder, made on first use for this
// process and removed when it exits; one left by a process that ended without
// exit handlers goes when the next fuzz process starts using its own or exits.
const std::filesystem::path& scratchFolder();

// Removes the scratch folders of processes that have ended.
void removeEndedScratchFolders();

// Writes the bytes to `name` in the scratch folder (replacing what was there)
// and returns the file's path.
std::string writeScratchFile(std::string_view name, const std::uint8_t* data, std::size_t size);

// The input cut at every `separator`: "a|b" gives {"a", "b"}, "" gives {""}.
std::vector<std::string_view> splitInput(std::string_view input, std::string_view separator);

// The input as text.
inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velto::fuzz

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::core {

// The content of a file as a value: either held in memory or referring to a
// file on disk by its canonical path, size, last-write time and identity.
// Immutable once made; a path-backed value refuses to read a file that changed
// since.
struct FileData {
  bool present = false;  // false only for a default value: no file
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // memory-backed content
  std::string path;                                        // canonical path of a path-backed value
  std::uint64_t modifiedTime = 0;                          // file-clock nanoseconds, low 64 bits
  std::string name;                                        // display name
  std::string mimeType;
  std::uint64_t size = 0;
  std::optional<double> durationSeconds;  // play time of audio or video, when known
  std::uint64_t hash = 0;                 // content hash, never 0 in a made value
  // The file's identity (core::FileState) when the value was made, so that
  // another file of the same size and time under the path counts as a change;
  // 0 for a memory-backed value.
  std::uint64_t identity = 0;

  static FileData fromBytes(std::vector<std::uint8_t> bytes, std::string name, std::string mimeType,
                            std::optional<double> durationSeconds = std::nullopt);

  // A path-backed value; reads only the file's status, not its content.
  static std::optional<FileData> fromPath(std::string path, std::string name, std::string mimeType,
                                          std::optional<double> durationSeconds, std::string& error);

  bool readAll(std::vector<std::uint8_t>& out, std::string& error) const;

  // Writes the content to `target` through a fresh temporary file in the same
  // folder that is renamed onto the target, so the target is either replaced
  // whole or left untouched.
  bool writeTo(const std::string& target, std::string& error) const;

  // True when the file at `path` still has the size, last-write time and
  // identity this value was made with.
  bool checkUnchanged(std::string& error) const;
};

}  // namespace velto::core

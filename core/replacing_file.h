#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto::core {

// Writes a file through a new, uniquely named hidden file in the target's folder
// that is renamed over the target only once everything is on disk, so a failed
// write (full disk, no permission, a crash) never destroys the file that was
// there. O_EXCL|O_NOFOLLOW make sure the temporary file is one this writer
// created, never a link planted under its name; concurrent writers each get
// their own. An existing target keeps its permission bits.
class ReplacingFile {
 public:
  explicit ReplacingFile(const std::string& target);
  // Writes through the given temporary name in the target's folder instead of a
  // generated one; it is created the same way and must not exist yet.
  ReplacingFile(const std::string& target, const std::string& temporary);
  // Removes the temporary file unless commit() succeeded.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // False when no temporary file could be created.
  bool isOpen() const noexcept { return fd_ >= 0; }
  bool write(const void* data, std::size_t size);
  // Syncs, closes and renames over the target. On failure the temporary file is
  // removed and `reason`, when given, receives the system's text for the error.
  bool commit(std::string* reason = nullptr);

 private:
  void openTemporary(const std::string& candidate);
  void discard() noexcept;

  std::string target_;
  std::string temp_;
  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

  int fd_ = -1;
  bool ok_ = true;
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t flushed_ = 0;  // of which handed to the disk early
};

// The whole byte range written through a ReplacingFile.
bool writeFileReplacing(const std::string& path, const void* data, std::size_t size);

}  // namespace velto::core

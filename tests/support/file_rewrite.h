#pragma once

// Files changed the way copying and unpacking tools leave them: other
// content under the same name, with the size and last-write time the old
// file had (cp -p, rsync -t, an archive unpacked over the old file, another
// file renamed onto the name).

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/text_file.h"

namespace velto::testing {

// Rewrites the file in place (the same inode) with `bytes`, which the caller
// gives the old size, and sets the last-write time back to the old one. Only
// the status-change time then tells; on a file system whose clock has not
// moved since the old file was written it would not, so the rewrite is
// repeated until it has (at most about two seconds). False when it never did.
inline bool rewriteKeepingSizeAndTime(const std::filesystem::path& path, const std::string& bytes) {
  struct stat before{};
  if (::stat(path.c_str(), &before) != 0) return false;
  const std::filesystem::file_time_type time = std::filesystem::last_write_time(path);
  for (int attempt = 0; attempt < 200; ++attempt) {
    writeTextFile(path, bytes);
    std::filesystem::last_write_time(path, time);
    struct stat after{};
    if (::stat(path.c_str(), &after) != 0) return false;
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes `bytes` (the old size) to a new file beside `path`, gives it the old
// file's last-write time and renames it onto `path`.
inline bool renameOntoKeepingSizeAndTime(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  const std::filesystem::file_time_type time = std::filesystem::last_write_time(path, ec);
  if (ec) return false;
  std::filesystem::path other = path;
  other += ".other";
  writeTextFile(other, bytes);
  std::filesystem::last_write_time(other, time, ec);
  if (!ec) std::filesystem::rename(other, path, ec);
  return !ec;
}

// Both changes as the rows of a table.
struct SameSizeAndTimeChange {
  const char* name;
  bool (*change)(const std::filesystem::path& path, const std::string& bytes);
};
inline constexpr SameSizeAndTimeChange kSameSizeAndTimeChanges[] = {
    {"rewritten in place", rewriteKeepingSizeAndTime},
    {"another file renamed onto it", renameOntoKeepingSizeAndTime},
};

}  // namespace velto::testing

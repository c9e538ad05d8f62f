#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::core {

// The path with a leading "~" (alone or followed by "/") replaced by the home
// folder: $HOME when set and not empty, else the user database's entry. Other
// forms ("~bob/x") and paths whose home folder cannot be found come back unchanged.
std::string expandTilde(const std::string& path);

// The refusal of a path that holds a NUL byte: the system takes a path only
// up to its first NUL, so it would open or write another file than the one
// named, and a message passed on as a C string would stop there too. The
// one-line message names the path with its control characters escaped;
// nothing for a path without a NUL byte. Every path a patch, a parameter or a
// text names is checked with it before anything is opened.
std::optional<std::string> nulByteRefusal(std::string_view path);

// Expands "~" in place and creates the missing folders of an output path.
// Refuses paths that name a folder or end in "/" and "~" forms it cannot
// resolve; the error text is the bilingual message followed by the path.
bool prepareOutputPath(std::string& path, std::string& error);
// The same refusals, and "~" expanded in place, without making anything: for
// a caller that refuses everything it can before it creates a folder.
bool checkOutputPath(std::string& path, std::string& error);

// The weakly canonical form of a path (symbolic links of the existing part
// resolved), or its lexically normal form when that fails.
std::string canonicalFilePath(const std::string& path);

// Last-write time of a file as the low 64 bits of the file clock's nanosecond
// count; empty when it cannot be read.
std::optional<std::uint64_t> fileLastWriteNanos(const std::string& path);

// What a path names now, from one status query through links: the last-write
// time as fileLastWriteNanos gives it, the size (0 for anything but a regular
// file) and the file's identity, a hash of its device, its inode and its
// status-change time. The identity tells another file of the same size and
// time apart: one renamed onto the name has another inode, and a rewrite in
// place moves the status-change time, which the system sets on every write,
// rename and time change and which no call can set back. Empty when the path
// names nothing.
struct FileState {
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  std::uint64_t identity = 0;
  bool operator==(const FileState&) const = default;
};
std::optional<FileState> fileState(const std::string& path);

// `h` stepped (fnvStep) with the file's last-write time, size and identity
// (fileState), or with 0 and 0 when the path names nothing.
std::uint64_t mixFileState(std::uint64_t h, const std::string& path);

// ASCII-only lower-casing, independent of the process locale.
std::string lowerAscii(std::string_view text);

}  // namespace velto::core

namespace velto::nodes::detail {

// Change stamp of a file for a node's cache salt: the path mixed sized, then
// the file's state (mixFileState: last-write time, size and identity; 0 and 0
// when the file is missing). 0 for an empty path.
std::uint64_t fileStamp(const std::string& path);

}  // namespace velto::nodes::detail

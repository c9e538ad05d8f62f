#pragma once

// File helpers shared by the model store's operations (not part of its interface).

#include <filesystem>
#include <string>

namespace velto::models::store {

namespace fs = std::filesystem;

// Reads a whole file in binary mode; false when it cannot be opened or read.
bool readFile(fs::path const& path, std::string& out);

// Writes `text` to path + ".tmp"; false (and nothing renamed) on any failure.
bool writeTemporary(fs::path const& path, std::string const& text);

// Writes `text` to path + ".tmp" and renames it onto path; false on failure, in
// which case the old file stays.
bool writeFileAtomic(fs::path const& path, std::string const& text);

fs::path temporaryTwin(fs::path const& path);
// The cached list and its signature, as the refresh writes them.
fs::path listFile(fs::path const& dir);
fs::path signatureFile(fs::path const& dir);
fs::path installedMarker(fs::path const& dir, std::string const& id);
fs::path downloadsFolder(fs::path const& dir);
fs::path lockFile(fs::path const& dir, std::string const& id);
// Named after the model id, so that two models never share a partial download.
fs::path partialFile(fs::path const& dir, std::string const& id);

// Whether a package of this name would land on a file the store keeps for
// itself in the model folder: the list, its signature or the temporary twin of
// either. (The marker and download folders start with a dot, which no package
// name may.)
bool isStoreFileName(std::string const& name);

// Size of a regular file (links followed), else 0.
std::uint64_t regularFileSize(fs::path const& path);

// The bilingual refusal of an id that cannot name a file in the store.
std::string invalidIdMessage(std::string const& id);

// An exclusive, non-blocking lock on a model's lock file, held until destruction.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock const&) = delete;
  FileLock& operator=(FileLock const&) = delete;

  // Opens (creating with mode 0644) and locks the file; false when it cannot be
  // opened or another holder has it.
  bool tryLock(fs::path const& path);

 private:
  int fd_ = -1;
};

}  // namespace velto::models::store

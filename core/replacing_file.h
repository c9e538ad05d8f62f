#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::core {

// The file a replacing write at `path` replaces: `path` itself, or, through any
// symbolic links there, the file they lead to (which need not exist yet), so
// that a link stays a link and its target is replaced beside itself. At most 40
// links are followed, the system's own limit. Nothing, with a one-line reason
// in `refusal`, for a link loop, for a FIFO, socket or device, which no file
// replaces, and for a link another user planted in a sticky shared folder such
// as /tmp, which the system itself would not follow either.
std::optional<std::string> replacedFileOf(const std::string& path, std::string* refusal = nullptr);

// Writes a file through a new, uniquely named hidden file in the target's folder
// that is renamed over the target only once everything is on disk, so a failed
// write (full disk, no permission, a crash) never destroys the file that was
// there. O_EXCL|O_NOFOLLOW make sure the temporary file is one this writer
// created, never a link planted under its name; concurrent writers each get
// their own. An existing target keeps its permission bits. The target is the
// file `replacedFileOf` names.
//
// The temporary file is locked (flock) from its creation until it has become
// the target, so a writer that opens a generated name first removes the
// temporary files of its own target that no process holds any more: those of
// a writer of that target that was killed.
class ReplacingFile {
 public:
  explicit ReplacingFile(const std::string& target);
  // Writes through the given temporary name instead of a generated one; it is
  // created the same way and must not exist yet. When the target is a link, the
  // temporary file goes beside the file it leads to under the same name.
  ReplacingFile(const std::string& target, const std::string& temporary);
  // Removes the temporary file unless commit() succeeded.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // False when no temporary file could be created; `failure()` says why.
  bool isOpen() const noexcept { return fd_ >= 0; }
  bool write(const void* data, std::size_t size);
  // Syncs, renames over the target and syncs the folder, so that the new file
  // survives a power cut once this returns. On failure the temporary file is
  // removed; when the rename failed, `reason`, when given, receives the
  // system's text for that error (`failure()` has it for every failure). True
  // once the target is replaced, also when its folder could not be synced
  // afterwards (see folderSyncFailure()).
  bool commit(std::string* reason = nullptr);

  // commit() for a writer whose success tells the user the file is saved: false
  // also when the folder could not be put on disk after the rename (the target
  // holds the new content, but a power cut may bring back the old file), with
  // `failure()` and `reason`, when given, saying so in one line.
  bool commitToDisk(std::string* reason = nullptr);

  // After a commit that returned true: the system's text for why the folder
  // holding the target could not be put on disk, empty when it was. The target
  // holds the new content, but a power cut may still bring back the old file.
  const std::string& folderSyncFailure() const noexcept { return folderSyncFailure_; }

  // One line on why the file could not be opened or written (the system's text
  // or the refusal of `replacedFileOf`); empty while nothing failed.
  const std::string& failure() const noexcept { return failure_; }
  // The file that commit() replaces.
  const std::string& target() const noexcept { return target_; }

 private:
  bool resolveTarget(const std::string& requested);
  void openTemporary(const std::string& candidate);
  void fail(int error);
  void discard() noexcept;

  std::string target_;
  std::string temp_;
  std::string failure_;
  std::string folderSyncFailure_;
  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{8} << 20;

  int fd_ = -1;
  bool ok_ = true;
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t flushed_ = 0;  // of which handed to the disk early
};

// The whole byte range written through a ReplacingFile. `failure`, when given,
// receives the one-line reason of a failed write.
bool writeFileReplacing(const std::string& path, const void* data, std::size_t size,
                        std::string* failure = nullptr);

// Removes the temporary files that ReplacingFile's generated names for the
// target `name` leave in `folder` when their writer was killed: hidden files
// named as that target's temporary files are, owned by this user, that no
// process holds locked and that have not changed for a few seconds (so that a
// file just created, not yet locked, stays). A file named like the temporary
// file of another target is left alone: nothing tells it from a file of the
// user's. Returns how many it removed. Called by every ReplacingFile that
// generates a name; a folder that cannot be read is passed over.
std::size_t removeAbandonedTemporaries(const std::string& folder, const std::string& name);

// What killed processes left in `folder`, locked while they lived: each
// entry whose name `named` accepts that is a regular file (a folder with
// `folders`), owned by this user, held locked (flock) by no process and
// unchanged for a few seconds, handed to `remove` (the folder's descriptor
// and the name) while this call holds its lock. Returns how many `remove`
// took. A folder that cannot be read is passed over; where locks are not
// supported nothing is handed over.
std::size_t removeAbandonedEntries(const std::string& folder, const std::function<bool(std::string_view)>& named,
                                   bool folders, const std::function<bool(int, const std::string&)>& remove);

}  // namespace velto::core

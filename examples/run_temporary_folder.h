#pragma once

#include <cstddef>
#include <string>

// velto-run's own folder for temporary files. The library makes the folder a
// run's exports are written in below TMPDIR and removes it when the call
// ends, but a run that is killed (or loses its power) cannot: so for each
// run TMPDIR points to a folder "velto-run-XXXXXX" of its own below the
// user's, locked (flock) for as long as the run lives and removed at its end.
// Each run first removes those folders of this user that no run holds any
// more, and only those.
class RunTemporaryFolder {
 public:
  // Removes the abandoned folders, then makes, locks and announces the run's
  // own. Where none can be had (no temporary folder, no locks on its file
  // system) TMPDIR stays as it is.
  RunTemporaryFolder();
  // Removes the run's folder with everything in it.
  ~RunTemporaryFolder();
  RunTemporaryFolder(RunTemporaryFolder const&) = delete;
  RunTemporaryFolder& operator=(RunTemporaryFolder const&) = delete;

  // The run's folder; empty where it has none.
  std::string const& path() const noexcept { return path_; }

 private:
  std::string path_;
  int fd_ = -1;  // the open folder, holding the lock
};

// Removes the folders of this user named like a run's temporary folder in
// `base` that no process holds locked and that have not changed for a few
// seconds (so that one just made, not yet locked, stays). Returns how many.
std::size_t removeAbandonedRunFolders(std::string const& base);

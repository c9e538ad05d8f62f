// Model package archives (ZIP) through extractZipArchive, unpacked into a
// folder two levels down in a scratch folder of their own: whatever the
// archive holds, nothing may land outside the target folder, and nothing inside
// it may be a link or a special file. A breach aborts.

#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "platform/archive_extract.h"

namespace fs = std::filesystem;

VELTO_FUZZ_TARGET(model_archive) {
  const fs::path outer = velto::fuzz::scratchFolder() / "model_archive";
  const fs::path sandbox = outer / "sandbox";
  const fs::path target = sandbox / "package";
  std::error_code ec;
  fs::remove_all(outer, ec);
  fs::create_directories(target, ec);
  const fs::path zip = sandbox / "package.zip";
  velto::fuzz::writeScratchFile("model_archive/sandbox/package.zip", data, size);

  std::string error;
  const bool ok = velto::platform::extractZipArchive(zip.string(), target.string(), &error);
  velto::fuzz::check(ok || !error.empty(), "archive refused without a message");

  // The outer folder holds the sandbox only, the sandbox the archive and the target folder.
  for (const fs::path& folder : {outer, sandbox}) {
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path() != sandbox && it->path() != target && it->path() != zip) {
        velto::fuzz::fail("archive entry written outside the target folder: " + it->path().string());
      }
    }
  }
  for (fs::recursive_directory_iterator it(target, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code status;
    if (it->is_symlink(status)) velto::fuzz::fail("archive left a link: " + it->path().string());
    if (!it->is_regular_file(status) && !it->is_directory(status)) {
      velto::fuzz::fail("archive left a special file: " + it->path().string());
    }
  }
  fs::remove_all(outer, ec);
  return 0;
}

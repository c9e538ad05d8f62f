#include "core/paths.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/hash.h"
#include "core/messages.h"
#include "platform/home_folder.h"

namespace fs = std::filesystem;

namespace velto::core {
namespace {

std::string folderMessage(const std::string& path) {
  return localizedMessage("Der Pfad ist ein Ordner: ", "The path is a folder: ") + path;
}

}  // namespace

std::optional<std::string> nulByteRefusal(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return localizedMessage("Der Pfad enth\xC3\xA4lt ein NUL-Byte: ", "The path holds a NUL byte: ") +
         escapedControlCharacters(path);
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;  // "~user" form
  std::string home = platform::homeFolder();
  if (home.empty()) return path;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + path.substr(1);
}

bool checkOutputPath(std::string& path, std::string& error) {
  path = expandTilde(path);
  if (path.empty()) {
    error = folderMessage(path);
    return false;
  }
  if (path[0] == '~') {
    error = localizedMessage("Pfad mit \xE2\x80\x9E~\xE2\x80\x9C l\xC3\xA4sst sich nicht aufl\xC3\xB6sen: ",
                             "Cannot resolve path starting with \"~\": ") +
            path;
    return false;
  }
  const fs::path p(path);
  if (path.back() == '/' || p.filename().empty()) {
    error = folderMessage(path);
    return false;
  }
  std::error_code ec;
  if (!p.parent_path().empty() && fs::is_directory(p, ec)) {
    error = folderMessage(path);
    return false;
  }
  return true;
}

bool prepareOutputPath(std::string& path, std::string& error) {
  if (!checkOutputPath(path, error)) return false;
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return true;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    ec.clear();
    fs::create_directories(folder, ec);
    const std::string prefix =
        localizedMessage("Ordner konnte nicht angelegt werden: ", "Could not create folder: ") + folder.string();
    if (ec) {
      error = prefix + " (" + ec.message() + ")";
      return false;
    }
    if (!fs::is_directory(folder, ec)) {
      error = prefix;
      return false;
    }
  }
  return true;
}

std::string canonicalFilePath(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return fs::path(path).lexically_normal().string();
  return canonical.string();
}

std::optional<std::uint64_t> fileLastWriteNanos(const std::string& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(fs::path(path), ec);
  if (ec) return std::nullopt;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return static_cast<std::uint64_t>(nanos);
}

std::optional<FileState> fileState(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  using std::chrono::nanoseconds;
  const auto nanosOf = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
  };
  // The file clock's count, as std::filesystem::last_write_time gives it.
  const auto modified = std::chrono::file_clock::from_sys(std::chrono::sys_time<nanoseconds>(nanosOf(status.st_mtim)));
  FileState state;
  state.modified = static_cast<std::uint64_t>(
      std::chrono::duration_cast<nanoseconds>(modified.time_since_epoch()).count());
  state.size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
  Fnv1a64 identity;
  identity.mixWord(static_cast<std::uint64_t>(status.st_dev));
  identity.mixWord(static_cast<std::uint64_t>(status.st_ino));
  identity.mixWord(static_cast<std::uint64_t>(nanosOf(status.st_ctim).count()));
  state.identity = identity.value();
  return state;
}

std::uint64_t mixFileState(std::uint64_t h, const std::string& path) {
  const std::optional<FileState> state = fileState(path);
  if (!state) return fnvStep(fnvStep(h, 0), 0);
  return fnvStep(fnvStep(fnvStep(h, state->modified), state->size), state->identity);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velto::core

namespace velto::nodes::detail {

std::uint64_t fileStamp(const std::string& path) {
  if (path.empty()) return 0;
  core::Fnv1a64 h;
  h.updateSized(path);
  return core::mixFileState(h.value(), path);
}

}  // namespace velto::nodes::detail

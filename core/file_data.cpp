/*
 * Makes file values backed either by bytes in memory or by a file on disk, and reads or copies
 * their content. Both factories fill in the description first, hash it from a seed of their own
 * and then mix in what identifies the content: the bytes themselves, or the path, time, size and
 * identity. A path-backed value holds no content, so readAll and writeTo compare the file's
 * present state with the recorded one before they open it. Failures come back as a false or empty
 * result with a localized message in `error`.
 */
#include "core/file_data.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/hash.h"
#include "core/input_file.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/replacing_file.h"

namespace fs = std::filesystem;

namespace velto::core {
namespace {

// Separate seeds start the two kinds of value from different hash states, even when their
// descriptions are equal.
constexpr std::uint64_t kBytesSeed = 0x1efc2f55735b60e3ULL;
constexpr std::uint64_t kPathSeed = 0x0415ac55735b60e3ULL;
// Bytes held at a time while writeTo copies from disk, so its memory use does not grow with the
// file.
constexpr std::size_t kCopyChunk = 65536;

// A value with its description set, and the running hash started from `seed`
// over that description, as both factories begin.
FileData describedValue(std::string name, std::string mimeType, std::optional<double> duration) {
  FileData data;
  data.present = true;
  data.name = std::move(name);
  data.mimeType = std::move(mimeType);
  data.durationSeconds = duration;
  return data;
}

// Whether a duration exists is mixed in apart from its bits: no duration gives the words 0, 0 and
// a duration of 0.0 gives 1, 0, so the two differ.
Fnv1a64 descriptionHash(std::uint64_t seed, const FileData& data) {
  Fnv1a64 h{seed};
  h.updateSized(data.name);
  h.mixWord(31);
  h.updateSized(data.mimeType);
  h.mixWord(31);
  h.mixWord(data.durationSeconds.has_value() ? 1 : 0);
  std::uint64_t bits = 0;
  if (data.durationSeconds) std::memcpy(&bits, &*data.durationSeconds, sizeof bits);
  h.mixWord(bits);
  return h;
}

// Gives up one hash value, 0 becoming 1, so that 0 stays the mark of a default value.
std::uint64_t nonZero(std::uint64_t h) { return h == 0 ? 1 : h; }

std::string writeFailedMessage(const std::string& target) {
  return localizedMessage("Datei konnte nicht geschrieben werden: ", "Failed to write file: ") + target;
}

std::string openFailedMessage(const std::string& path) {
  // The literal is split after \xB6 because a hex escape takes in every hex digit that follows,
  // and the next letter, f, is one. The same holds before the b in writeTo's overwrite message.
  return localizedMessage("Datei konnte nicht ge\xC3\xB6" "ffnet werden: ", "Failed to open file: ") + path;
}

}  // namespace

FileData FileData::fromBytes(std::vector<std::uint8_t> bytes, std::string name, std::string mimeType,
                             std::optional<double> durationSeconds) {
  FileData data = describedValue(std::move(name), std::move(mimeType), durationSeconds);
  // Must be read before the next statement moves `bytes` away; from then on the content is reached
  // through `buffer`.
  data.size = bytes.size();
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  Fnv1a64 h = descriptionHash(kBytesSeed, data);
  h.mixWord(data.size);
  h.update(buffer->data(), buffer->size());
  data.hash = nonZero(h.value());
  data.bytes = std::move(buffer);
  return data;
}

std::optional<FileData> FileData::fromPath(std::string path, std::string name, std::string mimeType,
                                           std::optional<double> durationSeconds, std::string& error) {
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file is accepted; the error_code form reports
  // failure without throwing.
  const fs::file_status status = fs::status(fs::path(path), ec);
  if (ec || !fs::is_regular_file(status)) {
    error = localizedMessage("Keine lesbare Datei: ", "Not a readable file: ") + path;
    return std::nullopt;
  }
  // Size, time and identity from one look, so that they describe one file.
  const std::optional<FileState> state = fileState(path);
  if (!state) {
    error = localizedMessage("\xC3\x84nderungsdatum nicht lesbar: ", "Cannot read modification time: ") + path;
    return std::nullopt;
  }
  FileData data = describedValue(std::move(name), std::move(mimeType), durationSeconds);
  // Stored in canonical form because writeTo compares it as a string with the canonical target.
  data.path = canonicalFilePath(path);
  data.modifiedTime = state->modified;
  data.size = state->size;
  data.identity = state->identity;
  Fnv1a64 h = descriptionHash(kPathSeed, data);
  h.updateSized(data.path);
  h.mixWord(data.modifiedTime);
  h.mixWord(data.size);
  h.mixWord(data.identity);
  data.hash = nonZero(h.value());
  return data;
}

bool FileData::checkUnchanged(std::string& error) const {
  const std::optional<FileState> now = fileState(path);
  // A state that cannot be read counts as a change, just like any one differing field.
  if (!now || now->size != size || now->modified != modifiedTime || now->identity != identity) {
    error = localizedMessage("Die Datei hat sich seit dem Laden ge\xC3\xA4ndert oder fehlt: ",
                             "The file changed since it was loaded or is missing: ") +
            path;
    return false;
  }
  return true;
}

bool FileData::readAll(std::vector<std::uint8_t>& out, std::string& error) const {
  if (!present) {
    error = localizedMessage("Keine Datei", "No file");
    return false;
  }
  if (bytes) {
    // Copies, so the caller can alter `out` without touching the shared bytes; the test skips
    // copying a vector onto itself.
    if (&out != bytes.get()) out = *bytes;
    return true;
  }
  if (!checkUnchanged(error)) return false;
  InputFile in(path);
  if (!in.isOpen()) {
    error = openFailedMessage(path);
    return false;
  }
  // The file may still shrink after the check above, so the length read must also match the
  // recorded size.
  if (!in.readAll(out, size) || out.size() != size) {
    error = localizedMessage("Datei konnte nicht vollst\xC3\xA4ndig gelesen werden: ",
                             "Failed to read the whole file: ") +
            path;
    return false;
  }
  return true;
}

bool FileData::writeTo(const std::string& target, std::string& error) const {
  if (!present) {
    error = localizedMessage("Keine Datei am Eingang", "No file at the input");
    return false;
  }
  if (target.empty()) {
    error = localizedMessage("Kein Dateipfad gesetzt", "No file path set");
    return false;
  }
  // Only a path-backed value has a source that could be overwritten or have changed.
  if (!path.empty()) {
    if (canonicalFilePath(target) == path) {
      error = localizedMessage("Die Ausgabe w\xC3\xBCrde die Quelldatei \xC3\xBC" "berschreiben, aus der gelesen wird: ",
                               "The output would overwrite the source file it reads from: ") +
              target;
      return false;
    }
    if (!checkUnchanged(error)) return false;
  }
  std::error_code ec;
  // A target that does not exist yet is no folder and passes.
  if (fs::is_directory(fs::path(target), ec)) {
    error = localizedMessage("Der Pfad ist ein Ordner: ", "The path is a folder: ") + target;
    return false;
  }

  ReplacingFile out(target);
  if (!out.isOpen()) {
    error = writeFailedMessage(target);
    return false;
  }
  if (bytes) {
    if (!out.write(bytes->data(), bytes->size())) {
      error = writeFailedMessage(target);
      return false;
    }
  } else {
    InputFile in(path);
    if (!in.isOpen()) {
      error = openFailedMessage(path);
      return false;
    }
    std::vector<std::uint8_t> chunk(kCopyChunk);
    for (;;) {
      const std::size_t got = in.read(chunk.data(), chunk.size());
      if (in.error() != InputFileError::None || !out.write(chunk.data(), got)) {
        error = writeFailedMessage(target);
        return false;
      }
      // A short chunk ends the copy: 150000 bytes arrive as 65536, 65536 and 18928. At exactly
      // 131072 bytes a third read returns 0 and ends it. Errors are tested first, since a failed
      // read can be short too.
      if (got < chunk.size()) break;
    }
  }
  std::string reason;
  // Only this step puts the new content in the target's place, so the returns above leave the
  // target as it was.
  if (!out.commitToDisk(&reason)) {
    error = writeFailedMessage(target) + (reason.empty() ? "" : " (" + reason + ")");
    return false;
  }
  return true;
}

}  // namespace velto::core

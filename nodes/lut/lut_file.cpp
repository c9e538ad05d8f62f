#include "nodes/lut/lut_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/messages.h"
#include "core/replacing_file.h"
#include "nodes/lut/lut_formats.h"

namespace velto::core {

namespace {

LutFileFormat formatForPath(LutFileFormat format, const std::string& path) {
  if (format != LutFileFormat::Auto) return format;
  const int fromPath = lutFileFormatFromPath(path);
  return fromPath == 0 ? LutFileFormat::Cube : static_cast<LutFileFormat>(fromPath);
}

// The whole regular file at `path`, at most kMaxLutFileBytes long. Opening
// without blocking keeps a FIFO from hanging the caller before fstat refuses it.
std::optional<std::vector<std::uint8_t>> readLutFileBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxLutFileBytes) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    bool ok = true;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (ok) {
      bytes.resize(got);
      result = std::move(bytes);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::vector<std::uint8_t> encodeLutFile(const Lut3d& lut, const LutWriteOptions& options, std::string& error) {
  const LutFileFormat format = options.format == LutFileFormat::Auto ? LutFileFormat::Cube : options.format;
  if (format > LutFileFormat::CameraRawXmp) {
    error = localizedMessage("Unbekanntes LUT-Format", "Unknown LUT format");
    return {};
  }
  Lut3d resized;
  const Lut3d* table = &lut;
  if (format != LutFileFormat::HaldPng && options.size >= 1 && options.size != lut.size) {
    resized = lut.resampled(options.size);
    table = &resized;
  }
  switch (format) {
    case LutFileFormat::ThreeDl: return writeThreeDlLut(*table, options);
    case LutFileFormat::Csv: return writeCsvLut(*table, options);
    case LutFileFormat::HaldPng: return writeHaldPngLut(*table, options);
    case LutFileFormat::StripPng: return writeStripPngLut(*table, options);
    case LutFileFormat::CameraRawXmp: return writeCameraRawLook(*table, options);
    default: return writeCubeLut(*table, options);
  }
}

std::optional<Lut3d> decodeLutFile(const std::vector<std::uint8_t>& bytes, LutFileFormat format,
                                   const LutReadOptions& options, LutFileInfo* info, std::string& error) {
  switch (format) {
    case LutFileFormat::Cube: return readCubeLut(bytes, info, error);
    case LutFileFormat::ThreeDl: return readThreeDlLut(bytes, options, info, error);
    case LutFileFormat::Csv: return readCsvLut(bytes, info, error);
    case LutFileFormat::HaldPng:
    case LutFileFormat::StripPng: return readPngLut(bytes, format, options, info, error);
    case LutFileFormat::CameraRawXmp: return readCameraRawLook(bytes, options, info, error);
    default: return std::nullopt;
  }
}

bool writeLutFile(const Lut3d& lut, const std::string& path, const LutWriteOptions& options, std::string& error) {
  LutWriteOptions resolved = options;
  resolved.format = formatForPath(options.format, path);
  std::string encodeError;
  const std::vector<std::uint8_t> bytes = encodeLutFile(lut, resolved, encodeError);
  if (bytes.empty()) {
    error = std::move(encodeError);
    return false;
  }
  ReplacingFile file(path);
  if (!file.isOpen()) {
    error = localizedMessage("Datei konnte nicht geöffnet werden: ", "Failed to open file: ") + path;
    return false;
  }
  if (!file.write(bytes.data(), bytes.size()) || !file.commit()) {
    error = localizedMessage("Datei konnte nicht geschrieben werden: ", "Failed to write file: ") + path;
    return false;
  }
  return true;
}

std::optional<Lut3d> readLutFile(const std::string& path, const LutReadOptions& options, LutFileInfo* info,
                                 std::string& error) {
  std::optional<std::vector<std::uint8_t>> bytes = readLutFileBytes(path);
  if (!bytes) {
    error = localizedMessage("Datei konnte nicht gelesen werden: ", "Failed to read file: ") + path;
    return std::nullopt;
  }
  return decodeLutFile(*bytes, formatForPath(options.format, path), options, info, error);
}

}  // namespace velto::core

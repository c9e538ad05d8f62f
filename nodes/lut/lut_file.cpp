/*
 * Turns LUT tables into file bytes and back by sending each format code to its own writer or
 * reader. The path functions settle Auto from the file name first and then go through the byte
 * functions, so both routes share one dispatch. Writing encodes the whole table in memory before
 * the target is opened, so an encoding failure does not touch the file. No state is kept between
 * calls.
 */
#include "nodes/lut/lut_file.h"

#include <utility>

#include "core/input_file.h"
#include "core/messages.h"
#include "core/replacing_file.h"
#include "nodes/lut/lut_formats.h"

namespace velto::core {

namespace {

// An explicit format wins over the extension. A 0 from the path lookup means no match and falls
// back to Cube, so the result is Auto in no case.
LutFileFormat formatForPath(LutFileFormat format, const std::string& path) {
  if (format != LutFileFormat::Auto) return format;
  const int fromPath = lutFileFormatFromPath(path);
  return fromPath == 0 ? LutFileFormat::Cube : static_cast<LutFileFormat>(fromPath);
}

}  // namespace

std::vector<std::uint8_t> encodeLutFile(const Lut3d& lut, const LutWriteOptions& options, std::string& error) {
  const LutFileFormat format = options.format == LutFileFormat::Auto ? LutFileFormat::Cube : options.format;
  // Codes above the last format are refused here, before any resampling, which leaves Cube as the
  // one code that reaches the default branch below.
  if (format > LutFileFormat::CameraRawXmp) {
    error = localizedMessage("Unbekanntes LUT-Format", "Unknown LUT format");
    return {};
  }
  // Points at the caller's table and is redirected only when a resample is needed, which saves a
  // copy. For example, size 33 with a 17-point table is resampled, while size 0 or 17 is not.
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
  // Auto is not resolved at this level: it takes the default branch and returns nothing without a
  // message, so callers must settle the format first, as readLutFile does.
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
  // Empty bytes are the failure sign of encodeLutFile; its message is passed on only then.
  if (bytes.empty()) {
    error = std::move(encodeError);
    return false;
  }
  ReplacingFile file(path);
  if (!file.isOpen()) {
    error = localizedMessage("Datei konnte nicht geöffnet werden: ", "Failed to open file: ") + path;
    return false;
  }
  // The commit must come last and is skipped after a failed write.
  if (!file.write(bytes.data(), bytes.size()) || !file.commitToDisk()) {
    error = localizedMessage("Datei konnte nicht geschrieben werden: ", "Failed to write file: ") + path;
    return false;
  }
  return true;
}

std::optional<Lut3d> readLutFile(const std::string& path, const LutReadOptions& options, LutFileInfo* info,
                                 std::string& error) {
  std::optional<std::vector<std::uint8_t>> bytes = readInputFile(path, kMaxLutFileBytes);
  if (!bytes) {
    error = localizedMessage("Datei konnte nicht gelesen werden: ", "Failed to read file: ") + path;
    return std::nullopt;
  }
  return decodeLutFile(*bytes, formatForPath(options.format, path), options, info, error);
}

}  // namespace velto::core

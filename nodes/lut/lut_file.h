#pragma once

// The 3D LUT file formats: .cube, .3dl and CSV text, Hald CLUT and strip PNG
// images, and Camera Raw look profiles (.xmp). The LUT load and save nodes,
// the C API's LUT bake and the HTTP service node (md5Hex) call these; nothing
// here knows about nodes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/lut3d.h"

namespace velto::core {

// Format codes; the values are stored in patches (the save node's "format").
enum class LutFileFormat : std::uint32_t {
  Auto = 0,  // from the file name's extension, .cube when it names none
  Cube = 1,
  ThreeDl = 2,
  Csv = 3,
  HaldPng = 4,
  StripPng = 5,   // width = height², one square per blue level
  CameraRawXmp = 6,
};

struct LutWriteOptions {
  LutFileFormat format = LutFileFormat::Auto;
  // When at least 1 and unlike the table's size, the table is resampled to it
  // (2 to 129) first; Hald images ignore it.
  std::int32_t size = 0;
  std::string title;            // .cube TITLE; the look's name when profileName is empty
  std::uint32_t cubePreset = 0;  // 0 generic, 1 DaVinci Resolve, 2 Affinity, 3 Capture One
  std::int32_t decimals = 6;    // .cube and CSV, clamped to 3..9
  std::int32_t bitDepth = 12;   // .3dl words: 10, 16, anything else 12 bits
  std::int32_t haldLevel = 8;   // clamped to 2..16
  std::int32_t pngBits = 8;     // 16 or anything else for 8
  bool flipGreen = false;       // strip: green rows counted from the bottom
  float amount = 1.0f;          // look amount, clamped to 0..2 in the file
  std::string profileName;      // look name, preferred over title
};

struct LutReadOptions {
  LutFileFormat format = LutFileFormat::Auto;
  std::uint32_t bitDepth = 0;  // .3dl: 10, 12 or 16 fix the word size, else from the data
  bool applyAmount = false;    // look: blend the table with the identity by its amount
  bool flipGreen = false;      // strip: green rows counted from the bottom
};

// What a successful read reports besides the table; untouched on failure.
struct LutFileInfo {
  LutFileFormat format = LutFileFormat::Auto;
  std::string title;    // .cube TITLE (empty without one); the look's name when it has one
  std::string warning;  // look only: a remark that does not stop the read
};

// The largest file readLutFile reads: far above a 129-point CSV with nine
// decimals (about 160 MB), far below what would strain memory.
inline constexpr std::uint64_t kMaxLutFileBytes = 256ull * 1024 * 1024;

// The file's bytes; empty, with the bilingual message in `error`, for an
// unknown format. Auto counts as Cube. `error` is only assigned on failure.
std::vector<std::uint8_t> encodeLutFile(const Lut3d& lut, const LutWriteOptions& options, std::string& error);

// The table (2 to 129 points per axis) of a file's bytes in format 1 to 6;
// nothing, with the message in `error`, when they do not hold one. Another
// format code gives nothing and leaves `error` as it was.
std::optional<Lut3d> decodeLutFile(const std::vector<std::uint8_t>& bytes, LutFileFormat format,
                                   const LutReadOptions& options, LutFileInfo* info, std::string& error);

// Encodes (Auto: format from the path's extension) and replaces the file at
// `path` through a temporary file, so a failed write leaves an existing file
// as it was. Folders are not created.
bool writeLutFile(const Lut3d& lut, const std::string& path, const LutWriteOptions& options, std::string& error);

// Reads and decodes the regular file at `path` (Auto: format from the
// extension). Anything else (a folder, a FIFO, a device) and files above
// kMaxLutFileBytes fail with the read message, like a missing file.
std::optional<Lut3d> readLutFile(const std::string& path, const LutReadOptions& options, LutFileInfo* info,
                                 std::string& error);

// The RFC 1321 MD5 digest of the text's bytes as 32 lower-case hex digits.
std::string md5Hex(const std::string& text);

}  // namespace velto::core

#pragma once

// The checksums of a PNG file, which stb_image reads past: every chunk's
// CRC-32 and the Adler-32 that ends the zlib stream of its image data; and
// the palette indices of its rows, which stb_image takes entries for whether
// the palette holds them or not.

#include <cstdint>
#include <optional>
#include <string>

namespace velto::nodes::detail {

// The rows of an indexed PNG, to be checked against its palette.
struct PngIndexedRows {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 8;  // bits an index: 1, 2, 4 or 8
  bool interlaced = false;
  int paletteEntries = 0;  // what the palette the decoder takes holds
};

struct PngImageDataCheck {
  // As findPngChecksumFault gives it.
  std::optional<std::string> checksumFault;
  // Whether a pixel of the rows names an entry past the palette's last.
  bool indexBeyondPalette = false;
};

// True when the file starts with the PNG signature.
bool isPngFile(const std::string& path);

// The checksums of the PNG file at `path` and, for an indexed image given
// its rows' layout, its indices, from one inflation of its image data: each
// row is unfiltered as it inflates and its indices compared with the
// palette's entries. Only the pixels count: not the bits of a row's last
// byte past its last pixel, nor data past the last row. Whether the image
// data holds all the rows, with filters a decoder knows, is left to the
// decoder.
PngImageDataCheck checkPngImageData(const std::string& path, const std::optional<PngIndexedRows>& indexed);

// Why the PNG file at `path` fails its checksums, in one line after libpng's
// manner ("IDAT: CRC error", "IDAT: incorrect data check"), or nothing when
// every chunk up to IEND matches its CRC and the image data inflates to its
// end with the right Adler-32. Nothing too for a file that is no PNG, cannot
// be read or ends before IEND: what the decoder makes of those is its own.
std::optional<std::string> findPngChecksumFault(const std::string& path);

}  // namespace velto::nodes::detail

#pragma once

// The checksums of a PNG file, which stb_image reads past: every chunk's
// CRC-32 and the Adler-32 that ends the zlib stream of its image data.

#include <optional>
#include <string>

namespace velto::nodes::detail {

// True when the file starts with the PNG signature.
bool isPngFile(const std::string& path);

// Why the PNG file at `path` fails its checksums, in one line after libpng's
// manner ("IDAT: CRC error", "IDAT: incorrect data check"), or nothing when
// every chunk up to IEND matches its CRC and the image data inflates to its
// end with the right Adler-32. Nothing too for a file that is no PNG, cannot
// be read or ends before IEND: what the decoder makes of those is its own.
std::optional<std::string> findPngChecksumFault(const std::string& path);

}  // namespace velto::nodes::detail

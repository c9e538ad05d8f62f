#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nodes/io/png_checksums.h"

namespace velto::nodes::detail {

// Why stb_image would make a picture of palette entries it does not hold.
enum class StbPaletteFault {
  // A pixel names an entry past the last the file's palette holds.
  IndexBeyondPalette,
  // A pixel names an entry of an OS/2 bitmap's palette that stb_image does
  // not read: it counts the entries of a 12-byte core header four short.
  CorePaletteReadShort,
};

// What a file's header tells of stb_image's decode of it before stb_image
// allocates the picture. stb_image allocates the whole picture as its header
// says and only then reads the pixels, so a file of a few hundred bytes whose
// header claims a large picture had it allocated and filled from nothing
// (rows of zeros past the end of the file) before the reads that guard it
// refused the file.
struct StbPictureHeader {
  struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
  };
  // The picture's size as stb_image's loader takes it, where its info call
  // gives another or none: the height of a top-down BMP, which the info call
  // gives negative, and a Softimage picture of more than 2^28 pixels, for
  // which it gives no size at all.
  std::optional<Size> size;
  // Set when the file cannot hold the pixel data its header describes: the
  // reason stb_image, or the reads that guard it, would give once it had
  // read to the end of the file ("corrupt", stb_image's "bad file" for a
  // Softimage picture, "bad palette" for a TGA palette cut short, "not
  // enough pixels" for a PNG whose image data cannot inflate to its rows).
  std::optional<std::string> shortfall;
  // Set when the pixels of a palette BMP, TGA or GIF name an entry
  // stb_image does not hold: it took uninitialised memory for those of BMP
  // files, entry 0 for those of TGA files, and left those of GIF files
  // transparent. A file that also holds less than its pixel data has its
  // shortfall instead.
  std::optional<StbPaletteFault> paletteFault;
  // For a PNG of palette indices that can name an entry past its palette's
  // last (a palette of fewer than 2^depth entries): its rows, which are
  // checked as they inflate with its checksums (checkPngImageData).
  std::optional<PngIndexedRows> pngIndexedRows;
};

// Reads the header of a file in one of the layouts stb_image decodes as its
// loader does (GIF and PSD files excepted: a GIF's canvas is allocated
// whatever its frames hold, and stb_image decodes no PSD the PSD reader
// leaves to it). Nothing is set for other files, for headers stb_image
// refuses before allocating, and where the file may hold its pixels. The
// least data a layout needs is a sound lower bound: what stb_image reads of
// uncompressed pixels, a run-length packet's most pixels for its fewest
// bytes, zlib's largest inflation of a PNG's image data. The indices of a
// palette BMP, TGA or GIF (its first image's LZW codes) are read where the
// palette stb_image holds has fewer entries than they can name.
StbPictureHeader readStbPictureHeader(const std::string& path);

// Whether the numbers of a binary PNM header (P5, P6) stay within int: the
// packaged stb_image accumulates them in an int unchecked, so a longer number
// overflows (and wraps to some other size). True for any other file.
bool pnmHeaderNumbersFit(const std::string& path);

}  // namespace velto::nodes::detail

#pragma once

// The image decoders' targets: the input written to a file of the process's
// own and decoded through decodeImageFileToLinear and decodeImageFileToTiles,
// one family of formats per target, chosen by the same first-byte checks the
// decoder dispatches on.

#include <cstddef>
#include <cstdint>

namespace velto::fuzz {

enum class ImageFamily {
  Stb,   // PNG, JPEG, GIF, BMP, TGA, PNM, Radiance HDR: everything no other reader claims
  Tiff,
  Exr,
  Webp,
  Psd,
  Heif,  // HEIC and AVIF
  Pdf,   // the first page, rendered by poppler
  Raw,   // camera RAW, chosen by the file's extension
};

// Decodes the input as a file of `family` and checks the outcome: an image
// whose pixel count matches its size, or a failure with a message naming the
// file, and the same outcome and samples from the decode into tiles. -1 for
// an input another family's reader would take.
int decodeImageInput(ImageFamily family, const std::uint8_t* data, std::size_t size);

}  // namespace velto::fuzz

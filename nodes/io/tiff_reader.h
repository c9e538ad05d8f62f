#pragma once

#include <optional>
#include <string>

#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

class DecodeTarget;

// True for a classic TIFF signature (II*\0 or MM\0*); BigTIFF gives false.
bool isTiffFile(const std::string& path);

// One page (counting from 1) of a TIFF file as linear RGBA. Integer grey, RGB
// and CMYK pages keep 16-bit precision and go through their embedded profile
// (CMYK on its four inks, with the extra sample named alpha as alpha and
// unspecified ones ignored), in separate planes too where the profile is a
// CMYK or an RGB one; every other layout is read through libtiff's RGBA
// interface, an embedded grey or RGB profile converting the codes it hands
// over. A page is refused when a strip or tile does not decode as written,
// when libtiff could not read a tag's value or made up the strip layout, and
// when uncompressed strips hold less than their rows. The rows come in
// stored order: the caller applies the Orientation tag. A cancelled decode
// gives no image and leaves `error` alone.
std::optional<DecodedImage> decodeTiffFileToLinear(const std::string& path, std::string& error,
                                                   runtime::EvalContext* ctx, int page);
// The same into a target; true when the image was written.
bool decodeTiffFileInto(const std::string& path, std::string& error, runtime::EvalContext* ctx, int page,
                        DecodeTarget& target);

// True when a classic TIFF file ends before the value of one of its tags (or
// libtiff cannot read it for another reason), in its directories, their
// sub-directories or its EXIF directory. Camera RAW files built on TIFF are
// checked with it: LibRaw reads such a value from past the end without a word.
bool tiffTagValueLiesPastTheEnd(const std::string& path);

}  // namespace velto::nodes::detail

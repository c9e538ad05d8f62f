// HEIC and AVIF files (libheif) through decodeImageFileToLinear.

#include "fuzz/decode_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(decode_heif) { return velto::fuzz::decodeImageInput(velto::fuzz::ImageFamily::Heif, data, size); }

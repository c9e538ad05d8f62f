// TIFF files (libtiff), every page layout the reader takes through decodeImageFileToLinear.

#include "fuzz/decode_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(decode_tiff) { return velto::fuzz::decodeImageInput(velto::fuzz::ImageFamily::Tiff, data, size); }

// OpenEXR files (TinyEXR) through decodeImageFileToLinear.

#include "fuzz/decode_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(decode_exr) { return velto::fuzz::decodeImageInput(velto::fuzz::ImageFamily::Exr, data, size); }

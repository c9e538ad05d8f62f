// Camera RAW files (LibRaw), chosen by the .dng extension through decodeImageFileToLinear.

#include "fuzz/decode_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(decode_raw) { return velto::fuzz::decodeImageInput(velto::fuzz::ImageFamily::Raw, data, size); }

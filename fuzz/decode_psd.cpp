// Photoshop files (the PSD reader, stb_image behind it) through decodeImageFileToLinear.

#include "fuzz/decode_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(decode_psd) { return velto::fuzz::decodeImageInput(velto::fuzz::ImageFamily::Psd, data, size); }

// PNG, JPEG, GIF, BMP, TGA, PNM and Radiance HDR files (stb_image) through decodeImageFileToLinear.

#include "fuzz/decode_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(decode_stb) { return velto::fuzz::decodeImageInput(velto::fuzz::ImageFamily::Stb, data, size); }

// WebP files, lossy and lossless (libwebp) through decodeImageFileToLinear.

#include "fuzz/decode_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(decode_webp) { return velto::fuzz::decodeImageInput(velto::fuzz::ImageFamily::Webp, data, size); }

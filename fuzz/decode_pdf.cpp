// PDF documents (poppler), their first page through decodeImageFileToLinear.

#include "fuzz/decode_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(decode_pdf) { return velto::fuzz::decodeImageInput(velto::fuzz::ImageFamily::Pdf, data, size); }

// The Hald and strip PNG reader (the image's shape picks the layout), green
// rows counted either way: a complete table or a message.

#include "fuzz/fuzz_target.h"
#include "fuzz/lut_reader_check.h"

VELTO_FUZZ_TARGET(lut_png) {
  velto::core::LutReadOptions options;
  options.flipGreen = size % 2 == 0;
  velto::fuzz::checkLutReader(data, size, velto::core::LutFileFormat::HaldPng, options);
  return 0;
}

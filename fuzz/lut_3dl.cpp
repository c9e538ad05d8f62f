// The .3dl text reader, the word size taken from the data or fixed by the
// input's length: a complete table or a message.

#include "fuzz/fuzz_target.h"
#include "fuzz/lut_reader_check.h"

VELTO_FUZZ_TARGET(lut_3dl) {
  velto::core::LutReadOptions options;
  const std::uint32_t depths[] = {0, 10, 12, 16};
  options.bitDepth = depths[size % 4];
  velto::fuzz::checkLutReader(data, size, velto::core::LutFileFormat::ThreeDl, options);
  return 0;
}

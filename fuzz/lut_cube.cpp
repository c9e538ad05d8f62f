// The .cube text reader: a complete table or a message.

#include "fuzz/fuzz_target.h"
#include "fuzz/lut_reader_check.h"

VELTO_FUZZ_TARGET(lut_cube) {
  velto::fuzz::checkLutReader(data, size, velto::core::LutFileFormat::Cube, {});
  return 0;
}

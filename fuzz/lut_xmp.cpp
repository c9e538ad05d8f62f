// The Camera Raw look reader, with and without applying the look's amount: a
// complete table or a message.

#include "fuzz/fuzz_target.h"
#include "fuzz/lut_reader_check.h"

VELTO_FUZZ_TARGET(lut_xmp) {
  velto::core::LutReadOptions options;
  options.applyAmount = size % 2 == 0;
  velto::fuzz::checkLutReader(data, size, velto::core::LutFileFormat::CameraRawXmp, options);
  return 0;
}

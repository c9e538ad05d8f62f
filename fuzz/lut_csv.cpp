// The CSV reader with three or six columns: a complete table or a message.

#include "fuzz/fuzz_target.h"
#include "fuzz/lut_reader_check.h"

VELTO_FUZZ_TARGET(lut_csv) {
  velto::fuzz::checkLutReader(data, size, velto::core::LutFileFormat::Csv, {});
  return 0;
}

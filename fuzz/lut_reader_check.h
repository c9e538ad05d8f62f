#pragma once

// What every LUT file reader promises: a complete table of 2 to 129 points
// per axis that the writers take back and whose written file reads back, or
// no table and a message.

#include <cmath>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "nodes/lut/lut_file.h"

namespace velto::fuzz {

inline void checkLutReader(const std::uint8_t* data, std::size_t size, core::LutFileFormat format,
                           const core::LutReadOptions& options) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  core::LutFileInfo info;
  std::string error;
  const std::optional<core::Lut3d> lut = core::decodeLutFile(bytes, format, options, &info, error);
  if (!lut) {
    check(!error.empty(), "a LUT file failed without a message");
    check(info.format == core::LutFileFormat::Auto, "a failed LUT read filled the info record");
    return;
  }
  check(lut->size >= 2 && lut->size <= 129, "a LUT read with a size outside 2 to 129");
  const auto n = static_cast<std::size_t>(lut->size);
  check(lut->data.size() == n * n * n * 3, "a LUT read with a table of the wrong length");
  check(info.format == format, "a LUT read that reports another format");
  float r = 0, g = 0, b = 0;
  lut->sample(0.3f, 0.6f, 0.9f, r, g, b);
  // Written again in its format, with the title it was read with, it reads back.
  core::LutWriteOptions again;
  again.format = format;
  again.title = info.title;
  const std::vector<std::uint8_t> written = core::encodeLutFile(*lut, again, error);
  check(!written.empty(), "a LUT that was read cannot be written");
  check(core::decodeLutFile(written, format, {}, nullptr, error).has_value(),
        "a LUT that was read and written again does not read back");
}

}  // namespace velto::fuzz

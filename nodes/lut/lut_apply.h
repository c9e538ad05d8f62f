#pragma once

#include <cstdint>
#include <vector>

namespace velto::nodes::detail {

// The word block of velto.lut.apply's GPU kernel: the table's edge size and
// 1 for the linear domain (0 for sRGB-encoded), both stored by their bits.
std::vector<float> packLutApplyWords(std::int32_t lutSize, bool linear);

}  // namespace velto::nodes::detail

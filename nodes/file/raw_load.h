#pragma once

#include <cstdint>

#include "nodes/io/raw_develop.h"

namespace velto::nodes::detail {

// The source-image cache key of one development: FNV-1a over the file stamp
// and every setting, whatever the white-balance mode.
std::uint64_t rawLoadCacheKey(std::uint64_t fileStamp, const RawDevelopParams& params);

}  // namespace velto::nodes::detail

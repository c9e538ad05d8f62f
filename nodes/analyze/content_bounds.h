#pragma once

// The searches of the content-bounds node: which run of columns or rows a
// content mask covers, over the whole image or around its centre.

#include <cstdint>
#include <utility>
#include <vector>

namespace velto::nodes::detail {

// Inclusive (first, last) indices; (-1, -1) when nothing was found.
using ContentRun = std::pair<std::int32_t, std::int32_t>;

// search 0: the first and the last set flag. Any other value: clear gaps
// shorter than minGap between set flags are bridged, then the run of set flags
// through the centre n / 2; nothing when the centre flag is clear.
ContentRun findContentRun(std::vector<bool> const& flags, int n, long long search, int minGap);

// The run of columns whose count of content bytes in rows rowStart..rowEnd
// reaches max(1, ceil(minCoverage * rows)); the mask holds `width` bytes per row.
ContentRun findContentColumns(double minCoverage, std::uint8_t const* mask, int width, int rowStart, int rowEnd,
                              long long search, int minGap);

// The run of rows whose count of content bytes in columns colStart..colEnd
// reaches max(1, ceil(minCoverage * columns)).
ContentRun findContentRows(double minCoverage, std::uint8_t const* mask, int width, int height, int colStart,
                           int colEnd, long long search, int minGap);

}  // namespace velto::nodes::detail

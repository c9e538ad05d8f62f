#pragma once

// How large one image may be: the bound ImageBuffer's constructor applies,
// for callers that must refuse a size before they allocate anything for it.

#include <cstdint>

namespace velto::core {

// The most tile bytes one image may hold: what the machine's memory could
// hold at all (1 TiB where the size is unknown). Larger sizes come only from
// broken files or callers, and allocating them tile by tile would end in the
// system killing the process rather than in a clean refusal.
std::uint64_t maxImageTileBytes() noexcept;

// What the tiles of a width x height image of `channels` cost, bookkeeping
// included, as the constructor counts it against maxImageTileBytes (0 for an
// image without tiles, saturated instead of overflowing).
std::uint64_t imageTileBytes(std::int64_t width, std::int64_t height, int channels) noexcept;

}  // namespace velto::core

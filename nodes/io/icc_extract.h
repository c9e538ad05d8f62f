#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::nodes::detail {

// An inflated PNG profile larger than this is taken as damage (or a
// decompression bomb) rather than a profile: real profiles stay far below it.
inline constexpr std::size_t kMaxEmbeddedIccBytes = std::size_t{8} << 20;

// The largest ICC profile file a node reads (a soft-proof or output profile).
// Printer profiles with large tables reach a few megabytes.
inline constexpr std::uint64_t kMaxIccProfileFileBytes = std::uint64_t{64} << 20;

// The ICC profile embedded in a PNG ("iCCP" chunk, inflated) or JPEG file
// (APP2 "ICC_PROFILE" segments joined in sequence order); empty when the file
// has none, is of another type or is damaged where the profile lives.
std::vector<std::uint8_t> extractEmbeddedIccProfile(const std::string& path);

// The same over file bytes already in memory.
std::vector<std::uint8_t> extractEmbeddedIccProfile(const std::vector<std::uint8_t>& fileBytes);

}  // namespace velto::nodes::detail

#pragma once

#include <cstdint>
#include <vector>

// Reading and writing big-endian integers of file bytes, whatever the host's
// byte order.
namespace velto::core {

inline std::uint16_t readBigEndianU16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((std::uint32_t{p[0]} << 8) | p[1]);
}

inline std::uint32_t readBigEndianU32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void appendBigEndianU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline void appendBigEndianU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The first four characters of code, no terminator.
inline void appendFourCc(std::vector<std::uint8_t>& out, const char* code) { out.insert(out.end(), code, code + 4); }

}  // namespace velto::core

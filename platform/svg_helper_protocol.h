#pragma once

// What the library and velto_svg_helper say to each other over the socket
// the helper has as its standard input. Both ends are built together and run
// on one machine, so the records are plain structures in native byte order.
//
//   library -> helper: DrawingRequest, then byteCount bytes of SVG
//   helper -> library: SizeAnswer
//   library -> helper: RenderRequest (or the socket closed: nothing to draw)
//   helper -> library: BandRecord (Band) + rows × columns × 4 bytes, repeated,
//                      then one BandRecord (Done or Failed)
//
// The bands come in strips of columns from the left, each strip filled from
// the top in bands of its width: every band starts where the one before it
// ended, so together they cover the picture once.

#include <cstdint>

namespace velto::platform::svg_helper {

inline constexpr std::uint32_t kMagic = 0x47565356;  // "VSVG"
inline constexpr std::uint32_t kVersion = 1;

struct DrawingRequest {
  std::uint32_t magic = kMagic;
  std::uint32_t version = kVersion;
  std::uint64_t byteCount = 0;
};

struct SizeAnswer {
  std::uint32_t parsed = 0;  // 1: a drawing with a positive size
  std::uint32_t reserved = 0;
  double width = 0.0;
  double height = 0.0;
};

struct RenderRequest {
  double scale = 0.0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

enum class BandKind : std::uint32_t { Band = 1, Done = 2, Failed = 3 };

struct BandRecord {
  BandKind kind = BandKind::Failed;
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t columns = 0;
  std::int32_t rows = 0;
};

}  // namespace velto::platform::svg_helper

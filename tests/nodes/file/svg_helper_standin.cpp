// A stand-in for velto_svg_helper that answers the library's requests as
// VELTO_SVG_STANDIN says, breaking the protocol at a chosen point:
//   mid-band    sends a band's record and half its rows, then ends
//   past-bottom sends a band reaching one row below the picture
//   twice       sends the picture's first band twice, adding up past its area
//   early-done  says Done with half the picture sent
//   stall       sends half a band's rows, then waits
//   whole       sends the picture in two bands of 0x5A bytes, then Done
// The drawing is 8 × 6 pixels at any bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/svg_helper_protocol.h"

namespace {

namespace protocol = velto::platform::svg_helper;

// All `n` bytes read from, or written to, the socket on standard input.
bool transfer(void* data, std::size_t n, bool reading) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  for (ssize_t moved = 0; n > 0; bytes += moved, n -= static_cast<std::size_t>(moved)) {
    moved = reading ? ::read(0, bytes, n) : ::write(0, bytes, n);
    if (moved <= 0) return false;
  }
  return true;
}

bool readAll(void* data, std::size_t n) { return transfer(data, n, true); }
bool writeAll(const void* data, std::size_t n) { return transfer(const_cast<void*>(data), n, false); }

bool band(std::int32_t x0, std::int32_t y0, std::int32_t columns, std::int32_t rows, std::int32_t rowsSent) {
  const protocol::BandRecord record{protocol::BandKind::Band, x0, y0, columns, rows};
  const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(columns) * 4 * static_cast<std::size_t>(rowsSent),
                                         0x5A);
  return writeAll(&record, sizeof record) && writeAll(pixels.data(), pixels.size());
}

bool done() {
  const protocol::BandRecord record{protocol::BandKind::Done, 0, 0, 0, 0};
  return writeAll(&record, sizeof record);
}

}  // namespace

int main() {
  const char* modeText = std::getenv("VELTO_SVG_STANDIN");
  const std::string_view mode = modeText != nullptr ? modeText : "";
  protocol::DrawingRequest request;
  if (!readAll(&request, sizeof request) || request.byteCount > (1u << 20)) return 2;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(request.byteCount));
  if (!readAll(bytes.data(), bytes.size())) return 2;
  const protocol::SizeAnswer size{1, 0, 8.0, 6.0};
  protocol::RenderRequest render;
  if (!writeAll(&size, sizeof size) || !readAll(&render, sizeof render)) return 0;
  const std::int32_t w = render.width, h = render.height, half = render.height / 2;
  if (mode == "mid-band") {
    band(0, 0, w, h, half);
  } else if (mode == "past-bottom") {
    band(0, 1, w, h, h);
  } else if (mode == "twice") {
    band(0, 0, w, half, half) && band(0, 0, w, half, half) && band(0, half, w, h - half, h - half) && done();
  } else if (mode == "early-done") {
    band(0, 0, w, half, half) && done();
  } else if (mode == "stall") {
    band(0, 0, w, h, half);
    ::sleep(30);
  } else if (mode == "whole") {
    band(0, 0, w, half, half) && band(0, half, w, h - half, h - half) && done();
  }
  return 0;
}

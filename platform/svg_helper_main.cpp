// velto_svg_helper: draws one SVG drawing for the library, in a process of
// its own. A hostile drawing can keep the rasteriser busy for hours or make it
// take all memory (cairo building a pen for a stroke wider than the earth);
// here that costs this process, which the library ends at its time limit or
// which runs out of its own address space, never the host.
//
//   velto_svg_helper --address-space=BYTES --seconds=N
//
// Standard input is a socket to the library (see svg_helper_protocol.h).
// BYTES bounds this process's address space; N seconds bound each answer,
// so the helper ends even when nobody is left to end it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/svg_helper_protocol.h"
#include "platform/svg_renderer.h"

namespace {

namespace protocol = velto::platform::svg_helper;

constexpr int kChannel = 0;

bool readAll(void* data, std::size_t n) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t got = ::read(kChannel, bytes, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool sendAll(const void* data, std::size_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL: a library that went away ends the helper through the
    // failed send, not through SIGPIPE.
    const ssize_t sent = ::send(kChannel, bytes, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool sendRecord(protocol::BandKind kind, const velto::platform::SvgDrawing::Band& band = {}) {
  const protocol::BandRecord record{kind, band.x0, band.y0, band.columns, band.rows};
  return sendAll(&record, sizeof record);
}

// The number after `prefix` in `arg`; false when `arg` is not of that form.
bool option(std::string_view arg, std::string_view prefix, std::uint64_t& value) {
  if (!arg.starts_with(prefix)) return false;
  arg.remove_prefix(prefix.size());
  const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
  return error == std::errc() && end == arg.data() + arg.size();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Sanitizer builds reserve terabytes of shadow memory and police memory
// themselves, so they go without the address-space limit.
void limitAddressSpace(std::uint64_t bytes) {
  if (kSanitized) return;
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t addressSpace = 0;
  std::uint64_t seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!option(arg, "--address-space=", addressSpace) && !option(arg, "--seconds=", seconds)) return 2;
  }
  if (addressSpace == 0 || seconds == 0 || seconds > 86400) return 2;
  limitAddressSpace(addressSpace);
  // A drawing that brings the rasteriser down leaves no core file behind.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  const unsigned alarmSeconds = static_cast<unsigned>(seconds);

  protocol::DrawingRequest request;
  if (!readAll(&request, sizeof request) || request.magic != protocol::kMagic ||
      request.version != protocol::kVersion || request.byteCount == 0 || request.byteCount >= addressSpace) {
    return 2;
  }
  ::alarm(alarmSeconds);
  std::unique_ptr<velto::platform::SvgDrawing> drawing;
  {
    std::vector<std::uint8_t> bytes;
    try {
      bytes.resize(static_cast<std::size_t>(request.byteCount));
    } catch (const std::bad_alloc&) {
      return 3;
    }
    if (!readAll(bytes.data(), bytes.size())) return 2;
    drawing = velto::platform::SvgDrawing::parse(bytes.data(), bytes.size());
  }
  protocol::SizeAnswer size;
  if (drawing) {
    size.parsed = 1;
    size.width = drawing->width();
    size.height = drawing->height();
  }
  if (!sendAll(&size, sizeof size) || !drawing) return 0;
  ::alarm(0);  // the library may take its time before it asks for the picture

  protocol::RenderRequest render;
  if (!readAll(&render, sizeof render)) return 0;  // the library wants no picture
  ::alarm(alarmSeconds);
  const bool drawn = drawing->renderBands(
      render.scale, render.width, render.height, [](const velto::platform::SvgDrawing::Band& band) {
        if (!sendRecord(protocol::BandKind::Band, band)) return false;
        const std::size_t rowBytes = static_cast<std::size_t>(band.columns) * 4;
        if (band.stride == rowBytes) return sendAll(band.pixels, rowBytes * static_cast<std::size_t>(band.rows));
        for (int y = 0; y < band.rows; ++y) {
          if (!sendAll(band.pixels + static_cast<std::size_t>(y) * band.stride, rowBytes)) return false;
        }
        return true;
      });
  sendRecord(drawn ? protocol::BandKind::Done : protocol::BandKind::Failed);
  return 0;
}

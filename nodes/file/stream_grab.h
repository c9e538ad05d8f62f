#pragma once

// One still picture from a video source (an RTMP stream, or any stream or
// file that libavformat reads) through the FFmpeg libraries loaded at run time.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {
struct FfmpegApi;
}

namespace velto::nodes::detail {

struct StreamFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // false: one byte per sample; true: 16-bit samples, little-endian.
  bool sixteenBit = false;
  // Packed R, G, B per pixel, rows top to bottom without padding.
  std::vector<std::uint8_t> pixels;
};

enum class StreamGrabResult { Frame, Failed, Cancelled };

// Opens `url`, reads until the decoder puts out its first picture and converts
// it to packed RGB (16 bits per sample for sources deeper than 8 bits). One
// time limit bounds the whole call; `cancelled` (may be empty) is asked
// between packets and from inside FFmpeg's blocking calls. Failed: `error`
// holds the message and `frame` is untouched; Cancelled: neither is touched.
// `api` must be loaded.
StreamGrabResult grabLatestStreamFrame(const platform::FfmpegApi& api, const std::string& url, int timeoutMs,
                                       StreamFrame& frame, std::string& error,
                                       const std::function<bool()>& cancelled = {});

// True for a source text the grab may hand to FFmpeg: at most 8192 bytes, no
// control characters (they would end the text early or split the requests
// that protocols send), and not a "pipe:" or "fd:" source (those read the
// host process's own file descriptors).
bool isAcceptableStreamUrl(std::string_view url);

}  // namespace velto::nodes::detail

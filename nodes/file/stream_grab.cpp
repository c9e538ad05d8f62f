#include "nodes/file/stream_grab.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "core/messages.h"
#include "nodes/io/decoded_image.h"
#include "platform/ffmpeg_loader.h"

namespace velto::nodes::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes past the picture that the conversion may write.
constexpr std::size_t kConversionTail = 64 * 6 + 64;

// What FFmpeg's interrupt callback looks at; owned by the grab and released
// after every FFmpeg object of the call.
struct DeadlineState {
  Clock::time_point deadline;
  const std::function<bool()>* cancelled = nullptr;

  bool isCancelled() const { return cancelled != nullptr && *cancelled && (*cancelled)(); }
  bool shouldStop() const { return Clock::now() >= deadline || isCancelled(); }
};

extern "C" int streamInterruptCallback(void* opaque) {
  return static_cast<const DeadlineState*>(opaque)->shouldStop() ? 1 : 0;
}

// The FFmpeg objects of one call, released in this order on every exit.
struct GrabObjects {
  const platform::FfmpegApi& api;
  AVFormatContext* format = nullptr;
  bool opened = false;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* conversion = nullptr;

  ~GrabObjects() {
    if (conversion != nullptr) api.sws_freeContext(conversion);
    if (frame != nullptr) api.av_frame_free(&frame);
    if (packet != nullptr) api.av_packet_free(&packet);
    if (codec != nullptr) api.avcodec_free_context(&codec);
    if (format != nullptr) {
      if (opened) {
        api.avformat_close_input(&format);
      } else {
        api.avformat_free_context(format);
      }
    }
  }
};

std::string quoted(const std::string& url, bool german) {
  return german ? "\xE2\x80\x9E" + url + "\xE2\x80\x9C" : "\"" + url + "\"";
}

}  // namespace

bool isAcceptableStreamUrl(std::string_view url) {
  if (url.size() > 8192) return false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  const auto startsWith = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return !startsWith("pipe:") && !startsWith("fd:");
}

StreamGrabResult grabLatestStreamFrame(const platform::FfmpegApi& api, const std::string& url, int timeoutMs,
                                       StreamFrame& frame, std::string& error,
                                       const std::function<bool()>& cancelled) {
  auto state = std::make_shared<DeadlineState>();
  state->deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  state->cancelled = &cancelled;

  GrabObjects objects{api};
  const auto fail = [&](std::string message) {
    if (state->isCancelled()) return StreamGrabResult::Cancelled;
    error = std::move(message);
    return StreamGrabResult::Failed;
  };
  const auto codeText = [&](int code) { return platform::ffmpegErrorText(api.av_strerror, code); };
  const auto withUrl = [&](const char* german, const char* english) {
    return core::localizedMessage(german + quoted(url, true), english + quoted(url, false));
  };
  const auto withUrlAndCode = [&](const char* german, const char* english, int code) {
    const std::string text = codeText(code);
    return core::localizedMessage(german + quoted(url, true) + " (" + text + ")",
                                  english + quoted(url, false) + " (" + text + ")");
  };
  const auto decodeFailure = [&](int code) {
    const std::string text = codeText(code);
    return core::localizedMessage("RTMP-Eingang: Videodaten konnten nicht dekodiert werden (" + text + ")",
                                  "RTMP input: could not decode the video data (" + text + ")");
  };

  objects.format = api.avformat_alloc_context();
  if (objects.format == nullptr) {
    return fail(core::localizedMessage("RTMP-Eingang: Konnte keinen internen Decoder-Kontext anlegen (Speicher?)",
                                       "RTMP input: could not allocate an internal decoder context (out of memory?)"));
  }
  objects.format->interrupt_callback.callback = &streamInterruptCallback;
  objects.format->interrupt_callback.opaque = state.get();

  const std::string limit = std::to_string(static_cast<std::int64_t>(timeoutMs) * 1000);
  AVDictionary* options = nullptr;
  api.av_dict_set(&options, "rw_timeout", limit.c_str(), 0);
  api.av_dict_set(&options, "stimeout", limit.c_str(), 0);
  int rc = api.avformat_open_input(&objects.format, url.c_str(), nullptr, &options);
  api.av_dict_free(&options);
  if (rc < 0) {
    // A failed open has freed the context and cleared the pointer.
    return fail(withUrlAndCode("RTMP-Quelle konnte nicht geöffnet werden: ", "Could not open RTMP source: ", rc));
  }
  objects.opened = true;

  rc = api.avformat_find_stream_info(objects.format, nullptr);
  if (rc < 0) {
    return fail(
        withUrlAndCode("RTMP-Quelle konnte nicht analysiert werden: ", "Could not analyze RTMP source: ", rc));
  }
  const AVCodec* decoder = nullptr;
  const int videoIndex = api.av_find_best_stream(objects.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (videoIndex < 0 || decoder == nullptr) {
    return fail(withUrl("Kein Videostream in der Quelle gefunden: ", "No video stream found in the source: "));
  }
  objects.codec = api.avcodec_alloc_context3(decoder);
  if (objects.codec == nullptr) {
    return fail(core::localizedMessage("RTMP-Eingang: Konnte keinen Decoder-Kontext anlegen (Speicher?)",
                                       "RTMP input: could not allocate a decoder context (out of memory?)"));
  }
  if (api.avcodec_parameters_to_context(objects.codec, objects.format->streams[videoIndex]->codecpar) < 0) {
    return fail(core::localizedMessage("RTMP-Eingang: Videostream-Parameter konnten nicht übernommen werden",
                                       "RTMP input: could not apply the video stream's decoder parameters"));
  }
  if (api.avcodec_open2(objects.codec, decoder, nullptr) < 0) {
    const std::string name = decoder->name != nullptr ? decoder->name : "";
    return fail(core::localizedMessage("RTMP-Eingang: Videodecoder (" + name + ") konnte nicht geöffnet werden",
                                       "RTMP input: could not open the video decoder (" + name + ")"));
  }
  objects.packet = api.av_packet_alloc();
  objects.frame = api.av_frame_alloc();
  if (objects.packet == nullptr || objects.frame == nullptr) {
    return fail(core::localizedMessage("RTMP-Eingang: Konnte kein Paket-/Frame-Objekt anlegen (Speicher?)",
                                       "RTMP input: could not allocate a packet/frame object (out of memory?)"));
  }

  bool keyFrameSeen = false;
  for (;;) {
    if (state->isCancelled()) return StreamGrabResult::Cancelled;
    if (Clock::now() >= state->deadline) {
      const std::string ms = std::to_string(timeoutMs);
      return fail(core::localizedMessage(
          "RTMP-Quelle hat innerhalb von " + ms + " ms kein vollständiges Bild geliefert: " + quoted(url, true),
          "RTMP source did not deliver a complete frame within " + ms + " ms: " + quoted(url, false)));
    }
    api.av_packet_unref(objects.packet);
    rc = api.av_read_frame(objects.format, objects.packet);
    if (rc < 0) {
      return fail(withUrlAndCode("RTMP-Quelle endete, bevor ein vollständiges Bild dekodiert werden konnte: ",
                                 "RTMP source ended before a complete frame could be decoded: ", rc));
    }
    if (objects.packet->stream_index != videoIndex) continue;
    if (!keyFrameSeen && (objects.packet->flags & AV_PKT_FLAG_KEY) == 0) continue;
    rc = api.avcodec_send_packet(objects.codec, objects.packet);
    if (rc < 0 && rc != AVERROR(EAGAIN)) return fail(decodeFailure(rc));
    rc = api.avcodec_receive_frame(objects.codec, objects.frame);
    if (rc == AVERROR(EAGAIN)) {
      keyFrameSeen = true;
      continue;
    }
    if (rc < 0) return fail(decodeFailure(rc));
    break;
  }

  const AVFrame& picture = *objects.frame;
  const auto conversionFailure = [&] {
    return fail(core::localizedMessage("RTMP-Eingang: Farbraum-Konvertierung konnte nicht vorbereitet werden",
                                       "RTMP input: could not prepare the color-space conversion"));
  };
  if (picture.width <= 0 || picture.height <= 0) return conversionFailure();
  // The size comes from the stream: refuse what cannot be held before the
  // first buffer of that size is made.
  std::string limitError;
  if (!checkDecodePixelLimit(picture.width, picture.height, url, limitError)) return fail(std::move(limitError));

  const auto format = static_cast<AVPixelFormat>(picture.format);
  const AVPixFmtDescriptor* description = api.av_pix_fmt_desc_get(format);
  const bool sixteenBit = description != nullptr && description->comp[0].depth > 8;
  const int bytesPerPixel = sixteenBit ? 6 : 3;
  objects.conversion =
      api.sws_getContext(picture.width, picture.height, format, picture.width, picture.height,
                         sixteenBit ? AV_PIX_FMT_RGB48LE : AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (objects.conversion == nullptr) return conversionFailure();
  const std::int64_t stride = static_cast<std::int64_t>(picture.width) * bytesPerPixel;
  const auto size = static_cast<std::size_t>(stride * picture.height);
  // libswscale's vector code writes whole groups of pixels and may run past
  // the end of the last row: it gets a tail of its own, cut off afterwards.
  std::vector<std::uint8_t> pixels(size + kConversionTail, 0);
  std::uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  const int rows =
      api.sws_scale(objects.conversion, picture.data, picture.linesize, 0, picture.height, planes, strides);
  api.sws_freeContext(objects.conversion);
  objects.conversion = nullptr;
  if (rows <= 0) {
    return fail(core::localizedMessage("RTMP-Eingang: Farbraum-Konvertierung ist fehlgeschlagen",
                                       "RTMP input: the color-space conversion failed"));
  }
  pixels.resize(size);
  frame.width = picture.width;
  frame.height = picture.height;
  frame.sixteenBit = sixteenBit;
  frame.pixels = std::move(pixels);
  return StreamGrabResult::Frame;
}

}  // namespace velto::nodes::detail

// A stand-in for one of the four FFmpeg libraries, built as a shared library
// for the loader and frame-grab tests. STUB_PART picks the library (1 avutil,
// 2 swscale, 3 avcodec, 4 avformat), STUB_MAJOR the major its version function
// reports; STUB_OMIT_READ_FRAME and STUB_OMIT_OPEN2 leave a function out.
// The sources the avformat part opens:
//   "stub:silent-open"  the open blocks until the interrupt callback says stop
//   "stub:silent-read"  opens and probes, then every read blocks likewise
//   "stub:huge"         decodes one 200000 × 100000 picture at once
// Functions never call one another through their exported names, so another
// library loaded earlier cannot stand in for them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define STUB_VERSION(major) (static_cast<unsigned>(major) << 16 | 1u << 8)

namespace {

[[maybe_unused]] bool waitForInterrupt(AVFormatContext* context) {
  for (;;) {
    const AVIOInterruptCB& cb = context->interrupt_callback;
    if (cb.callback != nullptr && cb.callback(cb.opaque) != 0) return true;
    ::usleep(1000);
  }
}

[[maybe_unused]] void freeFormat(AVFormatContext* context) {
  if (context == nullptr) return;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    std::free(context->streams[i]->codecpar);
    std::free(context->streams[i]);
  }
  std::free(context->streams);
  std::free(context->url);
  std::free(context);
}

}  // namespace

#if STUB_PART == 1
unsigned avutil_version(void) { return STUB_VERSION(STUB_MAJOR); }
AVFrame* av_frame_alloc(void) { return static_cast<AVFrame*>(std::calloc(1, sizeof(AVFrame))); }
void av_frame_free(AVFrame** frame) {
  if (frame == nullptr || *frame == nullptr) return;
  std::free(*frame);
  *frame = nullptr;
}
const AVPixFmtDescriptor* av_pix_fmt_desc_get(AVPixelFormat) {
  static AVPixFmtDescriptor descriptor = [] {
    AVPixFmtDescriptor d{};
    d.name = "stub";
    d.nb_components = 3;
    d.comp[0].depth = 8;
    return d;
  }();
  return &descriptor;
}
int av_strerror(int errnum, char* errbuf, size_t errbuf_size) {
  std::snprintf(errbuf, errbuf_size, "stub error %d", errnum);
  return 0;
}
static AVDictionary* const kStubDictionary = reinterpret_cast<AVDictionary*>(static_cast<uintptr_t>(0x10));
int av_dict_set(AVDictionary** pm, const char*, const char*, int) {
  *pm = kStubDictionary;
  return 0;
}
void av_dict_free(AVDictionary** pm) { *pm = nullptr; }
#endif

#if STUB_PART == 2
unsigned swscale_version(void) { return STUB_VERSION(STUB_MAJOR); }
SwsContext* sws_getContext(int, int, AVPixelFormat, int, int, AVPixelFormat, int, SwsFilter*, SwsFilter*,
                           const double*) {
  return static_cast<SwsContext*>(std::malloc(16));
}
void sws_freeContext(SwsContext* context) { std::free(context); }
int sws_scale(SwsContext*, const uint8_t* const[], const int[], int, int srcSliceH, uint8_t* const[], const int[]) {
  return srcSliceH;
}
#endif

#if STUB_PART == 3
unsigned avcodec_version(void) { return STUB_VERSION(STUB_MAJOR); }
AVCodecContext* avcodec_alloc_context3(const AVCodec*) {
  return static_cast<AVCodecContext*>(std::calloc(1, sizeof(AVCodecContext)));
}
void avcodec_free_context(AVCodecContext** context) {
  if (context == nullptr || *context == nullptr) return;
  std::free(*context);
  *context = nullptr;
}
int avcodec_parameters_to_context(AVCodecContext*, const AVCodecParameters*) { return 0; }
#ifndef STUB_OMIT_OPEN2
int avcodec_open2(AVCodecContext*, const AVCodec*, AVDictionary**) { return 0; }
#endif
int avcodec_send_packet(AVCodecContext*, const AVPacket*) { return 0; }
int avcodec_receive_frame(AVCodecContext*, AVFrame* frame) {
  frame->width = 200000;
  frame->height = 100000;
  frame->format = AV_PIX_FMT_RGB24;
  return 0;
}
AVPacket* av_packet_alloc(void) { return static_cast<AVPacket*>(std::calloc(1, sizeof(AVPacket))); }
void av_packet_free(AVPacket** packet) {
  if (packet == nullptr || *packet == nullptr) return;
  std::free(*packet);
  *packet = nullptr;
}
void av_packet_unref(AVPacket* packet) { std::memset(packet, 0, sizeof(AVPacket)); }
#endif

#if STUB_PART == 4
unsigned avformat_version(void) { return STUB_VERSION(STUB_MAJOR); }
AVFormatContext* avformat_alloc_context(void) {
  return static_cast<AVFormatContext*>(std::calloc(1, sizeof(AVFormatContext)));
}
void avformat_free_context(AVFormatContext* context) { freeFormat(context); }
void avformat_close_input(AVFormatContext** context) {
  if (context == nullptr) return;
  freeFormat(*context);
  *context = nullptr;
}
int avformat_open_input(AVFormatContext** ps, const char* url, const AVInputFormat*, AVDictionary** options) {
  AVFormatContext* context = *ps;
  if (options == nullptr || *options == nullptr) {  // the grab always passes its time limit
    freeFormat(context);
    *ps = nullptr;
    return AVERROR(EINVAL);
  }
  if (std::strcmp(url, "stub:silent-open") == 0) {
    waitForInterrupt(context);
    freeFormat(context);
    *ps = nullptr;
    return AVERROR_EXIT;
  }
  if (std::strcmp(url, "stub:silent-read") != 0 && std::strcmp(url, "stub:huge") != 0) {
    freeFormat(context);
    *ps = nullptr;
    return AVERROR(ENOENT);
  }
  context->url = strdup(url);
  context->streams = static_cast<AVStream**>(std::calloc(1, sizeof(AVStream*)));
  context->streams[0] = static_cast<AVStream*>(std::calloc(1, sizeof(AVStream)));
  context->streams[0]->codecpar = static_cast<AVCodecParameters*>(std::calloc(1, sizeof(AVCodecParameters)));
  context->nb_streams = 1;
  return 0;
}
int avformat_find_stream_info(AVFormatContext*, AVDictionary**) { return 0; }
int av_find_best_stream(AVFormatContext*, AVMediaType, int, int, const AVCodec** decoder, int) {
  static AVCodec codec = [] {
    AVCodec c{};
    c.name = "stubvideo";
    return c;
  }();
  *decoder = &codec;
  return 0;
}
#ifndef STUB_OMIT_READ_FRAME
int av_read_frame(AVFormatContext* context, AVPacket* packet) {
  if (std::strcmp(context->url, "stub:silent-read") == 0) {
    waitForInterrupt(context);
    return AVERROR_EXIT;
  }
  packet->stream_index = 0;
  packet->flags = AV_PKT_FLAG_KEY;
  return 0;
}
#endif
#endif

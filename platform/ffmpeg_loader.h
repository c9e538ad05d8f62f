#pragma once

// The FFmpeg libraries (libavutil, libswscale, libavcodec, libavformat) are
// never linked: the first stream evaluation of a process looks for them, opens
// them with the dynamic loader and binds the functions the stream readers call.
// Majors, constants and structure layouts are those of the headers compiled
// against, so only libraries of exactly those majors are accepted.
// Include this header from .cpp files only: it pulls in the FFmpeg headers.

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace velto::platform {

// The bound functions, each named and typed like the FFmpeg function it holds;
// they are looked up in this order. When `loaded` is false none may be called.
struct FfmpegApi {
  decltype(&::avformat_alloc_context) avformat_alloc_context = nullptr;
  decltype(&::avformat_close_input) avformat_close_input = nullptr;
  decltype(&::avformat_free_context) avformat_free_context = nullptr;
  decltype(&::avformat_open_input) avformat_open_input = nullptr;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info = nullptr;
  decltype(&::avformat_version) avformat_version = nullptr;
  decltype(&::av_find_best_stream) av_find_best_stream = nullptr;
  decltype(&::av_read_frame) av_read_frame = nullptr;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
  decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
  decltype(&::avcodec_open2) avcodec_open2 = nullptr;
  decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  decltype(&::av_packet_unref) av_packet_unref = nullptr;
  decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
  decltype(&::av_frame_free) av_frame_free = nullptr;
  decltype(&::av_pix_fmt_desc_get) av_pix_fmt_desc_get = nullptr;
  decltype(&::av_strerror) av_strerror = nullptr;
  decltype(&::av_dict_set) av_dict_set = nullptr;
  decltype(&::av_dict_free) av_dict_free = nullptr;
  decltype(&::sws_getContext) sws_getContext = nullptr;
  decltype(&::sws_freeContext) sws_freeContext = nullptr;
  decltype(&::sws_scale) sws_scale = nullptr;
  // The version of each of the other three libraries, compared with its header.
  decltype(&::avutil_version) avutil_version = nullptr;
  decltype(&::swscale_version) swscale_version = nullptr;
  decltype(&::avcodec_version) avcodec_version = nullptr;

  bool loaded = false;
  // Empty when loaded; otherwise the user message of the first failure, in the
  // message language current when it was built.
  std::string errorMessage;
};

// The folders searched, in order: `VELTO_LIBAV_DIR` alone when it is set (also
// when empty); otherwise the executable's folder, that folder + "/../lib" and
// the system library folder.
std::vector<std::string> ffmpegSearchFolders();

// Opens lib<stem>.so.<major>, then lib<stem>.so, in each folder in turn (empty
// folders skipped); null when no candidate opens. The first refusal of an
// existing file is kept in `reason` when it is still empty.
void* openFfmpegLibrary(const std::vector<std::string>& folders, const std::string& stem, int major,
                        std::string& reason);

// What the dynamic loader's refusal text says, shortened: inside
// "(code signature …), " only the part in the parentheses, otherwise at most
// 300 bytes followed by " ...".
std::string ffmpegRefusalReason(const std::string& loaderText);

// The message for a library (its name in messages, "libavutil") that was not
// opened: the not-found form with an empty reason, the refused form otherwise.
std::string ffmpegLibraryFailureMessage(const std::string& libraryName, const std::string& reason);
// The not-found message around a detail text.
std::string ffmpegNotFoundMessage(const std::string& detail);
// The message for a library whose major is not the expected one.
std::string ffmpegVersionMessage(const std::string& libraryName, unsigned loadedMajor, unsigned expectedMajor);

// FFmpeg's text for an error code (through the bound av_strerror).
std::string ffmpegErrorText(decltype(&::av_strerror) strerror, int errorCode);

// Opens the four libraries from `folders`, binds every function and checks
// each library's major; fills `api` (loaded, or a message). Libraries opened
// stay open for the life of the process.
void loadFfmpegFrom(const std::vector<std::string>& folders, FfmpegApi& api);

// The process-wide table: loaded from ffmpegSearchFolders() by the first call,
// under std::call_once; later calls return the same record without searching.
const FfmpegApi& processFfmpeg();

}  // namespace velto::platform

#include "platform/ffmpeg_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/messages.h"
#include "platform/process_paths.h"

#ifndef VELTO_SYSTEM_LIBRARY_DIR
#define VELTO_SYSTEM_LIBRARY_DIR "/usr/lib"
#endif

namespace velto::platform {

namespace {

enum Library { kUtil, kScale, kCodec, kFormat, kLibraryCount };

struct LibraryInfo {
  const char* stem;
  const char* messageName;
  unsigned major;
};

constexpr LibraryInfo kLibraries[kLibraryCount] = {
    {"avutil", "libavutil", LIBAVUTIL_VERSION_MAJOR},
    {"swscale", "libswscale", LIBSWSCALE_VERSION_MAJOR},
    {"avcodec", "libavcodec", LIBAVCODEC_VERSION_MAJOR},
    {"avformat", "libavformat", LIBAVFORMAT_VERSION_MAJOR},
};

// The Debian packages that hold the four libraries of these majors.
std::string packageList() {
  return "libavformat" + std::to_string(LIBAVFORMAT_VERSION_MAJOR) + " libavcodec" +
         std::to_string(LIBAVCODEC_VERSION_MAJOR) + " libavutil" + std::to_string(LIBAVUTIL_VERSION_MAJOR) +
         " libswscale" + std::to_string(LIBSWSCALE_VERSION_MAJOR);
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Looks `name` up in `handle`, clearing a stale loader error first.
template <class Fn>
void bindSymbol(Fn& slot, void* handle, const char* name, std::string& firstMissing) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  slot = reinterpret_cast<Fn>(symbol);
  if (symbol == nullptr && firstMissing.empty()) firstMissing = name;
}

}  // namespace

std::vector<std::string> ffmpegSearchFolders() {
  if (const char* dir = std::getenv("VELTO_LIBAV_DIR"); dir != nullptr) return {std::string(dir)};
  std::vector<std::string> folders;
  const std::string exe = executablePath();
  const std::size_t slash = exe.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = exe.substr(0, slash);
    folders.push_back(folder);
    folders.push_back(folder + "/../lib");
  }
  folders.emplace_back(VELTO_SYSTEM_LIBRARY_DIR);
  return folders;
}

std::string ffmpegRefusalReason(const std::string& loaderText) {
  const std::size_t open = loaderText.find("(code signature");
  if (open != std::string::npos) {
    const std::size_t close = loaderText.find("), ", open);
    return loaderText.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  if (loaderText.size() > 300) return loaderText.substr(0, 300) + " ...";
  return loaderText;
}

void* openFfmpegLibrary(const std::vector<std::string>& folders, const std::string& stem, int major,
                        std::string& reason) {
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::string base = folder + "/lib" + stem + ".so";
    for (const std::string& candidate : {base + "." + std::to_string(major), base}) {
      void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL);
      if (handle != nullptr) return handle;
      if (reason.empty() && fileExists(candidate)) {
        const char* text = ::dlerror();
        reason = ffmpegRefusalReason(text != nullptr ? std::string(text) : candidate);
      }
    }
  }
  return nullptr;
}

std::string ffmpegNotFoundMessage(const std::string& detail) {
  return core::localizedMessage(
      "RTMP-Unterstützung: FFmpeg-Bibliotheken nicht gefunden (" + detail + "). Installation z. B. mit `apt install " +
          packageList() + "`.",
      "RTMP support: FFmpeg libraries not found (" + detail + "). Install them, e.g. with `apt install " +
          packageList() + "`.");
}

std::string ffmpegLibraryFailureMessage(const std::string& libraryName, const std::string& reason) {
  if (reason.empty()) return ffmpegNotFoundMessage(libraryName);
  return core::localizedMessage(
      "RTMP-Unterstützung: FFmpeg ist installiert, macOS verweigert aber das Laden (" + libraryName +
          "). Bei einer signierten VELTO-Version fehlt meist die Erlaubnis, fremde Bibliotheken zu laden. Grund laut "
          "macOS: " +
          reason,
      "RTMP support: FFmpeg is installed, but macOS refused to load it (" + libraryName +
          "). With a signed VELTO build this usually means the permission to load third-party libraries is missing. "
          "Reason given by macOS: " +
          reason);
}

std::string ffmpegVersionMessage(const std::string& libraryName, unsigned loadedMajor, unsigned expectedMajor) {
  const std::string loaded = std::to_string(loadedMajor);
  const std::string expected = std::to_string(expectedMajor);
  return core::localizedMessage(
      "RTMP-Unterstützung: gefundene FFmpeg-Version passt nicht (" + libraryName + " Major " + loaded +
          " geladen, " + expected + " erwartet). Bitte FFmpeg neu installieren, z. B. mit `apt install " +
          packageList() + "`.",
      "RTMP support: the found FFmpeg version does not match (" + libraryName + " major " + loaded + " loaded, " +
          expected + " expected). Please reinstall FFmpeg, e.g. with `apt install " + packageList() + "`.");
}

std::string ffmpegErrorText(decltype(&::av_strerror) strerror, int errorCode) {
  char buffer[64];
  std::memset(buffer, 0, sizeof buffer);
  if (strerror != nullptr) strerror(errorCode, buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  return std::string(buffer);
}

void loadFfmpegFrom(const std::vector<std::string>& folders, FfmpegApi& api) {
  FfmpegApi result;
  std::string reason;
  void* handles[kLibraryCount] = {};
  for (int i = 0; i < kLibraryCount; ++i) {
    handles[i] = openFfmpegLibrary(folders, kLibraries[i].stem, static_cast<int>(kLibraries[i].major), reason);
    if (handles[i] == nullptr) {
      result.errorMessage = ffmpegLibraryFailureMessage(kLibraries[i].messageName, reason);
      api = std::move(result);
      return;
    }
  }

  std::string missing;
#define VELTO_BIND(library, name) bindSymbol(result.name, handles[library], #name, missing)
  VELTO_BIND(kFormat, avformat_alloc_context);
  VELTO_BIND(kFormat, avformat_close_input);
  VELTO_BIND(kFormat, avformat_free_context);
  VELTO_BIND(kFormat, avformat_open_input);
  VELTO_BIND(kFormat, avformat_find_stream_info);
  VELTO_BIND(kFormat, avformat_version);
  VELTO_BIND(kFormat, av_find_best_stream);
  VELTO_BIND(kFormat, av_read_frame);
  VELTO_BIND(kCodec, avcodec_alloc_context3);
  VELTO_BIND(kCodec, avcodec_free_context);
  VELTO_BIND(kCodec, avcodec_parameters_to_context);
  VELTO_BIND(kCodec, avcodec_open2);
  VELTO_BIND(kCodec, avcodec_send_packet);
  VELTO_BIND(kCodec, avcodec_receive_frame);
  VELTO_BIND(kCodec, av_packet_alloc);
  VELTO_BIND(kCodec, av_packet_free);
  VELTO_BIND(kCodec, av_packet_unref);
  VELTO_BIND(kUtil, av_frame_alloc);
  VELTO_BIND(kUtil, av_frame_free);
  VELTO_BIND(kUtil, av_pix_fmt_desc_get);
  VELTO_BIND(kUtil, av_strerror);
  VELTO_BIND(kUtil, av_dict_set);
  VELTO_BIND(kUtil, av_dict_free);
  VELTO_BIND(kScale, sws_getContext);
  VELTO_BIND(kScale, sws_freeContext);
  VELTO_BIND(kScale, sws_scale);
  VELTO_BIND(kUtil, avutil_version);
  VELTO_BIND(kScale, swscale_version);
  VELTO_BIND(kCodec, avcodec_version);
#undef VELTO_BIND
  if (!missing.empty()) {
    result.errorMessage = ffmpegNotFoundMessage(
        core::localizedMessage("Symbol " + missing + " fehlt in der geladenen FFmpeg-Installation",
                               "Symbol " + missing + " is missing from the loaded FFmpeg installation"));
    api = std::move(result);
    return;
  }

  // Structures are read by the layout of the headers compiled against: a
  // library of any other major must not be called.
  const unsigned loadedMajors[kLibraryCount] = {result.avutil_version() >> 16, result.swscale_version() >> 16,
                                                result.avcodec_version() >> 16, result.avformat_version() >> 16};
  for (int i = 0; i < kLibraryCount; ++i) {
    if (loadedMajors[i] != kLibraries[i].major) {
      result.errorMessage = ffmpegVersionMessage(kLibraries[i].messageName, loadedMajors[i], kLibraries[i].major);
      api = std::move(result);
      return;
    }
  }
  result.loaded = true;
  api = std::move(result);
}

const FfmpegApi& processFfmpeg() {
  static FfmpegApi api;
  static std::once_flag once;
  std::call_once(once, [] { loadFfmpegFrom(ffmpegSearchFolders(), api); });
  return api;
}

}  // namespace velto::platform

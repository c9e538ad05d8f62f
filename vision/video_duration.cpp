#include "vision/video_duration.h"

#include <sys/stat.h>

#include <cmath>

#include "platform/ffmpeg_loader.h"

namespace velto::vision {

std::optional<double> videoDurationSeconds(const std::string& path) {
  // Only a regular file: a FIFO or device would block the reader, and the
  // "file:" prefix keeps FFmpeg from reading the path as a network address.
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const platform::FfmpegApi& api = platform::processFfmpeg();
  if (!api.loaded) return std::nullopt;

  AVFormatContext* format = nullptr;
  const std::string url = "file:" + path;
  if (api.avformat_open_input(&format, url.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<double> seconds;
  if (api.avformat_find_stream_info(format, nullptr) >= 0 && format->duration != AV_NOPTS_VALUE) {
    const double s = static_cast<double>(format->duration) / AV_TIME_BASE;
    if (std::isfinite(s) && s > 0.0) seconds = s;
  }
  api.avformat_close_input(&format);
  return seconds;
}

}  // namespace velto::vision

#include "vision/video_duration.h"

namespace velto::vision {

// No media reader is linked into this build yet, so every play time is
// unknown: file values of audio and video carry no duration.
std::optional<double> videoDurationSeconds(const std::string& /*path*/) { return std::nullopt; }

}  // namespace velto::vision

#pragma once

#include <optional>
#include <string>

namespace velto::vision {

// The play time in seconds of the audio or video file at `path`; empty when
// the file cannot be opened as media, its duration is unknown, or it is not a
// positive finite number.
std::optional<double> videoDurationSeconds(const std::string& path);

}  // namespace velto::vision

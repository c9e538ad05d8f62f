#pragma once

#include <string>
#include <string_view>

namespace velto::platform {

// Whether the short name of a running process contains `needle` (case-sensitive).
// Reads <procRoot>/<pid>/comm for every numeric entry of the process table; the
// kernel keeps at most 15 bytes of a name, so "Adobe Photoshop 2025" reads
// "Adobe Photoshop". Tests point `procRoot` at a fake table. False when the table
// cannot be read.
bool anyProcessNameContains(std::string_view needle, std::string const& procRoot = "/proc");

}  // namespace velto::platform

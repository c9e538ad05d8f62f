#pragma once

#include <string>

namespace velto::core {

// Orders two dotted version texts: -1 when a is older than b, 0 when equal, 1 when a
// is newer. Missing parts count as 0, so "1.2" equals "1.2.0"; each part is its
// leading decimal digits ("2-rc1" is 2).
int compareVersions(std::string const& a, std::string const& b);

}  // namespace velto::core

namespace velto::models {

// Whether a name may be used as one path component inside the model folder: not
// empty, no '/', backslash or NUL byte, no leading '.', no "..".
bool isSafeName(std::string const& name);

// A byte count for people in decimal units (KB, MB, GB); the German form uses ','
// as decimal separator.
std::string formatBytes(unsigned long long bytes, bool english);

// The folder of a URL, ending in '/', or empty when it has no path.
std::string urlDirectory(std::string const& url);

}  // namespace velto::models

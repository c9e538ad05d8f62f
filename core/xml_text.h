#pragma once

#include <string>

namespace velto::core {

// Replaces the five predefined entities (&amp; &lt; &gt; &quot; &apos;) by
// their characters, scanning left to right; any other '&' stays as it is.
std::string xmlUnescape(const std::string& text);

}  // namespace velto::core

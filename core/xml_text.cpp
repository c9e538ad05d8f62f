#include "core/xml_text.h"

#include <cstddef>

namespace velto::core {

std::string xmlUnescape(const std::string& text) {
  static const struct {
    const char* entity;
    std::size_t length;
    char c;
  } kEntities[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      bool replaced = false;
      for (const auto& e : kEntities) {
        if (text.compare(i, e.length, e.entity) == 0) {
          out += e.c;
          i += e.length;
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace velto::core

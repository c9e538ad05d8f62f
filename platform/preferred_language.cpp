#include "platform/preferred_language.h"

#include <cstdlib>

namespace velto::platform {

std::string preferredLanguage() {
  std::string language;
  if (char const* list = std::getenv("LANGUAGE"); list != nullptr) {
    language = list;
    language = language.substr(0, language.find(':'));
  }
  for (char const* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!language.empty()) break;
    if (char const* value = std::getenv(name); value != nullptr) language = value;
  }
  if (language == "C" || language == "POSIX") return {};
  return language;
}

}  // namespace velto::platform

#pragma once

#include <string>

namespace velto::platform {

// The user's first preferred language as the environment names it: the first
// entry of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG (the first that is set and not
// empty), for example "de_DE.UTF-8". Empty when none is set or the locale is the
// plain "C" or "POSIX" one.
std::string preferredLanguage();

}  // namespace velto::platform

#pragma once

#include <initializer_list>
#include <string>

#include "installer/command_line.h"

// The window's texts: each exists in German and English.
namespace velto::installer {

// The text of the language the installer chose at start.
inline char const* tr(char const* german, char const* english) { return gEnglishUi ? english : german; }

// The pattern with its placeholders ("%@", "%s", "%d") replaced by the arguments
// in order and "%%" by "%". Arguments are inserted as they stand.
std::string fill(std::string const& pattern, std::initializer_list<std::string> arguments);

}  // namespace velto::installer

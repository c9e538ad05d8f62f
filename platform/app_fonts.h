#pragma once

#include <string>

// Fonts the program brings along, and finding a face among the installed ones.
namespace velto::platform {

// The family that stands for the system's user-interface font.
inline constexpr char kSystemFontFamily[] = "Sans";

// Registers every file directly in `folder` whose extension, in lower case, is
// "ttf" for this process only; returns how many were taken. A missing folder
// registers nothing. Call it before the first text is measured or drawn.
int registerAppFonts(std::string const& folder);

// Whether a face of exactly this family and style is installed. The font
// configuration always offers a substitute, so the match is checked.
bool hasFontFace(std::string const& family, std::string const& style);

}  // namespace velto::platform

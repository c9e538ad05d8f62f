#include "platform/app_fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace velto::platform {
namespace {

// Whether any of the pattern's values of `object` equals `wanted`, ignoring case.
bool hasValue(FcPattern* pattern, char const* object, std::string const& wanted) {
  FcChar8* value = nullptr;
  for (int i = 0; FcPatternGetString(pattern, object, i, &value) == FcResultMatch; ++i) {
    if (FcStrCmpIgnoreCase(value, reinterpret_cast<FcChar8 const*>(wanted.c_str())) == 0) return true;
  }
  return false;
}

}  // namespace

int registerAppFonts(std::string const& folder) {
  namespace fs = std::filesystem;
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string extension = it->path().extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".ttf" || !it->is_regular_file(ec)) continue;
    std::string const path = it->path().string();
    if (FcConfigAppFontAddFile(nullptr, reinterpret_cast<FcChar8 const*>(path.c_str()))) ++count;
  }
  return count;
}

bool hasFontFace(std::string const& family, std::string const& style) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<FcChar8 const*>(family.c_str()));
  FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<FcChar8 const*>(style.c_str()));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  bool const found = match != nullptr && hasValue(match, FC_FAMILY, family) && hasValue(match, FC_STYLE, style);
  if (match != nullptr) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace velto::platform

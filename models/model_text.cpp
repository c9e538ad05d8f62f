#include "models/model_text.h"

#include <charconv>
#include <limits>
#include <vector>

namespace velto::core {
namespace {

long long pieceValue(std::string const& piece) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  long long value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') break;
    int const digit = c - '0';
    if (value > (kMax - digit) / 10) return kMax;  // saturate instead of overflowing
    value = value * 10 + digit;
  }
  return value;
}

std::vector<long long> parseVersionParts(std::string const& text) {
  std::vector<long long> parts;
  std::string piece;
  for (char c : text) {
    if (c == '.') {
      parts.push_back(pieceValue(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  parts.push_back(pieceValue(piece));
  return parts;
}

}  // namespace

int compareVersions(std::string const& a, std::string const& b) {
  std::vector<long long> const pa = parseVersionParts(a);
  std::vector<long long> const pb = parseVersionParts(b);
  std::size_t const n = pa.size() > pb.size() ? pa.size() : pb.size();
  for (std::size_t i = 0; i < n; ++i) {
    long long const x = i < pa.size() ? pa[i] : 0;
    long long const y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace velto::core

namespace velto::models {

bool isSafeName(std::string const& name) {
  if (name.empty() || name.front() == '.') return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  // A NUL ends the name for the file system, so the path would name something else.
  if (name.find('\0') != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

std::string formatBytes(unsigned long long bytes, bool english) {
  double v = 0.0;
  char const* unit = "KB";
  if (bytes >= 1000000ULL) {
    v = static_cast<double>(bytes) / 1000000.0;
    unit = "MB";
    if (v >= 1000.0) {
      v /= 1000.0;
      unit = "GB";
    }
  } else {
    v = static_cast<double>(bytes) / 1000.0;
  }
  // to_chars rounds like printf's %.Nf but never looks at the process locale.
  char buffer[64];
  auto const result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed,
                                    v < 10.0 ? 1 : 0);
  std::string text(buffer, result.ptr);
  text += ' ';
  text += unit;
  if (!english) {
    for (char& c : text) {
      if (c == '.') c = ',';
    }
  }
  return text;
}

std::string urlDirectory(std::string const& url) {
  std::string rest = url.substr(0, url.find_first_of("?#"));
  if (rest.empty()) return {};
  std::size_t const slash = rest.rfind('/');
  if (slash == std::string::npos) return {};
  std::size_t const scheme = rest.find("://");
  if (scheme != std::string::npos && slash < scheme + 3) return {};
  return rest.substr(0, slash + 1);
}

}  // namespace velto::models
